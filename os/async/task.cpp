#include "os/async/task.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/co_spawn.hpp>
#include <asio/multiple_exceptions.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <pthread.h>

#include <exception>
#include <typeinfo>
#include <system_error>

namespace orvel::async {

struct TaskState {
  explicit TaskState(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;  // touched only on the strand
  std::atomic<bool> finished{false};
  Notify done;
};

void TaskHandle::abort() const {
  if (!state_ || state_->finished.load()) return;
  asio::post(state_->strand, [s = state_] { s->signal.emit(asio::cancellation_type::terminal); });
}

bool TaskHandle::finished() const { return !state_ || state_->finished.load(); }

asio::awaitable<void> TaskHandle::join() const {
  if (!state_) co_return;
  auto interest = state_->done.prepare();
  if (state_->finished.load()) co_return;
  co_await interest.wait();
}

namespace {

// The executor under any strands: a strand made of a strand runs every handler
// through its parent, so tasks spawned from inside tasks (connections from the
// accept loop, a connection's forwarder) would all take turns on one strand.
// (The type is compared first: this Asio's target() does not check it.)
asio::any_io_executor pool_of(asio::any_io_executor executor) {
  using Strand = asio::strand<asio::any_io_executor>;
  while (executor.target_type() == typeid(Strand)) {
    asio::any_io_executor inner = executor.target<Strand>()->get_inner_executor();
    executor = std::move(inner);
  }
  return executor;
}

// The end of an aborted task: operation_aborted, or, from an awaitable `||`
// whose every side the abort ended, the multiple_exceptions that carries it first.
bool is_abort(std::exception_ptr error) {
  try {
    std::rethrow_exception(std::move(error));
  } catch (const std::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (const asio::multiple_exceptions& e) {
    return e.first_exception() && is_abort(e.first_exception());
  } catch (...) {
    return false;
  }
}

}  // namespace

TaskHandle spawn(const asio::any_io_executor& executor, asio::awaitable<void> body) {
  auto state = std::make_shared<TaskState>(asio::make_strand(pool_of(executor)));
  TaskHandle handle;
  handle.state_ = state;
  asio::co_spawn(state->strand, std::move(body),
                 asio::bind_cancellation_slot(
                     state->signal.slot(), [state](std::exception_ptr error) {
                       state->finished.store(true);
                       state->done.notify_waiters();
                       if (!error) return;
                       if (!is_abort(error)) std::terminate();
                     }));
  return handle;
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<bool> with_timeout(asio::awaitable<void> op, std::chrono::steady_clock::duration d) {
  using namespace asio::experimental::awaitable_operators;
  auto result = co_await (std::move(op) || sleep_for(d));
  co_return result.index() == 0;
}

Runtime::Runtime(unsigned threads) : threads_(threads) {
  if (threads_ == 0) threads_ = std::max(2u, std::thread::hardware_concurrency());
}

Runtime::~Runtime() { stop(); }

void Runtime::start(const char* name) {
  work_.emplace(context_.get_executor());
  for (unsigned i = 0; i < threads_; ++i) {
    workers_.emplace_back([this, name] {
      ::pthread_setname_np(::pthread_self(), name);
      context_.run();
    });
  }
}

void Runtime::stop() {
  work_.reset();
  context_.stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  workers_.clear();
}

}  // namespace orvel::async
