// A large line read as an untyped value now and then: a 1 MB line holding a byte
// array, read warm (one line after another) and after idle (the allocator has given
// its free pages back in between, as an idle process's trim does). The reader's own
// scratch is what decides whether the second costs more than the first.
// "faults" is the page faults per read.

#include <malloc.h>
#include <sys/resource.h>

#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "json/json.h"
#include "testing/alloc_counter.h"

namespace {

namespace json = orvel::json;

// {"type":"Output","session_id":"…","data":[…]} of about `size` bytes.
std::string byte_array_line(std::size_t size) {
  std::string line = R"({"type":"Output","session_id":"session-0123456789","data":[)";
  const auto bytes = orvel::test_support::pattern(size / 3);
  bool first = true;
  for (std::uint8_t b : bytes) {
    if (line.size() + 5 > size) break;
    if (!first) line += ',';
    first = false;
    line += std::to_string(b);
  }
  line += "]}";
  return line;
}

long page_faults() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_minflt + u.ru_majflt;
}

void read_large_line(benchmark::State& state, bool after_idle) {
  const std::string line = byte_array_line(std::size_t(state.range(0)));
  long faults = 0;
  for (auto _ : state) {
    if (after_idle) {
      state.PauseTiming();
      ::malloc_trim(0);
      state.ResumeTiming();
    }
    const long before = page_faults();
    auto v = json::Value::parse(line);
    faults += page_faults() - before;
    if (!v) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(v);
  }
  state.counters["faults"] = benchmark::Counter(double(faults), benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(line.size()));
}

void BM_LargeLineValue_Warm(benchmark::State& state) { read_large_line(state, false); }
void BM_LargeLineValue_AfterIdle(benchmark::State& state) { read_large_line(state, true); }
BENCHMARK(BM_LargeLineValue_Warm)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LargeLineValue_AfterIdle)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
