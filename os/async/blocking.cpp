#include "os/async/blocking.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace orvel::async::detail {

namespace {

using namespace std::chrono_literals;

// Workers that wait this long without a job end: a burst of jobs reuses them,
// and a quiet process goes back to the threads it started with.
constexpr auto kIdleLifetime = 5s;

class BlockingPool {
 public:
  void submit(BlockingJob job) {
    std::unique_lock lock(mutex_);
    jobs_.push_back(std::move(job));
    if (idle_ >= jobs_.size()) {
      lock.unlock();
      ready_.notify_one();
      return;
    }
    // Every worker is busy: one more, so a job never waits behind another
    // (one may wait for what another does, a lock or a child process).
    ++workers_;
    lock.unlock();
    std::thread([this] { work(); }).detach();
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (jobs_.empty()) {
        ++idle_;
        const bool woken = ready_.wait_for(lock, kIdleLifetime, [this] { return !jobs_.empty(); });
        --idle_;
        if (!woken) break;
      }
      BlockingJob job = std::move(jobs_.front());
      jobs_.pop_front();
      ++running_;
      lock.unlock();
      job();
      job = nullptr;  // what the job holds goes before the next wait
      lock.lock();
      if (--running_ == 0 && jobs_.empty()) done_.notify_all();
    }
    --workers_;
  }

 public:
  bool wait_until_done(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(mutex_);
    return done_.wait_for(lock, limit, [this] { return running_ == 0 && jobs_.empty(); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable done_;
  std::deque<BlockingJob> jobs_;
  std::size_t idle_ = 0;
  std::size_t workers_ = 0;
  std::size_t running_ = 0;
};

BlockingPool& pool() {
  // Never destroyed: detached workers may still wait on it while the process ends.
  static BlockingPool* const pool = new BlockingPool;
  return *pool;
}

}  // namespace

void run_on_blocking_worker(BlockingJob job) { pool().submit(std::move(job)); }

}  // namespace orvel::async::detail

namespace orvel::async {

bool wait_for_blocking_jobs(std::chrono::steady_clock::duration limit) { return detail::pool().wait_until_done(limit); }

}  // namespace orvel::async
