#pragma once

// Signals only to processes whose start identity was verified, and the
// process-table watch that freezes everything related to a target.
//
// The rule: read the identity, stop the process, read the identity again; only a
// process that matched before and after the stop counts as frozen. Every signal
// goes through a pidfd opened after the first identity check, so a rollback
// SIGCONT (or a kill) reaches exactly the process that was stopped and never a
// later process that took over its pid.
//
// All calls are synchronous, block on /proc reads, take no lock and never fail
// outward. Processes returned as frozen stay stopped: the caller owns them
// (normally it kills them with signal_verified and SIGKILL). Run them off the
// asynchronous runtime (lifecycle executor, reaper).

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "daemon/proc/process_info.h"

namespace orvel::daemon::proc {

// A process stopped under a verified identity, or one to be signalled.
struct FrozenProcess {
  StartIdentity start{};
  std::int32_t pid = 0;
  bool operator==(const FrozenProcess&) const = default;
};

// One target of the process-table watch: a PTY child or an agent group leader.
struct FreezeTarget {
  std::optional<StartIdentity> start;  // absent when none was recorded
  std::int32_t pid = 0;
  std::optional<std::uint32_t> tdev;  // kNoTerminal counts as absent
};

// A process the caller authenticated (`pinned`) before asking for its kill.
struct PinnedProcess {
  std::optional<StartIdentity> start;
  std::int32_t pid = 0;
  bool pinned = false;
};

// Stops the process when it still has the expected identity; true when it is now
// stopped under that identity. A changed identity after the stop is rolled back
// with SIGCONT to the stopped process (logged).
bool freeze_verified(const FrozenProcess& process);

// Sends the signal only while the process still has the expected identity.
bool signal_verified(const FrozenProcess& process, int signal);

// SIGKILL for an authenticated process, after freezing it under its identity.
bool kill_verified(const PinnedProcess& process);

// Freezes, pass after pass (at most 8), every process related to each target (its
// descendants while its identity holds, every process on its terminal) until a
// pass finds nothing new for any target. One result list per target, in the order
// of freezing (ascending pid within a pass).
std::vector<std::vector<FrozenProcess>> freeze_related_processes(std::span<const FreezeTarget> targets);

// The same watch for one target; pass 1 uses `first_table` when given. Stops at
// the first pass that finds no new process.
std::vector<FrozenProcess> freeze_related_processes_for(std::optional<StartIdentity> start, std::int32_t pid,
                                                        std::optional<std::uint32_t> tdev,
                                                        std::optional<std::vector<ProcessInfo>> first_table = {});

}  // namespace orvel::daemon::proc
