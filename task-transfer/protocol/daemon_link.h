#pragma once

// The transfer service's use of the session daemon: letting a remote peer
// watch a terminal session this node owns, type into it and resize it. The
// Command lines written and the Event lines read are the daemon protocol's own
// (daemon/protocol); this file decides which commands a peer request or a
// terminal control becomes and what each reply means.
//
// Two layers: the judgements of single lines (no I/O, usable from any event
// loop), and DaemonLink, which runs the exchanges over a connected, blocking
// descriptor that the caller opened.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/protocol/protocol.h"
#include "task-transfer/protocol/peer_request.h"
#include "task-transfer/protocol/terminal.h"

namespace orvel::transfer_protocol {

using DaemonCommand = orvel::daemon::Command;
using DaemonEvent = orvel::daemon::Event;

inline constexpr std::string_view kDaemonClosed = "daemon closed observer stream";
inline constexpr std::string_view kControlSessionMismatch = "terminal control session does not match observation";
// Longest daemon line taken: room for its largest snapshot, as for peers.
inline constexpr std::size_t kMaxDaemonLine = kMaxTerminalEventLine;

// ---------------------------------------------------------------- commands

// The input command for a peer's input: InputControl when it is control input,
// else InputBoundary when it ends a submission, else Input; each replied to
// once the input is written to the session.
DaemonCommand input_command(std::string session_id, Bytes data, bool submission_boundary, bool control_input);
// The command of a terminal control, input or resize (Resize), with a reply.
DaemonCommand control_command(PeerTerminalControl control);
// "input" or "resize", as the reply's judgement names it.
std::string_view control_kind(const PeerTerminalControl& control);
// The command's line: compact JSON and one "\n".
std::string daemon_command_line(const DaemonCommand& command);

// ---------------------------------------------------------------- replies

// Reads a reply line: white space (in the Unicode sense) trimmed at both ends,
// then exactly one Event.
std::expected<DaemonEvent, std::string> read_daemon_reply(std::string_view line);
// Ok is success, Error fails with its message, any other event fails with
// "unexpected daemon {what} response: {debug form}" (what: "resize", "input").
std::expected<void, std::string> judge_daemon_reply(std::string_view what, const DaemonEvent& reply);

// The daemon's snapshot as the observer receives it: an untyped object, so its
// keys are written in byte order ("cols", "cursor_col", ... "vt").
json::Value snapshot_to_value(const orvel::daemon::TerminalSnapshot& snapshot);

// The reply to ObserveSnapshot: a snapshot of the requested session becomes
// the observation's first "snapshot" event; Error fails with its message;
// anything else "unexpected daemon observe response: {debug form}".
std::expected<PeerTerminalEvent, std::string> judge_observe_reply(std::string_view session_id,
                                                                  const DaemonEvent& reply);

// ---------------------------------------------------------------- relaying an observation

// What relaying one observed session decides, line by line.
class ObservationRelay {
 public:
  explicit ObservationRelay(std::string session_id) : session_id_(std::move(session_id)) {}
  const std::string& session_id() const { return session_id_; }

  // A line from the daemon (without its "\n"; a "\r" before it is dropped).
  // The event to send the observer, nothing for a line that concerns it not,
  // or the failure that ends the observation (an unreadable line).
  std::expected<std::optional<PeerTerminalEvent>, std::string> on_daemon_line(std::string_view line);
  // A control line from the observer: the control, checked, or the failure
  // that ends the observation ("terminal control session does not match
  // observation", "terminal input exceeds 4096 bytes", a control that does
  // not read).
  std::expected<PeerTerminalControl, std::string> on_control_line(std::string_view line) const;
  // True once an "exit" or "error" event was handed out: the observation ends.
  bool finished() const { return finished_; }

 private:
  std::string session_id_;
  bool finished_ = false;
};

// ---------------------------------------------------------------- blocking link

// The exchanges over one connected daemon socket (the caller opens it, one per
// exchange, and owns the descriptor). The process ignores SIGPIPE, so that a
// daemon that went away fails the write instead of ending the service.
class DaemonLink {
 public:
  explicit DaemonLink(int fd) : fd_(fd), lines_(kMaxDaemonLine) {}

  // "send_session_input": the input command, then its one reply.
  std::expected<void, std::string> send_input(const PeerRequest::SendSessionInput& request);
  // "resize_session": Resize, then its one reply.
  std::expected<void, std::string> resize(const PeerRequest::ResizeSession& request);
  // "observe_session": ObserveSnapshot, then the first "snapshot" event.
  std::expected<PeerTerminalEvent, std::string> observe(std::string_view session_id);
  // The next line the daemon sends, or "daemon closed observer stream".
  std::expected<std::string, std::string> next_line();
  // Writes one command line whole.
  std::expected<void, std::string> write(const DaemonCommand& command);

 private:
  std::expected<void, std::string> request(std::string_view what, const DaemonCommand& command);
  int fd_;
  LineSplitter lines_;
};

}  // namespace orvel::transfer_protocol
