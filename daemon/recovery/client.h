#pragma once

// The daemon's one client of the terminal recovery service
// (orvel-terminal-recovery): it starts the service on demand, mirrors every
// PTY session into it, asks it for snapshots and shuts it down with a flush.
//
// The service's lifecycle is one state at a time (RecoveryClient::Service):
// idle (none runs; the next need starts one, after the back-off of
// restart_backoff.h when starting failed or a service died soon after its
// start), starting (a task of the client's spawns it and hands it
// the mirrored commands that waited meanwhile), running, shutting down (its
// flush under way) and shut down (for good). Every change of state is made in
// one place, under the lock, and wakes whoever waits for one.
//
// Each open session (from its start request to its end) has a mirror state of
// its own (Mirror, mirror_states.h): whether the service has everything sent
// for it, changed only by the table of allowed transitions. A session
// the service missed commands of (dropped on a full queue or for want of a
// service, lost with a service that died, or whose start failed) is given to
// the next running service again from the daemon's own screen: a seed, taken
// on the session's loop where its output and its mirrored commands meet, so
// that nothing is missed and nothing applied twice; until then its commands are
// superseded (the seed holds them). A supervising task asks for the seeds, at
// the pace of seed_budget.h, and restarts a service that died while sessions
// are open.
//
// Mirrored operations (output, resize, end) never wait and report nothing: the
// command goes on the running worker's queue, or, while a service is starting,
// on a bounded list that the starting task hands to it in order. Request
// operations (start, snapshot, flush) wait while a service starts, then up to
// 20 s for the answer; a snapshot retries once on a fresh service, a start
// never does (a session whose start failed is seeded instead). Every mirrored
// command dropped is counted in the log (drop_log.h). An end a service may not
// have taken is kept until one has (ended_sessions.h).
//
// Tables: the slot (the state, the back-off, the waiting commands), the open
// sessions (mirror state, size, last output sequence number) and the ended
// ones under one plain mutex held for a lookup or a pointer copy, never across
// a wait, so that the output tasks of every loop share it without handing it
// over.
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
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "daemon/log.h"
#include "daemon/protocol/records.h"
#include "daemon/recovery/attempt_archives.h"
#include "daemon/recovery/drop_log.h"
#include "daemon/recovery/ended_sessions.h"
#include "daemon/recovery/mirror_states.h"
#include "daemon/recovery/protocol.h"
#include "daemon/recovery/restart_backoff.h"
#include "daemon/recovery/seed_budget.h"
#include "daemon/recovery/seeded_snapshots.h"
#include "daemon/recovery/worker.h"
#include "os/async/notify.h"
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
// Mirrored commands kept for a service being started: seconds of output of
// many busy sessions.
inline constexpr std::size_t kWaitingCapacity = 16384;
inline constexpr std::size_t kWaitingBytes = std::size_t{64} << 20;

// ORVEL_TERMINAL_RECOVERY_BIN when it names something that exists, else the
// first existing "orvel-terminal-recovery" beside the daemon's executable.
std::optional<SidecarCommand> find_recovery_sidecar();

// "<daemon dir>/terminal-recovery".
std::string recovery_snapshot_dir(std::string_view daemon_dir);

struct SessionSize {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  bool operator==(const SessionSize&) const = default;
};

// A request on a worker's queue, its answer still to come.
struct QueuedRequest {
  Command command;
  WorkerHandle handle;  // none: it waits for a service being started
  std::optional<async::OneShotReceiver<Reply>> reply;
  int attempt = 0;  // the second has no retry
  bool retry = true;
  // Where it stands among the ends queued (EndedSessions): its answer
  // tells that its service took the ends queued to it before.
  std::uint64_t mark = 0;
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

// A session's screen as a seed gives it to the service.
struct SeedScreen {
  std::string serialized;  // the repaint
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::uint16_t cursor_row = 0;
  std::uint16_t cursor_col = 0;
  bool cursor_visible = true;
};
// Makes the screen of a seed (a copy of a terminal, serialised away from
// every loop).
using SeedJob = std::move_only_function<SeedScreen()>;

// How a flush at a stop ended: whether the service wrote what it held, and
// the open sessions whose file it could not make whole (the service missed
// some of their commands, or the flush failed): their screens are the
// daemon's to write.
struct FlushOutcome {
  bool ended = true;  // within its bound
  bool flushed = true;
  std::vector<std::string> unwritten;
};

class RecoveryClient {
 public:
  struct Options {
    std::string snapshot_dir;
    std::optional<SidecarCommand> sidecar;  // none: the service is unavailable for good
    std::optional<std::filesystem::path> inventory_path;
    const os::Clock* clock = &os::system_clock();
    // The bound of the output on a service's queue (tests fill a smaller one),
    // and of one write to the service or one answer (tests of a sanitized
    // service on a busy machine give it longer).
    std::size_t queue_bytes = kWorkerQueueBytes;
    std::chrono::milliseconds io_timeout = kWorkerIoTimeout;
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

  // Where seeds come from: asked with a session's id, it takes the session's
  // screen where its output and its mirrored commands meet and hands it to
  // enqueue_seed, or calls seed_abandoned. Set once, before sessions open.
  void set_seed_source(std::function<void(std::string)> source);
  // Under the session's state lock, at that point: the seed goes to the
  // service ahead of every later command of the session. False when the
  // session no longer wants one (ended, or seeded meanwhile).
  bool enqueue_seed(std::string_view session_id, SeedJob job);
  // The session's screen could not be taken now: asked again later.
  void seed_abandoned(std::string_view session_id);

  // ---- operations
  // StartSession; the session is open from here to its end.
  asio::awaitable<std::expected<void, std::string>> start_session(std::string session_id, std::uint16_t cols,
                                                                  std::uint16_t rows, bool resume_from_disk);
  // start_session in two steps: the StartSession goes on the service's queue,
  // or waits with what waits for a service being started (whose start it
  // begins when none runs), never waiting itself, so that whatever is sent
  // for the session afterwards reaches the service after it; the answer is
  // awaited by finish_start_session. A start that fails (no service to come:
  // at once) leaves the session to be seeded.
  asio::awaitable<PendingStart> queue_start_session(std::string session_id, std::uint16_t cols, std::uint16_t rows,
                                                    bool resume_from_disk);
  asio::awaitable<std::expected<void, std::string>> finish_start_session(PendingStart pending);
  // finish_start_session on a task of the client's; a failure is logged with `what`.
  void finish_start_later(PendingStart pending, std::string what);
  // WriteOutput of an open session's next sequence number (1 for its first
  // chunk; a session that is not open gets 1 and nothing is kept). Never waits.
  void mirror_output(std::string_view session_id, std::span<const std::uint8_t> bytes);
  asio::awaitable<void> write_output(std::string session_id, std::span<const std::uint8_t> bytes);
  asio::awaitable<void> resize_session(std::string session_id, std::uint16_t cols, std::uint16_t rows);
  asio::awaitable<void> end_session(std::string session_id);
  // The service's snapshot of the session, else its snapshot file, else
  // nothing; the file also when the service fails to answer.
  asio::awaitable<std::expected<std::optional<Snapshot>, std::string>> get_snapshot(std::string session_id);
  // Flushes and stops the service for good and forgets every session. A
  // service being started is flushed once it has taken what waited for it.
  // The `handed` sessions' files are the daemon's to write (a handoff's
  // commit): the service leaves them. The files of ended sessions no service
  // is known to have ended are removed once the service has gone.
  asio::awaitable<FlushOutcome> flush_and_shutdown(std::vector<std::string> handed = {});
  // Kills the services still running (the current one, one flushing, one being
  // started) and waits until they have been reaped: nothing is written by them
  // any more, and none is started again.
  asio::awaitable<void> stop_now();
  // Once no service runs any more: the files of ended sessions whose end no
  // service is known to have taken are removed (blocks the caller).
  void remove_files_of_untaken_ends();

  // ---- the steps below them
  asio::awaitable<Reply> send_recovery_request(Command command);
  // The request on the live worker's queue (a closed queue: its worker retired
  // and, on attempt 0, a fresh service asked), or the error to end with.
  asio::awaitable<std::expected<QueuedRequest, std::string>> queue_request(Command command, int attempt);
  // Its answer; a failed first attempt retires the worker and asks a fresh
  // service (unless `retry` is off).
  asio::awaitable<Reply> await_reply(QueuedRequest queued);
  // Never waits: the command is queued for the running worker, or kept for the
  // service being started (its start begun when none is); dropped, and
  // counted, when there is no room or no service to come (in back-off), its
  // session then seeded again.
  void enqueue_mirrored_command(Command command);
  // The running worker, starting or restarting the service when needed and
  // waiting while it starts; none when the service is unavailable, shut down,
  // in back-off or failed to start.
  asio::awaitable<WorkerHandle> start_recovery_service();
  // Stops that worker and waits until it has exited. `died`: it failed by
  // itself (not a caller's time-out), which counts for the back-off when it
  // had not lived long.
  asio::awaitable<void> retire_recovery_worker(WorkerHandle handle, bool died = false);

  // For tests: the open sessions and their sizes, and those the service has
  // whole (neither waiting for a seed nor being seeded).
  asio::awaitable<std::map<std::string, SessionSize>> registered_sessions();
  std::size_t open_session_count() const;
  std::vector<std::string> sessions_wanting_seeds() const;

  // ---- the service's lifecycle
  struct Idle {};
  struct Starting {
    // What follows the start: serving; a flush (flush_and_shutdown came
    // meanwhile: it waits for the start, and a failed one ends in the shutdown);
    // or nothing (stop_now: the service is killed).
    enum class Then { Serve, ShutDown, Stop };
    std::uint64_t id = 0;
    Then then = Then::Serve;
    WorkerHandle worker;        // once spawned
    async::TaskHandle starter;  // the task, once it is known
  };
  struct Running {
    WorkerHandle worker;  // may have died: its next use notices
    std::chrono::steady_clock::time_point since;
  };
  struct ShuttingDown {
    WorkerHandle worker;  // being flushed
  };
  struct ShutDown {};
  using Service = std::variant<Idle, Starting, Running, ShuttingDown, ShutDown>;
  // The state's name, for tests and logs.
  std::string_view service_state() const;

 private:
  // A start begun under mu_, launched outside it: its id, and the worker of
  // the service it replaces (gone before the new one is spawned).
  struct StartTicket {
    std::uint64_t id = 0;
    WorkerHandle previous;
  };
  struct OpenSession {
    std::uint64_t sequence = 0;
    std::uint64_t start_epoch = 0;
    SessionSize size;
    Mirror mirror = Mirror::Starting;
    // The service its commands went to last (0: none yet).
    std::uint64_t generation = 0;
    SeedPacing seeds;
    // Since when it waits for a seed.
    std::chrono::steady_clock::time_point wanted_since{};
  };
  struct Slot {
    Service service;
    RestartBackoff backoff;
    // Commands for the service being started (empty in every other state).
    std::deque<WorkerMessage> waiting;
    std::size_t waiting_bytes = 0;
    std::uint64_t next_start_id = 1;
    // Of the service started last.
    std::uint64_t generation = 0;
    // The worker of a service that ended, waited for by the next start.
    WorkerHandle gone;
  };
  // How a start ended, when it did not reach a running service.
  enum class StartEnd { Failed, Stopped };

  // ---- transitions (under mu_), the one place the state changes
  // Idle -> starting. The sessions the last service had are to be seeded again.
  StartTicket begin_start();
  // Starting -> running.
  void start_served(const WorkerHandle& worker);
  // Starting -> idle (a failure, with its back-off) or shut down (stopped).
  void start_ended(StartEnd end);
  // Running that worker -> idle.
  void worker_retired(const WorkerHandle& worker, bool died);
  // Running -> idle, its worker to be waited for before the next start; its
  // life (and whether it `died`) tells the back-off.
  void service_gone(bool died);
  // The sessions that service generation held are to be seeded.
  void lost_service(std::uint64_t generation);
  // ---- each open session's mirror state: the one place it changes (under
  // mu_), by the table of mirror_after; false when the event is ignored there.
  bool mirror_event(OpenSession& s, MirrorEvent event);
  // Idle, running or shutting down -> shutting down or shut down; nothing when a
  // start is to be waited for. Returns the worker to flush.
  std::optional<WorkerHandle> shutdown_begun();
  // Anything -> shut down (a start: marked to stop); returns the workers to kill.
  std::vector<WorkerHandle> stop_begun();
  void enter(Service next);

  Starting* starting();
  bool shut_down() const;  // shutting down or shut down
  bool backoff_ready() const;

  // Spawns the start's task (outside mu_) and records its handle.
  void launch_start(StartTicket ticket);
  asio::awaitable<void> run_start(WorkerHandle previous);
  // Hands the new worker what waited for it, in order, then makes it the
  // running one (All); or the worker ended first, having taken none or some of
  // it (what it did not take is kept, in front of what came meanwhile).
  enum class Handed { None, Some, All };
  asio::awaitable<Handed> hand_over_waiting(const WorkerHandle& handle);
  // Until the state is no longer `Starting`.
  asio::awaitable<void> wait_start_end();

  // ---- under mu_
  // Queues a mirrored command (or seed) where the state says, beginning a
  // start when none runs (left in pending_start_ for the caller to launch).
  // `any_room`: past the bounds too. Full and NoService leave `item` to the
  // caller, who drops it; Superseded: its session waits for a seed, which holds
  // it; Gone: after the shutdown.
  enum class Placed { Queued, Full, NoService, Superseded, Gone };
  struct Placement {
    Placed placed = Placed::Gone;
    WorkerHandle worker = {};  // when queued for a running one
  };
  Placement place(WorkerMessage& item, bool any_room);
  // Keeps a command for the service being started (false when full).
  bool keep_waiting(WorkerMessage& item, bool any_room);
  void drop_waiting();
  // The session (when open) missed commands (`why`: Missed or Lost): it is to be seeded.
  void missed(std::string_view session_id, MirrorEvent why);
  OpenSession* open_session(std::string_view session_id);
  // A start that failed: the session is seeded.
  void start_failed(const PendingStart& pending);
  // A start the service accepted: mirrored, unless that service has been
  // replaced meanwhile (then seeded).
  void start_answered(const PendingStart& pending);
  // place() under mu_, then the start it began and the drop it made.
  void enqueue(Mirrored item);

  // ---- seeds
  // The supervising task: asks for the seeds that are due, restarts a service
  // that died while sessions are open, and ends with the shutdown.
  asio::awaitable<void> supervise();
  // One turn of it, under mu_: what to start, whom to ask for seeds, what to
  // watch and when to look again.
  struct SupervisorTurn {
    std::optional<StartTicket> start;
    std::vector<std::string> ask;
    std::function<void(std::string)> source;
    WorkerHandle watch;
    std::optional<std::chrono::steady_clock::duration> wake;
  };
  SupervisorTurn supervisor_turn();

  // ---- ended sessions (under mu_)
  // The session's EndSession queued (past the queue's bounds: one a session)
  // and kept; the start it began is left in pending_start_.
  Placed queue_end(const std::string& session_id);
  // As a start begins: the ends no living service took go to it first.
  void resend_ends();
  // The file of a session whose end no service is known to have taken, or
  // that is no more: nothing (else the file, when it exists).
  std::expected<std::optional<Snapshot>, std::string> file_unless_ended(const std::string& session_id);

  asio::any_io_executor executor_;
  Options options_;
  SeededSessions seeded_;
  ArchiveWrites archive_writes_;
  DropLog drops_{executor_};
  std::function<void(std::string)> seed_source_;

  mutable std::mutex mu_;
  Slot slot_;
  std::unordered_map<std::string, OpenSession> open_;
  std::uint64_t next_epoch_ = 1;
  std::optional<StartTicket> pending_start_;
  EndedSessions ended_;
  SeedBudget seeds_;  // asked by the supervising task
  async::Notify changed_;  // the state changed
  async::Notify wanted_;   // a session wants a seed
  async::TaskHandle supervisor_;
  // The starts whose answers nobody waits for (finish_start_later).
  async::TaskGroup answers_;
};

}  // namespace orvel::daemon::recovery

// What the session code calls, beside the client.
#include "daemon/recovery/session_calls.h"
