#include "daemon/proc/verified_signal.h"

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "daemon/proc/test_support.h"

namespace orvel::daemon::proc {
namespace {

using testing::Child;
using testing::LogCapture;
using testing::state_of;
using testing::wait_until;

StartIdentity identity_of(pid_t pid) { return read_process_info(pid).value().start; }

TEST(FreezeVerified, StopsTheProcessOnlyUnderItsIdentity) {
  Child child({"sleep", "60"});
  const StartIdentity start = identity_of(child.pid());

  LogCapture log;
  EXPECT_FALSE(freeze_verified({{start.first + 1, 0}, child.pid()}));
  EXPECT_NE(state_of(child.pid()), 'T');

  EXPECT_TRUE(freeze_verified({start, child.pid()}));
  EXPECT_TRUE(wait_until([&] { return state_of(child.pid()) == 'T'; }));
  EXPECT_TRUE(read_process_info(child.pid())->is_stopped);
  EXPECT_TRUE(log.lines().empty());

  for (std::int32_t pid : {1, 0, -3}) EXPECT_FALSE(freeze_verified({start, pid}));
}

TEST(SignalVerified, RefusesAChangedIdentity) {
  Child child({"sleep", "60"});
  const StartIdentity start = identity_of(child.pid());
  LogCapture log;
  EXPECT_FALSE(signal_verified({{7, 0}, child.pid()}, SIGTERM));
  EXPECT_TRUE(log.contains(fmt::format("[proc] refusing signal 15 to pid {}: start identity (7, 0) no longer matches",
                                       child.pid())));
  EXPECT_FALSE(signal_verified({start, 1}, SIGTERM));
  EXPECT_EQ(log.lines().size(), 1u);  // pids below 2 are refused silently

  EXPECT_TRUE(signal_verified({start, child.pid()}, SIGTERM));
  const int status = child.reap();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

TEST(KillVerified, KillsOnlyAPinnedProcessWithItsIdentity) {
  Child child({"sleep", "60"});
  const StartIdentity start = identity_of(child.pid());
  LogCapture log;
  EXPECT_FALSE(kill_verified({start, child.pid(), /*pinned=*/false}));
  EXPECT_FALSE(kill_verified({std::nullopt, child.pid(), true}));
  EXPECT_TRUE(log.lines().empty());
  EXPECT_FALSE(kill_verified({StartIdentity{3, 0}, child.pid(), true}));
  EXPECT_TRUE(log.contains(
      fmt::format("[proc] refusing to kill pid {}: could not freeze it under a verified identity", child.pid())));
  EXPECT_NE(state_of(child.pid()), 'T');

  EXPECT_TRUE(kill_verified({start, child.pid(), true}));
  const int status = child.reap();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

// The children of a process, read from the table.
std::vector<std::int32_t> children_of(pid_t parent) {
  std::vector<std::int32_t> out;
  for (const ProcessInfo& p : list_processes()) {
    if (p.ppid == parent) out.push_back(p.pid);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FreezeRelated, FreezesTheDescendantsOfATarget) {
  Child shell({"sh", "-c", "sleep 60 & sleep 60 & wait"}, /*new_session=*/true);
  shell.kill_group_at_end();
  ASSERT_TRUE(wait_until([&] { return children_of(shell.pid()).size() == 2; }));
  const std::vector<std::int32_t> sleeps = children_of(shell.pid());

  const FreezeTarget target{identity_of(shell.pid()), shell.pid(), std::nullopt};
  const auto frozen = freeze_related_processes(std::span<const FreezeTarget>(&target, 1));
  ASSERT_EQ(frozen.size(), 1u);
  ASSERT_EQ(frozen[0].size(), 2u);
  EXPECT_EQ(frozen[0][0].pid, sleeps[0]);
  EXPECT_EQ(frozen[0][1].pid, sleeps[1]);
  for (const FrozenProcess& p : frozen[0]) {
    EXPECT_EQ(p.start, identity_of(p.pid));
    EXPECT_TRUE(wait_until([&] { return state_of(p.pid) == 'T'; }));
  }
  EXPECT_NE(state_of(shell.pid()), 'T');  // the target itself is the caller's

  // With the identity of another process, no descendant is touched.
  Child other({"sh", "-c", "sleep 60 & wait"}, true);
  other.kill_group_at_end();
  ASSERT_TRUE(wait_until([&] { return children_of(other.pid()).size() == 1; }));
  EXPECT_TRUE(freeze_related_processes_for(StartIdentity{1, 0}, other.pid(), std::nullopt).empty());
  EXPECT_NE(state_of(children_of(other.pid()).at(0)), 'T');
  // No identity and no terminal: nothing, after one pass.
  EXPECT_TRUE(freeze_related_processes_for(std::nullopt, other.pid(), std::nullopt).empty());
}

TEST(FreezeRelated, UsesTheGivenTableForTheFirstPass) {
  Child child({"sleep", "60"});
  const ProcessInfo info = read_process_info(child.pid()).value();
  // A made-up terminal puts the child in the first table; the target has no
  // identity, so its own pid stays in and is frozen.
  ProcessInfo on_tty = info;
  on_tty.tdev = 12345;
  const auto frozen = freeze_related_processes_for(std::nullopt, child.pid(), 12345u, std::vector<ProcessInfo>{on_tty});
  ASSERT_EQ(frozen.size(), 1u);
  EXPECT_EQ(frozen[0], (FrozenProcess{info.start, child.pid()}));
  EXPECT_TRUE(wait_until([&] { return state_of(child.pid()) == 'T'; }));

  // A zombie, pid 1 and the caller itself are never frozen.
  ProcessInfo zombie = on_tty;
  zombie.is_zombie = true;
  ProcessInfo init{1, 0, 1, 12345, false, false, {1, 0}};
  ProcessInfo self = read_process_info(::getpid()).value();
  self.tdev = 12345;
  EXPECT_TRUE(freeze_related_processes_for(std::nullopt, 999999, 12345u, std::vector{zombie, init, self}).empty());
}

}  // namespace
}  // namespace orvel::daemon::proc
