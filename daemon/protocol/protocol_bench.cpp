// The daemon's hottest lines: an Output event of 4096 bytes written once for
// all subscribers, and a 64-byte Input command read per keystroke batch; and
// its longest, the handoff's ready line.
// The "allocs" counter is the number of heap allocations per iteration.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <iterator>

#include "testing/alloc_counter.h"
#include "daemon/protocol/protocol.h"

namespace orvel::daemon {
namespace {

using test_support::AllocCounter;
using test_support::pattern;

void BM_WriteOutputEvent4096(benchmark::State& state) {
  const Event event{Event::Output{"session-0123456789", pattern(4096)}};
  AllocCounter allocs;
  std::size_t bytes = 0;
  for (auto _ : state) {
    allocs.start();
    std::string line = event_to_json_string(event);
    allocs.stop();
    bytes = line.size();
    benchmark::DoNotOptimize(line.data());
  }
  allocs.report(state);
  state.counters["line_bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 4096);
}
BENCHMARK(BM_WriteOutputEvent4096);

void BM_ReadInputCommand64(benchmark::State& state) {
  const std::string id = state.range(0) == 0 ? "s1" : "session-0123456789";
  const std::string line = command_to_json_string({Command::Input{id, pattern(64)}});
  AllocCounter allocs;
  for (auto _ : state) {
    allocs.start();
    auto command = json_deserialize_command(line);
    allocs.stop();
    if (!command) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(command);
  }
  allocs.report(state);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(line.size()));
}
BENCHMARK(BM_ReadInputCommand64)->Arg(0)->Arg(1);

// The handoff's one long line: `sessions` terminal records whose snapshots hold
// 10,100 rows of 80 columns each, written and read back as the two daemons do.
HandoffSession full_history_record(int i) {
  HandoffSession r;
  r.session_id = "s" + std::to_string(i);
  r.pid = 1000 + static_cast<std::uint32_t>(i);
  r.cwd = "/tmp";
  r.rows = 24;
  r.cols = 80;
  TerminalSnapshot snap;
  snap.rows = 24;
  snap.cols = 80;
  std::string vt = "\x1b[0m";
  for (int row = 0; row < 10100; ++row) {
    fmt::format_to(std::back_inserter(vt), "{:05} {:x<73}\r\n", row, "");
  }
  snap.vt = std::move(vt);
  r.snapshot = std::move(snap);
  return r;
}

Event handoff_ready(int sessions) {
  Event::HandoffReady ready;
  for (int i = 0; i < sessions; ++i) ready.sessions.push_back(full_history_record(i));
  return Event{std::move(ready)};
}

void BM_WriteHandoffReady(benchmark::State& state) {
  const Event event = handoff_ready(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string line = event_to_json_string(event);
    bytes = line.size();
    benchmark::DoNotOptimize(line.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteHandoffReady)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

void BM_ReadHandoffReady(benchmark::State& state) {
  const std::string line = event_to_json_string(handoff_ready(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    auto records = read_handoff_response(line);
    if (!records) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(records);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_ReadHandoffReady)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvel::daemon

BENCHMARK_MAIN();
