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

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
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

// run_blocking for a job that may wait on others (a stream on a socket): `f`
// gets a token that is stopped when the waiting task goes without its result
// (aborted, as at the process's stop). The job watches it between its steps,
// and a std::stop_callback of its own wakes a wait it blocks in (shuts its
// socket down), so it ends soon after its task, not when its peer lets it.
template <typename F>
  requires(!std::is_void_v<std::invoke_result_t<F&, std::stop_token>>)
asio::awaitable<std::invoke_result_t<F&, std::stop_token>> run_blocking_stoppable(F f) {
  using R = std::invoke_result_t<F&, std::stop_token>;
  // Shared with the job: a stop requested as the job ends finds it still there.
  auto stop = std::make_shared<std::stop_source>();
  auto [tx, rx] = oneshot<R>();
  detail::BlockingJob job = [f = std::move(f), tx = std::move(tx), token = stop->get_token()]() mutable {
    tx.send(f(token));
  };
  detail::run_on_blocking_worker(std::move(job));
  struct StopUnlessDone {
    std::shared_ptr<std::stop_source> source;
    bool done = false;
    ~StopUnlessDone() {
      if (!done) source->request_stop();
    }
  } stop_unless_done{stop};
  auto result = co_await rx.recv();
  stop_unless_done.done = true;
  co_return std::move(*result);
}

// Runs `job` on a blocking worker and does not wait for it: file work whose
// outcome nobody needs now (deleting what has expired).
inline void spawn_blocking(std::move_only_function<void()> job) { detail::run_on_blocking_worker(std::move(job)); }

// Blocks the calling thread (one outside the runtime) until no blocking job
// runs or waits, at most `limit`: true when none is left. A task aborted while
// its job ran left the job running; a process ends after its jobs, not while
// one still reads what the exit tears down, unless one outlasts the limit.
bool wait_for_blocking_jobs(std::chrono::steady_clock::duration limit);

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
