#pragma once

// A broadcast channel of bounded capacity: every receiver sees every value sent
// after it subscribed, as long as it keeps within `capacity` values of the
// newest one. A receiver that falls further behind is told how many it lost
// (Lagged) and goes on from the oldest value still kept. A value sent while
// nobody is subscribed is dropped. When the last sender is gone, receivers get
// Closed after the values still kept.
//
//   Broadcast<std::string> events(256);
//   auto rx = events.subscribe();
//   events.send(line);
//   auto next = co_await rx.recv();   // std::expected<std::string, RecvError>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "os/async/waiters.h"

namespace orvel::async {

struct RecvError {
  enum class Kind { Lagged, Closed };
  Kind kind = Kind::Closed;
  std::uint64_t skipped = 0;  // Lagged only
  bool operator==(const RecvError&) const = default;
};

template <typename T>
class Broadcast {
  struct State final : WaitState {
    explicit State(std::size_t cap) : capacity(cap) {}
    const std::size_t capacity;
    std::deque<T> values;       // the newest `capacity` values
    std::uint64_t next_seq = 0; // sequence number of the next value sent
    std::size_t receivers = 0;
    std::size_t senders = 1;

    std::uint64_t oldest() const { return next_seq - values.size(); }

    // Under the mutex: the value at `seq`, a lag, closure, or nothing yet.
    std::optional<std::expected<T, RecvError>> take(std::uint64_t& seq) {
      if (seq < oldest()) {
        const std::uint64_t skipped = oldest() - seq;
        seq = oldest();
        return std::unexpected(RecvError{RecvError::Kind::Lagged, skipped});
      }
      if (seq < next_seq) {
        T value = values[static_cast<std::size_t>(seq - oldest())];
        ++seq;
        return value;
      }
      if (senders == 0) return std::unexpected(RecvError{RecvError::Kind::Closed, 0});
      return std::nullopt;
    }
    using WaitState::mu_;
    using WaitState::park;
    using WaitState::pop_front;
  };

 public:
  class Receiver {
   public:
    Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)), seq_(other.seq_) {}
    Receiver& operator=(Receiver&&) = delete;
    ~Receiver() {
      if (state_) {
        std::lock_guard lock(state_->mu_);
        --state_->receivers;
      }
    }

    asio::awaitable<std::expected<T, RecvError>> recv() {
      for (;;) {
        if (auto got = try_recv()) co_return std::move(*got);
        co_await state_->park(0, [this] {
          return seq_ < state_->next_seq || state_->senders == 0;
        });
      }
    }
    std::optional<std::expected<T, RecvError>> try_recv() {
      std::lock_guard lock(state_->mu_);
      return state_->take(seq_);
    }

   private:
    friend class Broadcast;
    Receiver(std::shared_ptr<State> s, std::uint64_t seq) : state_(std::move(s)), seq_(seq) {}
    std::shared_ptr<State> state_;
    std::uint64_t seq_;
  };

  explicit Broadcast(std::size_t capacity) : state_(std::make_shared<State>(capacity)) {}
  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;
  ~Broadcast() {
    std::vector<WaiterPtr> all;
    {
      std::lock_guard lock(state_->mu_);
      state_->senders = 0;
      while (auto w = state_->pop_front()) all.push_back(std::move(w));
    }
    for (auto& w : all) w->complete({});
  }

  Receiver subscribe() {
    std::lock_guard lock(state_->mu_);
    ++state_->receivers;
    return Receiver(state_, state_->next_seq);
  }

  // Returns the number of receivers that will see the value (0: dropped).
  std::size_t send(T value) {
    std::vector<WaiterPtr> all;
    std::size_t receivers = 0;
    {
      std::lock_guard lock(state_->mu_);
      receivers = state_->receivers;
      if (receivers == 0) return 0;
      state_->values.push_back(std::move(value));
      if (state_->values.size() > state_->capacity) state_->values.pop_front();
      ++state_->next_seq;
      while (auto w = state_->pop_front()) all.push_back(std::move(w));
    }
    for (auto& w : all) w->complete({});
    return receivers;
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mu_);
    return state_->receivers;
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace orvel::async
