#pragma once

// The lifecycle executor: teardown work that blocks (stopping and killing
// process trees, scanning /proc) runs as jobs on the thread "orvel-lifecycle",
// one after another in submission order, never on the asynchronous runtime.
// At most 512 jobs are queued and running together.
//
// Submitting never waits for the executor's lock: `submit` only tries it and
// hands the job back when it is busy or full; `submit_until_accepted` retries on
// the job-finished notification or after 1 ms. A job reports through a one-shot
// channel it owns; a job that throws is logged ("lifecycle teardown job
// panicked; continuing with the next job"), its channel closes unanswered, and
// the next job runs.
//
//   auto [tx, rx] = async::oneshot<Outcome>();
//   co_await submit_until_accepted(lifecycle_executor(),
//       [tx = std::move(tx), record]() mutable { tx.send(strike_frozen(record)); });
//   auto outcome = co_await rx.recv();   // Closed: the job never reported
//
// Created on first use; runs until the process ends. Log target:
// orvel_daemon::reaper.

#include <asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <optional>

#include "os/async/notify.h"

namespace orvel::daemon::session {

using LifecycleJob = std::move_only_function<void()>;

inline constexpr std::size_t kLifecycleLimit = 512;

class LifecycleExecutor {
 public:
  explicit LifecycleExecutor(std::size_t limit);
  ~LifecycleExecutor() = delete;  // lives for the process

  // Accepted (nothing returned) or the job handed back.
  std::optional<LifecycleJob> submit(LifecycleJob job);
  // Woken (every waiter) after each job.
  async::Notify& job_finished() { return job_finished_; }
  // Queued plus running.
  std::size_t load();

 private:
  struct Impl;
  Impl* impl_;
  async::Notify job_finished_;
  void run();
};

// The process-wide executor, started on first use.
LifecycleExecutor& lifecycle_executor();

// Retries until the executor accepts the job.
asio::awaitable<void> submit_until_accepted(LifecycleExecutor& executor, LifecycleJob job);

}  // namespace orvel::daemon::session
