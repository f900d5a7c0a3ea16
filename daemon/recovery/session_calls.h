#pragma once

// What the session code calls of the recovery client: a null client means no
// recovery at all. (Included by client.h, whose types these take.)

#include "daemon/recovery/client.h"

namespace orvel::daemon::recovery {

// (The size goes as one value: columns and rows are never confused.)
asio::awaitable<std::expected<void, std::string>> start_session(RecoveryClient* client, std::string session_id,
                                                                SessionSize size, bool resume_from_disk);
asio::awaitable<PendingStart> queue_start_session(RecoveryClient* client, std::string session_id, SessionSize size,
                                                  bool resume_from_disk);
asio::awaitable<std::expected<void, std::string>> finish_start_session(RecoveryClient* client, PendingStart pending);
asio::awaitable<void> end_session(RecoveryClient* client, std::string session_id);
// flush_and_shutdown within `bound`; `flushed` false when it did not end in
// time (its own failures are logged by it). With `stop_late`, a service still
// flushing then is killed and reaped before this returns, so that it writes
// nothing more. Flushed at once without a client.
asio::awaitable<FlushOutcome> flush_and_shutdown_within_bound(RecoveryClient* client,
                                                              std::chrono::steady_clock::duration bound = kShutdownBound,
                                                              bool stop_late = false,
                                                              std::vector<std::string> handed = {});
asio::awaitable<void> resize_session(RecoveryClient* client, std::string session_id, SessionSize size);
// The mirror of a spawned PTY session: StartSession at the seeded snapshot's
// size resuming from its file (or at the spawned size, fresh), then, when the
// seeded size differs, a resize to the spawned size so that a snapshot restored
// later is laid out at the session's width. Waits for neither the service nor
// its answer (a start that fails is made good by a seed); a failure is logged.
asio::awaitable<void> mirror_spawned_session(RecoveryClient* client, std::string session_id, SessionSize spawned,
                                             std::optional<SessionSize> seeded);
// WriteOutput of the chunk (nothing without a client).
void mirror_output(RecoveryClient* client, std::string_view session_id, std::span<const std::uint8_t> bytes);
// Whether the id's snapshot file exists (resumeFromDisk of an adopted session).
bool persisted_snapshot_exists(RecoveryClient* client, std::string_view session_id);
// Consumes a seed of the id made before its spawn: the snapshot to restore the
// session's terminal from, or nothing.
std::expected<std::optional<TerminalSnapshot>, std::string> load_seeded_snapshot(RecoveryClient* client,
                                                                                std::string_view session_id);
// Terminal attempt archives, written on a thread of their own and never under
// a caller's lock (a write syncs the file and the directory). The caller
// captures the archive and announces it under its locks, before the session's
// Exit goes out, and writes it once its locks are released. Reads and releases
// of an attempt wait for the writes announced before them, and the process
// waits for every one (bounded) before it ends.
class AnnouncedArchive {
 public:
  AnnouncedArchive(RecoveryClient* client, TerminalAttemptArchive archive);
  AnnouncedArchive(AnnouncedArchive&& other) noexcept;
  AnnouncedArchive& operator=(AnnouncedArchive&& other) noexcept;
  ~AnnouncedArchive();  // withdraws the announcement of an archive never written

  // Keeps it in the attempt-archive directory.
  asio::awaitable<std::expected<void, std::string>> write() &&;

 private:
  RecoveryClient* client_;
  TerminalAttemptArchive archive_;
};
// Nothing without a client.
std::optional<AnnouncedArchive> announce_attempt_archive(RecoveryClient* client, TerminalAttemptArchive archive);
asio::awaitable<std::expected<std::optional<TerminalAttemptArchive>, std::string>> read_attempt_archive(
    RecoveryClient& client, std::string attempt_id);
asio::awaitable<std::expected<void, std::string>> release_attempt_archive(RecoveryClient& client,
                                                                          std::string attempt_id);
// Before the process ends: waits for the archive writes under way, at most
// `timeout`; false when one did not end.
bool wait_archive_writes(RecoveryClient* client, std::chrono::milliseconds timeout);

}  // namespace orvel::daemon::recovery
