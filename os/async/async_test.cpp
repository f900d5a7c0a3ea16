#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "os/async/blocking.h"
#include "os/async/bounded.h"
#include "os/async/broadcast.h"
#include "os/async/channel.h"
#include "os/async/limiter.h"
#include "os/async/mutex.h"
#include "os/async/notify.h"
#include "os/async/oneshot.h"
#include "os/async/rwlock.h"
#include "os/async/select.h"
#include "os/async/task.h"
#include "os/async/watch.h"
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

TEST(AsyncNotify, NotifyOneHereRunsTheParkedTaskWithinTheCallOrLeavesAPermit) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Notify notify;
    std::atomic<bool> parked{false};
    std::atomic<bool> woke{false};
    auto waiter = spawn(ex, [&]() -> asio::awaitable<void> {
      auto interest = notify.prepare();
      parked = true;
      co_await interest.wait();
      woke = true;
    });
    co_await until([&] { return parked.load(); });
    co_await sleep_for(20ms);  // parked in the wait
    notify.notify_one_here();
    EXPECT_TRUE(woke);  // its strand was free: it ran inside the call
    co_await waiter.join();

    notify.notify_one_here();  // nobody waits: a permit, as notify_one leaves
    co_await notify.wait();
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

TEST(AsyncWatch, ReceiversSeeTheNewestValueOnceAndTheSendersEnd) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = watch<int>(0);
    EXPECT_EQ(rx.status(), WatchReceiver<int>::Status::Seen);
    tx.send(1);
    tx.send(2);  // a receiver behind sees only the newest
    EXPECT_TRUE(co_await rx.changed());
    EXPECT_EQ(rx.borrow_and_update(), 2);
    EXPECT_EQ(rx.status(), WatchReceiver<int>::Status::Seen);

    // A later receiver has seen the value of its subscription, unless told otherwise.
    auto late = tx.subscribe();
    EXPECT_EQ(tx.receiver_count(), 2u);
    EXPECT_EQ(late.status(), WatchReceiver<int>::Status::Seen);
    late.mark_unseen();
    EXPECT_TRUE(co_await late.changed());
    EXPECT_EQ(late.borrow_and_update(), 2);

    // A waiting receiver is woken by a send from another task.
    auto sender = spawn(ex, [&tx]() -> asio::awaitable<void> {
      co_await sleep_for(5ms);
      tx.send(3);
    });
    EXPECT_TRUE(co_await rx.changed());
    EXPECT_EQ(rx.borrow_and_update(), 3);
    co_await sender.join();

    // A value not seen comes before the end; then the end.
    tx.send(4);
    { auto gone = std::move(tx); }
    EXPECT_TRUE(co_await late.changed());
    EXPECT_EQ(late.borrow_and_update(), 4);
    EXPECT_FALSE(co_await late.changed());
    // A wait that loses a race ends there.
    auto [quiet_tx, quiet] = watch<int>(0);
    const std::optional<bool> timed_out = co_await with_deadline(quiet.changed(), 10ms);
    EXPECT_FALSE(timed_out.has_value());
    for (int i = 0; i < 100; ++i) {
      using namespace asio::experimental::awaitable_operators;
      auto raced = co_await (quiet.changed() || sleep_for(1ms) || sleep_for(2ms));
      EXPECT_NE(raced.index(), 0u);
      quiet_tx.send(i);
      EXPECT_TRUE(co_await quiet.changed());
      (void)quiet.borrow_and_update();
    }
  }());
}

TEST(AsyncChannel, SendHereRunsAParkedReceiverWithinTheCallOrLeavesTheValueQueued) {
  // One thread: once the receiver has said so, it waits in recv.
  test_support::run_until_done([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = channel<int>();
    std::atomic<bool> parked{false};
    std::vector<int> got;
    auto receiver = spawn(ex, [&parked, &got, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
      for (;;) {
        parked = true;
        auto value = co_await rx.recv();
        if (!value) co_return;
        got.push_back(*value);
      }
    });
    co_await until([&] { return parked.load(); });
    EXPECT_TRUE(tx.send_here(1));
    EXPECT_EQ(got, std::vector<int>{1});  // its strand was free: it took the value inside the call
    EXPECT_FALSE(tx.has_queued());
    { auto gone = std::move(tx); }
    co_await receiver.join();

    // Nobody parked: the value waits for its receiver, as after send.
    auto [tx2, rx2] = channel<int>();
    EXPECT_TRUE(tx2.send_here(2));
    EXPECT_TRUE(tx2.has_queued());
    EXPECT_EQ(rx2.try_recv(), 2);
    EXPECT_FALSE(tx2.has_queued());
    { auto gone = std::move(rx2); }
    EXPECT_EQ(tx2.send_here(3), std::unexpected(3));  // receiver gone: handed back
  }(), 1);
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

TEST(AsyncBounded, RefusesWhenFullWaitsForRoomAndClosesBothWays) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = bounded_channel<int>(2);
    EXPECT_TRUE(tx.try_send(1));
    EXPECT_TRUE(tx.try_send(2));
    auto refused = tx.try_send(3);
    EXPECT_TRUE(!refused && refused.error().full && refused.error().value == 3);

    // A waiting sender goes on once the receiver takes a value, in order.
    std::atomic<bool> sent{false};
    auto sender = spawn(ex, [&, tx2 = tx]() mutable -> asio::awaitable<void> {
      auto r = co_await tx2.send(3);
      EXPECT_TRUE(r);
      sent = true;
    });
    co_await sleep_for(10ms);
    EXPECT_FALSE(sent.load());
    EXPECT_EQ(*co_await rx.recv(), 1);
    co_await until([&] { return sent.load(); });
    co_await sender.join();
    EXPECT_EQ(*co_await rx.recv(), 2);
    EXPECT_EQ(*co_await rx.recv(), 3);
    EXPECT_EQ(rx.try_recv().error(), BoundedReceiver<int>::Empty::Waiting);

    // The last sender's end closes the receiver once the queue is empty.
    {
      auto moved = std::move(tx);
      EXPECT_TRUE(moved.try_send(4));
    }
    EXPECT_EQ(*co_await rx.recv(), 4);
    EXPECT_FALSE((co_await rx.recv()).has_value());

    // A receiver gone hands values back, to waiting senders too.
    auto [tx3, rx3] = bounded_channel<int>(1);
    EXPECT_TRUE(tx3.try_send(1));
    std::atomic<bool> handed_back{false};
    auto waiting = spawn(ex, [&, t = tx3]() mutable -> asio::awaitable<void> {
      auto r = co_await t.send(9);
      handed_back = !r && r.error() == 9;
    });
    co_await sleep_for(10ms);
    { auto gone = std::move(rx3); }
    co_await waiting.join();
    EXPECT_TRUE(handed_back.load());
    auto late = tx3.try_send(5);
    EXPECT_TRUE(!late && !late.error().full);
  }());
}

// A sender that may wait stops at its limit; the rest of the room stays for
// senders that cannot wait.
TEST(AsyncBounded, ASenderBelowALimitLeavesTheRestOfTheRoom) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = bounded_channel<int>(4);
    EXPECT_EQ(tx.capacity(), 4u);
    EXPECT_TRUE(co_await tx.send_below(1, 2));
    EXPECT_TRUE(co_await tx.send_below(2, 2));
    EXPECT_TRUE(!tx.try_send_below(3, 2));
    std::atomic<bool> sent{false};
    auto waiting = spawn(ex, [&, t = tx]() mutable -> asio::awaitable<void> {
      EXPECT_TRUE(co_await t.send_below(5, 2));
      sent = true;
    });
    co_await sleep_for(10ms);
    EXPECT_FALSE(sent.load());
    EXPECT_TRUE(tx.try_send(3));  // the others still get in, up to the capacity
    EXPECT_TRUE(tx.try_send(4));
    EXPECT_TRUE(!tx.try_send(6));
    // Two taken leave two queued: still not below the limit.
    EXPECT_EQ(*co_await rx.recv(), 1);
    EXPECT_EQ(*co_await rx.recv(), 2);
    co_await sleep_for(10ms);
    EXPECT_FALSE(sent.load());
    EXPECT_EQ(*co_await rx.recv(), 3);
    co_await until([&] { return sent.load(); });
    co_await waiting.join();
    EXPECT_EQ(*co_await rx.recv(), 4);
    EXPECT_EQ(*co_await rx.recv(), 5);
    // A limit of 0 counts as 1, one above the capacity as the capacity.
    EXPECT_TRUE(tx.try_send_below(7, 0));
    EXPECT_TRUE(!tx.try_send_below(8, 0));
    EXPECT_TRUE(tx.try_send_below(8, 9));
  }());
}

TEST(AsyncSelect, TakesWhicheverSourceIsReadyAndNeitherStarves) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [atx, arx] = bounded_channel<int>(1000);
    auto [btx, brx] = bounded_channel<std::string>(1000);
    auto wake = std::make_shared<Notify>();
    arx.set_waker(wake);
    brx.set_waker(wake);
    // -1 stands for "closed".
    auto poll_a = [&]() -> std::optional<int> {
      auto got = arx.try_recv();
      if (got) return *got;
      if (got.error() == BoundedReceiver<int>::Empty::Closed) return -1;
      return std::nullopt;
    };
    auto poll_b = [&]() -> std::optional<std::string> {
      auto got = brx.try_recv();
      if (got) return *got;
      return std::nullopt;
    };
    // Both always ready: each side wins a fair share.
    for (int i = 0; i < 200; ++i) {
      EXPECT_TRUE(atx.try_send(i));
      EXPECT_TRUE(btx.try_send("b"));
    }
    int a_first = 0;
    for (int i = 0; i < 200; ++i) {
      auto got = co_await select(*wake, poll_a, poll_b);
      if (got.index() == 0) ++a_first;
    }
    EXPECT_GT(a_first, 40);
    EXPECT_LT(a_first, 160);
    while (arx.try_recv()) {}
    while (brx.try_recv()) {}

    // A wait ends with a value sent later from another task, and with a close.
    auto later = spawn(ex, [&]() -> asio::awaitable<void> {
      co_await sleep_for(5ms);
      EXPECT_TRUE(btx.try_send("late"));
    });
    auto got = co_await select(*wake, poll_a, poll_b);
    EXPECT_EQ(got.index(), 1u);
    EXPECT_EQ(std::get<1>(got), "late");
    co_await later.join();
    auto closer = spawn(ex, [&, t = std::move(atx)]() mutable -> asio::awaitable<void> {
      co_await sleep_for(5ms);
      { auto gone = std::move(t); }
    });
    auto closed = co_await select(*wake, poll_a, poll_b);
    EXPECT_EQ(closed.index(), 0u);
    EXPECT_EQ(std::get<0>(closed), -1);
    co_await closer.join();
  }());
}

TEST(AsyncLimiter, RefusesPastItsPermitsAndTakesThemBack) {
  auto limiter = std::make_shared<Limiter>(2);
  auto a = limiter->try_acquire();
  auto b = limiter->try_acquire();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(limiter->try_acquire());
  { auto moved = std::move(*a); }
  auto c = limiter->try_acquire();
  EXPECT_TRUE(c);
  EXPECT_EQ(limiter->available(), 0u);
  b.reset();
  c.reset();
  EXPECT_EQ(limiter->available(), 2u);
  // Many threads at once never hold more than the permits.
  auto many = std::make_shared<Limiter>(3);
  std::atomic<int> holding{0}, most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        if (auto p = many->try_acquire()) {
          int now = ++holding;
          int seen = most.load();
          while (now > seen && !most.compare_exchange_weak(seen, now)) {}
          --holding;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(most.load(), 3);
  EXPECT_EQ(many->available(), 3u);
}

TEST(AsyncLimiter, WaitersGetPermitsAsTheyComeBackAndDeadlinesEndWaits) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto limiter = std::make_shared<Limiter>(2);
    auto a = limiter->try_acquire();
    auto b = limiter->try_acquire();
    // Nothing comes back: the deadline ends the wait, and the waiter leaves no trace.
    auto none = co_await with_deadline(limiter->acquire(), 20ms);
    EXPECT_FALSE(none.has_value());
    // Eight waiters, two permits held by each in turn for a moment: all get through,
    // never more than two at once.
    std::atomic<int> holding{0}, most{0}, done{0};
    std::vector<TaskHandle> waiters;
    for (int i = 0; i < 8; ++i) {
      waiters.push_back(spawn(ex, [&, limiter]() -> asio::awaitable<void> {
        auto permit = co_await limiter->acquire();
        int now = ++holding;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {}
        co_await sleep_for(1ms);
        --holding;
        ++done;
      }));
    }
    co_await sleep_for(5ms);
    EXPECT_EQ(done.load(), 0);
    a.reset();
    b.reset();
    for (auto& w : waiters) co_await w.join();
    EXPECT_EQ(done.load(), 8);
    EXPECT_LE(most.load(), 2);
    EXPECT_EQ(limiter->available(), 2u);
    // A result that arrives in time is handed through.
    auto got = co_await with_deadline(limiter->acquire(), 10s);
    EXPECT_TRUE(got.has_value());
  }());
}

// An abort ends a task silently wherever it waits, also in an awaitable `||`
// whose two sides it ends together.
TEST(AsyncTask, AnAbortEndsATaskWaitingOnARace) {
  run([]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    auto reached = std::make_shared<std::atomic<bool>>(false);
    const TaskHandle racing = spawn(ex, [reached]() -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      reached->store(true);
      co_await (sleep_for(std::chrono::hours(1)) || sleep_for(std::chrono::hours(1)));
    });
    co_await until([&] { return reached->load(); });
    racing.abort();
    co_await racing.join();
    EXPECT_TRUE(racing.finished());
  }());
}

// A group's stop aborts its members wherever they wait (a primitive that no
// loop owns, a timer) and returns once all have ended; a member that ends by
// itself leaves at once, and none is started once the group stops.
TEST(AsyncTask, AGroupsStopEndsEveryMember) {
  run([]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    TaskGroup group;
    auto parked = std::make_shared<Notify>();
    auto ended = std::make_shared<std::atomic<int>>(0);
    auto started = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < 8; ++i) {
      EXPECT_TRUE(group.spawn(ex, [](std::shared_ptr<Notify> parked, std::shared_ptr<std::atomic<int>> started,
                                     std::shared_ptr<std::atomic<int>> ended, int i) -> asio::awaitable<void> {
        struct Count {
          std::shared_ptr<std::atomic<int>> ended;
          ~Count() { ended->fetch_add(1); }
        } count{ended};
        started->fetch_add(1);
        if (i % 2 == 0) co_await parked->wait();
        else co_await sleep_for(std::chrono::hours(1));
      }(parked, started, ended, i)));
    }
    EXPECT_TRUE(group.spawn(ex, []() -> asio::awaitable<void> { co_return; }()));
    co_await until([&] { return started->load() == 8 && group.size() == 8u; });
    co_await group.stop();
    EXPECT_EQ(ended->load(), 8);
    EXPECT_EQ(group.size(), 0u);
    EXPECT_FALSE(group.spawn(ex, []() -> asio::awaitable<void> { co_return; }()));
  }());
}

// A task started from inside a task runs beside it: here the child waits, on
// its thread, for its parent to go on, which a shared strand would deadlock.
TEST(AsyncTask, ATaskStartedByATaskRunsBesideIt) {
  run([]() -> asio::awaitable<void> {
    auto parent_went_on = std::make_shared<std::promise<void>>();
    auto child_done = std::make_shared<std::atomic<bool>>(false);
    const auto ex = co_await asio::this_coro::executor;
    const TaskHandle outer = spawn(ex, [parent_went_on, child_done]() -> asio::awaitable<void> {
      // (The executor awaited apart: g++ 12 destroys a capturing lambda twice
      // when it shares a full-expression with a co_await.)
      const auto own = co_await asio::this_coro::executor;
      spawn(own, [parent_went_on, child_done]() -> asio::awaitable<void> {
        co_await yield();  // (a new task may start inline, until its first wait)
        const bool went_on = parent_went_on->get_future().wait_for(20s) == std::future_status::ready;
        child_done->store(went_on);
        co_return;
      });
      co_await yield();
      co_await yield();
      parent_went_on->set_value();
    });
    co_await outer.join();
    co_await until([&] { return child_done->load(); });  // false: the parent could not go on
  }());
}


const asio::execution_context* context_of(const asio::any_io_executor& ex) {
  return &asio::query(ex, asio::execution::context);
}

// One loop per thread: a task, what it spawns and every wake-up it gets (from
// its own loop or another, by a notification, a channel, a timer or the
// blocking pool) run on its loop's one thread; new work is spread over the
// loops and a key always maps to one loop.
TEST(AsyncLoops, ATaskItsChildrenAndItsWakeUpsStayOnItsLoop) {
  Runtime rt(4, Runtime::Layout::loop_per_thread);
  rt.start("test-loops");
  ASSERT_EQ(rt.loop_count(), 4u);
  const auto home = rt.pick();
  std::set<const asio::execution_context*> spread;
  for (int i = 0; i < 4; ++i) spread.insert(context_of(spread_loop(home)));
  EXPECT_EQ(spread.size(), 4u);
  EXPECT_EQ(context_of(loop_for(home, 7)), context_of(loop_for(home, 7)));
  EXPECT_EQ(Runtime::of(home), &rt);
  EXPECT_TRUE(same_loop(loop_for(home, 7), asio::make_strand(loop_for(home, 7))));
  EXPECT_FALSE(same_loop(loop_for(home, 7), loop_for(home, 8)));

  test_support::run_until_done(home, [&]() -> asio::awaitable<void> {
    const auto own = co_await asio::this_coro::executor;
    const auto me = std::this_thread::get_id();
    EXPECT_EQ(context_of(rt.executor()), context_of(home));  // a loop's thread gets its own loop
    EXPECT_EQ(context_of(loop_of(own)), context_of(home));

    // A notification and a channel fed from another loop.
    auto elsewhere = spread_loop(own);
    while (context_of(elsewhere) == context_of(home)) elsewhere = spread_loop(own);
    auto bell = std::make_shared<Notify>();
    auto [tx, rx] = channel<int>();
    std::atomic<bool> remote_thread_differs{false};
    spawn(elsewhere, [bell, tx = std::move(tx), me, &remote_thread_differs]() mutable -> asio::awaitable<void> {
      remote_thread_differs = std::this_thread::get_id() != me;
      bell->notify_one();
      (void)tx.send(1);
      co_return;
    });
    co_await bell->wait();
    EXPECT_EQ(std::this_thread::get_id(), me);
    EXPECT_EQ(co_await rx.recv(), std::optional<int>(1));
    EXPECT_EQ(std::this_thread::get_id(), me);
    EXPECT_TRUE(remote_thread_differs.load());

    // A child of this task and a hand-over between the two.
    auto handed = std::make_shared<Notify>();
    std::thread::id child_thread;
    const TaskHandle child = spawn(own, [handed, &child_thread]() -> asio::awaitable<void> {
      child_thread = std::this_thread::get_id();
      handed->notify_one();
      co_return;
    });
    co_await handed->wait();
    co_await child.join();
    EXPECT_EQ(child_thread, me);
    EXPECT_EQ(std::this_thread::get_id(), me);

    co_await sleep_for(1ms);
    EXPECT_EQ(std::this_thread::get_id(), me);
  }());
  rt.stop();
}

// Three tasks that yield to others after each step, and work posted on their
// loop meanwhile: the work waits for one step of one of them (with a post, for
// one of each), and the three take their turns in order.
TEST(AsyncLoops, YieldingTasksHoldOtherWorkUpForOneStep) {
  Runtime rt(2, Runtime::Layout::loop_per_thread);
  rt.start("test-yield");
  std::vector<int> steps;  // touched only on the loop
  test_support::run_until_done(rt.pick(), [&]() -> asio::awaitable<void> {
    const auto own = co_await asio::this_coro::executor;
    std::vector<TaskHandle> floods;
    for (int f = 0; f < 3; ++f) {
      floods.push_back(spawn(own, [f, &steps]() -> asio::awaitable<void> {
        for (int i = 0; i < 50; ++i) {
          steps.push_back(f);
          co_await yield_to_others();
        }
      }));
    }
    for (int round = 0; round < 10; ++round) {
      const std::size_t before = steps.size();
      std::size_t at_probe = 0;
      bool probed = false;
      asio::post(loop_of(own), [&] {
        at_probe = steps.size();
        probed = true;
      });
      while (!probed) co_await yield();
      EXPECT_LE(at_probe - before, 1u) << "round " << round;
    }
    for (auto& flood : floods) co_await flood.join();
  }());
  rt.stop();
  ASSERT_EQ(steps.size(), 150u);
  for (std::size_t i = 3; i < steps.size(); ++i) EXPECT_EQ(steps[i], steps[i - 3]) << i;
}

// Blocking calls that each wait for all the others: none may wait behind
// another for a worker, on the first round (workers started) or the next
// (workers kept from the first, and more).
TEST(AsyncBlocking, NoCallWaitsBehindAnother) {
  // A worker still lets go of its call's executor after the call has resumed.
  Runtime& runtime = test_support::lasting_runtime();
  constexpr int kCalls = 16;
  for (int round = 0; round < 2; ++round) {
    std::mutex mutex;
    std::condition_variable all_there;
    int arrived = 0;
    std::atomic<int> met{0};
    test_support::run_until_done(runtime.executor(), [&]() -> asio::awaitable<void> {
      const auto ex = co_await asio::this_coro::executor;
      std::vector<TaskHandle> calls;
      for (int i = 0; i < kCalls; ++i) {
        calls.push_back(spawn(ex, [&]() -> asio::awaitable<void> {
          auto meet = [&] {
            std::unique_lock lock(mutex);
            if (++arrived == kCalls) all_there.notify_all();
            return all_there.wait_for(lock, 20s, [&] { return arrived == kCalls; });
          };
          if (co_await run_blocking(std::move(meet))) ++met;
        }));
      }
      for (auto& call : calls) co_await call.join();
    }());
    EXPECT_EQ(met.load(), kCalls) << "round " << round;
  }
}

// A job that waits on something else (a socket nobody writes to) is told when
// its task goes without its result, wakes from that wait and ends; a job whose
// task took its result is never told. The exit's wait for jobs gives up at its
// limit while one still runs.
TEST(AsyncBlocking, AStoppableJobIsToldWhenItsTaskGoes) {
  Runtime& runtime = test_support::lasting_runtime();
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  std::atomic<bool> waiting{false}, told{false}, went_on{false};
  std::promise<ssize_t> ended;
  test_support::run_until_done(runtime.executor(), [&]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    auto task = spawn(ex, [&]() -> asio::awaitable<void> {
      auto job = [&](std::stop_token stop) {
        std::stop_callback wake(stop, [&] {
          told = true;
          ::shutdown(pair[0], SHUT_RDWR);
        });
        waiting = true;
        char byte;
        const ssize_t n = ::recv(pair[0], &byte, 1, 0);
        ended.set_value(n);
        return n;
      };
      (void)co_await run_blocking_stoppable(std::move(job));
      went_on = true;
    });
    co_await until([&] { return waiting.load(); });
    task.abort();
    co_await task.join();
    // Taken by its task: never told.
    auto quick = [](std::stop_token stop) { return stop.stop_requested(); };
    EXPECT_FALSE(co_await run_blocking_stoppable(std::move(quick)));
  }());
  auto result = ended.get_future();
  ASSERT_EQ(result.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(result.get(), 0);  // woken by the shutdown, not by a byte
  EXPECT_TRUE(told.load());
  EXPECT_FALSE(went_on.load());
  ::close(pair[0]);
  ::close(pair[1]);

  std::promise<void> release;
  spawn_blocking([held = release.get_future().share()] { held.wait(); });
  EXPECT_FALSE(wait_for_blocking_jobs(50ms));
  release.set_value();
  EXPECT_TRUE(wait_for_blocking_jobs(60s));
}

// A runtime may end as soon as a task has taken a blocking job's result,
// while the job's worker is still waking the loop and dropping its copy of
// the task's strand (seen by the thread sanitizer as a destroyed mutex or
// condition used). Eight threads at once, each ending runtimes in turn: run
// alone it seldom catches the fault; a dozen such processes side by side
// caught it in every round.
TEST(AsyncBlocking, ARuntimeMayEndAsSoonAsItsTaskHasTheResult) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&wrong] {
      for (int i = 0; i < 100; ++i) {
        Runtime runtime(2);
        runtime.start("blocking-end");
        const int got = test_support::run_for_result(runtime.executor(), [i]() -> asio::awaitable<int> {
          co_return co_await run_blocking([i] { return i; });
        });
        if (got != i) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace orvel::async
