#pragma once

// A counting limiter: at most N holders at once. Permits are taken without
// waiting (a full limiter refuses at once) and given back when the Permit goes
// away, on every path; a permit may travel to another task or thread.
//
//   auto limiter = std::make_shared<Limiter>(32);
//   if (auto permit = limiter->try_acquire()) { ... }   // else: refuse the work

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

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
      if (auto owner = std::move(owner_)) owner->available_.fetch_add(1, std::memory_order_release);
    }

   private:
    friend class Limiter;
    explicit Permit(std::shared_ptr<Limiter> owner) : owner_(std::move(owner)) {}
    std::shared_ptr<Limiter> owner_;
  };

  // Must be owned by a shared_ptr: permits keep their limiter alive.
  explicit Limiter(std::uint64_t permits) : permits_(permits), available_(permits) {}

  std::optional<Permit> try_acquire() {
    std::uint64_t now = available_.load(std::memory_order_relaxed);
    while (now != 0) {
      if (available_.compare_exchange_weak(now, now - 1, std::memory_order_acquire,
                                           std::memory_order_relaxed)) {
        return Permit(shared_from_this());
      }
    }
    return std::nullopt;
  }

  std::uint64_t permits() const { return permits_; }
  std::uint64_t available() const { return available_.load(std::memory_order_acquire); }

 private:
  const std::uint64_t permits_;
  std::atomic<std::uint64_t> available_;
};

}  // namespace orvel::async
