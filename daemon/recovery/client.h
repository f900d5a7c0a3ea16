#pragma once

// The daemon's one client of the terminal recovery service
// (orvel-terminal-recovery): it starts the service on demand, mirrors every
// PTY session into it, asks it for snapshots and shuts it down with a flush.
//
// Mirrored operations (output, resize, end) never wait and report nothing:
// the command goes on the live worker's queue, or, while a service is being
// started (or a handoff's flush holds it), on a bounded list of commands
// waiting for the next service, which a task of the client's starts. Request
// operations (start, snapshot, flush) wait up to 20 s for the answer and,
// except the flush, retry once on a fresh service. Whenever a request needs
// the service and the current one has ended, it waits for the old worker,
// starts a new service (after a back-off of 200 ms doubling up to 30 s when
// starting failed) and replays every registered session (StartSession,
// resumeFromDisk when its snapshot file exists), then hands it the waiting
// commands, before going on. After flush_and_shutdown nothing is ever started
// again.
//
// Tables: the slot (the worker, the registry of session -> size the service
// accepted, replayed to a restarted service, and the waiting commands) under a
// plain mutex held for a lookup or a pointer copy, never across a wait, so
// that the output tasks of every loop share it without handing it over; the
// open sessions (from a start request to their end, with their last output
// sequence number) under another, taken inside the slot's when both are
// needed. Only open sessions are registered, so a late resize or a late start
// answer never revives an ended session. Lock order: lifecycle (asynchronous:
// held across a start), then slot, then the open-session mutex.
//
// Every session id must pass the id rule before anything is sent: the service
// names files after it. Log target: orvel_daemon::recovery.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <deque>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "daemon/log.h"
#include "daemon/protocol/records.h"
#include "daemon/recovery/attempt_archives.h"
#include "daemon/recovery/protocol.h"
#include "daemon/recovery/seeded_snapshots.h"
#include "daemon/recovery/worker.h"
#include "os/async/mutex.h"
#include "os/async/task.h"
#include "os/clock.h"

namespace orvel::daemon::recovery {

// How long a caller waits for the answer to one request.
inline constexpr auto kReplyTimeout = 20s;
// How long a stop of the daemon (SIGTERM, a committed handoff) waits for the
// service's flush: its answer within 20 s, then the service's own exit (killed
// 2 s after its answer).
inline constexpr auto kShutdownBound = 25s;
inline constexpr std::string_view kUnavailable = "recovery service is unavailable";
// Mirrored commands kept for a service being started (or held by a handoff's
// flush): seconds of output of many busy sessions.
inline constexpr std::size_t kWaitingCapacity = 16384;
inline constexpr std::size_t kWaitingBytes = std::size_t{64} << 20;

// ORVEL_TERMINAL_RECOVERY_BIN when it names something that exists, else the
// first existing "orvel-terminal-recovery" beside the daemon's executable.
std::optional<SidecarCommand> find_recovery_sidecar();

// "<daemon dir>/terminal-recovery".
std::string recovery_snapshot_dir(std::string_view daemon_dir);

// Delay after n consecutive failed starts: 200 ms doubling, 30 s from the ninth on.
std::chrono::milliseconds restart_delay(std::uint32_t failures);

struct SessionSize {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  bool operator==(const SessionSize&) const = default;
};

// A request on a worker's queue, its answer still to come.
struct QueuedRequest {
  Command command;
  WorkerHandle handle;
  std::optional<async::OneShotReceiver<Reply>> reply;
  int attempt = 0;  // the second has no retry
};

// A StartSession queued and not yet answered (RecoveryClient::queue_start_session).
struct PendingStart {
  std::string session_id;
  SessionSize size;
  std::uint64_t epoch = 0;
  std::optional<QueuedRequest> queued;
  // Nothing queued: the outcome, known at once (an unsafe id, no service).
  std::expected<void, std::string> early;
};

class RecoveryClient {
 public:
  struct Options {
    std::string snapshot_dir;
    std::optional<SidecarCommand> sidecar;  // none: the service is unavailable for good
    std::optional<std::filesystem::path> inventory_path;
    const os::Clock* clock = &os::system_clock();
  };

  RecoveryClient(asio::any_io_executor executor, Options options);
  ~RecoveryClient();
  RecoveryClient(const RecoveryClient&) = delete;
  RecoveryClient& operator=(const RecoveryClient&) = delete;

  const std::string& snapshot_dir() const { return options_.snapshot_dir; }
  std::string archive_dir() const;
  SeededSessions& seeded() { return seeded_; }
  ArchiveWrites& archive_writes() { return archive_writes_; }
  bool has_sidecar() const { return options_.sidecar.has_value(); }

  // ---- operations
  // StartSession; registers the session once the service accepted it.
  asio::awaitable<std::expected<void, std::string>> start_session(std::string session_id, std::uint16_t cols,
                                                                  std::uint16_t rows, bool resume_from_disk);
  // start_session in two steps: the StartSession goes on the service's queue
  // (starting the service when needed), so that whatever is sent for the
  // session afterwards reaches the service after it; the answer is awaited
  // (and the session registered) by finish_start_session.
  asio::awaitable<PendingStart> queue_start_session(std::string session_id, std::uint16_t cols, std::uint16_t rows,
                                                    bool resume_from_disk);
  asio::awaitable<std::expected<void, std::string>> finish_start_session(PendingStart pending);
  // The next WriteOutput sequence number of an open session (1 for its first
  // chunk); a session that is not open gets 1 and nothing is kept.
  std::uint64_t next_sequence(std::string_view session_id);
  // next_sequence, the id check, then WriteOutput.
  asio::awaitable<void> write_output(std::string session_id, std::span<const std::uint8_t> bytes);
  asio::awaitable<void> resize_session(std::string session_id, std::uint16_t cols, std::uint16_t rows);
  asio::awaitable<void> end_session(std::string session_id);
  // The service's snapshot of the session, else its snapshot file, else nothing.
  asio::awaitable<std::expected<std::optional<Snapshot>, std::string>> get_snapshot(std::string session_id);
  // Flushes and stops the service for good and forgets every session (after
  // the end of a flush begun ahead).
  asio::awaitable<void> flush_and_shutdown();
  // Kills the services still running (the current one, one flushing) and waits
  // until they have been reaped: nothing is written by them any more, and none
  // is started again.
  asio::awaitable<void> stop_now();
  // A handoff's flush begun before its commit, while no session changes: the
  // service writes every dirty session and stops, and none is started (requests
  // find the service unavailable; snapshots come from the files once the flush
  // has ended, also after the shutdown; mirrored commands wait for the next
  // service) until resume_after_flush_ahead, after a rollback. Its failures are
  // logged as flush_and_shutdown's. hold_for_flush takes the service at once and
  // returns the worker for flush_held (none when there is none, or when a flush
  // held it already); flush_ahead is both.
  WorkerHandle hold_for_flush();
  static asio::awaitable<void> flush_held(WorkerHandle worker);
  asio::awaitable<void> flush_ahead();
  // Returns at once: the sessions go on while the flush ends. A task starts the
  // next service once it has (it resumes the sessions from their files, then
  // takes the commands mirrored meanwhile), and a request waits for that.
  void resume_after_flush_ahead();

  // ---- the steps below them
  asio::awaitable<Reply> send_recovery_request(Command command);
  // The request on the live worker's queue (a closed queue: its worker retired
  // and, on attempt 0, a fresh service asked), or the error to end with.
  asio::awaitable<std::expected<QueuedRequest, std::string>> queue_request(Command command, int attempt);
  // Its answer; a failed first attempt retires the worker and asks a fresh service.
  asio::awaitable<Reply> await_reply(QueuedRequest queued);
  // Never waits: the command is queued for the live worker, or kept for the
  // service being started (its start begun when none is); dropped when there is
  // no room, no service to come (unavailable, shut down, in back-off).
  void enqueue_mirrored_command(Command command);
  // The live worker, starting or restarting the service when needed; none when
  // the service is unavailable, shut down, in back-off, held by a flush ahead
  // or failed to start.
  asio::awaitable<WorkerHandle> start_recovery_service();
  // Stops that worker and waits until it has exited.
  asio::awaitable<void> retire_recovery_worker(WorkerHandle handle);

  // For tests and start-up: the sessions a restarted service would be given.
  asio::awaitable<std::map<std::string, SessionSize>> registered_sessions();
  std::size_t open_session_count() const;

 private:
  struct OpenSession {
    std::uint64_t sequence = 0;
    std::uint64_t start_epoch = 0;
  };
  struct Slot {
    std::optional<std::chrono::steady_clock::time_point> not_before;
    std::uint32_t failures = 0;
    std::map<std::string, SessionSize> registry;
    WorkerHandle current;
    bool shut_down = false;
    // Between flush_ahead and the start of the next service (or the
    // shutdown), with the worker of that flush; resuming once rolled back.
    bool held = false;
    bool resuming = false;
    WorkerHandle flushing;
    WorkerHandle closing;  // the service flush_and_shutdown flushes
    // Mirrored commands for the next service, while it is held, being started
    // or being handed what waited.
    std::deque<Command> waiting;
    std::size_t waiting_bytes = 0;
    bool handing_over = false;
    // A task that starts the service for waiting commands (claimed under the
    // lock, spawned outside it: a spawn may run the task at once).
    bool starter_running = false;
    async::TaskHandle starter;
  };

  void record_start_failure(Slot& slot);
  bool backoff_ready(const Slot& slot) const;
  // Under mu_: keeps a command for the next service (dropped, counted, when full).
  void keep_waiting(Command command);
  // A mirrored command was taken: ends a run of drops (logged with its count).
  void note_room();
  // Under mu_: whether this caller is to start the task that starts the
  // service for the waiting commands (none runs yet); then, without the lock,
  // spawn_starter.
  bool claim_starter();
  void spawn_starter();
  // Hands the new worker what waited for it, in order; new commands wait
  // behind until none is left.
  asio::awaitable<void> hand_over_waiting(const WorkerHandle& handle);
  asio::awaitable<std::expected<void, std::string>> replay(const std::map<std::string, SessionSize>& registry,
                                                           const WorkerHandle& handle);

  asio::any_io_executor executor_;
  Options options_;
  SeededSessions seeded_;
  ArchiveWrites archive_writes_;

  mutable std::mutex open_mu_;
  std::unordered_map<std::string, OpenSession> open_;
  std::uint64_t next_epoch_ = 1;  // under open_mu_

  // Mirrored commands dropped on a full queue (a stopped service): logged once
  // per run of them.
  FailureRun dropped_;

  mutable std::mutex mu_;
  Slot slot_;
  async::Mutex lifecycle_;
};

// ---- what the session code calls (a null client: no recovery at all)

// (The size goes as one value: columns and rows are never confused.)
asio::awaitable<std::expected<void, std::string>> start_session(RecoveryClient* client, std::string session_id,
                                                                SessionSize size, bool resume_from_disk);
asio::awaitable<PendingStart> queue_start_session(RecoveryClient* client, std::string session_id, SessionSize size,
                                                  bool resume_from_disk);
asio::awaitable<std::expected<void, std::string>> finish_start_session(RecoveryClient* client, PendingStart pending);
asio::awaitable<void> end_session(RecoveryClient* client, std::string session_id);
// flush_and_shutdown within `bound`: false when it did not end in time (its
// own failures are logged by it). With `stop_late`, a service still flushing
// then is killed and reaped before this returns, so that it writes nothing
// more. True at once without a client.
asio::awaitable<bool> flush_and_shutdown_within_bound(RecoveryClient* client,
                                                      std::chrono::steady_clock::duration bound = kShutdownBound,
                                                      bool stop_late = false);
asio::awaitable<void> resize_session(RecoveryClient* client, std::string session_id, SessionSize size);
// The mirror of a spawned PTY session: StartSession at the seeded snapshot's
// size resuming from its file (or at the spawned size, fresh), then, when the
// seeded size differs, a resize to the spawned size so that a snapshot restored
// later is laid out at the session's width. A failure is logged, not returned.
asio::awaitable<void> mirror_spawned_session(RecoveryClient* client, std::string session_id, SessionSize spawned,
                                             std::optional<SessionSize> seeded);
std::uint64_t next_sequence(RecoveryClient* client, std::string_view session_id);
void enqueue_mirrored_command(RecoveryClient* client, Command command);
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
