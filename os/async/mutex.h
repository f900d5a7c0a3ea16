#pragma once

// A FIFO-fair asynchronous mutex: waiters get the lock in arrival order, handed
// over directly by the releasing guard, so no task can overtake a parked one.
//
//   auto guard = co_await mutex.lock();   // released when `guard` goes away
//
// Aborting a task that waits for the lock takes it out of the queue.

#include <memory>
#include <optional>

#include "os/async/waiters.h"

namespace orvel::async {

class Mutex {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&& other) noexcept;
    ~Guard() { unlock(); }
    void unlock();
    bool owns_lock() const { return state_ != nullptr; }

   private:
    friend class Mutex;
    explicit Guard(std::shared_ptr<class MutexState> s) : state_(std::move(s)) {}
    std::shared_ptr<class MutexState> state_;
  };

  Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  asio::awaitable<Guard> lock();
  std::optional<Guard> try_lock();

 private:
  std::shared_ptr<class MutexState> state_;
};

}  // namespace orvel::async
