#include "task-transfer/control/input_lanes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "os/async/task.h"

namespace orvel::transfer_control {
namespace {

// Who holds the lanes' places: a lane takes one for its first
// input waiting to be placed, its further inputs none, and gives it back when
// none waits; a lane is full at 256 unanswered inputs.
TEST(InputLanes, ALaneHoldsOnePlaceWhileItsInputsWaitToBePlaced) {
  auto limiter = std::make_shared<async::Limiter>(2);
  InputLaneEnd a, b, c;
  ASSERT_TRUE(a.lane->admit(*limiter));
  auto a1 = a.next();
  ASSERT_TRUE(a.lane->admit(*limiter));
  auto a2 = a.next();
  EXPECT_EQ(limiter->available(), 1u);
  ASSERT_TRUE(b.lane->admit(*limiter));
  auto b1 = b.next();
  EXPECT_EQ(limiter->available(), 0u);
  EXPECT_FALSE(c.lane->admit(*limiter));
  EXPECT_TRUE(c.lane->idle());

  // Placed, a lane's inputs wait for their answers without a place.
  a1->placed();
  EXPECT_EQ(limiter->available(), 0u);
  a2->placed();
  EXPECT_EQ(limiter->available(), 1u);
  EXPECT_FALSE(a.lane->idle());
  ASSERT_TRUE(c.lane->admit(*limiter));
  auto c1 = c.next();
  a1->answered();
  a2.reset();  // a turn that ends unanswered counts as answered
  EXPECT_TRUE(a.lane->idle());
  // An input admitted to a lane whose inputs are all placed takes a place again.
  EXPECT_FALSE(a.lane->admit(*limiter));
  b1.reset();
  ASSERT_TRUE(a.lane->admit(*limiter));
  a.next()->placed();

  // At most 256 unanswered, places free or not.
  InputLaneEnd full;
  std::vector<std::unique_ptr<InputTurn>> turns;
  for (std::size_t i = 0; i < InputLane::kMostUnanswered; ++i) {
    ASSERT_TRUE(full.lane->admit(*limiter)) << i;
    turns.push_back(full.next());
    turns.back()->placed();
  }
  EXPECT_FALSE(full.lane->admit(*limiter));
  turns.front()->answered();
  EXPECT_TRUE(full.lane->admit(*limiter));
}

// An input goes on once the one before it is placed, and answers once that
// one has answered (or ended without).
TEST(InputLanes, ATurnWaitsForTheOneBefore) {
  async::Runtime runtime{2, async::Runtime::Layout::loop_per_thread};
  runtime.start();
  auto limiter = std::make_shared<async::Limiter>(4);
  InputLaneEnd end;
  ASSERT_TRUE(end.lane->admit(*limiter));
  auto first = end.next();
  ASSERT_TRUE(end.lane->admit(*limiter));
  auto second = end.next();
  std::atomic<int> stage{0};
  auto task = async::spawn(runtime.executor(), [&]() -> asio::awaitable<void> {
    co_await second->previous_placed();
    stage = 1;
    co_await second->previous_answered();
    stage = 2;
  });
  EXPECT_EQ(stage.load(), 0);
  first->placed();
  async::block_on(runtime.executor(), [&]() -> asio::awaitable<void> {
    while (stage.load() < 1) co_await async::yield_to_others();
  });
  EXPECT_EQ(stage.load(), 1);
  first.reset();
  async::block_on(runtime.executor(), [&]() -> asio::awaitable<void> { co_await task.join(); });
  EXPECT_EQ(stage.load(), 2);
  runtime.stop();
}

}  // namespace
}  // namespace orvel::transfer_control
