#pragma once

// Facts about processes read from /proc: the identity that tells a process apart
// from a later one with the same pid, the process table of the daemon's user, the
// executable of a process and the owner of a pipe's other end.
//
// Every function reads /proc afresh, holds no state, logs nothing and answers
// "nothing" (or false) instead of failing; callers decide what a missing answer
// means (mostly: refuse the action). Callable from any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvel::daemon::proc {

// The start identity: the start time in clock ticks since boot (stat field 22,
// unconverted) and 0. Written in texts as "(123456, 0)".
using StartIdentity = std::pair<std::uint64_t, std::uint64_t>;
std::string format_identity(const StartIdentity& start);

// Terminal device value meaning "no controlling terminal".
inline constexpr std::uint32_t kNoTerminal = 0xFFFFFFFFu;

struct ProcessInfo {
  std::int32_t pid = 0;   // the pid asked for
  std::int32_t ppid = 0;  // stat field 4
  std::int32_t pgid = 0;  // stat field 5
  std::uint32_t tdev = kNoTerminal;  // tty_nr (field 7); kNoTerminal for 0
  bool is_zombie = false;   // state "Z"
  bool is_stopped = false;  // state "T" or "t"
  StartIdentity start{};
  bool operator==(const ProcessInfo&) const = default;
};

// "ProcessInfo { pid: 1, ppid: 0, pgid: 1, tdev: 4294967295, is_zombie: false,
// is_stopped: false, start: (5, 0) }"
std::string debug_text(const ProcessInfo& info);

// Parses the text of /proc/<pid>/stat. The command name is never looked at (it may
// hold blanks, ")" or bytes that are not UTF-8): fields are read after the last ")".
std::optional<ProcessInfo> parse_process_stat(std::int32_t pid, std::string_view stat);

// The facts of one process of the daemon's user; nothing for pid <= 0 (without
// touching /proc), a vanished process or another user's process.
std::optional<ProcessInfo> read_process_info(std::int32_t pid);

// Every process of the daemon's user that could be read, in /proc's order.
std::vector<ProcessInfo> list_processes();

// The target of /proc/<pid>/exe as it stands; nothing for pid <= 1.
std::optional<std::filesystem::path> read_process_exe(std::int32_t pid);

// Whether process pid holds the other end of the pipe that fd (held by the daemon
// with access mode `mode`: 0 read-only, 1 write-only) belongs to.
bool verify_pipe_owner(int fd, std::int32_t pid, int mode);

}  // namespace orvel::daemon::proc
