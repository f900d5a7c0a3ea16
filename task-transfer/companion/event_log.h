#pragma once

// The companion's event log, "state/events": one compact CompanionEvent a line,
// the file through which the agent skill learns of clicks made on another
// machine.
//
// An append is made safe by these rules:
// - the event must address the companion and revision that are current, and
//   every directory on the way is checked by its identity (device and inode)
//   before and after the write, so a moved or replaced directory cannot
//   redirect it;
// - each event id is logged at most once: a marker per id in
//   "state/event-idempotency" ("<sha256>.pending" before the write,
//   "<sha256>.committed" after), so a click delivered twice, or a process that
//   died half-way, never gives two lines; the next append completes a pending
//   marker left behind;
// - markers belong to one log file (an "events-generation-<dev>-<ino>" marker):
//   a replaced log starts afresh;
// - a half-written last line is cut off before the next append;
// - appends of all processes are serialized by an advisory lock on the log.
//
// Files are created 0600, directories 0700; nothing is opened through a
// symbolic link, and a file is used only when it is a regular file with one
// link owned by this user. Blocking work.

#include <string>
#include <string_view>

#include "task-transfer/companion/discovery.h"
#include "task-transfer/protocol/common.h"

namespace orvel::transfer_companion {

using transfer_protocol::CompanionEvent;

inline constexpr std::string_view kEventsFile = "events";
inline constexpr std::string_view kMarkerDir = "event-idempotency";
inline constexpr std::size_t kMaxEventRecordBytes = 8192;
inline constexpr std::size_t kMaxMarkerBytes = 8224;
inline constexpr std::size_t kMaxEventIdentities = 2048;

// The event's log record (its compact JSON, without the line end), or
// InvalidEvent: the type must be "click", the choice 1 to 256 bytes, the id at
// most 256, the text at most 4096, the event id 1 to 128, the record at most
// 8192.
Result<std::string> encode_companion_event_record(const CompanionEvent& event);

// Appends the event to the log of the task's companion `session_id`, which
// must be the active companion at `revision`. Success: the event is in the log
// (appended now, or already there with the same content). The event's own
// session id and revision must be these.
Result<void> append_companion_event(const std::string& database_path, std::string_view task_id,
                                    std::string_view session_id, std::string_view revision,
                                    const CompanionEvent& event);

}  // namespace orvel::transfer_companion
