// The daemon's hottest lines: an Output event of 4096 bytes written once for
// all subscribers, and a 64-byte Input command read per keystroke batch.
// The "allocs" counter is the number of heap allocations per iteration.

#include <atomic>
#include <cstdlib>
#include <new>

#include <benchmark/benchmark.h>

#include "daemon/protocol/protocol.h"

namespace {
std::atomic<long> g_allocations{0};
}  // namespace

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// The replaced operator new allocates with malloc, so free is the match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace orvel::daemon {
namespace {

Bytes pattern(std::size_t n) {
  Bytes b(n);
  std::uint32_t x = 12345;
  for (auto& v : b) {
    x = x * 1103515245u + 12345u;
    v = static_cast<std::uint8_t>(x >> 16);
  }
  return b;
}

void BM_WriteOutputEvent4096(benchmark::State& state) {
  const Event event{Event::Output{"session-0123456789", pattern(4096)}};
  long allocs = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const long before = g_allocations.load(std::memory_order_relaxed);
    std::string line = event_to_json_string(event);
    allocs += g_allocations.load(std::memory_order_relaxed) - before;
    bytes = line.size();
    benchmark::DoNotOptimize(line.data());
  }
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
  state.counters["line_bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 4096);
}
BENCHMARK(BM_WriteOutputEvent4096);

void BM_ReadInputCommand64(benchmark::State& state) {
  const std::string id = state.range(0) == 0 ? "s1" : "session-0123456789";
  const std::string line = command_to_json_string({Command::Input{id, pattern(64)}});
  long allocs = 0;
  for (auto _ : state) {
    const long before = g_allocations.load(std::memory_order_relaxed);
    auto command = json_deserialize_command(line);
    allocs += g_allocations.load(std::memory_order_relaxed) - before;
    if (!command) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(command);
  }
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(line.size()));
}
BENCHMARK(BM_ReadInputCommand64)->Arg(0)->Arg(1);

}  // namespace
}  // namespace orvel::daemon

BENCHMARK_MAIN();
