#pragma once

// Runs a blocking call (a file lock with retries, a helper program) on a thread
// of its own and waits for its result without holding up a runtime thread.
// Meant for rare calls: every call starts a thread.
//
//   auto added = co_await run_blocking([&path, pid] { return inventory_add_process(path, pid, name); });
//
// Capture by reference what the caller's frame owns (a std::string, a record)
// rather than moving it into a lambda written in the call: with g++ 12 such a
// lambda, passed straight into the coroutine, has been freed twice.

#include <thread>
#include <type_traits>
#include <utility>

#include "os/async/oneshot.h"

namespace orvel::async {

template <typename F>
  requires(!std::is_void_v<std::invoke_result_t<F&>>)
asio::awaitable<std::invoke_result_t<F&>> run_blocking(F f) {
  using R = std::invoke_result_t<F&>;
  auto [tx, rx] = oneshot<R>();
  std::thread([f = std::move(f), tx = std::move(tx)]() mutable { tx.send(f()); }).detach();
  auto result = co_await rx.recv();
  // The thread always sends (an exception in `f` ends the process).
  co_return std::move(*result);
}

}  // namespace orvel::async
