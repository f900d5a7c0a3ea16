#pragma once

// Passing a handoff's session descriptors (PTY masters, agent pipes) over the
// handoff connection: one message of one data byte (0) whose ancillary data is
// a single SCM_RIGHTS control message with every descriptor, in record order
// (a PTY record owns 1, an agent record its `agent_fd_count`: 0, 2 or 3 —
// stdout, stderr, then stdin). The receiver trusts nothing: counts are checked
// before and after, and every descriptor it gets is close-on-exec.
//
// Both operations are synchronous and may block the calling thread in 5 ms
// sleeps: about 10 s at most for a send, 2 s for a receive.

#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "daemon/protocol/records.h"
#include "os/fd.h"

namespace orvel::daemon::handoff {

// Takes the process-wide PTY spawn lock (held while descriptors arrive).
using PtyForkLock = std::function<std::unique_lock<std::mutex>()>;

// An I/O failure: its kind, the operating system's error number (0 when the
// failure is one of the fixed texts) and its text.
struct IoError {
  enum class Kind : std::uint8_t { WouldBlock, InvalidInput, InvalidData, UnexpectedEof, BrokenPipe, Other };
  Kind kind = Kind::Other;
  int os_error = 0;
  std::string text;

  static IoError from_errno(int error);
  // "WouldBlock", "InvalidInput", ... (the audit and log texts name the kind).
  std::string_view kind_name() const;
};

// Sends every descriptor in one message. An empty list writes nothing. A
// descriptor that is not open fails before anything is written ("invalid file
// descriptor: {}"); a would-block (or EINTR, ENOMEM, ENOBUFS, EMSGSIZE) is
// retried every 5 ms for 10 s. The caller keeps ownership of the descriptors.
std::optional<IoError> send_handoff_fds(int socket_fd, std::span<const int> fds);

// Receives exactly `expected` descriptors (0: reads nothing) with
// MSG_CMSG_CLOEXEC, holding `fork_lock` (the PTY fork lock) from before the
// first attempt until every descriptor is close-on-exec, so that no child is
// forked while one could leak. A would-block is retried every 5 ms for 2 s.
// On every failure the descriptors received so far are closed.
std::expected<std::vector<os::Fd>, IoError> receive_handoff_fds(int socket_fd, std::size_t expected,
                                                                const PtyForkLock& fork_lock);

// The first agent record whose `agent_fd_count` is 1 or above 3: "agent session
// {} declares invalid fd count {} (protocol allows 0, 2, or 3)".
std::optional<std::string> check_agent_fd_counts(std::span<const HandoffSession> records);

// 1 per PTY record plus `agent_fd_count` per agent record.
std::size_t expected_fd_count(std::span<const HandoffSession> records);

}  // namespace orvel::daemon::handoff
