// Snapshot of a 200 x 50 mirror holding 10000 lines of coloured scrollback;
// the flush of many full sessions to their files.
#include <benchmark/benchmark.h>

#include <fmt/core.h>

#include "terminal-recovery/mirror.h"
#include "terminal-recovery/service.h"
#include "testing/files.h"

namespace {

using namespace orvel::recovery;
using namespace orvel::recovery_protocol;

// 10000 lines of about 150 columns with a colour change every few words.
std::string coloured_output(int lines) {
  std::string out;
  for (int i = 0; i < lines; ++i) {
    for (int w = 0; w < 12; ++w) {
      if (w % 3 == 0) fmt::format_to(std::back_inserter(out), "\x1b[3{};4{}m", (i + w) % 8, (i + w / 3) % 8);
      if (w % 5 == 4) out += "\x1b[1m";
      fmt::format_to(std::back_inserter(out), "word{:05}-{:02} ", i, w);
      if (w % 5 == 4) out += "\x1b[22m";
    }
    out += "\x1b[0m\r\n";
  }
  return out;
}

void BM_SnapshotTerminalMirror(benchmark::State& state) {
  auto mirror = create_terminal_mirror("bench", 200, 50);
  if (!mirror) {
    state.SkipWithError(mirror.error().c_str());
    return;
  }
  mirror->write(coloured_output(10000 + 50));
  std::size_t stream_bytes = 0;
  for (auto _ : state) {
    auto snap = snapshot_terminal_mirror(*mirror, 0);
    if (!snap) {
      state.SkipWithError(snap.error().c_str());
      return;
    }
    stream_bytes = snap->serialized.size();
    benchmark::DoNotOptimize(snap);
  }
  state.counters["stream_bytes"] = static_cast<double>(stream_bytes);
  state.counters["scrollback_rows"] =
      static_cast<double>(mirror->terminal.scrollback_rows(orvel::vt::ScreenKind::Primary));
}
BENCHMARK(BM_SnapshotTerminalMirror)->Unit(benchmark::kMillisecond);

// The snapshot file's record for the same mirror (what each persisted write adds).
void BM_EncodeSnapshotRecord(benchmark::State& state) {
  auto mirror = create_terminal_mirror("bench", 200, 50);
  mirror->write(coloured_output(10000 + 50));
  auto snap = snapshot_terminal_mirror(*mirror, 0);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = orvel::json::to_string(*snap);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["record_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeSnapshotRecord)->Unit(benchmark::kMillisecond);

// Feeding the mirror its output (the WriteOutput path without the JSON).
void BM_WriteOutput(benchmark::State& state) {
  const std::string output = coloured_output(10000 + 50);
  for (auto _ : state) {
    auto mirror = create_terminal_mirror("bench", 200, 50);
    mirror->write(output);
    benchmark::DoNotOptimize(mirror);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * output.size()));
}
BENCHMARK(BM_WriteOutput)->Unit(benchmark::kMillisecond);

// One turn of the command loop for a WriteOutput while Arg(0) sessions are dirty:
// the command, the next deadline and the due check. Must not grow with the count.
void BM_WriteOutputAmongDirtySessions(benchmark::State& state) {
  RecoveryService service = new_recovery_service("/nonexistent/orvel-bench");
  const auto sessions = static_cast<int>(state.range(0));
  for (int i = 0; i < sessions; ++i) {
    const std::string id = fmt::format("s{}", i);
    handle_recovery_command(service, StartSession{id, 20, 5, false});
    handle_recovery_command(service, WriteOutput{id, {120}, 1});
  }
  const WriteOutput command{"s0", {104, 101, 108, 108, 111, 13, 10}, 2};
  for (auto _ : state) {
    benchmark::DoNotOptimize(handle_recovery_command(service, command));
    benchmark::DoNotOptimize(next_persist_deadline(service));
    persist_due_sessions(service);
  }
}
BENCHMARK(BM_WriteOutputAmongDirtySessions)->Arg(1)->Arg(5000)->Unit(benchmark::kMicrosecond);

// Reading the command line of one 4096-byte read of a terminal, as the command loop
// reads every WriteOutput (its data an array of byte values).
void BM_ReadWriteOutputLine4096(benchmark::State& state) {
  const std::string output = coloured_output(100).substr(0, 4096);
  const std::string line = recovery_command_line(
      RecoveryCommand{WriteOutput{"session-0123456789", std::vector<std::uint8_t>(output.begin(), output.end()), 42}});
  for (auto _ : state) {
    auto command = parse_recovery_command(line);
    if (!command) {
      state.SkipWithError(command.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(command);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(line.size()));
  state.counters["line_bytes"] = static_cast<double>(line.size());
}
BENCHMARK(BM_ReadWriteOutputLine4096)->Unit(benchmark::kMicrosecond);

// FlushAndShutdown of Arg(0) dirty sessions of 80 x 24 whose histories hold
// 10000 rows, as a handoff's commit asks of the old daemon's service: the
// snapshots taken and the files written.
void BM_FlushDirtySessions(benchmark::State& state) {
  const int sessions = static_cast<int>(state.range(0));
  orvel::test_support::TempDir dir("recovery-flush-bench");
  RecoveryService service = new_recovery_service(dir / "snapshots");
  std::string filled;
  for (int i = 1; i <= 10100; ++i) fmt::format_to(std::back_inserter(filled), "{:05} {}\r\n", i, std::string(73, 'x'));
  for (int i = 0; i < sessions; ++i) {
    const std::string id = fmt::format("s{}", i);
    handle_recovery_command(service, StartSession{id, 80, 24, false});
    service.sessions.at(id).mirror.write(filled);
  }
  std::uint64_t sequence = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++sequence;
    for (int i = 0; i < sessions; ++i) {
      const std::string line = fmt::format("round {}\r\n", sequence);
      handle_recovery_command(service, WriteOutput{fmt::format("s{}", i), {line.begin(), line.end()}, sequence});
    }
    state.ResumeTiming();
    auto answer = handle_recovery_command(service, FlushAndShutdown{});
    if (!std::holds_alternative<Ok>(answer.value)) {
      state.SkipWithError("flush failed");
      return;
    }
    service.stop = false;
  }
  state.counters["sessions"] = sessions;
}
BENCHMARK(BM_FlushDirtySessions)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(12);

}  // namespace

BENCHMARK_MAIN();
