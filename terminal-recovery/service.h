// The recovery service's state, its command handlers and its persistence.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "os/clock.h"
#include "recovery-protocol/recovery_protocol.h"
#include "terminal-recovery/mirror.h"
#include "terminal-recovery/workers.h"

namespace orvel::recovery {

// The service speaks the recovery protocol's one codec.
using recovery_protocol::RecoveryCommand;
using recovery_protocol::RecoveryResponse;

struct SessionEntry {
  // Present while the file lacks output or a resize ("dirty"); wall-clock ms.
  std::optional<std::uint64_t> output_stamp;
  TerminalMirror mirror;
  // After a failed scheduled write, the next one waits until this time, so a
  // write that keeps failing is retried now and then rather than every turn.
  std::uint64_t retry_at = 0;
  std::uint32_t failed_writes = 0;
  // The session's key in the service's deadline queue while it is dirty.
  std::optional<std::uint64_t> due_at;
  // A resumed session's snapshot being replayed into the mirror on a worker
  // thread: nothing touches the mirror before it has ended (settle_session).
  std::future<void> restoring;
};

// Dirty sessions ordered by the time they are due, so that no command costs
// more with more sessions: (due time, the id as held by the session table).
struct DueOrder {
  bool operator()(const std::pair<std::uint64_t, const std::string*>& a,
                  const std::pair<std::uint64_t, const std::string*>& b) const {
    if (a.first != b.first) return a.first < b.first;
    return std::less<const std::string*>()(a.second, b.second);
  }
};
using DueQueue = std::set<std::pair<std::uint64_t, const std::string*>, DueOrder>;

struct RecoveryService {
  std::string snapshot_dir;
  // The generation of the daemon that started the service (0: none given):
  // stamped into every file, and no file of a newer writer is replaced or
  // removed (recovery-protocol/recovery_files.h).
  std::uint64_t generation = 0;
  // While the last writes are made (the end of input, FlushAndShutdown): past
  // a lock of the directory held throughout they go on without it.
  bool last_writes = false;
  std::unordered_map<std::string, SessionEntry> sessions;
  DueQueue due;
  // Set before the first session starts: queued due times are not recomputed.
  std::uint64_t persist_interval = 300000;
  bool stop = false;
  const os::Clock* clock = &os::system_clock();
  // Replays of resumed sessions and snapshot writes, side by side.
  std::unique_ptr<Workers> workers = std::make_unique<Workers>();

  std::uint64_t now() const { return clock->wall_ms(); }
};

RecoveryService new_recovery_service(std::string snapshot_dir, std::uint64_t generation = 0);

RecoveryResponse handle_recovery_command(RecoveryService& service, const RecoveryCommand& command);
// Waits for the session's resume replay, when one is under way; every
// command that reads or changes a mirror calls it first, so a command for a
// session being resumed waits for that session alone.
void settle_session(SessionEntry& entry);
// Whether the answer to `command` is written: always for StartSession,
// GetSnapshot and FlushAndShutdown, only errors for the others (WriteOutput,
// ResizeSession, EndSession, SeedSession, Flush).
bool is_answered(const RecoveryCommand& command, const RecoveryResponse& response);

// ---- snapshot files
std::string snapshot_path(const RecoveryService& service, std::string_view session_id);
std::expected<void, std::string> publish_snapshot_file(const RecoveryService& service,
                                                       const RecoverySnapshot& snapshot);
// The same, the record encoded into `scratch` (its room kept for the next file).
std::expected<void, std::string> publish_snapshot_file(const RecoveryService& service, const RecoverySnapshot& snapshot,
                                                       std::string& scratch);
std::expected<RecoverySnapshot, std::string> load_resume_snapshot(const RecoveryService& service,
                                                                  std::string_view session_id);
std::expected<std::optional<RecoverySnapshot>, std::string> read_persisted_snapshot(const RecoveryService& service,
                                                                                    std::string_view session_id);
std::expected<void, std::string> remove_snapshot_file(const RecoveryService& service, std::string_view session_id);
void start_temp_cleanup_thread(std::string snapshot_dir, const os::Clock& clock = os::system_clock());

// ---- persistence policy
RecoveryResponse persist_session(RecoveryService& service, const std::string& session_id);
// persist_session for each id, the snapshots taken and the files written side
// by side; the outcomes in the order of the ids.
std::vector<RecoveryResponse> persist_sessions(RecoveryService& service, const std::vector<std::string>& session_ids);
// Milliseconds until the earliest dirty session is due (at most the interval, so
// that a wall clock set back is looked at again); nullopt when none is dirty.
std::optional<std::uint64_t> next_persist_deadline(const RecoveryService& service);
void persist_due_sessions(RecoveryService& service);
void persist_all_dirty(RecoveryService& service);

// Delay before retrying a scheduled write that failed `failures` times in a row.
std::uint64_t persist_retry_delay_ms(std::uint32_t failures);

}  // namespace orvel::recovery
