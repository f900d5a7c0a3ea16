#pragma once

// Signalling a PTY session's child without ever hitting a recycled pid.
//
// A spawned child may be signalled while the daemon still owns its wait (the
// kernel keeps the pid until it is reaped); an adopted one only while its live
// start identity equals the recorded one, and single signals are refused for it
// outright (the identity could change between check and delivery). Teardown
// stops the child and its process group first (freeze), then kills the frozen
// tree with everything related to it (strike).
//
// The caller provides exclusion: a session's child is only touched under the
// session's PTY lock, a child that belongs to no session only by the task that
// spawned it. All calls block on system calls: strikes run as lifecycle jobs.
//
// Log target: orvel_daemon::pty.

#include <cstdint>
#include <optional>
#include <vector>

#include "daemon/proc/verified_signal.h"
#include "daemon/session/pty.h"
#include "os/error.h"

namespace orvel::daemon::session {

struct FreezeRecord {
  std::optional<StartIdentity> leader_start;  // known and provable
  std::int32_t pid = 0;
  bool provable = false;
  std::optional<std::uint32_t> tty_device;
  bool group_stopped = false;
  bool leader_stopped = false;  // spawned children only
};

// A refused or failed signal: "not found" for an unprovable child.
struct SignalError {
  enum class Kind : std::uint8_t { NotFound, PermissionDenied, Os };
  Kind kind = Kind::Os;
  std::string text;
};

// Whether the pid still names the child; may set `released` or demote the
// identity (logged).
bool verify_child_identity(PtyChild& child);

// One signal to the child itself.
std::expected<void, SignalError> signal_child(PtyChild& child, int signal);

// SIGSTOP to the child and its process group when that is proven safe.
FreezeRecord freeze_child(PtyChild& child);

// SIGKILL to what freeze_child stopped and to every related process found by
// the process-table watch. Fails only when both kills of the leader fail.
std::expected<void, os::Error> strike_frozen(const FreezeRecord& record);
std::expected<void, os::Error> strike_frozen_with_targets(const FreezeRecord& record,
                                                          const std::vector<proc::FrozenProcess>& related);
// One process-table watch for every record; one outcome per record, in order.
std::vector<std::expected<void, os::Error>> strike_frozen_batch(const std::vector<FreezeRecord>& records);

// freeze_child, then strike_frozen.
std::expected<void, os::Error> kill_child_tree(PtyChild& child);

}  // namespace orvel::daemon::session
