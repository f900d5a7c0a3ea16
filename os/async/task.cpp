#include "os/async/task.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/multiple_exceptions.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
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

// The executor under any strands: a strand made of a strand runs every handler
// through its parent, so tasks spawned from inside tasks (connections from the
// accept loop, a connection's forwarder) would all take turns on one strand.
// (The type is compared first: this Asio's target() does not check it.)
asio::any_io_executor loop_of(asio::any_io_executor executor) {
  using Strand = asio::strand<asio::any_io_executor>;
  while (executor.target_type() == typeid(Strand)) {
    asio::any_io_executor inner = executor.target<Strand>()->get_inner_executor();
    executor = std::move(inner);
  }
  return executor;
}

namespace {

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
  auto state = std::make_shared<TaskState>(asio::make_strand(loop_of(executor)));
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

struct TaskGroupState {
  std::mutex mutex;
  std::map<std::uint64_t, TaskHandle> members;  // a member spawned but not yet recorded has an empty handle
  std::uint64_t next = 0;
  bool stopping = false;
  Notify emptied;

  void leave(std::uint64_t id) {
    bool empty = false;
    {
      std::lock_guard lock(mutex);
      empty = members.erase(id) != 0 && members.empty();
    }
    if (empty) emptied.notify_waiters();
  }
};

TaskGroup::TaskGroup() : state_(std::make_shared<TaskGroupState>()) {}

bool TaskGroup::spawn(const asio::any_io_executor& executor, asio::awaitable<void> body) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return false;
    id = state_->next++;
    state_->members.emplace(id, TaskHandle());
  }
  // The member leaves when its frame goes: at its end, its abort, or the
  // destruction of a loop that still held it.
  auto member = [](std::shared_ptr<TaskGroupState> state, std::uint64_t id,
                   asio::awaitable<void> body) -> asio::awaitable<void> {
    struct Leave {
      std::shared_ptr<TaskGroupState> state;
      std::uint64_t id;
      ~Leave() { state->leave(id); }
    } leave{std::move(state), id};
    co_await std::move(body);
  };
  TaskHandle handle = async::spawn(executor, member(state_, id, std::move(body)));
  bool stopping = false;
  {
    std::lock_guard lock(state_->mutex);
    const auto it = state_->members.find(id);
    if (it != state_->members.end()) it->second = handle;
    stopping = state_->stopping;
  }
  // Stopped while it was being started: it was not among those aborted.
  if (stopping) handle.abort();
  return true;
}

void TaskGroup::abort() const {
  std::vector<TaskHandle> members;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    for (const auto& [id, handle] : state_->members) members.push_back(handle);
  }
  for (const auto& handle : members) handle.abort();
}

asio::awaitable<void> TaskGroup::stop() const {
  abort();
  for (;;) {
    auto interest = state_->emptied.prepare();
    {
      std::lock_guard lock(state_->mutex);
      if (state_->members.empty()) co_return;
    }
    co_await interest.wait();
  }
}

std::size_t TaskGroup::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->members.size();
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

namespace {

// The tasks of one loop that yielded to others: one resumed a pass of the loop
// (each pass runs one, then queues the next pass behind whatever came meanwhile).
class YieldLane : public asio::detail::execution_context_service_base<YieldLane> {
 public:
  explicit YieldLane(asio::execution_context& context)
      : asio::detail::execution_context_service_base<YieldLane>(context) {}
  void shutdown() override {
    std::deque<std::move_only_function<void()>> dropped;
    std::lock_guard lock(mu_);
    dropped.swap(waiting_);
  }

  void push(std::move_only_function<void()> resume, const asio::any_io_executor& loop) {
    bool schedule = false;
    {
      std::lock_guard lock(mu_);
      waiting_.push_back(std::move(resume));
      schedule = !scheduled_;
      scheduled_ = true;
    }
    if (schedule) asio::post(loop, [this, loop] { run_one(loop); });
  }

 private:
  void run_one(const asio::any_io_executor& loop) {
    std::move_only_function<void()> next;
    bool more = false;
    {
      std::lock_guard lock(mu_);
      if (waiting_.empty()) {
        scheduled_ = false;
        return;
      }
      next = std::move(waiting_.front());
      waiting_.pop_front();
      more = !waiting_.empty();
      scheduled_ = more;
    }
    if (more) asio::post(loop, [this, loop] { run_one(loop); });
    next();
  }

  std::mutex mu_;
  std::deque<std::move_only_function<void()>> waiting_;
  bool scheduled_ = false;
};

}  // namespace

asio::awaitable<void> yield_to_others() {
  const asio::any_io_executor loop = loop_of(co_await asio::this_coro::executor);
  YieldLane& lane = asio::use_service<YieldLane>(asio::query(loop, asio::execution::context));
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&lane, &loop](auto handler) {
        lane.push([h = std::move(handler)]() mutable { asio::dispatch(std::move(h)); }, loop);
      },
      asio::use_awaitable);
}

asio::awaitable<bool> with_timeout(asio::awaitable<void> op, std::chrono::steady_clock::duration d) {
  using namespace asio::experimental::awaitable_operators;
  auto result = co_await (std::move(op) || sleep_for(d));
  co_return result.index() == 0;
}

namespace {

// Marks an io_context as a loop of a runtime, so that an executor leads back to
// its runtime.
class LoopMark : public asio::detail::execution_context_service_base<LoopMark> {
 public:
  explicit LoopMark(asio::execution_context& context)
      : asio::detail::execution_context_service_base<LoopMark>(context) {}
  void shutdown() override {}
  Runtime* runtime = nullptr;  // set once, before the loop runs
};

thread_local const Runtime* this_thread_runtime = nullptr;
thread_local std::size_t this_thread_loop = 0;
thread_local bool this_thread_runs_loop = false;

}  // namespace

namespace detail {

// Jobs from other loops, and an eventfd rung when the first of a batch comes.
class LoopInbox {
 public:
  explicit LoopInbox(asio::io_context& loop) : bell_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), wait_(loop) {
    if (bell_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    wait_.assign(bell_);
  }
  LoopInbox(const LoopInbox&) = delete;
  LoopInbox& operator=(const LoopInbox&) = delete;

  void push(LoopJob job) {
    bool ring = false;
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
      ring = !rung_;
      rung_ = true;
    }
    if (ring) {
      const std::uint64_t one = 1;
      (void)!::write(bell_, &one, sizeof one);
    }
  }

  // Runs the jobs on the loop whenever the bell rings (until the loop ends).
  void listen() {
    wait_.async_wait(asio::posix::descriptor_base::wait_read, [this](std::error_code ec) {
      if (ec) return;
      std::uint64_t count = 0;
      (void)!::read(bell_, &count, sizeof count);
      std::vector<LoopJob> jobs;
      {
        std::lock_guard lock(mu_);
        jobs.swap(jobs_);
        rung_ = false;
      }
      for (auto& job : jobs) job();
      listen();
    });
  }

 private:
  const int bell_;  // owned by wait_
  asio::posix::stream_descriptor wait_;
  std::mutex mu_;
  std::vector<LoopJob> jobs_;
  bool rung_ = false;  // the bell rang for jobs_ not yet taken
};

LoopInbox* other_loop_inbox(const asio::any_io_executor& executor) {
  const Runtime* runtime = this_thread_runtime;
  if (!runtime || !executor) return nullptr;
  const asio::execution_context* context = &asio::query(executor, asio::execution::context);
  for (std::size_t i = 0; i < runtime->loops_.size(); ++i) {
    if (runtime->loops_[i].get() == context) return i == this_thread_loop ? nullptr : runtime->inboxes_[i].get();
  }
  return nullptr;
}

void push_to(LoopInbox* inbox, LoopJob job) { inbox->push(std::move(job)); }

namespace {
std::atomic<std::size_t> outside_hand_offs{0};
}  // namespace

OutsideHandOff::OutsideHandOff() : counted_(!this_thread_runs_loop) {
  if (counted_) outside_hand_offs.fetch_add(1);
}

OutsideHandOff::~OutsideHandOff() {
  if (counted_) outside_hand_offs.fetch_sub(1);
}

bool wait_outside_hand_offs(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (outside_hand_offs.load() != 0) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace detail

Runtime::Runtime(unsigned threads, Layout layout) : threads_(threads), layout_(layout) {
  if (threads_ == 0) threads_ = std::max(2u, std::thread::hardware_concurrency());
  if (layout_ == Layout::shared) {
    loops_.push_back(std::make_unique<Loop>());
  } else {
    // A concurrency hint of 1: a handler posted from the loop's own thread is
    // queued for it without locking out or waking anyone.
    for (unsigned i = 0; i < threads_; ++i) {
      loops_.push_back(std::make_unique<Loop>(1));
      inboxes_.push_back(std::make_unique<detail::LoopInbox>(*loops_.back()));
    }
  }
  for (auto& loop : loops_) asio::use_service<LoopMark>(*loop).runtime = this;
}

Runtime::~Runtime() {
  stop();
  // A blocking job's worker may still be waking a loop for a task that has
  // ended since: the loops go once it is done.
  (void)detail::wait_outside_hand_offs(std::chrono::seconds(1));
  // Every loop's pending work goes before any loop does.
  for (auto& loop : loops_) loop->shutdown();
  inboxes_.clear();
  loops_.clear();
}

asio::any_io_executor Runtime::executor() {
  if (this_thread_runtime == this) return loops_[this_thread_loop]->get_executor();
  return pick();
}

asio::any_io_executor Runtime::pick() {
  return loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]->get_executor();
}

asio::any_io_executor Runtime::pick(std::uint64_t key) { return loops_[key % loops_.size()]->get_executor(); }

void Runtime::start(const char* name) {
  for (std::size_t i = 0; i < loops_.size(); ++i) {
    asio::io_context& loop = *loops_[i];
    work_.emplace_back(loop.get_executor());
    if (i < inboxes_.size()) inboxes_[i]->listen();
    const unsigned threads = layout_ == Layout::shared ? threads_ : 1;
    for (unsigned t = 0; t < threads; ++t) {
      workers_.emplace_back([this, &loop, i, name] {
        ::pthread_setname_np(::pthread_self(), name);
        this_thread_runs_loop = true;
        if (layout_ == Layout::loop_per_thread) {
          this_thread_runtime = this;
          this_thread_loop = i;
        }
        loop.run();
      });
    }
  }
}

void Runtime::stop() {
  work_.clear();
  for (auto& loop : loops_) loop->stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  workers_.clear();
}

Runtime* Runtime::of(const asio::any_io_executor& executor) {
  if (!executor) return nullptr;
  asio::execution_context& context = asio::query(executor, asio::execution::context);
  if (!asio::has_service<LoopMark>(context)) return nullptr;
  return asio::use_service<LoopMark>(context).runtime;
}

bool same_loop(const asio::any_io_executor& a, const asio::any_io_executor& b) {
  return &asio::query(loop_of(a), asio::execution::context) == &asio::query(loop_of(b), asio::execution::context);
}

asio::any_io_executor spread_loop(const asio::any_io_executor& near) {
  Runtime* runtime = Runtime::of(near);
  if (!runtime || runtime->loop_count() < 2) return loop_of(near);
  return runtime->pick();
}

asio::any_io_executor loop_for(const asio::any_io_executor& near, std::uint64_t key) {
  Runtime* runtime = Runtime::of(near);
  if (!runtime || runtime->loop_count() < 2) return loop_of(near);
  return runtime->pick(key);
}

}  // namespace orvel::async
