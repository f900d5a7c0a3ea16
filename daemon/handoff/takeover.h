#pragma once

// The new daemon's side of start-up takeover: find a predecessor through
// "daemon.pid" and take its sessions over. A pid file that names no live
// orvel-daemon of this user with a working socket counts as no predecessor.

#include <cstdint>
#include <optional>
#include <string>

#include "daemon/proc/process_info.h"

namespace orvel::daemon {

struct PredecessorIdentity {
  std::int32_t pid = 0;
  bool pinned = false;
  proc::StartIdentity start{};
  bool authenticated = false;
};

struct TakeoverOutcome {
  std::optional<PredecessorIdentity> predecessor;
  std::optional<std::string> refusal;
};

// What "daemon.pid" says: a pid, or why it names none (audited by the caller).
struct PidFileReading {
  std::optional<std::int32_t> pid;
  std::string skip_reason;  // "no_pid_file" / "invalid_pid_file" when no pid
  std::string detail;       // the read error, or the trimmed content
};
PidFileReading read_pid_file(const std::string& pid_path);

TakeoverOutcome take_over_predecessor(const std::string& pid_path, const std::string& socket_path);

}  // namespace orvel::daemon
