#pragma once

// Only a genuine successor may take the daemon's sessions over: a process that
// runs the executable this daemon ran at start-up, whose parent runs the
// executable this daemon's launcher ran. Both facts are captured once at
// start-up; a handoff peer is checked against them, every fact read twice so
// that a process that exits, execs or is replaced under the check is refused.

#include <cstdint>
#include <expected>
#include <string>

#include "daemon/proc/process_info.h"
#include "daemon/protocol/errors.h"

namespace orvel::daemon {

struct SuccessorTrustRoot {
  std::string daemon_executable;
  std::string launcher_executable;
};

struct AuthorizedSuccessor {
  std::int32_t successor_pid = 0;
  proc::StartIdentity successor_start{};
  std::int32_t launcher_pid = 0;
  proc::StartIdentity launcher_start{};
};

std::expected<SuccessorTrustRoot, TrustCaptureError> capture_successor_trust_root();
std::expected<AuthorizedSuccessor, TrustCaptureError> authorize_successor_peer(
    const SuccessorTrustRoot& root, int socket_fd);

}  // namespace orvel::daemon
