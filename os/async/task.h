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
#include <cstdint>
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

// Tasks started as members of one group and stopped together: a server's
// connection tasks, say, which must all have ended before the loops that run
// them stop (a task parked on a primitive is owned by no loop, and would
// outlive them). A member leaves the group when it ends, however it ends.
//
//   TaskGroup connections;
//   if (!connections.spawn(loop, serve(socket))) ...  // stopping: not started
//   co_await connections.stop();                      // every member aborted and ended
class TaskGroup {
 public:
  TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Starts `body` as spawn() does; false (and `body` dropped) once the group
  // is stopping.
  bool spawn(const asio::any_io_executor& executor, asio::awaitable<void> body);
  // Aborts every member, without waiting; later ones are refused.
  void abort() const;
  // abort(), then waits until every member has ended.
  asio::awaitable<void> stop() const;
  std::size_t size() const;

 private:
  std::shared_ptr<struct TaskGroupState> state_;
};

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

// Lets everything queued on the calling task's loop run first, as a post does.
// Unlike a post, the tasks that yield this way take their turns one a pass of
// the loop, in the order they yielded: k tasks that yield after each piece of
// bulk work (a session's output flood) hold other work on their loop up for one
// piece of one of them, not one of each.
asio::awaitable<void> yield_to_others();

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

// The event loops and the threads that run them. Two layouts:
// - shared: one io_context run by N threads; any thread runs any handler.
// - loop_per_thread: N io_contexts, each run by one thread of its own. A task
//   stays on the loop it was spawned on and so does everything it spawns, and
//   I/O objects made from its executor wait on that loop: one piece of work
//   never hops threads, and a hand-over between tasks of one loop is a queue
//   push, not a wake-up. Work for another loop is posted to it (asio::post with
//   one of its executors); new work is spread over the loops explicitly
//   (spread_loop, loop_for). No handler may wait for work of its own loop
//   (block_on, a future) and no long computation may run on a loop: that goes to
//   the blocking pool (run_blocking).
class Runtime {
 public:
  enum class Layout { shared, loop_per_thread };

  // threads 0: one per core, at least 2.
  explicit Runtime(unsigned threads = 0, Layout layout = Layout::shared);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The calling thread's own loop when it runs one of this runtime's loops;
  // otherwise the next loop in turn.
  asio::any_io_executor executor();
  // The next loop in turn, and the loop that a key always maps to.
  asio::any_io_executor pick();
  asio::any_io_executor pick(std::uint64_t key);
  std::size_t loop_count() const { return loops_.size(); }
  // The first loop's context (signal sets and the like).
  asio::io_context& context() { return *loops_.front(); }

  // Runs the loops on their threads (named `name`) until stop().
  void start(const char* name = "orvel-runtime");
  void stop();

  // The runtime whose loop runs `executor` (strands looked through), nullptr
  // when it runs on none.
  static Runtime* of(const asio::any_io_executor& executor);

 private:
  friend detail::LoopInbox* detail::other_loop_inbox(const asio::any_io_executor& executor);

  unsigned threads_;
  Layout layout_;
  // An io_context whose services can be shut down before any is destroyed: a
  // task of one loop may hold I/O objects of another.
  struct Loop : asio::io_context {
    using asio::io_context::io_context;
    using asio::io_context::shutdown;
  };
  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<std::unique_ptr<detail::LoopInbox>> inboxes_;  // (loop_per_thread) one a loop
  std::atomic<std::size_t> next_{0};
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
};

// The executor under any strands of `executor` (a task's own executor is a
// strand of its loop): where I/O objects of that task belong.
asio::any_io_executor loop_of(asio::any_io_executor executor);

// Both executors run on one loop (strands looked through).
bool same_loop(const asio::any_io_executor& a, const asio::any_io_executor& b);

// Where new long-lived work started from `near` goes: the next loop in turn of
// the runtime that runs `near`, or near's own executor when it runs on no
// runtime of several loops (a shared runtime, a test's io_context).
asio::any_io_executor spread_loop(const asio::any_io_executor& near);
// The same by key: one key always gets the same loop.
asio::any_io_executor loop_for(const asio::any_io_executor& near, std::uint64_t key);

}  // namespace orvel::async
