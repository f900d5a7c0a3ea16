// The output fan-out of the real daemon against tmux control-mode clients, and
// the daemon's memory with clients that stop reading. The daemon runs with its
// recovery sidecar, as users run it.
//
// BM_FanoutVsTmux/N: one child writes 100 MB of real terminal output (the
// emulator's corpora, repeated), then a marker, and waits; N clients follow it,
// daemon and tmux in the same iteration (which goes first alternates). Daemon:
// N connections attached with AttachSnapshot; tmux: N `tmux -C attach`
// clients. The time runs from the child's start until the last client has the
// final screen: it has read the marker, in live output or, for a daemon client
// that fell behind its mailbox and was resynchronised, in the resync Snapshot
// that replaced the output it missed. speedup = tmux / daemon. Then the child
// ends and every client must get the session's end (Exit / %exit); `cut_off`
// counts daemon clients that did not. `resynced` counts the daemon clients
// that fell behind (`resyncs` how often in all); received_mb is what an
// average daemon client read (lines of JSON). rss_peak_mb is the daemon's
// peak resident memory during the run, rss_base_mb before the child started.
// (A daemon client still stalled when its session ends is cut off without the
// Exit by design; the marker keeps the child alive until every client is done.)
//
// BM_StalledSubscriberMemory/K: K attached clients each read a different
// amount (12 MiB of lines, 24 MiB, ...) and then stop reading while the child
// writes 100 MB; stalled_mb is the daemon's peak resident memory over that of
// the same run without clients, per stalled client: bounded by its 8 MiB
// mailbox. (K = 1 is the noisiest: the clients' reading adds a few MiB too.)
//
// ORVEL_FANOUT_BENCH_MB sets the amount of output (default 100).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/protocol/protocol.h"
#include "testing/daemon_harness.h"
#include "testing/daemon_commands.h"
#include "testing/files.h"
#include "testing/piped_child.h"

namespace {

namespace fs = std::filesystem;
using orvel::daemon::Command;
using orvel::test_support::DaemonClient;
using orvel::test_support::DaemonHarness;
using orvel::test_support::spawn_line;
using orvel::test_support::TempDir;
using Clock = std::chrono::steady_clock;

std::size_t output_bytes() {
  const char* mb = std::getenv("ORVEL_FANOUT_BENCH_MB");
  const std::size_t n = mb ? std::strtoull(mb, nullptr, 10) : 0;
  return (n > 0 ? n : 100) * 1024 * 1024;
}

TempDir& work_dir() {
  static TempDir dir("orvel-fanout-bench");
  return dir;
}

const std::string& output_file() {
  static const std::string path = orvel::test_support::write_vt_corpus_file(work_dir() / "output.bin", output_bytes());
  return path;
}

// The marker is kMarkerUnit 8 times over: however the terminal's reads split
// it, one side holds 31 bytes in a row and so a whole unit; so does the first
// of the two screen rows it fills.
constexpr std::string_view kMarkerUnit = "orvel-bench-done";
constexpr int kMarkerRepeats = 8;

// The unit as an Output line carries it: decimal bytes.
std::string encoded_marker() {
  std::string out;
  for (const char c : kMarkerUnit) out += (out.empty() ? "" : ",") + std::to_string(static_cast<unsigned char>(c));
  return out;
}

// Waits for a line, writes the output and the marker, waits for another line.
// The output leaves the terminal in odd states (line-drawing characters, no
// autowrap, ...): a reset first shows the marker as text on the final screen.
std::string marker_script() {
  std::string marker;
  for (int i = 0; i < kMarkerRepeats; ++i) marker += kMarkerUnit;
  return "read x; cat " + output_file() + "; printf '\\033c%s' " + marker + "; read x";
}

// Until the session's end, for the stalled-subscriber runs.
std::string exit_script() { return "read x; cat " + output_file(); }

std::uint64_t rss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// The daemon's peak resident memory until stopped.
class RssSampler {
 public:
  explicit RssSampler(pid_t pid)
      : thread_([this, pid] {
          while (running_) {
            peak_ = std::max<std::uint64_t>(peak_, rss_kb(pid));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        }) {}
  ~RssSampler() { stop(); }
  double stop() {
    if (thread_.joinable()) {
      running_ = false;
      thread_.join();
    }
    return static_cast<double>(peak_) / 1024.0;
  }

 private:
  std::atomic<bool> running_{true};
  std::atomic<std::uint64_t> peak_{0};
  std::thread thread_;
};

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Finds any of some needles in a stream read in pieces (the last bytes of a
// piece are kept for the next).
class StreamSearch {
 public:
  explicit StreamSearch(std::vector<std::string> needles) : needles_(std::move(needles)) {
    for (const auto& n : needles_) {
      keep_ = std::max(keep_, n.size() - 1);
      searchers_.emplace_back(n.begin(), n.end());
    }
  }
  bool feed(const char* data, std::size_t n) {
    // The joint of the kept bytes and the new ones, then the new ones.
    window_.append(data, std::min(n, keep_));
    bool found = false;
    for (std::size_t k = 0; k < needles_.size() && !found; ++k) {
      found = window_.find(needles_[k]) != std::string::npos ||
              std::search(data, data + n, searchers_[k]) != data + n;
    }
    if (n >= keep_) {
      window_.assign(data + n - keep_, keep_);
    } else if (window_.size() > keep_) {
      window_.erase(0, window_.size() - keep_);
    }
    return found;
  }

 private:
  using Searcher = std::boyer_moore_horspool_searcher<std::string::const_iterator>;
  std::vector<std::string> needles_;
  std::vector<Searcher> searchers_;
  std::size_t keep_ = 0;
  std::string window_;
};

// What a daemon client saw after its attach: lines are told apart by their
// first bytes, kept across reads.
class EventCounter {
 public:
  static constexpr std::string_view kSnapshot = R"({"type":"Snapshot")";
  static constexpr std::string_view kExit = R"({"type":"Exit")";
  int snapshots = 0;
  bool exit = false;
  std::uint64_t bytes = 0;

  void feed(const char* data, std::size_t n) {
    bytes += n;
    std::size_t i = 0;
    while (i < n) {
      if (!head_done_) {
        while (i < n && head_.size() < kSnapshot.size() && data[i] != '\n') head_.push_back(data[i++]);
        if (head_.size() == kSnapshot.size() || (i < n && data[i] == '\n')) {
          if (head_.starts_with(kSnapshot)) ++snapshots;
          if (head_.starts_with(kExit)) exit = true;
          head_done_ = true;
        }
        continue;
      }
      const void* end = std::memchr(data + i, '\n', n - i);
      if (!end) return;
      i = static_cast<std::size_t>(static_cast<const char*>(end) - data) + 1;
      head_.clear();
      head_done_ = false;
    }
  }

 private:
  std::string head_;
  bool head_done_ = false;
};


// Spawns the session (its child waits for a line) and attaches `clients`.
std::vector<DaemonClient> start_session(DaemonHarness& daemon, DaemonClient& control, const std::string& id,
                                        const std::string& script, int clients) {
  control.send(spawn_line(id, script));
  (void)control.read_line();
  std::vector<DaemonClient> followers;
  for (int i = 0; i < clients; ++i) {
    followers.push_back(daemon.connect());
    followers.back().send(R"({"type":"AttachSnapshot","session_id":")" + id + R"(","emulate_terminal":false})");
    (void)followers.back().read_line();  // Snapshot
    (void)followers.back().read_line();  // StatusChanged
  }
  return followers;
}

void send_enter(DaemonClient& control, const std::string& id) {
  control.send(R"({"type":"Input","session_id":")" + id + R"(","data":[13]})");
}

// Runs `follow(i)` for every client on a thread of its own; the time from
// `begin` until every one has returned true, or nothing when one returned false.
std::optional<double> follow_all(int clients, const std::function<void()>& begin,
                                 const std::function<bool(int)>& follow) {
  std::vector<std::thread> threads;
  std::atomic<int> done{0};
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      if (follow(i)) ++done;
    });
  }
  const auto start = Clock::now();
  begin();
  for (auto& t : threads) t.join();
  const double seconds = seconds_since(start);
  if (done != clients) return std::nullopt;
  return seconds;
}

struct DaemonRun {
  std::optional<double> seconds;
  double rss_base_mb = 0;
  double rss_peak_mb = 0;
  int resynced = 0;
  int resyncs = 0;
  int cut_off = 0;
  double received_mb = 0;  // lines an average client read, MiB
};

DaemonRun daemon_run(int clients, int round) {
  DaemonHarness daemon(orvel::test_support::with_recovery_sidecar());
  const std::string id = "fan" + std::to_string(round);
  auto control = daemon.connect();
  auto followers = start_session(daemon, control, id, marker_script(), clients);
  DaemonRun run;
  run.rss_base_mb = static_cast<double>(rss_kb(daemon.pid())) / 1024.0;
  RssSampler sampler(daemon.pid());
  std::vector<EventCounter> seen(followers.size());
  std::vector<std::vector<char>> buffers(followers.size(), std::vector<char>(1 << 20));
  // The next bytes client i reads; none at its stream's end or after two
  // minutes of silence (the run then gives no figure).
  auto read_next = [&](int i) -> std::string_view {
    pollfd ready{followers[i].fd(), POLLIN, 0};
    if (::poll(&ready, 1, 120'000) != 1) return {};
    const ssize_t n = ::read(followers[i].fd(), buffers[i].data(), buffers[i].size());
    if (n <= 0) return {};
    seen[i].feed(buffers[i].data(), static_cast<std::size_t>(n));
    return {buffers[i].data(), static_cast<std::size_t>(n)};
  };
  const std::string encoded = encoded_marker();
  run.seconds = follow_all(clients, [&] { send_enter(control, id); }, [&](int i) {
    // Live output carries the marker as decimal bytes, a resync Snapshot as text.
    StreamSearch marker({encoded, std::string(kMarkerUnit)});
    for (;;) {
      const std::string_view bytes = read_next(i);
      if (bytes.empty()) return false;
      if (marker.feed(bytes.data(), bytes.size())) return true;
    }
  });
  run.rss_peak_mb = sampler.stop();
  // The child's end reaches every client.
  (void)follow_all(clients, [&] { send_enter(control, id); }, [&](int i) {
    while (!seen[i].exit) {
      if (read_next(i).empty()) return false;
    }
    return true;
  });
  for (const auto& c : seen) {
    run.cut_off += c.exit ? 0 : 1;
    run.resynced += c.snapshots > 0 ? 1 : 0;
    run.resyncs += c.snapshots;
    run.received_mb += static_cast<double>(c.bytes) / (1 << 20) / clients;
  }
  daemon.signal(SIGTERM);
  (void)daemon.wait_exit();
  return run;
}

using Child = orvel::test_support::PipedChild;
using orvel::test_support::run_quietly;
using orvel::test_support::start_piped;

// Reads `fd` until `end` has passed by; false on end of stream.
bool read_until(int fd, std::string_view end) {
  std::vector<char> buffer(1 << 20);
  StreamSearch search({std::string(end)});
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n <= 0) return false;
    if (search.feed(buffer.data(), static_cast<std::size_t>(n))) return true;
  }
}

struct TmuxRun {
  std::optional<double> seconds;
  int unfinished = 0;
};

TmuxRun tmux_run(int clients, int round) {
  const std::string socket = work_dir() / ("tmux-" + std::to_string(round));
  const std::vector<std::string> tmux{"tmux", "-S", socket, "-f", "/dev/null"};
  auto with = [&](std::vector<std::string> more) {
    auto all = tmux;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  TmuxRun result{std::nullopt, clients};
  if (run_quietly(with({"new-session", "-d", "-x", "80", "-y", "24", "-s", "bench", marker_script()})) != 0) return result;
  std::vector<Child> followers;
  for (int i = 0; i < clients; ++i) {
    followers.push_back(start_piped(with({"-C", "attach", "-t", "bench"})));
    if (!read_until(followers.back().out, "%session-changed")) return result;
  }
  auto enter = [&] { (void)run_quietly(with({"send-keys", "-t", "bench", "Enter"})); };
  // %output carries the marker as text (only bytes below 32 and "\\" are escaped).
  result.seconds = follow_all(clients, enter, [&](int i) { return read_until(followers[i].out, kMarkerUnit); });
  std::atomic<int> ended{0};
  (void)follow_all(clients, enter, [&](int i) {
    if (read_until(followers[i].out, "\n%exit")) ++ended;
    return true;
  });
  result.unfinished = clients - ended;
  for (auto& f : followers) orvel::test_support::finish_piped(f);
  (void)run_quietly(with({"kill-server"}));
  return result;
}

double load_average() {
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  return load;
}

void BM_FanoutVsTmux(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  (void)output_file();
  static int round = 0;
  for (auto _ : state) {
    ++round;
    const double load = load_average();
    DaemonRun d;
    TmuxRun t;
    if (round % 2 == 1) {
      d = daemon_run(clients, round);
      t = tmux_run(clients, round);
    } else {
      t = tmux_run(clients, round);
      d = daemon_run(clients, round);
    }
    if (!d.seconds || !t.seconds || d.cut_off > 0 || t.unfinished > 0) {
      std::fprintf(stderr, "%d clients: daemon %s, %d cut off, %d resynced; tmux %s, %d unfinished\n", clients,
                   d.seconds ? "finished" : "unfinished", d.cut_off, d.resynced, t.seconds ? "finished" : "unfinished",
                   t.unfinished);
      state.SkipWithError("a client did not receive everything");
      return;
    }
    state.SetIterationTime(*d.seconds);
    state.counters["daemon_s"] = *d.seconds;
    state.counters["tmux_s"] = *t.seconds;
    state.counters["speedup"] = *t.seconds / *d.seconds;
    state.counters["rss_base_mb"] = d.rss_base_mb;
    state.counters["rss_peak_mb"] = d.rss_peak_mb;
    state.counters["resynced"] = d.resynced;
    state.counters["resyncs"] = d.resyncs;
    state.counters["received_mb"] = d.received_mb;
    state.counters["load"] = (load + load_average()) / 2;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * output_bytes()));
}
BENCHMARK(BM_FanoutVsTmux)->Arg(1)->Arg(10)->Arg(50)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// One run of the child with `clients` attached clients that stop reading at
// different points; the daemon's peak resident memory in MiB.
double stalled_run(int clients, int round) {
  DaemonHarness daemon(orvel::test_support::with_recovery_sidecar());
  const std::string id = "stall" + std::to_string(round);
  auto control = daemon.connect();
  auto followers = start_session(daemon, control, id, exit_script(), clients);
  RssSampler sampler(daemon.pid());
  // Client i stops after (i + 1) x 12 MiB: the mailboxes then hold different
  // lines, so none shares its memory with another.
  std::vector<std::thread> readers;
  for (std::size_t i = 0; i < followers.size(); ++i) {
    readers.emplace_back([fd = followers[i].fd(), quota = (i + 1) * (12u << 20)] {
      std::vector<char> buffer(1 << 20);
      for (std::size_t read = 0; read < quota;) {
        const ssize_t n = ::read(fd, buffer.data(), std::min(buffer.size(), quota - read));
        if (n <= 0) return;
        read += static_cast<std::size_t>(n);
      }
    });
  }
  send_enter(control, id);
  for (auto& t : readers) t.join();
  // Until the session has ended (it leaves the list).
  for (;;) {
    control.send(R"({"type":"List"})");
    auto list = control.read_line();
    while (list && !list->starts_with(R"({"type":"SessionList")")) list = control.read_line();  // earlier replies
    if (!list || list->find('"' + id + '"') == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const double peak = sampler.stop();
  daemon.signal(SIGTERM);
  (void)daemon.wait_exit();
  return peak;
}

void BM_StalledSubscriberMemory(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  (void)output_file();
  static int round = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const double alone = stalled_run(0, ++round);
    const double stalled = stalled_run(clients, ++round);
    state.SetIterationTime(seconds_since(start));
    state.counters["rss_peak_alone_mb"] = alone;
    state.counters["rss_peak_stalled_mb"] = stalled;
    state.counters["stalled_mb"] = (stalled - alone) / clients;
    state.counters["load"] = load_average();
  }
}
BENCHMARK(BM_StalledSubscriberMemory)->Arg(1)->Arg(10)->Arg(20)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// BM_OutputUnderAttachChurn/N: a session printing flat out (yes, 80 columns,
// its history of 10,000 rows full: about 760 KB to repaint) with one client
// attached that reads everything; N more clients re-attach in a loop
// (AttachSnapshot, read the Snapshot, close). mb_per_s is what the reading
// client received in 3 s, as output lines of JSON; attaches counts the
// churning clients' snapshots. Each snapshot must not hold the output back for
// long: with 20 churning clients the rate should stay at least half of N = 0.
void BM_OutputUnderAttachChurn(benchmark::State& state) {
  const int churners = static_cast<int>(state.range(0));
  for (auto _ : state) {
    DaemonHarness daemon(orvel::test_support::with_recovery_sidecar());
    auto control = daemon.connect();
    control.send(spawn_line("flat", "exec yes 'orvel output under attach churn, printed flat out by yes(1)'", 80, 24));
    (void)control.read_line();
    // The history fills first: 10,000 rows take a moment.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    auto reader = daemon.connect();
    reader.send(R"({"type":"AttachSnapshot","session_id":"flat","emulate_terminal":false})");
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> attaches{0};
    std::vector<std::thread> churn;
    for (int i = 0; i < churners; ++i) {
      churn.emplace_back([&] {
        while (!stop.load()) {
          DaemonClient c(daemon.socket_path());
          c.send(R"({"type":"AttachSnapshot","session_id":"flat","emulate_terminal":false})");
          const auto line = c.read_line(std::chrono::seconds(60));
          if (line && line->starts_with(R"({"type":"Snapshot")")) attaches.fetch_add(1);
        }
      });
    }
    // Settle, then count what the reader gets for 3 s.
    std::vector<char> buffer(1 << 20);
    const auto read_for = [&](double seconds) {
      std::uint64_t total = 0;
      const auto until = Clock::now() + std::chrono::duration<double>(seconds);
      while (Clock::now() < until) {
        pollfd p{reader.fd(), POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::read(reader.fd(), buffer.data(), buffer.size());
        if (n <= 0) break;
        total += static_cast<std::uint64_t>(n);
      }
      return total;
    };
    (void)read_for(1.0);
    attaches = 0;
    const auto start = Clock::now();
    const std::uint64_t received = read_for(3.0);
    const double elapsed = seconds_since(start);
    state.SetIterationTime(elapsed);
    state.counters["mb_per_s"] = static_cast<double>(received) / elapsed / 1e6;
    state.counters["attaches"] = static_cast<double>(attaches.load());
    state.counters["load"] = load_average();
    stop = true;
    for (auto& t : churn) t.join();
    control.send(R"({"type":"Kill","session_id":"flat"})");
    daemon.signal(SIGTERM);
    (void)daemon.wait_exit();
  }
}
BENCHMARK(BM_OutputUnderAttachChurn)->Arg(0)->Arg(20)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
