// The output fan-out of the real daemon against tmux control-mode clients.
//
// BM_FanoutVsTmux/N: one child writes 100 MB of real terminal output (the
// emulator's corpora, repeated) and N clients follow it, in the same
// iteration for both. Daemon: N connections attached with AttachSnapshot read
// their Output lines until the session's Exit. tmux: N `tmux -C attach`
// clients read their %output lines until %exit. The time is from the child's
// start until the last client has everything; speedup = tmux / daemon. The
// daemon's peak resident memory during the run is rss_peak_mb; lag counts the
// subscribers that fell behind their mailbox (resynchronised, not buffered).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/protocol/protocol.h"
#include "testing/daemon_harness.h"
#include "testing/files.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using orvel::daemon::Command;
using orvel::test_support::DaemonClient;
using orvel::test_support::DaemonHarness;
using orvel::test_support::TempDir;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kOutputBytes = 100u * 1024 * 1024;

TempDir& work_dir() {
  static TempDir dir("orvel-fanout-bench");
  return dir;
}

const std::string& output_file() {
  static const std::string path = [] {
    std::string corpus;
    for (const auto& entry : fs::directory_iterator(std::string(ORVEL_SOURCE_DIR) + "/../vt/corpus")) {
      if (entry.path().extension() != ".bin") continue;
      std::ifstream in(entry.path(), std::ios::binary);
      corpus.append(std::istreambuf_iterator<char>(in), {});
    }
    const std::string file = work_dir() / "output.bin";
    std::ofstream out(file, std::ios::binary);
    for (std::size_t written = 0; written < kOutputBytes; written += corpus.size()) out << corpus;
    return file;
  }();
  return path;
}

std::string child_script() { return "read x; cat " + output_file(); }

std::uint64_t rss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// Reads `fd` until `end` has passed by (kept across reads); false on end of stream.
bool read_until(int fd, std::string_view end) {
  std::vector<char> buffer(1 << 20);
  std::string tail;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n <= 0) return false;
    tail.append(buffer.data(), static_cast<std::size_t>(n));
    if (tail.find(end) != std::string::npos) return true;
    tail.erase(0, tail.size() > end.size() ? tail.size() - end.size() : 0);
  }
}

struct DaemonRun {
  double seconds = -1;
  double rss_peak_mb = 0;
};

DaemonRun daemon_run(DaemonHarness& daemon, int clients, int round) {
  const std::string id = "fan" + std::to_string(round);
  auto control = daemon.connect();
  Command::Spawn s;
  s.session_id = id;
  s.executable = "/bin/sh";
  s.args = {"-c", child_script()};
  s.cwd = "/tmp";
  s.env = {{"PATH", "/usr/bin:/bin"}};
  s.cols = 80;
  s.rows = 24;
  control.send(orvel::daemon::command_to_json_string(Command{std::move(s)}));
  (void)control.read_line();
  std::vector<DaemonClient> followers;
  for (int i = 0; i < clients; ++i) {
    followers.push_back(daemon.connect());
    followers.back().send(R"({"type":"AttachSnapshot","session_id":")" + id + R"(","emulate_terminal":false})");
    (void)followers.back().read_line();  // Snapshot
    (void)followers.back().read_line();  // StatusChanged
  }
  std::atomic<bool> running{true};
  std::atomic<std::uint64_t> peak{0};
  std::thread sampler([&] {
    while (running) {
      peak = std::max<std::uint64_t>(peak, rss_kb(daemon.pid()));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const auto start = Clock::now();
  std::vector<std::thread> readers;
  std::atomic<int> finished{0};
  for (auto& f : followers) {
    readers.emplace_back([&f, &finished] {
      if (read_until(f.fd(), R"({"type":"Exit")")) ++finished;
    });
  }
  control.send(R"({"type":"Input","session_id":")" + id + R"(","data":[13]})");
  for (auto& t : readers) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  running = false;
  sampler.join();
  return {finished == clients ? seconds : -1, static_cast<double>(peak) / 1024.0};
}

// A process with pipes for its standard input and output.
struct Child {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
};

Child start(const std::vector<std::string>& args) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Child child;
  if (::posix_spawnp(&child.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) child.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  child.in = in[1];
  child.out = out[0];
  return child;
}

void finish(Child& c) {
  ::close(c.in);
  ::close(c.out);
  if (c.pid > 0) ::waitpid(c.pid, nullptr, 0);
}

int run(const std::vector<std::string>& args) {
  Child c = start(args);
  ::close(c.in);
  char buf[256];
  while (::read(c.out, buf, sizeof buf) > 0) {
  }
  int status = 0;
  ::close(c.out);
  ::waitpid(c.pid, &status, 0);
  return status;
}

double tmux_run(int clients, int round) {
  const std::string socket = work_dir() / ("tmux-" + std::to_string(round));
  const std::vector<std::string> tmux{"tmux", "-S", socket, "-f", "/dev/null"};
  auto with = [&](std::vector<std::string> more) {
    auto all = tmux;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  if (run(with({"new-session", "-d", "-x", "80", "-y", "24", "-s", "bench", child_script()})) != 0) return -1;
  std::vector<Child> followers;
  for (int i = 0; i < clients; ++i) {
    followers.push_back(start(with({"-C", "attach", "-t", "bench"})));
    if (!read_until(followers.back().out, "%session-changed")) return -1;
  }
  const auto start_time = Clock::now();
  std::vector<std::thread> readers;
  std::atomic<int> finished{0};
  for (auto& f : followers) {
    readers.emplace_back([&f, &finished] {
      if (read_until(f.out, "\n%exit")) ++finished;
    });
  }
  (void)run(with({"send-keys", "-t", "bench", "Enter"}));
  for (auto& t : readers) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start_time).count();
  for (auto& f : followers) finish(f);
  (void)run(with({"kill-server"}));
  return finished == clients ? seconds : -1;
}

std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

void BM_FanoutVsTmux(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  (void)output_file();
  static int round = 0;
  for (auto _ : state) {
    ++round;
    DaemonHarness daemon;
    const DaemonRun d = daemon_run(daemon, clients, round);
    const double t = tmux_run(clients, round);
    if (d.seconds < 0 || t < 0) {
      state.SkipWithError("a run did not finish");
      return;
    }
    state.SetIterationTime(d.seconds);
    state.counters["daemon_s"] = d.seconds;
    state.counters["tmux_s"] = t;
    state.counters["speedup"] = t / d.seconds;
    state.counters["rss_peak_mb"] = d.rss_peak_mb;
    state.counters["lag"] = static_cast<double>(
        count_of(orvel::test_support::read_file(daemon.daemon_dir() + "/orvel-daemon.log"), "event=lag"));
    daemon.signal(SIGTERM);
    (void)daemon.wait_exit();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kOutputBytes));
}
BENCHMARK(BM_FanoutVsTmux)->Arg(1)->Arg(10)->Arg(50)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
