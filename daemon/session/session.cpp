#include "daemon/session/session.h"

#include "daemon/memory_trim.h"

#include <fcntl.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "daemon/log.h"
#include "daemon/session/lifecycle.h"
#include "daemon/session/reaper.h"
#include "daemon/session/terminal_perf.h"
#include "daemon/session/test_hooks.h"
#include "os/async/blocking.h"
#include "os/async/oneshot.h"

namespace orvel::daemon::session {
namespace {

using StrikeOutcome = std::expected<void, os::Error>;

// Below this much history a snapshot is written out at once, in less time
// than a hand-over to a worker thread takes.
constexpr std::uint64_t kSerializeInPlaceBytes = 64 * 1024;

// The reap handle of a spawned child the daemon still owns, which is released
// with it. Runs under the PTY lock.
std::optional<ReapHandle> take_reap_handle(PtyChild& child) {
  if (child.identity.kind != ChildIdentity::Kind::Spawned || child.released || child.pid < 2) return std::nullopt;
  child.released = true;
  ReapHandle handle;
  handle.kind = ReapHandle::Kind::Pid;
  handle.pid = child.pid;
  handle.start = child.identity.start;
  return handle;
}

}  // namespace

asio::awaitable<std::expected<TerminalSnapshot, std::string>> serialize_frozen(HeadlessTerminal& frozen,
                                                                               const std::string& session_id) {
  auto serializing = begin_stage(StageDescription{.session_id = session_id, .stage = "snapshot_serialize"});
  co_await test_pause(fmt::format("[snapshot-test-pause] session={}", session_id),
                      "ORVEL_DAEMON_TEST_SNAPSHOT_SERIALIZE_PAUSE_MS");
  auto serialize = [&frozen]() -> std::expected<TerminalSnapshot, std::string> {
    auto snap = frozen.serialize_snapshot();
    if (!snap) return std::unexpected(std::move(snap.error()));
    return std::move(snap->snapshot);
  };
  // Writing out a long history is milliseconds of CPU: not on a runtime thread.
  if (frozen.terminal().scrollback_bytes() < kSerializeInPlaceBytes) co_return serialize();
  co_return co_await async::run_blocking(serialize);
}

Session::~Session() { request_memory_trim(); }

Session::Session(SessionParts parts)
    : state{std::move(parts.main), std::move(parts.notice), nullptr, parts.operator_input_only,
            parts.input_policy_classified, parts.provider, detection::SessionDetector(parts.provider), {}, {}, false,
            {}, ComposerAttestation::Unknown} {
  pty.child = std::move(parts.child);
  state.detection.current_status = parts.initial_status;
  const auto paste = state.main.mode(vt::mode::kBracketedPaste);
  auto [opened, receiver] = SessionInput::open(paste && *paste, parts.coordination, parts.pending_logical_inputs);
  input = std::move(opened);
  queue_.emplace(std::move(receiver));
}

asio::awaitable<std::optional<InputReceiver>> Session::take_pty_input_queue() {
  auto guard = co_await queue_lock_.lock();
  std::optional<InputReceiver> out;
  if (queue_) {
    out.emplace(std::move(*queue_));
    queue_.reset();
  }
  co_return out;
}

asio::awaitable<std::optional<AgentProvider>> Session::agent_provider() {
  auto guard = co_await state_lock.lock();
  co_return state.provider;
}

asio::awaitable<void> Session::set_input_policy(bool only) {
  auto guard = co_await state_lock.lock();
  state.operator_input_only = only;
  state.input_policy_classified = true;
}

asio::awaitable<bool> Session::operator_input_only() {
  auto guard = co_await state_lock.lock();
  co_return state.operator_input_only;
}

asio::awaitable<ReaderControl> Session::reader_control() {
  auto guard = co_await state_lock.lock();
  co_return state.reader_control;
}

asio::awaitable<void> Session::install_reader_control(ReaderControl control) {
  auto guard = co_await state_lock.lock();
  state.reader_control = std::move(control);
}

asio::awaitable<bool> Session::is_current_reader_control(const ReaderControl& control) {
  auto guard = co_await state_lock.lock();
  co_return state.reader_control != nullptr && state.reader_control == control;
}

asio::awaitable<std::expected<os::Fd, os::Error>> Session::clone_pty_master_fd() {
  auto guard = co_await pty_lock.lock();
  auto fd = clone_master_fd(pty.child);
  if (!fd) co_return std::unexpected(fd.error());
  const int flags = ::fcntl(fd->get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd->get(), F_SETFL, flags | O_NONBLOCK) < 0) co_return std::unexpected(os::Error::last());
  co_return std::move(*fd);
}

asio::awaitable<std::pair<std::uint16_t, std::uint16_t>> Session::pty_size() {
  auto guard = co_await pty_lock.lock();
  co_return std::pair{pty.child.rows, pty.child.cols};
}

asio::awaitable<std::int32_t> Session::child_pid() {
  auto guard = co_await pty_lock.lock();
  co_return pty.child.pid;
}

asio::awaitable<AgentStatus> Session::status() {
  auto guard = co_await state_lock.lock();
  co_return state.detection.current_status;
}

asio::awaitable<std::expected<void, SignalError>> Session::signal(int signo) {
  auto guard = co_await pty_lock.lock();
  co_return signal_child(pty.child, signo);
}

asio::awaitable<std::optional<std::string>> Session::codex_resume_session_id() {
  auto guard = co_await state_lock.lock();
  if (state.provider != AgentProvider::Codex) co_return std::nullopt;
  auto id = detection::read_codex_resume_id(state.main.terminal(), state.detector);
  if (!id || !*id) co_return std::nullopt;
  co_return std::string(**id);
}

asio::awaitable<std::expected<FrozenScreen, std::string>> Session::freeze(const std::string& session_id) {
  auto waiting = begin_stage(StageDescription{.session_id = session_id, .stage = "snapshot_lock"});
  auto guard = co_await state_lock.lock();
  waiting.finish();
  auto copy = state.main.clone();
  if (!copy) co_return std::unexpected(copy.error().message());
  co_return FrozenScreen{std::move(*copy), state.provider, state.detection.current_status};
}

asio::awaitable<std::expected<TerminalSnapshot, std::string>> Session::snapshot(const std::string& session_id) {
  auto frozen = co_await freeze(session_id);
  if (!frozen) co_return std::unexpected(std::move(frozen.error()));
  co_return co_await serialize_frozen(frozen->terminal, session_id);
}

asio::awaitable<std::optional<TerminalAttemptArchive>> Session::capture_attempt_archive(const std::string& session_id) {
  TerminalAttemptArchive archive;
  {
    auto guard = co_await pty_lock.lock();
    if (!pty.child.attempt_binding) co_return std::nullopt;
    archive.binding = *pty.child.attempt_binding;
    archive.cwd = pty.child.cwd;
    archive.observed_exit_code = pty.observed_exit_code;
  }
  archive.session_id = session_id;
  auto guard = co_await state_lock.lock();
  auto transfer = state.main.snapshot_for_transfer();
  archive.snapshot = std::move(transfer.snapshot);
  archive.unavailable_reason = std::move(transfer.unavailable_reason);
  co_return archive;
}

asio::awaitable<std::expected<void, std::string>> Session::resize(std::uint16_t cols, std::uint16_t rows) {
  // The bound of Spawn: no resize gives a session a size it could not be spawned with.
  if (auto size = check_terminal_size(cols, rows); !size) co_return std::unexpected(std::move(size.error()));
  std::uint16_t old_cols = 0, old_rows = 0;
  {
    auto guard = co_await pty_lock.lock();
    old_cols = pty.child.cols;
    old_rows = pty.child.rows;
    if (auto resized = resize_pty(pty.child, cols, rows); !resized) co_return std::unexpected(resized.error().text());
  }
  std::optional<std::string> failure;
  {
    auto guard = co_await state_lock.lock();
    if (!state.notice) {
      if (auto m = state.main.resize(cols, rows); !m) failure = m.error().message();
    } else if (auto before = state.notice->serialize_snapshot(); !before || before->degraded) {
      failure = "cannot preserve notice projection for resize rollback";
    } else {
      std::optional<std::string> error;
      if (auto r = state.notice->resize(cols, rows); !r) {
        error = r.error().message();
      } else if (auto m = state.main.resize(cols, rows); !m) {
        error = m.error().message();
      }
      state.notice->take_replies();
      if (error) {
        auto rebuilt = HeadlessTerminal::notice_projection(before->snapshot);
        if (rebuilt) {
          state.notice = std::move(*rebuilt);
          failure = std::move(error);
        } else {
          failure = fmt::format("terminal resize failed ({}); notice projection rollback failed ({})", *error,
                                rebuilt.error().message());
        }
      }
    }
  }
  if (!failure) co_return std::expected<void, std::string>{};
  auto guard = co_await pty_lock.lock();
  if (auto back = resize_pty(pty.child, old_cols, old_rows); !back) {
    co_return std::unexpected(fmt::format("headless resize failed ({}); PTY rollback failed ({})", *failure,
                                          back.error().text()));
  }
  co_return std::unexpected(std::move(*failure));
}

std::optional<std::int32_t> Session::poll_child_exit_locked() {
  if (pty.observed_exit_code) return pty.observed_exit_code;
  PtyChild& child = pty.child;
  if (child.identity.kind != ChildIdentity::Kind::Spawned || child.released || child.pid < 2) return std::nullopt;
  int status = 0;
  const pid_t r = ::waitpid(child.pid, &status, WNOHANG);
  if (r == child.pid) {
    child.released = true;
    if (WIFEXITED(status)) {
      pty.observed_exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      pty.observed_exit_code = 128 + WTERMSIG(status);
    }
    return pty.observed_exit_code;
  }
  if (r < 0 && errno == ECHILD) child.released = true;
  return std::nullopt;
}

void Session::finish_kill(std::expected<void, std::string> outcome) {
  {
    std::lock_guard lock(kill_mu_);
    kill_outcome_ = std::move(outcome);
  }
  kill_done_.notify_waiters();
}

asio::awaitable<std::expected<void, std::string>> Session::kill() {
  if (kill_requested.exchange(true)) {
    // The first kill's outcome, not a success for a child that may still run.
    for (;;) {
      auto interest = kill_done_.prepare();
      {
        std::lock_guard lock(kill_mu_);
        if (kill_outcome_) co_return *kill_outcome_;
      }
      co_await interest.wait();
    }
  }
  FreezeRecord record;
  std::optional<ReapHandle> reap;
  {
    auto guard = co_await pty_lock.lock();
    record = freeze_child(pty.child);
    reap = take_reap_handle(pty.child);
  }
  auto [done, outcome_wait] = async::oneshot<StrikeOutcome>();
  // The job is built outside the co_await expression: GCC 12 destroys the
  // captures of a lambda made inside one twice.
  LifecycleJob job = [done = std::move(done), record]() mutable { done.send(strike_frozen(record)); };
  co_await submit_until_accepted(lifecycle_executor(), std::move(job));
  std::expected<void, std::string> outcome;
  auto strike = co_await outcome_wait.recv();
  if (!strike) {
    outcome = std::unexpected(std::string("PTY teardown worker stopped"));
  } else if (!*strike) {
    outcome = std::unexpected(strike->error().text());
  }
  if (reap) co_await hand_to_reaper_until_tracked(std::move(*reap));
  finish_kill(outcome);
  co_return outcome;
}

std::string format_open_master_summary(const std::vector<SessionSummary>& sessions) {
  std::string out = fmt::format("open_master_count={} sessions=[", sessions.size());
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("{}(pid={},master_fd={})", sessions[i].session_id, sessions[i].pid, sessions[i].master_fd);
  }
  out += "]";
  return out;
}

SessionPtr SessionTable::Locked::lookup(const std::string& id) const {
  auto it = table_->sessions_.find(id);
  return it == table_->sessions_.end() ? nullptr : it->second;
}

bool SessionTable::Locked::insert(const std::string& id, SessionPtr session) {
  if (table_->handoff_in_flight() || table_->teardown_.contains(id)) return false;
  std::lock_guard map(table_->map_mu_);
  auto& slot = table_->sessions_[id];
  if (slot) slot->retired.store(true, std::memory_order_release);
  slot = std::move(session);
  return true;
}

SessionPtr SessionTable::Locked::remove_if_same(const std::string& id, const SessionPtr& session) {
  std::lock_guard map(table_->map_mu_);
  auto it = table_->sessions_.find(id);
  if (it == table_->sessions_.end() || it->second != session) return nullptr;
  SessionPtr removed = std::move(it->second);
  table_->sessions_.erase(it);
  removed->retired.store(true, std::memory_order_release);
  return removed;
}

std::vector<std::pair<std::string, SessionPtr>> SessionTable::Locked::entries() const {
  return {table_->sessions_.begin(), table_->sessions_.end()};
}

std::shared_ptr<async::Mutex> SessionTable::Locked::registration_lock(const std::string& id) {
  auto& locks = table_->registration_;
  std::erase_if(locks, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = locks[id];
  // The last holder may let go at any moment, the purge above included.
  if (auto live = slot.lock()) return live;
  auto lock = std::make_shared<async::Mutex>();
  slot = lock;
  return lock;
}

asio::awaitable<SessionTable::Locked> SessionTable::lock() {
  auto guard = co_await mu_.lock();
  co_return Locked(this, std::move(guard));
}

asio::awaitable<SessionPtr> SessionTable::find(const std::string& id) {
  std::lock_guard map(map_mu_);
  auto it = sessions_.find(id);
  co_return it == sessions_.end() ? nullptr : it->second;
}

asio::awaitable<RegistrationGuard> SessionTable::lock_registration(const std::string& id) {
  RegistrationGuard held;
  {
    auto table = co_await this->lock();
    held.lock = table.registration_lock(id);
  }
  held.guard = co_await held.lock->lock();
  co_return held;
}

void SessionTable::set_handoff_in_flight() {
  handoff_in_flight_.store(true, std::memory_order_release);
  handoff_changed_.notify_waiters();
}

void SessionTable::clear_handoff_in_flight() {
  handoff_in_flight_.store(false, std::memory_order_release);
  handoff_changed_.notify_waiters();
}

asio::awaitable<std::vector<SessionSummary>> SessionTable::summaries() {
  std::vector<std::pair<std::string, SessionPtr>> entries;
  {
    auto table = co_await lock();
    entries = table.entries();
  }
  std::vector<SessionSummary> out;
  out.reserve(entries.size());
  for (auto& [id, session] : entries) {
    auto guard = co_await session->pty_lock.lock();
    out.push_back(SessionSummary{id, session->pty.child.pid, session->pty.child.master.get()});
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.session_id < b.session_id; });
  co_return out;
}

asio::awaitable<std::vector<std::string>> SessionTable::ids() {
  auto table = co_await lock();
  std::vector<std::string> out;
  for (auto& [id, session] : table.entries()) out.push_back(id);
  co_return out;
}

asio::awaitable<void> terminate_spawned_pty(PtyChild child) {
  const FreezeRecord record = freeze_child(child);
  auto reap = take_reap_handle(child);
  child.master.reset();
  auto [done, outcome_wait] = async::oneshot<StrikeOutcome>();
  LifecycleJob job = [done = std::move(done), record]() mutable { done.send(strike_frozen(record)); };
  co_await submit_until_accepted(lifecycle_executor(), std::move(job));
  (void)co_await outcome_wait.recv();
  if (reap) co_await hand_to_reaper_until_tracked(std::move(*reap));
}

asio::awaitable<void> kill_all_sessions(SessionTable& table) {
  std::vector<std::pair<std::string, SessionPtr>> listed;
  {
    auto locked = co_await table.lock();
    listed = locked.entries();
    for (auto& [id, session] : listed) session->shutdown_begun.store(true, std::memory_order_release);
  }
  struct Claimed {
    std::string id;
    SessionPtr session;
    FreezeRecord record;
    std::optional<ReapHandle> reap;
  };
  std::vector<Claimed> claimed;
  for (auto& [id, session] : listed) {
    if (session->kill_requested.exchange(true)) continue;  // a kill of it is under way
    auto guard = co_await session->pty_lock.lock();
    Claimed c{id, session, freeze_child(session->pty.child), take_reap_handle(session->pty.child)};
    claimed.push_back(std::move(c));
  }
  if (claimed.empty()) co_return;
  std::vector<FreezeRecord> records;
  for (const auto& c : claimed) records.push_back(c.record);
  auto [done, outcome_wait] = async::oneshot<std::vector<StrikeOutcome>>();
  LifecycleJob strike = [done = std::move(done), records = std::move(records)]() mutable {
    done.send(strike_frozen_batch(records));
  };
  co_await submit_until_accepted(lifecycle_executor(), std::move(strike));
  auto outcomes = co_await outcome_wait.recv();
  for (std::size_t i = 0; i < claimed.size(); ++i) {
    std::expected<void, std::string> outcome;
    if (!outcomes) {
      outcome = std::unexpected(std::string("PTY teardown worker stopped"));
    } else if (i < outcomes->size() && !(*outcomes)[i]) {
      outcome = std::unexpected((*outcomes)[i].error().text());
      log_warn(log_target::session, "[kill-all] session {} teardown failed: {}", claimed[i].id, outcome.error());
    }
    claimed[i].session->finish_kill(std::move(outcome));
  }
  for (auto& c : claimed) {
    if (c.reap) co_await hand_to_reaper_until_tracked(std::move(*c.reap));
  }
}

}  // namespace orvel::daemon::session
