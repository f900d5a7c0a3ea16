#pragma once

// A counting limiter: at most N holders at once. Permits are taken without
// waiting (a full limiter refuses at once), or waited for (`acquire`, bound it
// with with_deadline), and given back when the Permit goes away, on every path;
// a permit may travel to another task or thread.
//
//   auto limiter = std::make_shared<Limiter>(32);
//   if (auto permit = limiter->try_acquire()) { ... }   // else: refuse the work
//   auto permit = co_await limiter->acquire();          // waits for one

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "os/async/notify.h"

namespace orvel::async {

class Limiter : public std::enable_shared_from_this<Limiter> {
 public:
  class Permit {
   public:
    Permit(Permit&& other) noexcept : owner_(std::move(other.owner_)) {}
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::move(other.owner_);
      }
      return *this;
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }
    void release() {
      if (auto owner = std::move(owner_)) owner->give_back();
    }

   private:
    friend class Limiter;
    explicit Permit(std::shared_ptr<Limiter> owner) : owner_(std::move(owner)) {}
    std::shared_ptr<Limiter> owner_;
  };

  // Must be owned by a shared_ptr: permits keep their limiter alive.
  explicit Limiter(std::uint64_t permits) : permits_(permits), available_(permits) {}

  std::optional<Permit> try_acquire() {
    // Sequentially consistent with give_back's count of waiters: a permit
    // given back while a waiter looks is either seen here or wakes it.
    std::uint64_t now = available_.load();
    while (now != 0) {
      if (available_.compare_exchange_weak(now, now - 1)) return Permit(shared_from_this());
    }
    return std::nullopt;
  }

  // Waits until a permit is free. Waiters are woken together when one comes
  // back and race for it, in no particular order; aborting the waiting task
  // ends the wait.
  asio::awaitable<Permit> acquire() {
    auto self = shared_from_this();
    waiting_.fetch_add(1);
    struct Leave {
      std::atomic<std::uint64_t>& waiting;
      ~Leave() { waiting.fetch_sub(1); }
    } leave{waiting_};
    for (;;) {
      auto interest = released_.prepare();
      if (auto permit = try_acquire()) co_return std::move(*permit);
      co_await interest.wait();
    }
  }

  std::uint64_t permits() const { return permits_; }
  std::uint64_t available() const { return available_.load(std::memory_order_acquire); }

 private:
  void give_back() {
    available_.fetch_add(1);
    if (waiting_.load() != 0) released_.notify_waiters();
  }

  const std::uint64_t permits_;
  std::atomic<std::uint64_t> available_;
  std::atomic<std::uint64_t> waiting_{0};
  Notify released_;
};

}  // namespace orvel::async
