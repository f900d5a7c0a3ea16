#include "os/async/mutex.h"

namespace orvel::async {

class MutexState final : public WaitState {
 public:
  bool try_acquire() {
    if (locked_ || !waiters_.empty()) return false;
    locked_ = true;
    return true;
  }
  bool try_lock() {
    std::lock_guard lock(mu_);
    return try_acquire();
  }
  asio::awaitable<void> wait() {
    return park(0, [this] { return try_acquire(); });
  }
  void unlock() {
    WaiterPtr next;
    {
      std::lock_guard lock(mu_);
      next = pop_front();
      // Handed over: the lock stays taken on behalf of the next waiter.
      if (!next) locked_ = false;
    }
    if (next) next->complete({});
  }

 protected:
  void after_cancel(std::vector<WaiterPtr>&) override {}

 private:
  bool locked_ = false;
};

Mutex::Guard& Mutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

void Mutex::Guard::unlock() {
  if (auto s = std::move(state_)) s->unlock();
}

Mutex::Mutex() : state_(std::make_shared<MutexState>()) {}

asio::awaitable<Mutex::Guard> Mutex::lock() {
  if (!state_->try_lock()) co_await state_->wait();
  co_return Guard(state_);
}

std::optional<Mutex::Guard> Mutex::try_lock() {
  if (!state_->try_lock()) return std::nullopt;
  return Guard(state_);
}

}  // namespace orvel::async
