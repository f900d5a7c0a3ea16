#pragma once

// An asynchronous reader-writer lock, fair in arrival order: a parked writer
// holds back readers that come after it, so a stream of readers cannot starve
// it (the handoff gate: commands read, a handoff writes).
//
//   auto shared = co_await lock.lock_shared();
//   auto exclusive = co_await lock.lock();

#include <memory>

#include "os/async/waiters.h"

namespace orvel::async {

class RwLock {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&& other) noexcept;
    ~Guard() { unlock(); }
    void unlock();
    bool owns_lock() const { return state_ != nullptr; }

   private:
    friend class RwLock;
    Guard(std::shared_ptr<class RwLockState> s, bool exclusive)
        : state_(std::move(s)), exclusive_(exclusive) {}
    std::shared_ptr<class RwLockState> state_;
    bool exclusive_ = false;
  };

  RwLock();
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  asio::awaitable<Guard> lock_shared();
  asio::awaitable<Guard> lock();

 private:
  std::shared_ptr<class RwLockState> state_;
};

}  // namespace orvel::async
