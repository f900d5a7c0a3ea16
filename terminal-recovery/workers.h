// The service's worker threads: work that touches one session's mirror alone
// (replaying a resumed session's snapshot, writing a snapshot file) runs there
// side by side, on up to one thread a core, while the main thread goes on with
// the commands of the other sessions.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace orvel::recovery {

class Workers {
 public:
  // `threads` 0: one a core. The threads start with the first job.
  explicit Workers(std::size_t threads = 0);
  ~Workers();  // runs what is queued, then joins
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // The job runs on a worker thread (on the caller's when none can be
  // started); its end, or its exception, comes through the future.
  std::future<void> submit(std::function<void()> job);
  // Runs job(i) for every i below `count` and returns when all have ended;
  // the caller's thread takes a share.
  void run_all(std::size_t count, const std::function<void(std::size_t)>& job);

 private:
  void work();

  std::size_t wanted_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::packaged_task<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace orvel::recovery
