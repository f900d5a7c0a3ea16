#pragma once

// A PTY session's record and the table of live PTY sessions.
//
// A Session is shared (std::shared_ptr) by the table, the commands that work on
// it, its output task and the handoff. Its parts, each behind its own lock:
//   - PTY part (`pty_lock`, async): the child and its PTY master, the observed
//     exit code;
//   - state part (`state_lock`, async): the two headless terminals, the reader
//     control, the input policy, the provider and the detection state, the
//     composer last published;
//   - input queue slot (`queue_lock`, async): the queue's receiving end until
//     the output task takes it;
//   - input side (`input`, its own plain lock): the queue's sending end and the
//     draft accounting;
//   - atomics: kill requested, retired (replaced in or removed from the table),
//     shutdown_begun (kill_all_sessions began), the time input was last
//     written (stamped on a keystroke's path, which takes no lock for it).
//
// Lock order: daemon/state.h.

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "daemon/detection/classify.h"
#include "daemon/protocol/protocol.h"
#include "daemon/session/child_signals.h"
#include "daemon/session/headless_terminal.h"
#include "daemon/session/input.h"
#include "daemon/session/pty.h"
#include "os/async/mutex.h"
#include "os/async/notify.h"

namespace orvel::daemon::session {

using Clock = std::chrono::steady_clock;

// Under the PTY lock.
struct PtyPart {
  PtyChild child;
  std::optional<std::int32_t> observed_exit_code;  // collected by a reap of this daemon
};

// Under the state lock.
struct StatePart {
  HeadlessTerminal main;
  // The notice projection (no history, replies dropped). Its screen is read by
  // the notice rules alone, which only agent tools have: a session without an
  // agent provider has none and never pays for a second emulator.
  std::optional<HeadlessTerminal> notice;
  ReaderControl reader_control;  // the current output task's; null before it starts
  bool operator_input_only = false;
  bool input_policy_classified = false;
  std::optional<AgentProvider> provider;
  detection::SessionDetector detector;
  // Last notice, last counted classification, whether one was counted and the
  // published status (the session's detected status).
  detection::ScreenDetection detection;
  std::optional<Clock::time_point> last_output;
  // The composer last published: unset, absent (no composer line) or a text.
  bool composer_published = false;
  std::optional<std::string> composer_text;
  ComposerAttestation composer_attestation = ComposerAttestation::Unknown;
};

// What a new session is made of.
struct SessionParts {
  PtyChild child;
  HeadlessTerminal main;
  std::optional<HeadlessTerminal> notice;  // with an agent provider
  std::optional<AgentProvider> provider;
  bool operator_input_only = false;
  bool input_policy_classified = false;
  AgentStatus initial_status = AgentStatus::Idle;
  InputCoordination coordination{};
  std::vector<std::string> pending_logical_inputs;
};

// A session's main terminal as it was at one instant, with the provider and
// status it had then: serialised into a snapshot after the session's locks are
// released, so a long history holds no output back.
struct FrozenScreen {
  HeadlessTerminal terminal;
  std::optional<AgentProvider> provider;
  AgentStatus status = AgentStatus::Idle;
};

// The snapshot of a frozen terminal (a "snapshot_serialize" stage); a large
// one is written out on a worker thread.
asio::awaitable<std::expected<TerminalSnapshot, std::string>> serialize_frozen(HeadlessTerminal& frozen,
                                                                               const std::string& session_id);

class Session {
 public:
  // The record with a new input queue (its receiving end in the queue slot).
  explicit Session(SessionParts parts);
  // A session's terminals are most of its memory: their end asks for a trim.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  async::Mutex pty_lock;
  PtyPart pty;
  async::Mutex state_lock;
  StatePart state;
  std::unique_ptr<SessionInput> input;

  std::atomic<bool> kill_requested{false};
  std::atomic<bool> retired{false};
  std::atomic<bool> shutdown_begun{false};

  // Where the recovery service's copy of the output stands: chunks fed to the
  // main terminal (under the state lock) and chunks handed on to the recovery
  // client. A seed of the screen is taken only where the two meet (else the
  // output task takes it after its chunk), so it holds exactly the chunks
  // mirrored before it and none after.
  std::atomic<std::uint64_t> recovery_fed{0};
  std::atomic<std::uint64_t> recovery_sent{0};
  std::atomic<bool> recovery_seed_wanted{false};

  bool is_retired() const { return retired.load(std::memory_order_acquire); }

  // Input was written to the PTY now; when that last happened.
  void note_input_written() { last_input_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
  Clock::time_point last_input() const {
    return Clock::time_point(Clock::duration(last_input_.load(std::memory_order_relaxed)));
  }

  // The queue's receiving end, once; nothing afterwards.
  asio::awaitable<std::optional<InputReceiver>> take_pty_input_queue();

  asio::awaitable<std::optional<AgentProvider>> agent_provider();
  asio::awaitable<void> set_input_policy(bool operator_input_only);
  asio::awaitable<bool> operator_input_only();
  asio::awaitable<ReaderControl> reader_control();
  asio::awaitable<void> install_reader_control(ReaderControl control);
  asio::awaitable<bool> is_current_reader_control(const ReaderControl& control);
  // Non-blocking, close-on-exec duplicate of the master for an output task.
  asio::awaitable<std::expected<os::Fd, os::Error>> clone_pty_master_fd();
  asio::awaitable<std::pair<std::uint16_t, std::uint16_t>> pty_size();  // rows, cols
  asio::awaitable<std::int32_t> child_pid();
  asio::awaitable<AgentStatus> status();
  asio::awaitable<std::expected<void, SignalError>> signal(int signal);
  // For a codex session, the resume id shown on screen.
  asio::awaitable<std::optional<std::string>> codex_resume_session_id();
  // A copy of the main terminal, taken under the state lock ("snapshot_lock"
  // stage while waiting for it), for serialize_frozen.
  asio::awaitable<std::expected<FrozenScreen, std::string>> freeze(const std::string& session_id);
  // The main terminal's snapshot: freeze, then serialize_frozen.
  asio::awaitable<std::expected<TerminalSnapshot, std::string>> snapshot(const std::string& session_id);
  // Nothing without an attempt binding.
  asio::awaitable<std::optional<TerminalAttemptArchive>> capture_attempt_archive(const std::string& session_id);
  // Resizes the PTY, then both terminals; rolls back what was done on failure.
  asio::awaitable<std::expected<void, std::string>> resize(std::uint16_t cols, std::uint16_t rows);

  // A non-blocking reap of a spawned child that the daemon still owns. Records
  // the exit code (status, or 128 + signal) and releases the child; a child
  // already reaped elsewhere is released without a code. Returns the code
  // recorded now or earlier. Runs under the PTY lock held by the caller.
  std::optional<std::int32_t> poll_child_exit_locked();

  // Kills the session's child tree once, through the lifecycle executor, and
  // hands the child to the reaper. A repeated kill waits for the first and
  // reports its outcome.
  asio::awaitable<std::expected<void, std::string>> kill();

  // kill_all_sessions records its outcome for a concurrent kill().
  void finish_kill(std::expected<void, std::string> outcome);

 private:
  async::Mutex queue_lock_;
  std::optional<InputReceiver> queue_;
  std::mutex kill_mu_;
  std::optional<std::expected<void, std::string>> kill_outcome_;
  async::Notify kill_done_;
  std::atomic<Clock::rep> last_input_{Clock::now().time_since_epoch().count()};
};

using SessionPtr = std::shared_ptr<Session>;

struct SessionSummary {
  std::string session_id;
  std::int32_t pid = 0;
  std::int32_t master_fd = -1;
};
// "open_master_count={} sessions=[id(pid=..,master_fd=..), ...]".
std::string format_open_master_summary(const std::vector<SessionSummary>& sessions);

// A held registration lock; the lock lives as long as someone holds it.
struct RegistrationGuard {
  std::shared_ptr<async::Mutex> lock;
  async::Mutex::Guard guard;
};

class SessionTable {
 public:
  // The table under its lock.
  class Locked {
   public:
    SessionPtr lookup(const std::string& id) const;
    bool contains(const std::string& id) const { return table_->sessions_.contains(id); }
    bool is_teardown_in_flight(const std::string& id) const { return table_->teardown_.contains(id); }
    void add_teardown(const std::string& id) { table_->teardown_.insert(id); }
    void remove_teardown(const std::string& id) { table_->teardown_.erase(id); }
    // Refuses (false) while a handoff is in flight or the id's teardown runs; a
    // displaced record is marked retired.
    bool insert(const std::string& id, SessionPtr session);
    // Removes the entry only when it holds this very record (marked retired).
    SessionPtr remove_if_same(const std::string& id, const SessionPtr& session);
    std::vector<std::pair<std::string, SessionPtr>> entries() const;
    // The id's registration lock (created when none is alive).
    std::shared_ptr<async::Mutex> registration_lock(const std::string& id);

   private:
    friend class SessionTable;
    Locked(SessionTable* table, async::Mutex::Guard guard) : table_(table), guard_(std::move(guard)) {}
    SessionTable* table_;
    async::Mutex::Guard guard_;
  };

  asio::awaitable<Locked> lock();

  // The live session of the id, or null. Every input command looks its session
  // up: under a plain mutex that changes of the map also take (beside the
  // table's lock), never behind a holder of the table's lock.
  asio::awaitable<SessionPtr> find(const std::string& id);

  // The id's registration lock, taken (the table's lock only for the lookup).
  asio::awaitable<RegistrationGuard> lock_registration(const std::string& id);

  // True while a handoff transfer is being prepared.
  bool handoff_in_flight() const { return handoff_in_flight_.load(std::memory_order_acquire); }
  void set_handoff_in_flight();
  void clear_handoff_in_flight();
  // Completes at the next change of the flag after `prepare`.
  async::Notify& handoff_state_changed() { return handoff_changed_; }

  // Summaries of every session, sorted by id (byte order).
  asio::awaitable<std::vector<SessionSummary>> summaries();
  asio::awaitable<std::vector<std::string>> ids();

 private:
  async::Mutex mu_;
  std::mutex map_mu_;  // changes of sessions_ (under mu_ too) and find
  std::map<std::string, SessionPtr> sessions_;
  std::set<std::string> teardown_;
  std::map<std::string, std::weak_ptr<async::Mutex>> registration_;
  std::atomic<bool> handoff_in_flight_{false};
  async::Notify handoff_changed_;
};

// Stops and kills a spawned child that never became a session (with its
// process group and everything related to it), closes its master and hands it
// to the reaper, so that nothing of it survives a failed spawn.
asio::awaitable<void> terminate_spawned_pty(PtyChild child);

// Tears every PTY session down for the daemon's shutdown: freezes each one,
// strikes them all in one lifecycle job, logs "[kill-all] session {} teardown
// failed: {}" per failure, and hands the children to the reaper.
asio::awaitable<void> kill_all_sessions(SessionTable& table);

}  // namespace orvel::daemon::session
