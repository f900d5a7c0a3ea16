#include "task-transfer/stores/pending.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace orvel::transfer_stores {
namespace {

using namespace std::chrono_literals;

TEST(PendingExpiry, KeyedEntriesExpireAtExactlyTheirLifetime) {
  const PendingClock::time_point now = PendingClock::now();
  std::map<std::string, PendingClock::time_point> table{{"old", now - 10s}, {"edge", now - 5s}, {"young", now - 4s}};
  const auto created = [](PendingClock::time_point t) { return t; };
  EXPECT_EQ(expire_pending_entries(table, 5s, created, now), (std::vector<std::string>{"edge", "old"}));
  EXPECT_EQ(table.size(), 1u);
  EXPECT_EQ(expire_pending_entries(table, 0s, created, now), (std::vector<std::string>{"young"}));
  EXPECT_TRUE(table.empty());
}

TEST(PendingExpiry, GroupsLoseExpiredItemsAndEmptyGroups) {
  const PendingClock::time_point now = PendingClock::now();
  PendingGroups table;
  table["t1"]["a"] = {"/p/a", now - 10s, true};
  table["t1"]["b"] = {"/p/b", now - 10s, false};  // expires silently
  table["t2"]["c"] = {"/p/c", now - 10s, true};
  table["t2"]["d"] = {"/p/d", now, true};
  std::vector<std::string> removed = expire_pending_groups(table, 5s, now);
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{"/p/a", "/p/c"}));
  EXPECT_FALSE(table.contains("t1"));
  ASSERT_TRUE(table.contains("t2"));
  EXPECT_EQ(table["t2"].size(), 1u);

  std::unordered_map<std::string, std::unordered_set<std::string>> sets{{"k", {"x", "y"}}};
  std::vector<std::string> taken = take_pending_set(sets, "k");
  std::sort(taken.begin(), taken.end());
  EXPECT_EQ(taken, (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(sets.empty());
  EXPECT_TRUE(take_pending_set(sets, "k").empty());
}

}  // namespace
}  // namespace orvel::transfer_stores
