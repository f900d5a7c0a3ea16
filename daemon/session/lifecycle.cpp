#include "daemon/session/lifecycle.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "daemon/crash.h"
#include "daemon/log.h"
#include "daemon/session/reaper.h"
#include "os/async/task.h"

namespace orvel::daemon::session {

struct LifecycleExecutor::Impl {
  std::mutex mu;
  std::condition_variable work;
  std::deque<LifecycleJob> queue;
  std::size_t running = 0;
  std::size_t limit = kLifecycleLimit;
};

LifecycleExecutor::LifecycleExecutor(std::size_t limit) : impl_(new Impl) {
  impl_->limit = limit;
  try {
    std::thread([this] { run(); }).detach();
  } catch (const std::system_error&) {
    fatal("failed to start lifecycle executor");
  }
}

LifecycleExecutor& lifecycle_executor() {
  static LifecycleExecutor* executor = new LifecycleExecutor(kLifecycleLimit);
  return *executor;
}

std::optional<LifecycleJob> LifecycleExecutor::submit(LifecycleJob job) {
  std::unique_lock lock(impl_->mu, std::try_to_lock);
  if (!lock.owns_lock()) return job;
  if (impl_->queue.size() + impl_->running >= impl_->limit) return job;
  impl_->queue.push_back(std::move(job));
  lock.unlock();
  impl_->work.notify_one();
  return std::nullopt;
}

std::size_t LifecycleExecutor::load() {
  std::lock_guard lock(impl_->mu);
  return impl_->queue.size() + impl_->running;
}

void LifecycleExecutor::run() {
  set_thread_name("orvel-lifecycle");
  Impl& s = *impl_;
  for (;;) {
    LifecycleJob job;
    {
      std::unique_lock lock(s.mu);
      s.work.wait(lock, [&] { return !s.queue.empty(); });
      job = std::move(s.queue.front());
      s.queue.pop_front();
      ++s.running;
    }
    try {
      job();
    } catch (...) {
      log_error(kReaperLogTarget, "lifecycle teardown job panicked; continuing with the next job");
    }
    // The job (and a result channel it still owns) goes before the next one runs.
    job = nullptr;
    {
      std::lock_guard lock(s.mu);
      --s.running;
    }
    job_finished_.notify_waiters();
  }
}

asio::awaitable<void> submit_until_accepted(LifecycleExecutor& executor, LifecycleJob job) {
  for (;;) {
    auto interest = executor.job_finished().prepare();
    auto returned = executor.submit(std::move(job));
    if (!returned) co_return;
    job = std::move(*returned);
    co_await async::with_timeout(interest.wait(), std::chrono::milliseconds(1));
  }
}

}  // namespace orvel::daemon::session
