#pragma once

// A notification that remembers one wake-up.
//
// notify_one() wakes the oldest waiter, or, when nobody waits, leaves one
// permit that the next wait takes at once (permits do not add up).
// notify_waiters() wakes everybody who waits or has registered interest with
// prepare() before it, and leaves no permit.
//
// Register interest before checking a condition, so that a notification
// between the check and the wait is not lost:
//   auto interest = notify.prepare();
//   if (!condition()) co_await interest.wait();

#include <cstdint>
#include <memory>

#include "os/async/waiters.h"

namespace orvel::async {

class Notify {
 public:
  class Interest {
   public:
    asio::awaitable<void> wait();

   private:
    friend class Notify;
    Interest(std::shared_ptr<class NotifyState> s, std::uint64_t generation)
        : state_(std::move(s)), generation_(generation) {}
    std::shared_ptr<class NotifyState> state_;
    std::uint64_t generation_;
  };

  Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();
  // notify_one() for the last step of a completion handler (a readiness wait's,
  // say): the woken task may run on this thread inside the call, where a
  // posted wake-up would wait for another thread (or behind the reactor).
  // Nothing the caller holds may be needed by the woken task.
  void notify_one_here();
  void notify_waiters();
  Interest prepare();
  // prepare().wait() in one step.
  asio::awaitable<void> wait();

 private:
  std::shared_ptr<class NotifyState> state_;
};

}  // namespace orvel::async
