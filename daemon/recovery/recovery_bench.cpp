// What mirroring a session's output into the recovery service costs: the
// client alone (sequence number, copy and queue insertion on the output path,
// the worker's encoding and writing) with the real service attached and with
// none, the service's own CPU time per MiB; the whole daemon printing one
// child's output with and without the service; and for scale the headless
// terminal's write of the same bytes. And a busy machine: many sessions with
// long coloured histories printing on, with busy loops beside, through the
// real daemon and service: Spawn times, seeds and drops, CPU, memory, and
// whether every session restores whole after a kill -9 of the daemon.
//
//   build/release/daemon/recovery/orvel_daemon_recovery_bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
//
// BM_PrintingSessions runs once for each build named in ORVEL_BENCH_BUILDS
// ("label=dir:label=dir", each dir holding daemon/orvel-daemon and
// terminal-recovery/orvel-terminal-recovery; this build by default), so that
// builds are compared in one run, alternating with
// --benchmark_enable_random_interleaving=true. Its setup can be changed with
// ORVEL_BENCH_SESSIONS, ORVEL_BENCH_HISTORY_LINES, ORVEL_BENCH_LINES_PER_SECOND
// and ORVEL_BENCH_WATCH_SECONDS (100, 9000, 20, 30).

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>

#include <csignal>
#include <cstring>
#include <ctime>
#include <sstream>
#include <fstream>
#include <future>
#include <thread>
#include <regex>
#include <sys/wait.h>

#include "daemon/proc/process_info.h"
#include "daemon/protocol/protocol.h"
#include "daemon/recovery/client.h"
#include "os/async/task.h"
#include "testing/async_run.h"
#include "testing/daemon_commands.h"
#include "testing/daemon_harness.h"
#include "testing/files.h"
#include "repaint-serializer/repaint.h"
#include "vt/terminal.h"

namespace orvel::daemon::recovery {
namespace {

constexpr std::size_t kChunk = 4096;
constexpr std::size_t kCorpusBytes = 1 << 20;

// Coloured listing lines and plain text, as a shell session prints them.
std::string corpus() {
  std::string out;
  for (int i = 0; out.size() < kCorpusBytes; ++i) {
    out += fmt::format("\x1b[0m\x1b[01;34mdirectory-{:04}\x1b[0m  \x1b[01;32mscript-{:04}.sh\x1b[0m  plain-file-{:04}.txt\r\n",
                       i, i, i);
    out += "commit 3f2a9c1 Merge branch 'feature' into main: the quick brown fox jumps over the lazy dog\r\n";
  }
  out.resize(kCorpusBytes);
  return out;
}

double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// utime + stime of a process, from /proc/<pid>/stat.
double cpu_seconds_of(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
    if (i == 15) break;
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

pid_t child_of(pid_t parent) {
  for (const auto& p : proc::list_processes()) {
    if (p.ppid == parent) return p.pid;
  }
  return -1;
}

pid_t sidecar_pid() { return child_of(::getpid()); }

void BM_MirrorOutput(benchmark::State& state) {
  const bool attached = state.range(0) == 1;
  const std::string bytes = corpus();
  test_support::TempDir tmp("recovery-bench");
  async::Runtime runtime(2);
  runtime.start("bench-runtime");
  RecoveryClient::Options options;
  options.snapshot_dir = tmp / "terminal-recovery";
  if (attached) {
    options.sidecar = SidecarCommand{std::string(ORVEL_BINARY_DIR) + "/terminal-recovery/orvel-terminal-recovery", {}};
  }
  RecoveryClient client(runtime.executor(), std::move(options));
  auto started = test_support::run_for_result(runtime.executor(), [&]() -> asio::awaitable<std::expected<void, std::string>> {
    co_return co_await client.start_session("s1", 200, 50, false);
  });
  if (attached && !started) state.SkipWithError(started.error().c_str());
  const pid_t sidecar = attached ? sidecar_pid() : -1;

  const double cpu_before = process_cpu_seconds();
  const double sidecar_before = sidecar > 0 ? cpu_seconds_of(sidecar) : 0;
  for (auto _ : state) {
    test_support::run_for_result(runtime.executor(), [&]() -> asio::awaitable<void> {
      for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
        const std::span<const std::uint8_t> chunk(reinterpret_cast<const std::uint8_t*>(bytes.data()) + at,
                                                  std::min(kChunk, bytes.size() - at));
        co_await client.write_output("s1", chunk);
      }
      // A round trip: everything queued before it has been written and read.
      (void)co_await client.get_snapshot("absent");
    });
  }
  const double mib = static_cast<double>(state.iterations()) * static_cast<double>(bytes.size()) / (1 << 20);
  state.counters["daemon_cpu_ms_per_MiB"] = (process_cpu_seconds() - cpu_before) * 1000 / mib;
  if (sidecar > 0) state.counters["sidecar_cpu_ms_per_MiB"] = (cpu_seconds_of(sidecar) - sidecar_before) * 1000 / mib;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  test_support::run_for_result(runtime.executor(), [&]() -> asio::awaitable<void> { co_await client.flush_and_shutdown(); });
}
BENCHMARK(BM_MirrorOutput)->ArgName("attached")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The daemon's whole output path (PTY read, headless terminal, mirror) for one
// child that prints the same bytes, with the real recovery service attached and
// with none: the daemon's CPU time per MiB in both, and the service's.
void BM_DaemonOutputPath(benchmark::State& state) {
  const bool attached = state.range(0) == 1;
  test_support::TempDir tmp("recovery-bench-daemon");
  const std::string printed = tmp.write("printed", corpus() + corpus() + corpus() + corpus());
  test_support::DaemonHarness::Options options;
  if (attached) {
    options.env.emplace_back("ORVEL_TERMINAL_RECOVERY_BIN",
                             std::string(ORVEL_BINARY_DIR) + "/terminal-recovery/orvel-terminal-recovery");
  } else {
    options.unset.push_back("ORVEL_TERMINAL_RECOVERY_BIN");  // none beside the daemon's executable
  }
  test_support::DaemonHarness daemon(options);
  auto events = daemon.connect();
  auto client = daemon.connect();
  if (!events.send(R"({"type":"Subscribe"})") || events.read_line() != R"({"type":"Ok"})") {
    state.SkipWithError("subscribe");
    return;
  }
  // Answered by the service (or its file) after every command queued before.
  auto settle = [&] { return client.send(R"({"type":"Snapshot","session_id":"settle"})") && client.read_line(); };
  settle();
  const pid_t sidecar = attached ? child_of(daemon.pid()) : -1;
  if (attached && sidecar < 0) {
    state.SkipWithError("no recovery service");
    return;
  }

  const double daemon_before = cpu_seconds_of(daemon.pid());
  const double sidecar_before = sidecar > 0 ? cpu_seconds_of(sidecar) : 0;
  int n = 0;
  for (auto _ : state) {
    daemon::Command::Spawn spawn;
    spawn.session_id = fmt::format("b{}", n++);
    spawn.executable = "/bin/cat";
    spawn.args = {printed};
    spawn.cwd = tmp.path();
    spawn.cols = 200;
    spawn.rows = 50;
    const std::string exit_prefix = fmt::format(R"({{"type":"Exit","session_id":"{}")", spawn.session_id);
    const std::string created = fmt::format(R"({{"type":"SessionCreated","session_id":"{}"}})", spawn.session_id);
    if (!client.send(daemon::command_to_json_string(daemon::Command{std::move(spawn)})) ||
        client.read_line() != created) {
      state.SkipWithError("spawn");
      return;
    }
    for (;;) {
      auto line = events.read_line(std::chrono::seconds(120));
      if (!line) {
        state.SkipWithError("no exit");
        return;
      }
      if (line->starts_with(exit_prefix)) break;
    }
    settle();
  }
  const double mib = static_cast<double>(state.iterations()) * 4.0;
  state.counters["daemon_cpu_ms_per_MiB"] = (cpu_seconds_of(daemon.pid()) - daemon_before) * 1000 / mib;
  if (sidecar > 0) state.counters["sidecar_cpu_ms_per_MiB"] = (cpu_seconds_of(sidecar) - sidecar_before) * 1000 / mib;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 4 * kCorpusBytes);
}
BENCHMARK(BM_DaemonOutputPath)->ArgName("attached")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// For scale: the daemon's headless terminal fed the same bytes in the same chunks.
void BM_HeadlessTerminalWrite(benchmark::State& state) {
  const std::string bytes = corpus();
  auto terminal = vt::Terminal::create(200, 50, std::uint64_t{20} * 200 * (50 + 10000));
  if (!terminal) {
    state.SkipWithError("terminal");
    return;
  }
  const double cpu_before = process_cpu_seconds();
  for (auto _ : state) {
    for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
      terminal->write(std::string_view(bytes).substr(at, kChunk));
    }
  }
  const double mib = static_cast<double>(state.iterations()) * static_cast<double>(bytes.size()) / (1 << 20);
  state.counters["daemon_cpu_ms_per_MiB"] = (process_cpu_seconds() - cpu_before) * 1000 / mib;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_HeadlessTerminalWrite)->Unit(benchmark::kMillisecond)->UseRealTime();


// ---------------------------------------------------------------- a busy machine

long env_number(const char* name, long fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::atol(value) : fallback;
}

// A session's program: `history` coloured lines at once, then `rate` a second
// until the stop file exists, then "all-printed N". Every line is "tick N"
// and a run of words each in its own colour, 162 bytes in all.
constexpr std::string_view kPrinter = R"PL(
use strict; use Time::HiRes qw(sleep time);
my ($history, $rate, $stop) = @ARGV;
my @words = qw(alpha bravo charlie delta echo foxtrot golf hotel india juliet);
sub line {
  my $n = shift;
  my $s = sprintf("\e[1;37mtick %d\e[0m", $n);
  for my $w (0 .. 8) { $s .= sprintf(" \e[38;5;%dm%s", 16 + ($n * 9 + $w) % 216, $words[($n + $w) % 10]); }
  $s .= "\e[0m"; $s .= "." x (160 - length($s)) if length($s) < 160;
  return $s . "\r\n";
}
my $n = 0; my $out = '';
while ($n < $history) { $out .= line(++$n); if (length($out) > 65536) { syswrite(STDOUT, $out); $out = ''; } }
syswrite(STDOUT, $out);
my $next = time;
until (-e $stop) { $next += 1 / $rate; my $wait = $next - time; sleep($wait) if $wait > 0; syswrite(STDOUT, line(++$n)); }
syswrite(STDOUT, "all-printed $n\r\n");
sleep(3600);
)PL";

double rss_mb(pid_t pid, std::string_view field) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field)) return std::atof(line.c_str() + field.size() + 1) / 1024;
  }
  return 0;
}

// Sums N in "dropped N mirrored commands" and "after dropping N mirrored commands".
std::uint64_t drops_in(const std::string& log) {
  static const std::regex counted(R"(dropp(?:ed|ing) (\d+) mirrored commands)");
  std::uint64_t n = 0;
  for (std::sregex_iterator it(log.begin(), log.end(), counted), end; it != end; ++it) n += std::stoull((*it)[1]);
  return n;
}

// The time of a daemon log line ("[2026-12-17 10:08:18.123456 +00:00] ..."), seconds since the epoch.
std::optional<double> log_time(std::string_view line) {
  std::tm tm{};
  double fraction = 0;
  char stamp[32] = {};
  if (line.size() < 28 || line[0] != '[') return std::nullopt;
  std::memcpy(stamp, line.data() + 1, 26);
  if (::strptime(stamp, "%Y-%m-%d %H:%M:%S", &tm) == nullptr) return std::nullopt;
  fraction = std::atof(stamp + 19);
  return static_cast<double>(::timegm(&tm)) + fraction;
}

// The last line of `log` holding one of `needles`, by its time; nothing when none does.
std::optional<double> last_time_of(const std::string& log, std::initializer_list<std::string_view> needles) {
  std::optional<double> last;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    for (std::string_view needle : needles) {
      if (line.find(needle) != std::string::npos) {
        if (auto t = log_time(line)) last = t;
        break;
      }
    }
  }
  return last;
}

// The "tick N" numbers of a snapshot, history first, and whether it ends with "all-printed N".
struct Restored {
  std::vector<long> ticks;
  long all_printed = -1;
};
Restored restored_of(const daemon::TerminalSnapshot& s) {
  Restored r;
  auto terminal = vt::Terminal::create(s.cols, s.rows, std::uint64_t{256} << 20);
  if (!terminal) return r;
  repaint::restore_repaint(*terminal, s.vt, s.cursor_row, s.cursor_col, s.cursor_visible);
  vt::RowBuffer row;
  const auto total = terminal->total_rows(vt::ScreenKind::Primary).value_or(0);
  for (std::uint64_t i = 0; i < total; ++i) {
    if (!terminal->read_row(vt::ScreenKind::Primary, i, row)) continue;
    const std::string text = row.utf8();
    if (text.starts_with("tick ")) r.ticks.push_back(std::atol(text.c_str() + 5));
    if (text.starts_with("all-printed ")) r.all_printed = std::atol(text.c_str() + 12);
  }
  return r;
}

std::optional<daemon::TerminalSnapshot> snapshot_of(test_support::DaemonClient& c, const std::string& id) {
  return test_support::snapshot_of(c, id, std::chrono::seconds(120));
}

// Busy loops beside the daemon, killed with this.
class BusyLoops {
 public:
  explicit BusyLoops(int n) {
    for (int i = 0; i < n; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::execl("/bin/sh", "sh", "-c", "while :; do :; done", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~BusyLoops() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }

 private:
  std::vector<pid_t> pids_;
};

// Sessions printing on (the issue's busy machine): Spawns one after another,
// then watches; at the end the sessions stop printing, and once the daemon has
// every session's last line on its screen the daemon is killed (-9). The next
// daemon of the directory restores each session from the recovery files:
// whole when its ticks run without a gap up to its last line.
void BM_PrintingSessions(benchmark::State& state, std::string build) {
  const int sessions = static_cast<int>(env_number("ORVEL_BENCH_SESSIONS", 100));
  const long history = env_number("ORVEL_BENCH_HISTORY_LINES", 9000);
  const long rate = env_number("ORVEL_BENCH_LINES_PER_SECOND", 20);
  const long watch = env_number("ORVEL_BENCH_WATCH_SECONDS", 30);
  ::setenv("ORVEL_BINARY_DIR", build.c_str(), 1);  // the harness's daemon and service
  for (auto _ : state) {
    test_support::TempDir tmp("recovery-bench-busy");
    const std::string printer = tmp.write("printer.pl", std::string(kPrinter));
    const std::string stop = tmp / "stop";
    BusyLoops busy(static_cast<int>(state.range(0)));
    auto options = test_support::with_recovery_sidecar();
    options.env.emplace_back("ORVEL_DAEMON_LOG", "info,orvel_daemon::recovery=debug");
    auto daemon = std::make_unique<test_support::DaemonHarness>(options);
    auto client = daemon->connect();
    const auto id = [](int i) { return fmt::format("busy{}", i); };

    double spawn_total = 0;
    double spawn_max = 0;
    for (int i = 0; i < sessions; ++i) {
      daemon::Command::Spawn spawn;
      spawn.session_id = id(i);
      spawn.executable = "/usr/bin/perl";
      spawn.args = {printer, std::to_string(history), std::to_string(rate), stop};
      spawn.cwd = tmp.path();
      spawn.env = {{"PATH", "/usr/bin:/bin"}};
      spawn.cols = 120;
      spawn.rows = 40;
      const auto began = std::chrono::steady_clock::now();
      if (!client.send(daemon::command_to_json_string(daemon::Command{std::move(spawn)})) ||
          client.read_line(std::chrono::seconds(600)) != fmt::format(R"({{"type":"SessionCreated","session_id":"{}"}})", id(i))) {
        state.SkipWithError("spawn");
        return;
      }
      const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
      spawn_total += took;
      spawn_max = std::max(spawn_max, took);
    }

    const double spawned_at = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const pid_t service = test_support::child_running(daemon->pid(), std::string(std::getenv("ORVEL_BINARY_DIR")) +
                                                                         "/terminal-recovery/orvel-terminal-recovery");
    const std::string log_before = daemon->log_text();
    const double daemon_cpu = cpu_seconds_of(daemon->pid());
    const double service_cpu = service > 0 ? cpu_seconds_of(service) : 0;
    const auto watch_began = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(watch));
    const double watched = std::chrono::duration<double>(std::chrono::steady_clock::now() - watch_began).count();
    const pid_t service_after = test_support::child_running(
        daemon->pid(), std::string(std::getenv("ORVEL_BINARY_DIR")) + "/terminal-recovery/orvel-terminal-recovery");
    state.counters["daemon_cpu_pct"] = (cpu_seconds_of(daemon->pid()) - daemon_cpu) * 100 / watched;
    state.counters["service_cpu_pct"] =
        service > 0 && service == service_after ? (cpu_seconds_of(service) - service_cpu) * 100 / watched : -1;
    state.counters["daemon_rss_mb"] = rss_mb(daemon->pid(), "VmRSS:");
    state.counters["daemon_peak_rss_mb"] = rss_mb(daemon->pid(), "VmHWM:");
    const std::string log = daemon->log_text();
    const std::string during = log.size() > log_before.size() ? log.substr(log_before.size()) : std::string();
    state.counters["seeds_per_s"] = static_cast<double>(test_support::count_of(during, "written to the service")) / watched;
    state.counters["drops_per_s"] = static_cast<double>(drops_in(during)) / watched;
    if (const char* keep = std::getenv("ORVEL_BENCH_KEEP_LOG")) test_support::write_file(keep, log);
    // Settled: the last seed or drop, counted from the last Spawn's answer (the
    // watch's length when they go on to its end).
    const auto last = last_time_of(log, {"written to the service", "dropping mirrored command", "mirrored commands on a full queue"});
    state.counters["settled_s"] = last ? std::clamp(*last - spawned_at, 0.0, watched) : 0.0;
    state.counters["spawn_total_s"] = spawn_total;
    state.counters["spawn_max_s"] = spawn_max;

    // Every session's last line on the daemon's own screen, then the crash.
    test_support::write_file(stop, "");
    const auto settle_began = std::chrono::steady_clock::now();
    for (int i = 0; i < sessions; ++i) {
      for (;;) {
        auto viewer = daemon->connect();
        if (!viewer.send(test_support::attach_line(id(i)))) break;
        auto attached = viewer.read_line(std::chrono::seconds(120));
        if (!attached || attached->find("all-printed") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (std::chrono::steady_clock::now() - settle_began > std::chrono::seconds(300)) break;
      }
    }
    daemon->signal(SIGKILL);
    (void)daemon->wait_exit();
    // Its sessions' programs go with their terminals; the service ends with its input.
    if (service_after > 0) {
      for (int i = 0; i < 600 && ::kill(service_after, 0) == 0; ++i) std::this_thread::sleep_for(100ms);
    }

    test_support::DaemonHarness::Options again = test_support::with_recovery_sidecar();
    again.daemon_dir = daemon->daemon_dir();
    again.runtime_dir = daemon->runtime_dir();
    test_support::DaemonHarness next(again);
    auto asker = next.connect();
    int whole = 0;
    for (int i = 0; i < sessions; ++i) {
      auto snapshot = snapshot_of(asker, id(i));
      if (!snapshot) continue;
      const Restored r = restored_of(*snapshot);
      bool contiguous = !r.ticks.empty();
      for (std::size_t k = 1; contiguous && k < r.ticks.size(); ++k) contiguous = r.ticks[k] == r.ticks[k - 1] + 1;
      if (contiguous && r.all_printed >= 0 && r.ticks.back() == r.all_printed) ++whole;
    }
    state.counters["sessions_whole"] = whole;
    state.counters["sessions"] = sessions;
  }
}

}  // namespace
}  // namespace orvel::daemon::recovery

int main(int argc, char** argv) {
  using namespace orvel::daemon::recovery;
  const char* builds = std::getenv("ORVEL_BENCH_BUILDS");
  std::string list = builds != nullptr ? builds : std::string("this=") + ORVEL_BINARY_DIR;
  for (std::size_t at = 0; at < list.size();) {
    const std::size_t end = std::min(list.find(':', at), list.size());
    const std::string item = list.substr(at, end - at);
    at = end + 1;
    const auto eq = item.find('=');
    if (eq == std::string::npos) continue;
    const std::string label = item.substr(0, eq);
    const std::string dir = item.substr(eq + 1);
    benchmark::RegisterBenchmark(("BM_PrintingSessions/" + label).c_str(),
                                 [dir](benchmark::State& state) { BM_PrintingSessions(state, dir); })
        ->ArgName("busy_loops")
        ->Arg(0)
        ->Arg(24)
        ->Iterations(1)
        ->Unit(benchmark::kSecond)
        ->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
