#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <future>
#include <string>
#include <vector>

#include "os/async/broadcast.h"
#include "os/async/channel.h"
#include "os/async/mutex.h"
#include "os/async/notify.h"
#include "os/async/oneshot.h"
#include "os/async/rwlock.h"
#include "os/async/task.h"
#include "testing/async_run.h"

namespace orvel::async {
namespace {

using namespace std::chrono_literals;

// Runs a coroutine on a four-thread runtime and waits for it.
void run(asio::awaitable<void> body) { test_support::run_until_done(std::move(body), 4); }

asio::awaitable<void> yield() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Waits (polling) until `cond` holds; generous bound for loaded machines.
asio::awaitable<void> until(std::function<bool()> cond) {
  for (int i = 0; i < 30000 && !cond(); ++i) co_await sleep_for(1ms);
  EXPECT_TRUE(cond());
}

TEST(AsyncMutex, ExcludesAndHandsOverInArrivalOrder) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Mutex mutex;
    std::mutex order_mu;
    std::vector<int> order;
    auto held = co_await mutex.lock();
    std::vector<TaskHandle> tasks;
    std::atomic<int> parked{0};
    for (int i = 0; i < 5; ++i) {
      tasks.push_back(spawn(ex, [&, i]() -> asio::awaitable<void> {
        ++parked;
        auto g = co_await mutex.lock();
        std::lock_guard l(order_mu);
        order.push_back(i);
      }));
      // Each task parks before the next starts, so arrival order is 0..4.
      co_await until([&] { return parked.load() == i + 1; });
      co_await sleep_for(5ms);
    }
    held.unlock();
    for (auto& t : tasks) co_await t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));

    // Mutual exclusion under contention from many threads.
    long counter = 0;
    tasks.clear();
    for (int i = 0; i < 16; ++i) {
      tasks.push_back(spawn(ex, [&]() -> asio::awaitable<void> {
        for (int k = 0; k < 200; ++k) {
          auto g = co_await mutex.lock();
          const long seen = counter;
          co_await yield();
          counter = seen + 1;
        }
      }));
    }
    for (auto& t : tasks) co_await t.join();
    EXPECT_EQ(counter, 16 * 200);
  }());
}

TEST(AsyncMutex, AbortedWaiterLeavesTheQueue) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Mutex mutex;
    auto held = co_await mutex.lock();
    std::atomic<bool> got_a{false}, got_b{false};
    auto a = spawn(ex, [&]() -> asio::awaitable<void> {
      auto g = co_await mutex.lock();
      got_a = true;
    });
    co_await sleep_for(10ms);
    auto b = spawn(ex, [&]() -> asio::awaitable<void> {
      auto g = co_await mutex.lock();
      got_b = true;
    });
    co_await sleep_for(10ms);
    a.abort();
    co_await a.join();
    held.unlock();
    co_await b.join();
    EXPECT_FALSE(got_a);
    EXPECT_TRUE(got_b);
    EXPECT_TRUE(mutex.try_lock().has_value());
  }());
}

TEST(AsyncRwLock, ReadersShareAndAQueuedWriterHoldsBackLaterReaders) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    RwLock lock;
    auto r1 = co_await lock.lock_shared();
    auto r2 = co_await lock.lock_shared();  // readers share
    std::atomic<int> step{0};
    auto writer = spawn(ex, [&]() -> asio::awaitable<void> {
      auto w = co_await lock.lock();
      EXPECT_EQ(step.load(), 1);
      step = 2;
    });
    co_await sleep_for(10ms);
    auto late_reader = spawn(ex, [&]() -> asio::awaitable<void> {
      auto r = co_await lock.lock_shared();
      EXPECT_EQ(step.load(), 2);  // only after the writer
      step = 3;
    });
    co_await sleep_for(10ms);
    EXPECT_EQ(step.load(), 0);
    step = 1;
    r1.unlock();
    r2.unlock();
    co_await writer.join();
    co_await late_reader.join();
    EXPECT_EQ(step.load(), 3);

    // A writer aborted while queued lets the readers behind it in.
    auto r3 = co_await lock.lock_shared();
    auto w2 = spawn(ex, [&]() -> asio::awaitable<void> { auto w = co_await lock.lock(); });
    co_await sleep_for(10ms);
    std::atomic<bool> reader_in{false};
    auto r4 = spawn(ex, [&]() -> asio::awaitable<void> {
      auto r = co_await lock.lock_shared();
      reader_in = true;
    });
    co_await sleep_for(10ms);
    EXPECT_FALSE(reader_in);
    w2.abort();
    co_await r4.join();
    EXPECT_TRUE(reader_in);
  }());
}

TEST(AsyncNotify, RemembersOneWakeUpAndPreparedInterestSeesNotifyWaiters) {
  run([]() -> asio::awaitable<void> {
    Notify notify;
    notify.notify_one();
    notify.notify_one();  // permits do not add up
    co_await notify.wait();
    auto interest = notify.prepare();
    notify.notify_waiters();  // before the wait: still seen
    co_await interest.wait();

    auto ex = co_await asio::this_coro::executor;
    std::atomic<bool> woke{false};
    auto waiter = spawn(ex, [&]() -> asio::awaitable<void> {
      co_await notify.wait();
      woke = true;
    });
    co_await sleep_for(20ms);
    EXPECT_FALSE(woke);  // no permit was left by notify_waiters
    notify.notify_one();
    co_await waiter.join();
    EXPECT_TRUE(woke);
  }());
}

TEST(AsyncBroadcast, DeliversToEveryReceiverAndReportsLag) {
  run([]() -> asio::awaitable<void> {
    auto channel = std::make_unique<Broadcast<std::string>>(4);
    EXPECT_EQ(channel->send("nobody"), 0u);
    auto a = channel->subscribe();
    auto b = channel->subscribe();
    EXPECT_EQ(channel->send("one"), 2u);
    EXPECT_EQ(co_await a.recv(), std::string("one"));
    EXPECT_EQ(co_await b.recv(), std::string("one"));
    for (int i = 0; i < 6; ++i) channel->send("v" + std::to_string(i));
    // a reads nothing more than the newest 4: it lost v0 and v1.
    const std::expected<std::string, RecvError> lagged =
        std::unexpected(RecvError{RecvError::Kind::Lagged, 2});
    EXPECT_EQ(co_await a.recv(), lagged);
    EXPECT_EQ(co_await a.recv(), std::string("v2"));

    auto ex = co_await asio::this_coro::executor;
    std::vector<std::string> got;
    auto reader = spawn(ex, [&]() -> asio::awaitable<void> {
      for (;;) {
        auto v = co_await b.recv();
        if (!v) {
          if (v.error().kind == RecvError::Kind::Closed) break;
          continue;
        }
        got.push_back(*v);
      }
    });
    co_await sleep_for(10ms);
    channel.reset();  // the sender goes: b drains and then sees Closed
    co_await reader.join();
    EXPECT_EQ(got, (std::vector<std::string>{"v2", "v3", "v4", "v5"}));
  }());
}

TEST(AsyncOneShot, ValueOrClosed) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = oneshot<int>();
    auto sender = spawn(ex, [t = std::move(tx)]() mutable -> asio::awaitable<void> {
      co_await sleep_for(5ms);
      t.send(7);
    });
    EXPECT_EQ(co_await rx.recv(), 7);
    co_await sender.join();

    auto pair = oneshot<std::string>();
    { auto gone = std::move(pair.first); }
    EXPECT_EQ(co_await pair.second.recv(), std::unexpected(Closed{}));

    auto pair2 = oneshot<int>();
    { auto gone = std::move(pair2.second); }
    EXPECT_FALSE(pair2.first.send(1));
  }());
}

TEST(AsyncChannel, KeepsOrderWakesAndClosesBothWays) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = channel<std::string>();
    auto waker = std::make_shared<Notify>();
    rx.set_waker(waker);
    auto interest = waker->prepare();
    ChannelSender<std::string> second = tx;
    auto producer = spawn(ex, [s = std::move(second)]() mutable -> asio::awaitable<void> {
      for (int i = 0; i < 100; ++i) EXPECT_TRUE(s.send(std::to_string(i)));
      co_return;
    });
    co_await interest.wait();  // a send woke the waker
    for (int i = 0; i < 100; ++i) {
      const auto got = co_await rx.recv();
      EXPECT_EQ(got, std::to_string(i));
    }
    co_await producer.join();
    EXPECT_EQ(rx.try_recv().error(), ChannelReceiver<std::string>::Empty::Waiting);
    { auto gone = std::move(tx); }
    const auto end = co_await rx.recv();  // every sender gone
    EXPECT_FALSE(end);

    auto [tx2, rx2] = channel<std::string>();
    { auto gone = std::move(rx2); }
    const auto refused = tx2.send("x");
    EXPECT_EQ(refused, std::unexpected(std::string("x")));  // handed back
    EXPECT_TRUE(tx2.is_closed());
  }());
}

}  // namespace
}  // namespace orvel::async
