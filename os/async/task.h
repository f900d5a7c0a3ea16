#pragma once

// Tasks: coroutines spawned on their own strand, with a handle that can abort
// them (terminal cancellation: the operation they wait on ends with
// operation_aborted and the coroutine unwinds) and wait for their end.
//
// An exception other than that abort escaping a task is a programming error:
// it ends the process through std::terminate. (An awaitable `||` whose sides
// the abort all ended throws asio::multiple_exceptions around it: an abort too.)

#include <asio/any_io_executor.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

#include "os/async/notify.h"

namespace orvel::async {

class TaskHandle {
 public:
  TaskHandle() = default;
  // Asks the task to stop at its current (or next) wait; returns at once.
  void abort() const;
  bool finished() const;
  // Waits until the task has ended (normally or by abort).
  asio::awaitable<void> join() const;
  explicit operator bool() const { return state_ != nullptr; }

 private:
  friend TaskHandle spawn(const asio::any_io_executor& executor, asio::awaitable<void> body);
  std::shared_ptr<struct TaskState> state_;
};

// Starts `body` on a new strand of `executor`'s threads (of the executor under
// it when `executor` is itself a strand, as a task's own executor is): a task
// runs beside the task that started it, not in turns with it.
TaskHandle spawn(const asio::any_io_executor& executor, asio::awaitable<void> body);

// Starts a coroutine lambda, kept alive in the task for its whole run. Pass the
// lambda itself, not its call: a lambda coroutine's captures live in the
// closure, which a call expression would destroy before the task runs.
template <typename F>
  requires std::is_invocable_r_v<asio::awaitable<void>, F&>
TaskHandle spawn(const asio::any_io_executor& executor, F f) {
  return spawn(executor, [](F fn) -> asio::awaitable<void> { co_await fn(); }(std::move(f)));
}

// Runs the coroutine that `make()` returns on `executor` and blocks the calling
// (non-runtime) thread until it has ended; returns its result.
template <class F>
auto block_on(const asio::any_io_executor& executor, F make) {
  using T = typename decltype(make())::value_type;
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  spawn(executor, [make = std::move(make), promise]() mutable -> asio::awaitable<void> {
    if constexpr (std::is_void_v<T>) {
      co_await make();
      promise->set_value();
    } else {
      promise->set_value(co_await make());
    }
  });
  return future.get();
}

// Waits for a duration on the calling coroutine's executor.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

// Runs `op` for at most `d`: true when it finished in time; otherwise it is
// cancelled (at its current wait) and false is returned.
asio::awaitable<bool> with_timeout(asio::awaitable<void> op, std::chrono::steady_clock::duration d);

// Runs `op` for at most `d`: its result when it finished in time; otherwise it
// is cancelled (at its current wait) and nothing is returned. A duration too
// long to be a deadline (a century or more) means none.
template <typename T>
asio::awaitable<std::optional<T>> with_deadline(asio::awaitable<T> op, std::chrono::steady_clock::duration d) {
  using namespace asio::experimental::awaitable_operators;
  if (d >= std::chrono::hours(24 * 365 * 100)) co_return co_await std::move(op);
  auto result = co_await (std::move(op) || sleep_for(d));
  if (result.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(result));
}

// The io_context and the threads that run it.
class Runtime {
 public:
  explicit Runtime(unsigned threads = 0);  // 0: one per core, at least 2
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() { return context_.get_executor(); }
  asio::io_context& context() { return context_; }
  // Runs the io_context on this many threads (named `name`) until stop().
  void start(const char* name = "orvel-runtime");
  void stop();

 private:
  unsigned threads_;
  asio::io_context context_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
};

}  // namespace orvel::async
