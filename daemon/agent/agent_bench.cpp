// Agent events end to end in a real orvel-daemon: a stand-in tool prints
// 100,000 stream-json events as fast as it can; every event goes from its
// stdout through the adapter and the journal to N attached clients. Reports
// events per second (input sent to the last event at the slowest client) and
// the journal's bytes per event.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "testing/daemon_harness.h"
#include "testing/files.h"

namespace {

using orvel::test_support::DaemonClient;
using orvel::test_support::DaemonHarness;
using orvel::test_support::TempDir;
using Clock = std::chrono::steady_clock;

constexpr long kEvents = 100000;

DaemonHarness& daemon_under_test() {
  static DaemonHarness daemon;  // killed when the benchmark ends
  return daemon;
}

void BM_AgentEventsEndToEnd(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  auto& daemon = daemon_under_test();
  TempDir work("agent-bench");
  // The prompt first, then the go signal (sent once every client is attached).
  const std::string script = work.write(
      "flood", fmt::format("out {}\nread\nread\nflood {}\nserve\n",
                           R"({"type":"system","subtype":"init","session_id":"bench","model":"m"})", kEvents));
  const std::string last = fmt::format(R"("text":"event {}")", kEvents - 1);
  double seconds = 0;
  double bytes_per_event = 0;
  int run = 0;
  for (auto _ : state) {
    const std::string id = fmt::format("bench-{}-{}", clients, run++);
    DaemonClient control = daemon.connect();
    control.send(fmt::format(
        R"({{"type":"SpawnAgent","session_id":"{}","params":{{"agent_provider":"claude","prompt":"p","cwd":"{}",)"
        R"("env":{{"FAKE_AGENT_SCRIPT":"{}"}},"executable":"{}/daemon/agent/orvel_daemon_agent_fake_tool"}}}})",
        id, work.path(), script, ORVEL_BINARY_DIR));
    if (!control.read_line() ) {
      state.SkipWithError("no answer to SpawnAgent");
      return;
    }
    std::vector<DaemonClient> attached;
    for (int c = 0; c < clients; ++c) {
      attached.push_back(daemon.connect());
      attached.back().send(fmt::format(R"({{"type":"AttachAgent","session_id":"{}","from_seq":0}})", id));
      attached.back().read_line();  // the snapshot
    }
    std::atomic<bool> failed{false};
    const auto start = Clock::now();
    std::vector<std::thread> readers;
    for (auto& client : attached) {
      // Raw reads: the client only looks for the last event (and a cut-off notice).
      readers.emplace_back([&client, &last, &failed] {
        std::string window;
        char buf[1 << 16];
        for (;;) {
          pollfd p{client.fd(), POLLIN, 0};
          if (::poll(&p, 1, 120000) <= 0) {
            failed = true;
            return;
          }
          const ssize_t n = ::recv(client.fd(), buf, sizeof buf, 0);
          if (n <= 0) {
            failed = true;
            return;
          }
          window.append(buf, static_cast<std::size_t>(n));
          if (window.find("detached this client") != std::string::npos) {
            failed = true;
            return;
          }
          if (window.find(last) != std::string::npos) return;
          window.erase(0, window.size() > 256 ? window.size() - 256 : 0);
        }
      });
    }
    control.send(fmt::format(R"({{"type":"AgentInput","session_id":"{}","text":"go"}})", id));
    for (auto& t : readers) t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(elapsed);
    seconds += elapsed;
    if (failed) {
      state.SkipWithError("a client did not receive every event");
      return;
    }
    control.read_line();  // Ok
    control.send(fmt::format(R"({{"type":"Kill","session_id":"{}"}})", id));
    control.read_line();
    struct stat st {};
    const std::string journal = daemon.daemon_dir() + "/agent-journals/" + id + ".ndjson";
    if (::stat(journal.c_str(), &st) == 0) {
      const std::string text = orvel::test_support::read_file(journal);
      const auto lines = std::count(text.begin(), text.end(), '\n');
      bytes_per_event = lines > 0 ? static_cast<double>(st.st_size) / static_cast<double>(lines) : 0;
    }
  }
  state.counters["events_per_s"] = seconds > 0 ? static_cast<double>(kEvents) * state.iterations() / seconds : 0;
  state.counters["journal_bytes_per_event"] = bytes_per_event;
}
BENCHMARK(BM_AgentEventsEndToEnd)->Arg(1)->Arg(10)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
