#pragma once

// The lifecycle audit log: "orvel-daemon-lifecycle.log" in the daemon directory,
// shared by every daemon generation, never truncated. One record a line:
//   "at_ms=<ms since epoch> pid=<pid> event=<name> key=value ..."
// Each record is one open, one append of the whole line and one close, so lines
// of concurrent writers and processes never interleave. Appends never fail
// towards the caller; problems go to standard error. The file is 0600 and never
// opened through a link. Values are escaped and capped as log records' are
// (daemon/log.h): a value cannot add a line.
//
// Use:
//   audit("event=handoff_check pid_file={} socket={}", pid_path, socket_path);

#include <fmt/core.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/log.h"

namespace orvel::daemon {

inline constexpr std::string_view kLifecycleAuditName = "orvel-daemon-lifecycle.log";

// Sets the process-wide audit path (only the first call sets it), then test-opens
// the file there. Returns the path of this call, or the open's error text.
std::expected<std::string, std::string> init_lifecycle_audit(std::string_view daemon_dir);

// Appends one record; before initialisation the record goes to standard error
// with "daemon lifecycle audit was not initialized".
void append_lifecycle_audit(std::string_view record);

template <typename... Args>
void audit(fmt::format_string<std::type_identity_t<Args>...> format, const Args&... args) {
  append_lifecycle_audit(format_log_message(fmt::string_view(format), args...));
}

// The full line of a record (with its newline), as appended.
std::string format_audit_line(std::uint64_t at_ms, long pid, std::string_view record);

// Session id lists in audit records: ["a", "b"], [] for none. (Pass them as
// Uncapped: a list is as long as the table.)
std::string quoted_id_list(const std::vector<std::string>& ids);

}  // namespace orvel::daemon
