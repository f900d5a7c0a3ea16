// The runtime event state: fairness between ordinary events and pending
// companion state frames, coalescing per key, generations, commit receipts.
#include <gtest/gtest.h>

#include "task-transfer/node/events.h"
#include "testing/async_run.h"

namespace orvel::transfer_node {
namespace {

using transfer_protocol::ServerFrame;

RuntimeEvent ordinary(int n) {
  return RuntimeEvent{RuntimeEvent::TaskPullRefused{std::to_string(n), "p", "t", "r"}};
}

RuntimeEvent state_frame(const std::string& task, std::string generation, std::uint64_t order) {
  ServerFrame frame{ServerFrame::CompanionUnavailable{}};
  std::get<ServerFrame::CompanionUnavailable>(frame.value).task_id = task;
  return RuntimeEvent{RuntimeEvent::CompanionEvent{"peer", task, std::move(generation), order, std::move(frame)}};
}

// What the receiver has now, as short names: "o<n>" or "s<task>/<order>".
std::vector<std::string> drain(RuntimeEventReceiver& rx) {
  std::vector<std::string> out;
  while (auto next = rx.poll()) {
    if (!next->event) break;
    if (auto* o = std::get_if<RuntimeEvent::TaskPullRefused>(&next->event->value)) {
      out.push_back("o" + o->request_id);
    } else if (auto* c = std::get_if<RuntimeEvent::CompanionEvent>(&next->event->value)) {
      out.push_back("s" + c->task_id + "/" + std::to_string(c->generation_order));
    }
  }
  return out;
}

TEST(RuntimeEvents, StateFramesCoalesceAndGoFirstAfterThirtyTwoOrdinaryEvents) {
  test_support::run_until_done([]() -> asio::awaitable<void> {
    auto [tx, rx] = new_runtime_event_state(256);
    for (int i = 0; i < 40; ++i) EXPECT_TRUE(tx.emit(ordinary(i)));
    // Three frames of one key: one delivered, the last, at the first one's place.
    for (std::uint64_t order : {1, 2, 3}) EXPECT_TRUE(co_await tx.enqueue_companion(state_frame("a", "g", order)));
    auto got = drain(rx);
    EXPECT_EQ(got.size(), 41u);
    if (got.size() != 41u) co_return;
    EXPECT_EQ(got[31], "o31");
    EXPECT_EQ(got[32], "sa/3");
    EXPECT_EQ(got[33], "o32");
    EXPECT_EQ(got[40], "o39");

    // Generations: older orders are dropped; set and forget move the current one.
    EXPECT_TRUE(tx.set_current_generation({"peer", "b"}, "g", 7));
    EXPECT_TRUE(co_await tx.enqueue_companion(state_frame("b", "g", 5)));  // dropped
    EXPECT_TRUE(co_await tx.enqueue_companion(state_frame("b", "g", 9)));
    EXPECT_TRUE(tx.set_current_generation({"peer", "b"}, "h", 10));      // removes the pending order 9
    EXPECT_FALSE(tx.set_current_generation({"peer", "b"}, "g", 6));
    EXPECT_EQ(drain(rx), std::vector<std::string>{});
    tx.forget_generation({"peer", "b"}, "h", 10);
    EXPECT_TRUE(co_await tx.enqueue_companion(state_frame("b", "x", 1)));  // any order records anew
    EXPECT_EQ(drain(rx), std::vector<std::string>{"sb/1"});

    // A 65th pending key is given back until the reader takes one.
    for (int k = 0; k < 64; ++k) EXPECT_TRUE(co_await tx.enqueue_companion(state_frame("k" + std::to_string(k), "g", 1)));
    EXPECT_FALSE(co_await tx.enqueue_companion(state_frame("late", "g", 1)));
    EXPECT_TRUE(rx.poll().has_value());
    EXPECT_TRUE(co_await tx.enqueue_companion(state_frame("late", "g", 1)));
  }());
}

TEST(RuntimeEvents, CommitReceiptsQueueOnceAndTheStreamEndsWithItsSenders) {
  auto [ctx, crx] = async::bounded_channel<CommitReceiptEvent>(1);
  ReceiptEntry applied;
  applied.receipt.applied = true;
  ReceiptEntry a, b;
  a.receipt.source_task_id = "s";
  EXPECT_TRUE(queue_commit_receipt_event(applied, "t0", ctx));
  EXPECT_FALSE(crx.try_recv().has_value());  // applied: never queued
  EXPECT_TRUE(queue_commit_receipt_event(a, "t1", ctx));
  EXPECT_TRUE(a.event_queued);
  EXPECT_TRUE(queue_commit_receipt_event(a, "t1", ctx));  // not twice
  EXPECT_TRUE(queue_commit_receipt_event(b, "t2", ctx));  // full: no error, stays unqueued
  EXPECT_FALSE(b.event_queued);
  EXPECT_EQ(crx.try_recv()->transfer_id, "t1");
  { auto gone = std::move(crx); }
  EXPECT_EQ(queue_commit_receipt_event(b, "t2", ctx), std::unexpected(TransferError::IncomingEventChannelClosed{}));

  auto state = std::make_unique<RuntimeEventState>(new_runtime_event_state(4));
  EXPECT_TRUE(state->sender.emit(ordinary(1)));
  RuntimeEventReceiver rx = std::move(state->receiver);
  state.reset();  // every sender gone
  auto first = rx.poll();
  ASSERT_TRUE(first && first->event);
  auto end = rx.poll();
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->event.has_value());
}

}  // namespace
}  // namespace orvel::transfer_node
