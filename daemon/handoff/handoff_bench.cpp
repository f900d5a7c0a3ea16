// Handoff time of a real orvel-daemon: from the successor's start to the
// successor serving (pid file written, socket accepting), with 1, 10 and 100
// PTY sessions whose terminals hold a full history (10000 rows of 80 columns),
// plain or coloured (every word its own colour: about 1.3 MB of repaint a
// session), each daemon with its recovery sidecar.
// Each iteration hands the sessions on to one more daemon. Before each (outside
// the time), every session prints a line, so that the old daemon's recovery
// service has every history to write at the commit, as after a session's
// last output; and the recovery service of the daemon that serves has taken
// every session, as a daemon that has served a while has.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/protocol/protocol.h"
#include "testing/daemon_commands.h"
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

// Where a handoff's time goes, from the two daemons' logs: the milliseconds of
// the log line of each step (the time of day its records carry). A missing
// line gives nothing.
std::optional<double> logged_at(const std::string& log, std::string_view step) {
  const std::size_t at = log.rfind(step);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t open = log.rfind("\n[", at);
  const std::size_t begin = open == std::string::npos ? 1 : open + 2;
  // "[YYYY-MM-DD HH:MM:SS.micros +00:00]"
  const std::string stamp = log.substr(begin + 11, 15);
  int h = 0, m = 0;
  double sec = 0;
  if (std::sscanf(stamp.c_str(), "%d:%d:%lf", &h, &m, &sec) != 3) return std::nullopt;
  return ((h * 60 + m) * 60 + sec) * 1000;
}

// The steps: the old daemon's, then the successor's.
constexpr std::string_view kOldSteps[] = {"[handoff] received Handoff request", "[handoff] collected ",
                                          "[handoff] HandoffReady sent and flushed",
                                          "[handoff] adopting daemon acknowledged handoff",
                                          "[handoff] complete, exiting in 500ms", "[handoff] exiting now"};
constexpr std::string_view kNewSteps[] = {"[handoff] complete, adopted", "starting, pid="};
// Counter names of the spans between consecutive steps.
constexpr const char* kSpans[] = {"ms_snapshot", "ms_send",  "ms_read_ack", "ms_commit_flush",
                                  "ms_exit_delay", "ms_release", "ms_adopt"};

// Adds the spans of one handoff to `sums`; false when a step is missing.
bool add_spans(const DaemonHarness& old, const DaemonHarness& successor, std::vector<double>& sums) {
  std::vector<double> at;
  const std::string old_log = old.log_text();
  const std::string new_log = successor.log_text();
  for (auto step : kOldSteps) {
    if (auto t = logged_at(old_log, step)) at.push_back(*t); else return false;
  }
  for (auto step : kNewSteps) {
    if (auto t = logged_at(new_log, step)) at.push_back(*t); else return false;
  }
  for (std::size_t i = 0; i + 1 < at.size(); ++i) sums[i] += at[i + 1] - at[i];
  return true;
}

// Fills a history of 10100 rows, then prints "round N" for each line of input.
// Plain rows are one run of text; coloured ones give each of their words a
// colour of its own, as the output of compilers, test runners and diffs does.
std::string filler(bool coloured) {
  if (!coloured) {
    return "$| = 1; printf(\"%05d %s\\n\", $_, 'x' x 73) for 1 .. 10100; print \"FILLED\\n\"; "
           "print \"round $_\" while <STDIN>";
  }
  return "$| = 1; for my $n (1 .. 10100) { my $row = sprintf('%05d', $n); "
         "for my $w (0 .. 7) { $row .= sprintf(\" \\e[38;5;%dm%s\", ($n * 7 + $w * 31) % 256, "
         "substr('abcdefghijklmnopqrstuvwxyz', ($n + $w) % 20, 7)); } print \"$row\\e[0m\\n\"; } "
         "print \"FILLED\\n\"; print \"round $_\" while <STDIN>";
}

void BM_Handoff(benchmark::State& state) {
  const int sessions = static_cast<int>(state.range(0));
  const bool coloured = state.range(1) != 0;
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
    spawn.args = {"-e", filler(coloured)};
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
  std::size_t snapshot_bytes = 0;  // of a session, as a Snapshot answer carries it
  for (int i = 0; i < sessions; ++i) {
    for (;;) {
      auto c = current->connect();
      c.send(fmt::format(R"({{"type":"Snapshot","session_id":"s{}"}})", i));
      const auto line = c.read_line(60s);
      if (line && line->find("FILLED") != std::string::npos) {
        snapshot_bytes = line->size();
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  std::vector<double> spans(std::size(kSpans), 0.0);
  int profiled = 0;
  int round = 0;
  // Every session prints one more line, and the daemon's recovery service has
  // the sessions (a request is answered after those queued before it).
  const auto settle = [&](const DaemonHarness& daemon) {
    ++round;
    for (int i = 0; i < sessions; ++i) {
      auto c = daemon.connect();
      c.send(orvel::test_support::input_line(fmt::format("s{}", i), fmt::format("{}\r", round)));
      (void)c.read_line(60s);
    }
    const std::string printed = fmt::format("round {}", round);
    for (int i = 0; i < sessions; ++i) {
      for (;;) {
        auto c = daemon.connect();
        c.send(fmt::format(R"({{"type":"Snapshot","session_id":"s{}"}})", i));
        const auto line = c.read_line(60s);
        if (!line || line->find(printed) != std::string::npos) break;
        std::this_thread::sleep_for(5ms);
      }
    }
    auto probe = daemon.connect();
    probe.send(R"({"type":"Snapshot","session_id":"probe"})");
    (void)probe.read_line(120s);
    // The last resumed histories are replayed after their answers.
    std::this_thread::sleep_for(1s);
  };

  for (auto _ : state) {
    settle(*current);  // not timed: the time is the manual one below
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
    if (add_spans(*current, *next, spans)) ++profiled;
    current = std::move(next);
  }
  state.counters["sessions"] = sessions;
  state.counters["coloured"] = coloured;
  state.counters["snapshot_bytes"] = static_cast<double>(snapshot_bytes);
  for (std::size_t i = 0; profiled > 0 && i < spans.size(); ++i) state.counters[kSpans[i]] = spans[i] / profiled;
}
BENCHMARK(BM_Handoff)
    ->ArgsProduct({{1, 10, 100}, {0, 1}})
    ->ArgNames({"sessions", "coloured"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
