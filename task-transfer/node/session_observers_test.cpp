// The table of observed sessions: replacement, tombstones, their pruning, and
// keys that would meet if joined into one text.

#include "task-transfer/node/session_observers.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <string>

#include "os/async/task.h"

namespace orvel::transfer_node {
namespace {

using namespace std::chrono_literals;
using Table = SessionObserverTable;

// A relay whose stop is counted, with a control channel.
struct FakeRelay {
  std::shared_ptr<int> stops = std::make_shared<int>(0);
  std::optional<async::BoundedReceiver<RelayedControl>> controls;
  Table::Relay make() {
    auto [tx, rx] = async::bounded_channel<RelayedControl>(256);
    controls.emplace(std::move(rx));
    return Table::Relay{{}, [stops = stops] { ++*stops; }, std::move(tx)};
  }
};

PeerTerminalControl size(std::uint16_t cols) {
  return PeerTerminalControl{PeerTerminalControl::Resize{"s", cols, 24, std::nullopt}};
}

RelayedControl resize(std::uint16_t cols) { return RelayedControl{size(cols), std::nullopt}; }

TEST(SessionObservers, ANewerObservationReplacesTheRelayOfItsKeyOnly) {
  Table table;
  const ObservationKey joined_left{"a:b", "c"}, joined_right{"a", "b:c"};
  FakeRelay left, right, second;
  ASSERT_TRUE(table.register_pending(joined_left, "l1"));
  ASSERT_TRUE(table.register_pending(joined_right, "l1"));
  ASSERT_TRUE(table.activate(joined_left, "l1", left.make()));
  ASSERT_TRUE(table.activate(joined_right, "l1", right.make()));

  // Controls reach the relay of their own pair.
  ASSERT_TRUE(table.control_sender(joined_left)->try_send(resize(1)));
  ASSERT_TRUE(table.control_sender(joined_right)->try_send(resize(2)));
  EXPECT_EQ(left.controls->try_recv().value().control, size(1));
  EXPECT_EQ(right.controls->try_recv().value().control, size(2));
  EXPECT_FALSE(table.control_sender({"a", "b"}));

  // A second lease of the left pair stops its first relay, not the right one.
  ASSERT_TRUE(table.register_pending(joined_left, "l2"));
  EXPECT_EQ(*left.stops, 1);
  EXPECT_EQ(*right.stops, 0);
  EXPECT_FALSE(table.wanted(joined_left, "l1"));
  EXPECT_FALSE(table.control_sender(joined_left));
  ASSERT_TRUE(table.activate(joined_left, "l2", second.make()));
  ASSERT_TRUE(table.control_sender(joined_left)->try_send(resize(3)));
  EXPECT_EQ(second.controls->try_recv().value().control, size(3));
  EXPECT_EQ(table.size(), 2u);
}

TEST(SessionObservers, AnUnobservedLeaseIsNeverStarted) {
  Table table;
  const ObservationKey key{"peer", "s"};
  const auto now = Table::Clock::now();
  FakeRelay late, fresh;
  // Unobserved before its observation registered: the set-up does nothing.
  table.unobserve(key, "l1", now);
  EXPECT_FALSE(table.register_pending(key, "l1"));
  // Unobserved while it was set up: the relay it made is stopped at once.
  ASSERT_TRUE(table.register_pending(key, "l2"));
  table.unobserve(key, "l2", now);
  EXPECT_FALSE(table.activate(key, "l2", late.make()));
  EXPECT_EQ(*late.stops, 1);
  // A failed set-up leaves no entry; a new lease works.
  ASSERT_TRUE(table.register_pending(key, "l3"));
  table.release_pending(key, "l3");
  EXPECT_FALSE(table.wanted(key, "l3"));
  ASSERT_TRUE(table.register_pending(key, "l4"));
  ASSERT_TRUE(table.activate(key, "l4", fresh.make()));
  table.release_pending(key, "l1");  // a tombstone stays
  EXPECT_TRUE(table.unobserved(key, "l1"));
  EXPECT_EQ(table.size(), 3u);
}

TEST(SessionObservers, TombstonesPassWithTimeAndPastTheCap) {
  Table table;
  const auto start = Table::Clock::now();
  for (int i = 0; i < 1030; ++i) table.unobserve({"peer", fmt::format("s{}", i)}, "l", start + i * 1ms);
  ASSERT_TRUE(table.register_pending({"peer", "live"}, "l"));
  table.prune(start + 2s);
  EXPECT_EQ(table.size(), 1025u);
  // The oldest went first.
  EXPECT_FALSE(table.unobserved({"peer", "s5"}, "l"));
  EXPECT_TRUE(table.unobserved({"peer", "s6"}, "l"));
  // Past their lifetime, all go; a live entry stays.
  table.prune(start + 1029ms + Table::kTombstoneLifetime);
  EXPECT_EQ(table.size(), 2u);
  table.prune(start + 1030ms + Table::kTombstoneLifetime);
  EXPECT_EQ(table.size(), 1u);
  EXPECT_TRUE(table.wanted({"peer", "live"}, "l"));
}

// A relay stopped by an unobserve or a newer observation may still be
// settling what it wrote: the next relay of its key waits for it until it has
// ended; other keys never do.
TEST(SessionObservers, AStoppedRelayIsWaitedForByTheNextOfItsKeyOnly) {
  async::Runtime runtime{1, async::Runtime::Layout::loop_per_thread};
  runtime.start();
  auto settled = std::make_shared<async::Notify>();
  async::TaskHandle settling =
      async::spawn(runtime.executor(), [settled]() -> asio::awaitable<void> { co_await settled->wait(); });
  Table table;
  const ObservationKey key{"peer", "s"}, other{"peer", "t"};
  auto stops = std::make_shared<int>(0);
  ASSERT_TRUE(table.register_pending(key, "l1"));
  ASSERT_TRUE(table.activate(key, "l1", Table::Relay{settling, [stops] { ++*stops; }, std::nullopt}));
  EXPECT_TRUE(table.settling(key).empty());

  table.unobserve(key, "l1", Table::Clock::now());
  EXPECT_EQ(*stops, 1);
  ASSERT_TRUE(table.register_pending(key, "l2"));
  EXPECT_EQ(table.settling(key).size(), 1u);
  EXPECT_TRUE(table.settling(other).empty());

  settled->notify_one();
  async::block_on(runtime.executor(), [&]() -> asio::awaitable<void> { co_await settling.join(); });
  EXPECT_TRUE(table.settling(key).empty());
  runtime.stop();
}

}  // namespace
}  // namespace orvel::transfer_node
