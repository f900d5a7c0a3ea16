#pragma once

// A one-shot channel: one value from one sender to one receiver. The receiver
// gets Closed when the sender goes away without sending.
//
//   auto [tx, rx] = oneshot<int>();
//   tx.send(5);
//   std::expected<int, Closed> v = co_await rx.recv();

#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include "os/async/waiters.h"

namespace orvel::async {

struct Closed {
  bool operator==(const Closed&) const = default;
};

template <typename T>
class OneShotReceiver;

template <typename T>
class OneShotSender;

namespace detail {
template <typename T>
struct OneShotState final : WaitState {
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  using WaitState::mu_;
  using WaitState::park;
  using WaitState::pop_front;
  void finish() {
    std::vector<WaiterPtr> all;
    while (auto w = pop_front()) all.push_back(std::move(w));
    mu_.unlock();
    complete_all(all);
  }
};
}  // namespace detail

template <typename T>
class OneShotSender {
 public:
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&&) = delete;
  ~OneShotSender() {
    if (!state_) return;
    state_->mu_.lock();
    state_->sender_gone = true;
    state_->finish();
  }
  // False when the receiver is gone (the value is dropped).
  bool send(T value) {
    auto state = std::move(state_);
    state->mu_.lock();
    state->sender_gone = true;
    if (state->receiver_gone) {
      state->mu_.unlock();
      return false;
    }
    state->value = std::move(value);
    state->finish();
    return true;
  }
  bool receiver_alive() const {
    std::lock_guard lock(state_->mu_);
    return !state_->receiver_gone;
  }

 private:
  template <typename U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> oneshot();
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <typename T>
class OneShotReceiver {
 public:
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&&) = delete;
  ~OneShotReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mu_);
    state_->receiver_gone = true;
  }

  asio::awaitable<std::expected<T, Closed>> recv() {
    for (;;) {
      if (auto got = try_recv()) co_return std::move(*got);
      co_await state_->park(0, [s = state_.get()] { return s->value.has_value() || s->sender_gone; });
    }
  }
  // Nothing while the sender may still send.
  std::optional<std::expected<T, Closed>> try_recv() {
    std::lock_guard lock(state_->mu_);
    if (state_->value) {
      std::expected<T, Closed> out(std::move(*state_->value));
      state_->value.reset();
      state_->sender_gone = true;
      return out;
    }
    if (state_->sender_gone) return std::unexpected(Closed{});
    return std::nullopt;
  }

 private:
  template <typename U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> oneshot();
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace orvel::async
