#pragma once

// The parking machinery behind the async primitives: a coroutine that cannot go
// on parks its completion handler in its primitive's wait list; whoever makes
// progress possible removes it and completes it on the waiter's own executor
// (always posted, never run inside the releasing call). On a runtime of loops a
// waiter of the releasing thread's own loop is queued behind the running
// handler; one of another loop goes to that loop's inbox. A parked waiter whose
// task is aborted (terminal cancellation through its cancellation slot) leaves
// the list and completes with operation_aborted.
//
// Lock order inside a primitive: its own mutex only; completions run after it
// is released.

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/dispatch.hpp>
#include <asio/error.hpp>
#include <asio/execution.hpp>
#include <asio/post.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

namespace orvel::async {

namespace detail {
// The inbox of a loop of a runtime of loops: work handed to it from another
// loop's thread costs one wake-up of the loop and shares no lock with the
// loop's own queue (an Asio post from another thread wakes the loop while
// holding that queue's lock, which the woken loop then waits for).
class LoopInbox;
using LoopJob = std::move_only_function<void()>;
// The inbox of the loop that runs `executor` when the calling thread runs
// another loop of the same runtime; nullptr otherwise (the same loop, no loop,
// a shared runtime: post as usual).
LoopInbox* other_loop_inbox(const asio::any_io_executor& executor);
void push_to(LoopInbox* inbox, LoopJob job);

// A waiter's continuation handed to its loop by a thread that runs no loop (a
// blocking job's worker). Once it is queued its task may end, and its runtime
// with it, while this thread is still inside the queue's wake-up or drops its
// copy of the task's strand: a runtime's end waits until no such hand-off is
// under way. Counted for the scope of the object.
class OutsideHandOff {
 public:
  OutsideHandOff();
  ~OutsideHandOff();
  OutsideHandOff(const OutsideHandOff&) = delete;
  OutsideHandOff& operator=(const OutsideHandOff&) = delete;

 private:
  bool counted_;
};
// Waits until no hand-off from outside the loops is under way (each takes
// microseconds: it never blocks); false if one outlasted `limit`.
bool wait_outside_hand_offs(std::chrono::milliseconds limit);
}  // namespace detail

// One parked waiter; `tag` tells the primitive what it waits for.
class Waiter {
 public:
  virtual ~Waiter() = default;
  // Posts the waiter's continuation with this result to its executor.
  virtual void complete(std::error_code ec) = 0;
  // Dispatches it instead: when its executor lets this thread run it now (a
  // strand that runs nowhere else), it runs inside this call.
  virtual void complete_here(std::error_code ec) { complete(ec); }
  // The waiter's cancellation slot (valid until complete is called).
  virtual asio::cancellation_slot slot() const = 0;
  std::uint64_t id = 0;
  int tag = 0;
};
using WaiterPtr = std::unique_ptr<Waiter>;

// A primitive's state: its mutex and its FIFO of waiters.
class WaitState : public std::enable_shared_from_this<WaitState> {
 public:
  virtual ~WaitState() = default;

  // Parks the caller unless `ready` (called under the mutex) says it may go on
  // at once; `ready` also performs the acquisition it checks for.
  template <typename Ready>
  asio::awaitable<void> park(int tag, Ready ready) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
        [self = shared_from_this(), tag, ready = std::move(ready)](auto handler) mutable {
          self->enqueue(make_waiter(std::move(handler)), tag, ready);
        },
        asio::use_awaitable);
  }

 protected:
  // Called under the mutex after a waiter left by cancellation, so that
  // waiters behind it can be granted; appends the granted ones to `out`.
  virtual void after_cancel(std::vector<WaiterPtr>& out) { (void)out; }

  // Removes and returns the front waiter (nullptr when none).
  WaiterPtr pop_front();
  static void complete_all(std::vector<WaiterPtr>& waiters, std::error_code ec = {});

  std::mutex mu_;
  std::deque<WaiterPtr> waiters_;

 private:
  template <typename Handler>
  class HandlerWaiter;
  template <typename Handler>
  static WaiterPtr make_waiter(Handler handler);

  template <typename Ready>
  void enqueue(WaiterPtr waiter, int tag, Ready& ready);
  void connect_cancellation(Waiter* waiter);
  void cancel(std::uint64_t id);

  std::uint64_t next_id_ = 1;
  friend struct CancelWaiter;
};

struct CancelWaiter {
  std::weak_ptr<WaitState> state;
  std::uint64_t id;
  void operator()(asio::cancellation_type type) {
    if ((type & asio::cancellation_type::terminal) == asio::cancellation_type::none &&
        (type & asio::cancellation_type::partial) == asio::cancellation_type::none) {
      return;
    }
    if (auto s = state.lock()) s->cancel(id);
  }
};

template <typename Handler>
class WaitState::HandlerWaiter final : public Waiter {
 public:
  explicit HandlerWaiter(Handler h) : handler_(std::move(h)) {}
  void complete(std::error_code ec) override {
    const detail::OutsideHandOff hand_off;  // outlives `executor`
    // Posted as a continuation: it is queued behind the running handler on
    // this thread rather than waking an idle thread for it (a futex round trip
    // per hand-over between tasks, most of a keystroke's echo). Idle threads
    // of a shared runtime still take it when this one has more queued work.
    auto executor = asio::prefer(asio::require(asio::get_associated_executor(handler_), asio::execution::blocking.never),
                                 asio::execution::relationship.continuation);
    if (auto* inbox = detail::other_loop_inbox(executor)) {
      detail::push_to(inbox, [executor, h = std::move(handler_), ec]() mutable {
        asio::execution::execute(executor, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
      });
      return;
    }
    asio::execution::execute(executor, [h = std::move(handler_), ec]() mutable { std::move(h)(ec); });
  }
  void complete_here(std::error_code ec) override {
    const detail::OutsideHandOff hand_off;
    auto executor = asio::get_associated_executor(handler_);
    if (auto* inbox = detail::other_loop_inbox(executor)) {
      detail::push_to(inbox, [executor, h = std::move(handler_), ec]() mutable {
        asio::dispatch(executor, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
      });
      return;
    }
    asio::dispatch(executor, [h = std::move(handler_), ec]() mutable { std::move(h)(ec); });
  }
  asio::cancellation_slot slot() const override {
    return asio::get_associated_cancellation_slot(handler_);
  }

 private:
  Handler handler_;
};

template <typename Handler>
WaiterPtr WaitState::make_waiter(Handler handler) {
  return std::make_unique<HandlerWaiter<Handler>>(std::move(handler));
}

template <typename Ready>
void WaitState::enqueue(WaiterPtr waiter, int tag, Ready& ready) {
  std::unique_lock lock(mu_);
  if (ready()) {
    lock.unlock();
    waiter->complete({});
    return;
  }
  waiter->id = next_id_++;
  waiter->tag = tag;
  Waiter* raw = waiter.get();
  waiters_.push_back(std::move(waiter));
  // Connected while the mutex is held: a cancellation handler that runs at once
  // waits for the mutex and then finds the waiter queued.
  connect_cancellation(raw);
}

}  // namespace orvel::async
