#pragma once

// An unbounded multi-producer, single-consumer channel. Senders never wait; a
// send after the receiver is gone hands the value back. The receiver sees the
// values in the order they were sent and Closed once every sender is gone and
// the queue is empty.
//
//   auto [tx, rx] = channel<Item>();
//   if (auto refused = tx.send(item); !refused) ... // receiver gone: *refused.error() is the item
//   std::optional<Item> next = co_await rx.recv();   // nothing: closed
//
// A consumer that waits on several sources at once can hand the receiver a
// Notify (`set_waker`) that every send wakes with notify_one, and poll
// `try_recv` after each wake-up.

#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "os/async/notify.h"
#include "os/async/waiters.h"

namespace orvel::async {

template <typename T>
class ChannelReceiver;
template <typename T>
class ChannelSender;

namespace detail {
template <typename T>
struct ChannelState final : WaitState {
  std::deque<T> queue;
  std::size_t senders = 1;
  bool receiver_gone = false;
  std::shared_ptr<Notify> waker;
  using WaitState::mu_;
  using WaitState::park;
  using WaitState::pop_front;
};
}  // namespace detail

template <typename T>
class ChannelSender {
 public:
  ChannelSender(const ChannelSender& other) : state_(other.state_) {
    std::lock_guard lock(state_->mu_);
    ++state_->senders;
  }
  ChannelSender(ChannelSender&& other) noexcept = default;
  ChannelSender& operator=(const ChannelSender&) = delete;
  ChannelSender& operator=(ChannelSender&&) = delete;
  ~ChannelSender() {
    if (!state_) return;
    WaiterPtr waiter;
    std::shared_ptr<Notify> waker;
    {
      std::lock_guard lock(state_->mu_);
      if (--state_->senders != 0) return;
      waiter = state_->pop_front();
      waker = state_->waker;
    }
    if (waiter) waiter->complete({});
    if (waker) waker->notify_one();
  }

  // Queues the value; hands it back when the receiver is gone.
  std::expected<void, T> send(T value) { return send(std::move(value), false); }
  // The same, and a receiver parked on this thread's loop whose strand is free
  // runs within this call (it takes the value before send_here returns), where
  // send queues it behind the running handler. The caller must hold nothing
  // the receiver may need.
  std::expected<void, T> send_here(T value) { return send(std::move(value), true); }

  // Values sent and not yet taken.
  bool has_queued() const {
    std::lock_guard lock(state_->mu_);
    return !state_->queue.empty();
  }

  bool is_closed() const {
    std::lock_guard lock(state_->mu_);
    return state_->receiver_gone;
  }

 private:
  template <typename U>
  friend std::pair<ChannelSender<U>, ChannelReceiver<U>> channel();
  explicit ChannelSender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}

  std::expected<void, T> send(T value, bool here) {
    WaiterPtr waiter;
    std::shared_ptr<Notify> waker;
    {
      std::lock_guard lock(state_->mu_);
      if (state_->receiver_gone) return std::unexpected(std::move(value));
      state_->queue.push_back(std::move(value));
      waiter = state_->pop_front();
      waker = state_->waker;
    }
    if (waiter) here ? waiter->complete_here({}) : waiter->complete({});
    if (waker) here ? waker->notify_one_here() : waker->notify_one();
    return {};
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class ChannelReceiver {
 public:
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~ChannelReceiver() { release(); }

  enum class Empty { Waiting, Closed };

  // The next value, or why there is none now.
  std::expected<T, Empty> try_recv() {
    std::lock_guard lock(state_->mu_);
    if (!state_->queue.empty()) {
      T value = std::move(state_->queue.front());
      state_->queue.pop_front();
      return value;
    }
    return std::unexpected(state_->senders == 0 ? Empty::Closed : Empty::Waiting);
  }

  // The next value; nothing once every sender is gone and the queue is empty.
  asio::awaitable<std::optional<T>> recv() {
    for (;;) {
      auto got = try_recv();
      if (got) co_return std::move(*got);
      if (got.error() == Empty::Closed) co_return std::nullopt;
      co_await state_->park(0, [s = state_.get()] { return !s->queue.empty() || s->senders == 0; });
    }
  }

  // Every send (and the last sender's end) wakes `waker` with notify_one.
  void set_waker(std::shared_ptr<Notify> waker) {
    std::lock_guard lock(state_->mu_);
    state_->waker = std::move(waker);
  }

 private:
  template <typename U>
  friend std::pair<ChannelSender<U>, ChannelReceiver<U>> channel();
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  void release() {
    if (!state_) return;
    std::deque<T> dropped;  // destroyed outside the lock
    {
      std::lock_guard lock(state_->mu_);
      state_->receiver_gone = true;
      state_->waker.reset();
      dropped.swap(state_->queue);
    }
    state_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {ChannelSender<T>(state), ChannelReceiver<T>(state)};
}

}  // namespace orvel::async
