#include "os/async/notify.h"

namespace orvel::async {

class NotifyState final : public WaitState {
 public:
  std::uint64_t generation() {
    std::lock_guard lock(mu_);
    return generation_;
  }
  // Called under the mutex: whether a waiter of this generation may go on.
  bool try_pass(std::uint64_t generation) {
    if (generation_ != generation) return true;
    if (permit_) {
      permit_ = false;
      return true;
    }
    return false;
  }
  asio::awaitable<void> wait(std::uint64_t generation) {
    return park(0, [this, generation] { return try_pass(generation); });
  }
  void notify_one(bool here) {
    WaiterPtr next;
    {
      std::lock_guard lock(mu_);
      next = pop_front();
      if (!next) permit_ = true;
    }
    if (!next) return;
    if (here) {
      next->complete_here({});
    } else {
      next->complete({});
    }
  }
  void notify_waiters() {
    std::vector<WaiterPtr> all;
    {
      std::lock_guard lock(mu_);
      ++generation_;
      while (auto w = pop_front()) all.push_back(std::move(w));
    }
    complete_all(all);
  }

 private:
  std::uint64_t generation_ = 0;
  bool permit_ = false;
};

Notify::Notify() : state_(std::make_shared<NotifyState>()) {}

void Notify::notify_one() { state_->notify_one(false); }
void Notify::notify_one_here() { state_->notify_one(true); }
void Notify::notify_waiters() { state_->notify_waiters(); }
Notify::Interest Notify::prepare() { return Interest(state_, state_->generation()); }
asio::awaitable<void> Notify::wait() { return prepare().wait(); }

asio::awaitable<void> Notify::Interest::wait() { return state_->wait(generation_); }

}  // namespace orvel::async
