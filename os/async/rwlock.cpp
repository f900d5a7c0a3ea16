#include "os/async/rwlock.h"

namespace orvel::async {

namespace {
constexpr int kShared = 0;
constexpr int kExclusive = 1;
}  // namespace

class RwLockState final : public WaitState {
 public:
  bool try_acquire(bool exclusive) {
    if (!waiters_.empty() || writer_) return false;
    if (exclusive) {
      if (readers_ > 0) return false;
      writer_ = true;
    } else {
      ++readers_;
    }
    return true;
  }
  bool try_lock(bool exclusive) {
    std::lock_guard lock(mu_);
    return try_acquire(exclusive);
  }
  asio::awaitable<void> wait(bool exclusive) {
    return park(exclusive ? kExclusive : kShared, [this, exclusive] { return try_acquire(exclusive); });
  }
  void release(bool exclusive) {
    std::vector<WaiterPtr> granted;
    {
      std::lock_guard lock(mu_);
      if (exclusive) {
        writer_ = false;
      } else {
        --readers_;
      }
      grant(granted);
    }
    complete_all(granted);
  }

 protected:
  void after_cancel(std::vector<WaiterPtr>& out) override { grant(out); }

 private:
  // Grants the front of the queue: one writer, or every reader up to the next writer.
  void grant(std::vector<WaiterPtr>& out) {
    while (!waiters_.empty() && !writer_) {
      if (waiters_.front()->tag == kExclusive) {
        if (readers_ > 0) return;
        writer_ = true;
      } else {
        ++readers_;
      }
      out.push_back(pop_front());
    }
  }

  std::size_t readers_ = 0;
  bool writer_ = false;
};

RwLock::Guard& RwLock::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
    exclusive_ = other.exclusive_;
  }
  return *this;
}

void RwLock::Guard::unlock() {
  if (auto s = std::move(state_)) s->release(exclusive_);
}

RwLock::RwLock() : state_(std::make_shared<RwLockState>()) {}

asio::awaitable<RwLock::Guard> RwLock::lock_shared() {
  if (!state_->try_lock(false)) co_await state_->wait(false);
  co_return Guard(state_, false);
}

asio::awaitable<RwLock::Guard> RwLock::lock() {
  if (!state_->try_lock(true)) co_await state_->wait(true);
  co_return Guard(state_, true);
}

}  // namespace orvel::async
