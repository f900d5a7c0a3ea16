#pragma once

// A bounded multi-producer, single-consumer channel. A sender either offers a
// value without waiting (`try_send`: handed back when the channel is full or
// the receiver is gone) or waits for room (`send`; `send_below` waits until
// fewer than its limit are queued, leaving the rest to senders that do not wait). The receiver sees values in
// the order they were queued and Closed once every sender is gone and the
// queue is empty.
//
//   auto [tx, rx] = bounded_channel<Item>(256);
//   if (auto r = tx.try_send(item); !r) ... r.error().full, r.error().value
//   std::optional<Item> next = co_await rx.recv();   // nothing: closed
//
// A consumer that waits on several sources hands each receiver the same
// Notify (`set_waker`), which every send and the last sender's end wake; it
// then polls with `try_recv` (see select.h).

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
class BoundedReceiver;
template <typename T>
class BoundedSender;

// A value that could not be queued, and why.
template <typename T>
struct Refused {
  bool full = false;  // false: the receiver is gone
  T value;
};

namespace detail {
enum : int { kReceiverWait = 0, kSenderWait = 1 };

template <typename T>
struct BoundedState final : WaitState {
  explicit BoundedState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  std::size_t capacity;
  // The queue length at which a sender with this limit stops: 1 to capacity.
  std::size_t below(std::size_t limit) const { return limit == 0 ? 1 : (limit < capacity ? limit : capacity); }
  std::deque<T> queue;
  std::size_t senders = 1;
  bool receiver_gone = false;
  std::shared_ptr<Notify> waker;
  using WaitState::mu_;
  using WaitState::park;

  // Under mu_: the first parked waiter with this tag.
  WaiterPtr pop_tagged(int tag) {
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if ((*it)->tag == tag) {
        WaiterPtr w = std::move(*it);
        waiters_.erase(it);
        return w;
      }
    }
    return nullptr;
  }
  // Under mu_: every parked waiter with this tag.
  void take_tagged(int tag, std::vector<WaiterPtr>& out) {
    while (auto w = pop_tagged(tag)) out.push_back(std::move(w));
  }
  using WaitState::complete_all;
};
}  // namespace detail

template <typename T>
class BoundedSender {
 public:
  BoundedSender(const BoundedSender& other) : state_(other.state_) {
    std::lock_guard lock(state_->mu_);
    ++state_->senders;
  }
  BoundedSender(BoundedSender&& other) noexcept = default;
  BoundedSender& operator=(const BoundedSender&) = delete;
  BoundedSender& operator=(BoundedSender&&) = delete;
  ~BoundedSender() {
    if (!state_) return;
    std::vector<WaiterPtr> woken;
    std::shared_ptr<Notify> waker;
    {
      std::lock_guard lock(state_->mu_);
      if (--state_->senders != 0) return;
      state_->take_tagged(detail::kReceiverWait, woken);
      waker = state_->waker;
    }
    detail::BoundedState<T>::complete_all(woken);
    if (waker) waker->notify_one();
  }

  // Queues the value when there is room now.
  std::expected<void, Refused<T>> try_send(T value) { return try_send_below(std::move(value), state_->capacity); }

  // Queues the value when fewer than `limit` values (at most the capacity)
  // are queued now.
  std::expected<void, Refused<T>> try_send_below(T value, std::size_t limit) {
    WaiterPtr waiter;
    std::shared_ptr<Notify> waker;
    {
      std::lock_guard lock(state_->mu_);
      if (state_->receiver_gone) return std::unexpected(Refused<T>{false, std::move(value)});
      if (state_->queue.size() >= state_->below(limit)) {
        return std::unexpected(Refused<T>{true, std::move(value)});
      }
      state_->queue.push_back(std::move(value));
      waiter = state_->pop_tagged(detail::kReceiverWait);
      waker = state_->waker;
    }
    if (waiter) waiter->complete({});
    if (waker) waker->notify_one();
    return {};
  }

  // Queues the value, waiting as long as the channel is full; hands it back
  // when the receiver is gone.
  // g++ 12 takes Asio's frame allocator for a mismatched pair when a large T
  // makes the frame bypass its recycling cache (a false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
  asio::awaitable<std::expected<void, T>> send(T value) { return send_below(std::move(value), state_->capacity); }

  // The same, waiting as long as `limit` or more values are queued: a sender
  // that can wait leaves the rest of the room to those that cannot.
  asio::awaitable<std::expected<void, T>> send_below(T value, std::size_t limit) {
    for (;;) {
      auto tried = try_send_below(std::move(value), limit);
      if (tried) co_return std::expected<void, T>{};
      if (!tried.error().full) co_return std::unexpected(std::move(tried.error().value));
      value = std::move(tried.error().value);
      auto* s = state_.get();
      co_await s->park(detail::kSenderWait,
                       [s, limit] { return s->receiver_gone || s->queue.size() < s->below(limit); });
    }
  }
#pragma GCC diagnostic pop

  std::size_t capacity() const { return state_->capacity; }

  bool is_closed() const {
    std::lock_guard lock(state_->mu_);
    return state_->receiver_gone;
  }

 private:
  template <typename U>
  friend std::pair<BoundedSender<U>, BoundedReceiver<U>> bounded_channel(std::size_t);
  explicit BoundedSender(std::shared_ptr<detail::BoundedState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::BoundedState<T>> state_;
};

template <typename T>
class BoundedReceiver {
 public:
  BoundedReceiver(BoundedReceiver&&) noexcept = default;
  BoundedReceiver& operator=(BoundedReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~BoundedReceiver() { release(); }

  enum class Empty { Waiting, Closed };

  // The next value, or why there is none now.
  std::expected<T, Empty> try_recv() {
    WaiterPtr sender;
    std::expected<T, Empty> out = std::unexpected(Empty::Waiting);
    {
      std::lock_guard lock(state_->mu_);
      if (!state_->queue.empty()) {
        out = std::move(state_->queue.front());
        state_->queue.pop_front();
        sender = state_->pop_tagged(detail::kSenderWait);
      } else if (state_->senders == 0) {
        out = std::unexpected(Empty::Closed);
      }
    }
    if (sender) sender->complete({});
    return out;
  }

  // The next value; nothing once every sender is gone and the queue is empty.
  asio::awaitable<std::optional<T>> recv() {
    for (;;) {
      auto got = try_recv();
      if (got) co_return std::move(*got);
      if (got.error() == Empty::Closed) co_return std::nullopt;
      auto* s = state_.get();
      co_await s->park(detail::kReceiverWait, [s] { return !s->queue.empty() || s->senders == 0; });
    }
  }

  // Every send (and the last sender's end) wakes `waker` with notify_one.
  void set_waker(std::shared_ptr<Notify> waker) {
    std::lock_guard lock(state_->mu_);
    state_->waker = std::move(waker);
  }

  std::size_t size() const {
    std::lock_guard lock(state_->mu_);
    return state_->queue.size();
  }

 private:
  template <typename U>
  friend std::pair<BoundedSender<U>, BoundedReceiver<U>> bounded_channel(std::size_t);
  explicit BoundedReceiver(std::shared_ptr<detail::BoundedState<T>> s) : state_(std::move(s)) {}
  void release() {
    if (!state_) return;
    std::deque<T> dropped;  // destroyed outside the lock
    std::vector<WaiterPtr> senders;
    {
      std::lock_guard lock(state_->mu_);
      state_->receiver_gone = true;
      state_->waker.reset();
      dropped.swap(state_->queue);
      state_->take_tagged(detail::kSenderWait, senders);
    }
    detail::BoundedState<T>::complete_all(senders);
    state_.reset();
  }
  std::shared_ptr<detail::BoundedState<T>> state_;
};

// A channel that holds at most `capacity` values (0 counts as 1).
template <typename T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> bounded_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::BoundedState<T>>(capacity);
  return {BoundedSender<T>(state), BoundedReceiver<T>(state)};
}

}  // namespace orvel::async
