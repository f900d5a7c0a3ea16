// The daemon's hottest lines: an Output event of 4096 bytes written once for
// all subscribers, and a 64-byte Input command read per keystroke batch.
// The "allocs" counter is the number of heap allocations per iteration.

#include <benchmark/benchmark.h>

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

}  // namespace
}  // namespace orvel::daemon

BENCHMARK_MAIN();
