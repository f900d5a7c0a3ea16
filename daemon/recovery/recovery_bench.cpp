// What mirroring a session's output into the recovery service costs: the
// client alone (sequence number, copy and queue insertion on the output path,
// the worker's encoding and writing) with the real service attached and with
// none, the service's own CPU time per MiB; the whole daemon printing one
// child's output with and without the service; and for scale the headless
// terminal's write of the same bytes.
//
//   build/release/daemon/recovery/orvel_daemon_recovery_bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>
#include <future>

#include "daemon/proc/process_info.h"
#include "daemon/protocol/protocol.h"
#include "daemon/recovery/client.h"
#include "os/async/task.h"
#include "testing/async_run.h"
#include "testing/daemon_harness.h"
#include "testing/files.h"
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

}  // namespace
}  // namespace orvel::daemon::recovery

BENCHMARK_MAIN();
