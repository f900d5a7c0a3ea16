#include "os/async/waiters.h"

namespace orvel::async {

WaiterPtr WaitState::pop_front() {
  if (waiters_.empty()) return nullptr;
  WaiterPtr front = std::move(waiters_.front());
  waiters_.pop_front();
  return front;
}

void WaitState::complete_all(std::vector<WaiterPtr>& waiters, std::error_code ec) {
  for (auto& waiter : waiters) waiter->complete(ec);
  waiters.clear();
}

void WaitState::connect_cancellation(Waiter* waiter) {
  auto slot = waiter->slot();
  if (slot.is_connected()) slot.template emplace<CancelWaiter>(CancelWaiter{weak_from_this(), waiter->id});
}

void WaitState::cancel(std::uint64_t id) {
  WaiterPtr removed;
  std::vector<WaiterPtr> granted;
  {
    std::lock_guard lock(mu_);
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if ((*it)->id == id) {
        removed = std::move(*it);
        waiters_.erase(it);
        after_cancel(granted);
        break;
      }
    }
  }
  if (removed) removed->complete(asio::error::operation_aborted);
  complete_all(granted);
}

}  // namespace orvel::async
