// PTY sessions of the real daemon against tmux, and the daemon's memory.
//
// BM_CatThroughDaemonVsTmux: the same child (`cat` of a 200 MB file of real
// terminal output, the emulator corpora concatenated, then a title sentinel)
// runs once as a daemon session and once in a detached 80 x 24 tmux pane, in
// the same iteration. The daemon's time ends at the session's Exit (its output
// task read the PTY to its end); tmux's when the pane shows the sentinel title
// (tmux parsed everything before it). speedup = tmux seconds / daemon seconds.
//
// BM_IdleSessionsResidentMemory: 50 sessions of 80 x 24 whose scrollback was
// filled past its budget, then idle; the daemon's resident memory.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/protocol/protocol.h"
#include "testing/daemon_harness.h"
#include "testing/daemon_commands.h"
#include "testing/files.h"

namespace {

namespace fs = std::filesystem;
using orvel::daemon::Command;
using orvel::test_support::DaemonClient;
using orvel::test_support::DaemonHarness;
using orvel::test_support::spawn_line;
using orvel::test_support::TempDir;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kOutputBytes = 200u * 1024 * 1024;
constexpr const char* kSentinel = "orvel-bench-done";

TempDir& work_dir() {
  static TempDir dir("orvel-session-bench");
  return dir;
}

// The corpora of the emulator's tests, concatenated and repeated to 200 MB.
const std::string& output_file() {
  static const std::string path = orvel::test_support::write_vt_corpus_file(work_dir() / "output.bin", kOutputBytes);
  return path;
}

std::string child_command() {
  return "cat " + output_file() + "; printf '\\033]2;" + kSentinel + "\\007'";
}


std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Seconds until the daemon session of the child has exited.
double daemon_seconds(DaemonHarness& daemon, int round) {
  auto subscriber = daemon.connect();
  subscriber.send(R"({"type":"Subscribe"})");
  (void)subscriber.read_line();
  auto client = daemon.connect();
  const std::string id = "cat" + std::to_string(round);
  const auto start = Clock::now();
  client.send(spawn_line(id, child_command()));
  for (;;) {
    auto line = subscriber.read_line(std::chrono::minutes(10));
    if (!line) return -1;
    if (line->find(R"("type":"Exit")") != std::string::npos && line->find(id) != std::string::npos) break;
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds until a detached tmux pane running the child shows its sentinel.
double tmux_seconds(int round) {
  const std::string socket = work_dir() / ("tmux-" + std::to_string(round));
  const std::string config = work_dir() / "tmux.conf";
  std::ofstream(config) << "set -g remain-on-exit on\n";
  const std::string tmux = "tmux -S " + socket + " -f " + config + " ";
  const auto start = Clock::now();
  std::string command = child_command();
  std::string quoted;
  for (char c : command) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  run(tmux + "new-session -d -x 80 -y 24 -s bench '" + quoted + "'");
  double seconds = -1;
  for (;;) {
    const std::string title = run(tmux + "display -p -t bench '#{pane_title}'");
    if (title == kSentinel) {
      seconds = std::chrono::duration<double>(Clock::now() - start).count();
      break;
    }
    if (std::chrono::duration<double>(Clock::now() - start).count() > 600) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  run(tmux + "kill-server 2>/dev/null");
  return seconds;
}

void BM_CatThroughDaemonVsTmux(benchmark::State& state) {
  (void)output_file();
  static DaemonHarness daemon;
  static int round = 0;
  double daemon_total = 0, tmux_total = 0;
  for (auto _ : state) {
    ++round;
    const double d = daemon_seconds(daemon, round);
    const double t = tmux_seconds(round);
    if (d < 0 || t < 0) {
      state.SkipWithError("a run did not finish");
      return;
    }
    daemon_total += d;
    tmux_total += t;
    state.SetIterationTime(d);
  }
  state.counters["daemon_s"] = daemon_total / static_cast<double>(state.iterations());
  state.counters["tmux_s"] = tmux_total / static_cast<double>(state.iterations());
  state.counters["speedup"] = tmux_total / daemon_total;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kOutputBytes));
}
BENCHMARK(BM_CatThroughDaemonVsTmux)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

std::uint64_t proc_field(pid_t pid, const std::string& file, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key)) return std::strtoull(line.c_str() + key.size(), nullptr, 10);
  }
  return 0;
}

std::uint64_t cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string f;
  std::uint64_t utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  return utime + stime;
}

void BM_IdleSessionsResidentMemory(benchmark::State& state) {
  constexpr int kSessions = 50;
  for (auto _ : state) {
    DaemonHarness daemon;
    auto client = daemon.connect();
    const auto baseline = proc_field(daemon.pid(), "status", "VmRSS:");
    // 300000 lines of 79 characters: more than the scrollback budget holds.
    for (int i = 0; i < kSessions; ++i) {
      const std::string done = work_dir() / ("filled-" + std::to_string(i));
      fs::remove(done);
      client.send(spawn_line("idle" + std::to_string(i),
                             "seq -f '%078g' 1 300000; touch " + done + "; exec sleep 100000"));
      (void)client.read_line();
    }
    for (int i = 0; i < kSessions; ++i) {
      const std::string done = work_dir() / ("filled-" + std::to_string(i));
      while (!fs::exists(done)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Until the daemon has mirrored everything: under 10% of a core over 2 s
    // (idle output tasks still tick).
    for (std::uint64_t before = cpu_ticks(daemon.pid());;) {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      const std::uint64_t now = cpu_ticks(daemon.pid());
      if (now - before <= static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK)) / 5) break;
      before = now;
    }
    const auto rss_kb = proc_field(daemon.pid(), "status", "VmRSS:");
    state.counters["rss_mb"] = static_cast<double>(rss_kb) / 1024.0;
    state.counters["baseline_mb"] = static_cast<double>(baseline) / 1024.0;
    state.counters["per_session_mb"] = static_cast<double>(rss_kb - baseline) / 1024.0 / kSessions;
    daemon.signal(SIGTERM);
    (void)daemon.wait_exit();
  }
}
BENCHMARK(BM_IdleSessionsResidentMemory)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
