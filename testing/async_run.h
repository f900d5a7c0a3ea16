#pragma once

// Runs a coroutine to its end from a plain test, on an async runtime, and
// fails the test when it has not ended within the time-out.
//
//   async::Runtime rt(2); rt.start("test-rt");
//   test_support::run_until_done(rt.executor(), [&]() -> asio::awaitable<void> { ... }());

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>

#include <chrono>
#include <future>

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

}  // namespace orvel::test_support
