#pragma once

// Runs a blocking call (a file lock with retries, a helper program, a synced
// write) on a worker thread and waits for its result without holding up a
// runtime thread. Workers are kept a few seconds for the next calls; a call finding every
// worker busy gets a new one, so no call waits behind another.
//
//   auto added = co_await run_blocking([&path, pid] { return inventory_add_process(path, pid, name); });
//
// Capture by reference what the caller's frame owns (a std::string, a record)
// rather than moving it into a lambda written in the call: with g++ 12 such a
// lambda, passed straight into the coroutine, has been freed twice.

#include <cstddef>
#include <functional>
#include <type_traits>
#include <utility>

#include "os/async/oneshot.h"

namespace orvel::async {

namespace detail {
using BlockingJob = std::move_only_function<void()>;
void run_on_blocking_worker(BlockingJob job);
}  // namespace detail

template <typename F>
  requires(!std::is_void_v<std::invoke_result_t<F&>>)
asio::awaitable<std::invoke_result_t<F&>> run_blocking(F f) {
  using R = std::invoke_result_t<F&>;
  auto [tx, rx] = oneshot<R>();
  detail::BlockingJob job = [f = std::move(f), tx = std::move(tx)]() mutable { tx.send(f()); };
  detail::run_on_blocking_worker(std::move(job));
  auto result = co_await rx.recv();
  // The worker always sends (an exception in `f` ends the process).
  co_return std::move(*result);
}

// Runs `job` on a blocking worker and does not wait for it: file work whose
// outcome nobody needs now (deleting what has expired).
inline void spawn_blocking(std::move_only_function<void()> job) { detail::run_on_blocking_worker(std::move(job)); }

// Blocks the calling thread (one outside the runtime) until no blocking job
// runs or waits. A task aborted while its job ran left the job running; a
// process ends after its jobs, not while one still reads what the exit tears
// down.
void wait_for_blocking_jobs();

// Decoding, checking or sealing this many bytes or more is long work for a
// loop of the runtime.
inline constexpr std::size_t kLongWorkBytes = 64 * 1024;

// Runs `f` on a blocking worker when `long_work`, on the caller's loop
// otherwise: a loop is never held up by a line or payload of megabytes, and
// short work costs no hand-over to another thread.
template <typename F>
  requires(!std::is_void_v<std::invoke_result_t<F&>>)
asio::awaitable<std::invoke_result_t<F&>> run_blocking_if(bool long_work, F f) {
  if (!long_work) co_return f();
  co_return co_await run_blocking(std::move(f));
}

}  // namespace orvel::async
