// Benchmark support: counts heap allocations (operator new is replaced in
// alloc_counter.cpp, linked only into the benchmarks that list orvel_testing_alloc) and
// makes repeatable byte patterns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

namespace orvel::test_support {

long allocations();

// Allocations between start() and stop(), reported per iteration as "allocs".
class AllocCounter {
 public:
  void start() { before_ = allocations(); }
  void stop() { total_ += allocations() - before_; }
  void report(benchmark::State& state) const {
    state.counters["allocs"] = benchmark::Counter(double(total_), benchmark::Counter::kAvgIterations);
  }

 private:
  long before_ = 0, total_ = 0;
};

// Pseudo-random bytes, the same on every run.
std::vector<std::uint8_t> pattern(std::size_t n);

}  // namespace orvel::test_support
