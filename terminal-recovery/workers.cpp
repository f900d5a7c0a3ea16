#include "terminal-recovery/workers.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <system_error>

namespace orvel::recovery {

Workers::Workers(std::size_t threads)
    : wanted_(threads != 0 ? threads : std::max(1u, std::thread::hardware_concurrency())) {}

Workers::~Workers() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& t : threads_) t.join();
  // Jobs no thread took (none could be started) run here.
  for (auto& task : queue_) task();
}

std::future<void> Workers::submit(std::function<void()> job) {
  std::packaged_task<void()> task(std::move(job));
  auto done = task.get_future();
  {
    std::lock_guard lock(mu_);
    if (threads_.size() < wanted_) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        // Fewer threads: the ones there are (or the caller) do the work.
      }
    }
    if (!threads_.empty()) {
      queue_.push_back(std::move(task));
      task = {};
    }
  }
  if (task.valid()) {
    task();
  } else {
    ready_.notify_one();
  }
  return done;
}

namespace {

// What the threads helping one run_all share; helpers that start after it has
// returned do nothing.
struct RunAll {
  std::mutex mu;
  std::condition_variable idle;
  std::size_t running = 0;
  bool closed = false;
  std::atomic<std::size_t> next{0};
  std::size_t count = 0;
  const std::function<void(std::size_t)>* job = nullptr;

  void share() {
    for (std::size_t i; (i = next.fetch_add(1)) < count;) (*job)(i);
  }
};

}  // namespace

void Workers::run_all(std::size_t count, const std::function<void(std::size_t)>& job) {
  if (count == 0) return;
  auto run = std::make_shared<RunAll>();
  run->count = count;
  run->job = &job;
  // Helpers still queued behind other work when the caller is done are not waited for.
  for (std::size_t t = 1; t < std::min(count, wanted_ + 1); ++t) {
    (void)submit([run] {
      {
        std::lock_guard lock(run->mu);
        if (run->closed) return;
        ++run->running;
      }
      run->share();
      std::lock_guard lock(run->mu);
      if (--run->running == 0) run->idle.notify_all();
    });
  }
  run->share();
  std::unique_lock lock(run->mu);
  run->closed = true;
  run->idle.wait(lock, [&] { return run->running == 0; });
}

void Workers::work() {
  for (;;) {
    std::packaged_task<void()> task;
    {
      std::unique_lock lock(mu_);
      ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

}  // namespace orvel::recovery
