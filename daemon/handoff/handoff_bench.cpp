// Handoff time of a real orvel-daemon: from the successor's start to the
// successor serving (pid file written, socket accepting), with 1, 10 and 100
// PTY sessions whose terminals hold a full history (10000 rows of 80 columns),
// each daemon with its recovery sidecar.
// Each iteration hands the sessions on to one more daemon.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon/protocol/protocol.h"
#include "testing/daemon_harness.h"
#include "testing/files.h"

namespace {

using namespace std::chrono_literals;
using orvel::test_support::DaemonHarness;
using Clock = std::chrono::steady_clock;
namespace d = orvel::daemon;

bool connectable(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Polls every millisecond until the daemon's pid is in the pid file and its socket accepts.
bool wait_serving(const DaemonHarness& daemon, const std::string& pid_path) {
  const std::string expected = std::to_string(daemon.pid());
  const auto deadline = Clock::now() + 120s;
  while (Clock::now() < deadline) {
    std::string text;
    if (FILE* f = std::fopen(pid_path.c_str(), "r")) {
      char buf[32];
      const std::size_t n = std::fread(buf, 1, sizeof buf, f);
      std::fclose(f);
      text.assign(buf, n);
    }
    if (text == expected && connectable(daemon.socket_path())) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

void BM_Handoff(benchmark::State& state) {
  const int sessions = static_cast<int>(state.range(0));
  orvel::test_support::TempDir dirs("orvel-handoff-bench");
  ::mkdir((dirs / "run").c_str(), 0700);
  // With the recovery sidecar, as users run it: the successor also registers
  // every adopted terminal with its own service, resuming from its file.
  DaemonHarness::Options options = orvel::test_support::with_recovery_sidecar();
  options.daemon_dir = dirs / "daemon";
  options.runtime_dir = dirs / "run";
  auto current = std::make_unique<DaemonHarness>(options);
  options.wait_until_serving = false;
  const std::string pid_path = dirs / "daemon/daemon.pid";

  // Each session fills its history, then waits.
  for (int i = 0; i < sessions; ++i) {
    d::Command::Spawn spawn;
    spawn.session_id = fmt::format("s{}", i);
    spawn.executable = "/usr/bin/perl";
    spawn.args = {"-e", "$| = 1; printf(\"%05d %s\\n\", $_, 'x' x 73) for 1 .. 10100; print \"FILLED\\n\"; sleep"};
    spawn.cwd = "/tmp";
    spawn.cols = 80;
    spawn.rows = 24;
    auto c = current->connect();
    c.send(d::command_to_json_string(d::Command{std::move(spawn)}));
    if (c.read_line() != fmt::format(R"({{"type":"SessionCreated","session_id":"s{}"}})", i)) {
      state.SkipWithError("spawn failed");
      return;
    }
  }
  for (int i = 0; i < sessions; ++i) {
    for (;;) {
      auto c = current->connect();
      c.send(fmt::format(R"({{"type":"Snapshot","session_id":"s{}"}})", i));
      const auto line = c.read_line(60s);
      if (line && line->find("FILLED") != std::string::npos) break;
      std::this_thread::sleep_for(20ms);
    }
  }

  for (auto _ : state) {
    const auto start = Clock::now();
    auto next = std::make_unique<DaemonHarness>(options);
    if (!wait_serving(*next, pid_path)) {
      // Why (a refusal names it), and what the old daemon recorded last.
      const std::string audit = current->audit_text();
      const std::string why = fmt::format("successor did not serve: {}\naudit tail:\n{}", next->stderr_text(),
                                          audit.substr(audit.size() - std::min<std::size_t>(audit.size(), 2000)));
      state.SkipWithError(why.c_str());
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (current->wait_exit(60s) != 0) {
      state.SkipWithError("old daemon did not exit 0");
      return;
    }
    current = std::move(next);
  }
  state.counters["sessions"] = sessions;
}
BENCHMARK(BM_Handoff)->Arg(1)->Arg(10)->Arg(100)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
