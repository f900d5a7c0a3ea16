#pragma once

// Runs a coroutine to its end from a plain test, on an async runtime, and
// fails the test when it has not ended within the time-out.
//
//   async::Runtime rt(2); rt.start("test-rt");
//   test_support::run_until_done(rt.executor(), [&]() -> asio::awaitable<void> { ... }());
//   test_support::run_until_done([&]() -> asio::awaitable<void> { ... }());  // on a runtime of its own
//   auto value = test_support::run_for_result(rt.executor(), [&]() -> asio::awaitable<T> { ... });

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <type_traits>

#include "os/async/task.h"

namespace orvel::test_support {

inline void run_until_done(const asio::any_io_executor& executor, asio::awaitable<void> body,
                           std::chrono::seconds timeout = std::chrono::seconds(120)) {
  std::promise<void> done;
  async::spawn(executor, [](asio::awaitable<void> b, std::promise<void>& d) -> asio::awaitable<void> {
    co_await std::move(b);
    d.set_value();
  }(std::move(body), done));
  ASSERT_EQ(done.get_future().wait_for(timeout), std::future_status::ready);
}

// The same on a runtime of its own with `threads` threads, stopped afterwards.
inline void run_until_done(asio::awaitable<void> body, unsigned threads = 2,
                           std::chrono::seconds timeout = std::chrono::seconds(120)) {
  async::Runtime rt(threads);
  rt.start("test-rt");
  run_until_done(rt.executor(), std::move(body), timeout);
  rt.stop();
}

// A runtime that lives for the process, as a program's does: for tests where
// a thread of the process's own (a pool worker, a global executor) completes a
// wait and lets go of its executor after the waiting coroutine has resumed.
inline async::Runtime& lasting_runtime() {
  static async::Runtime& runtime = *[] {
    auto* r = new async::Runtime(4);
    r->start("lasting-test-rt");
    return r;
  }();
  return runtime;
}

// Runs the coroutine that `make()` returns on the executor and gives its result
// (waiting as long as it takes: for benchmarks and fixtures that need a value).
template <class F>
auto run_for_result(const asio::any_io_executor& executor, F make) {
  return async::block_on(executor, std::move(make));
}

}  // namespace orvel::test_support
