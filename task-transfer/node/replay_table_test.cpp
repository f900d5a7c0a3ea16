#include "task-transfer/node/replay_table.h"

#include <gtest/gtest.h>

namespace orvel::transfer_node {
namespace {

// Each requester's count follows its entries in and out, whichever way they
// leave: by expiry, by being taken back, or loaded from the store.
TEST(ReplayTable, CountsEachRequestersEntries) {
  transfer_stores::AuthenticatedRequestTable loaded;
  loaded["alpha\nclose_task\nc1"] = {50, true};
  ReplayTable table(std::move(loaded));
  table.insert("alpha\nget_task_snapshot\ns1", 10, false);
  table.insert("alpha\nget_task_snapshot\ns2", 20, false);
  table.insert("gamma\nget_task_snapshot\ns1", 10, false);
  table.insert("alpha.2\nget_task_snapshot\ns1", 30, false);
  EXPECT_EQ(table.held_by("alpha"), 3u);
  EXPECT_EQ(table.held_by("gamma"), 1u);
  EXPECT_EQ(table.held_by("alpha.2"), 1u);
  EXPECT_EQ(table.held_by("beta"), 0u);

  EXPECT_TRUE(table.expire(15).empty());  // neither of the two expiring at 10 is on disk
  EXPECT_EQ(table.held_by("alpha"), 2u);
  EXPECT_EQ(table.held_by("gamma"), 0u);
  table.erase("alpha\nget_task_snapshot\ns2");
  table.erase("alpha\nget_task_snapshot\ns2");  // gone already: nothing changes
  EXPECT_EQ(table.held_by("alpha"), 1u);
  EXPECT_EQ(table.expire(60), std::vector<std::string>{"alpha\nclose_task\nc1"});
  EXPECT_EQ(table.held_by("alpha"), 0u);
  EXPECT_EQ(table.size(), 0u);
}

}  // namespace
}  // namespace orvel::transfer_node
