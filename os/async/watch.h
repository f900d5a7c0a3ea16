#pragma once

// A watch: one value that its sender replaces and any number of receivers
// look at. Each receiver remembers which value it has seen; one that falls
// behind sees only the newest. `changed()` waits for a value the receiver has
// not seen (true) or for the sender's end (false).
//
//   auto [tx, rx] = watch<bool>(false);
//   tx.send(true);
//   if (co_await rx.changed()) bool stop = rx.borrow_and_update();
//   auto other = tx.subscribe();   // has seen the current value
//
// Waiting on several sources at once: race their changed() (they end at
// their current wait when cancelled), then look at each with status().

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "os/async/notify.h"

namespace orvel::async {

template <typename T>
class WatchSender;
template <typename T>
class WatchReceiver;

namespace detail {
template <typename T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}
  mutable std::mutex mu;
  T value;
  std::uint64_t version = 0;
  std::size_t receivers = 0;
  bool closed = false;  // the sender is gone
  Notify changed;
};
}  // namespace detail

template <typename T>
class WatchReceiver {
 public:
  WatchReceiver(const WatchReceiver& other) : state_(other.state_), seen_(other.seen_), unseen_(other.unseen_) {
    std::lock_guard lock(state_->mu);
    ++state_->receivers;
  }
  WatchReceiver(WatchReceiver&& other) noexcept
      : state_(std::move(other.state_)), seen_(other.seen_), unseen_(other.unseen_) {}
  WatchReceiver& operator=(const WatchReceiver&) = delete;
  WatchReceiver& operator=(WatchReceiver&&) = delete;
  ~WatchReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    --state_->receivers;
  }

  enum class Status { Seen, Changed, Closed };
  // A value not seen yet comes before the sender's end.
  Status status() const {
    std::lock_guard lock(state_->mu);
    if (unseen_ || state_->version != seen_) return Status::Changed;
    return state_->closed ? Status::Closed : Status::Seen;
  }

  // The current value, marked seen.
  T borrow_and_update() {
    std::lock_guard lock(state_->mu);
    seen_ = state_->version;
    unseen_ = false;
    return state_->value;
  }
  T borrow() const {
    std::lock_guard lock(state_->mu);
    return state_->value;
  }
  // Takes the current value as not seen yet.
  void mark_unseen() { unseen_ = true; }

  // True when a value not seen yet is there; false once the sender is gone.
  asio::awaitable<bool> changed() {
    for (;;) {
      auto interest = state_->changed.prepare();
      const Status now = status();
      if (now != Status::Seen) co_return now == Status::Changed;
      co_await interest.wait();
    }
  }

 private:
  friend class WatchSender<T>;
  template <typename U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U);
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> s, std::uint64_t seen) : state_(std::move(s)), seen_(seen) {}
  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
  bool unseen_ = false;
};

template <typename T>
class WatchSender {
 public:
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  WatchSender& operator=(WatchSender&&) = delete;
  ~WatchSender() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mu);
      state_->closed = true;
    }
    state_->changed.notify_waiters();
  }

  // Replaces the value and wakes every receiver.
  void send(T value) {
    {
      std::lock_guard lock(state_->mu);
      std::swap(state_->value, value);
      ++state_->version;
    }
    state_->changed.notify_waiters();
    // `value` (the old one) goes here, outside the lock.
  }

  T borrow() const {
    std::lock_guard lock(state_->mu);
    return state_->value;
  }

  // A new receiver that has seen the current value.
  WatchReceiver<T> subscribe() const {
    std::lock_guard lock(state_->mu);
    ++state_->receivers;
    return WatchReceiver<T>(state_, state_->version);
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mu);
    return state_->receivers;
  }

 private:
  template <typename U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::WatchState<T>> state_;
};

template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  state->receivers = 1;
  return {WatchSender<T>(state), WatchReceiver<T>(state, 0)};
}

}  // namespace orvel::async
