#include "daemon/agent/agent_session.h"

#include <signal.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "daemon/agent/attached.h"
#include "daemon/agent/gate_wait.h"
#include "daemon/crash.h"
#include "daemon/log.h"
#include "daemon/session/test_hooks.h"
#include "daemon/state.h"
#include "json/writer.h"
#include "orvel-agent-protocol/text.h"
#include "os/async/notify.h"
#include "os/async/task.h"
#include "os/utf8.h"

namespace orvel::daemon::agent {
namespace {

namespace ap = orvel::agent_protocol;
using namespace std::chrono_literals;
constexpr std::string_view kTarget = log_target::agent_runtime;

using Clock = std::chrono::steady_clock;

// Shared hold on the handoff gate: whether this daemon's handoff committed.
asio::awaitable<bool> handoff_has_committed(DaemonState& daemon) {
  auto gate = co_await daemon.handoff_gate.lock.lock_shared();
  co_return daemon.handoff_gate.committed;
}

// The status an event moves the session to; nothing for those that leave it.
std::optional<AgentStatus> status_of(const AgentEvent& event, bool answered_automatically) {
  using E = AgentEvent;
  return std::visit(
      [&](const auto& e) -> std::optional<AgentStatus> {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, E::PermissionRequest>) {
          return answered_automatically ? AgentStatus::Busy : AgentStatus::Waiting;
        } else if constexpr (std::is_same_v<T, E::TurnCompleted> || std::is_same_v<T, E::SessionEnded>) {
          return AgentStatus::Idle;
        } else if constexpr (std::is_same_v<T, E::QuotaRejected> || std::is_same_v<T, E::Diagnostic> ||
                             std::is_same_v<T, E::Raw>) {
          return std::nullopt;
        } else {
          return AgentStatus::Busy;
        }
      },
      event.value);
}

}  // namespace

std::uint64_t next_agent_incarnation() {
  static std::atomic<std::uint64_t> next{1};
  std::uint64_t current = next.load(std::memory_order_relaxed);
  do {
    if (current == UINT64_MAX) fatal("agent incarnation space exhausted");
  } while (!next.compare_exchange_weak(current, current + 1, std::memory_order_relaxed));
  return current;
}

namespace {
std::atomic<bool> handoff_waiting{false};
async::Notify& handoff_waiting_changed() {
  static async::Notify notify;
  return notify;
}
}  // namespace

void set_handoff_waiting(bool waiting) {
  handoff_waiting.store(waiting, std::memory_order_release);
  if (waiting) handoff_waiting_changed().notify_waiters();
}

std::atomic<bool>& handoff_seal() {
  static std::atomic<bool> seal{false};
  return seal;
}

void broadcast_event(DaemonState& daemon, const Event& event) { daemon.events.send(event_to_json_string(event)); }

void set_agent_status(DaemonState& daemon, AgentSession& session, const std::string& session_id, AgentStatus status,
                      const std::optional<std::string>& snippet) {
  if (session.status == status) return;
  session.status = status;
  Event changed{Event::StatusChanged{session_id, status,
                                     status == AgentStatus::Busy ? std::nullopt : snippet}};
  broadcast_event(daemon, changed);
}

std::expected<std::optional<AgentStdin::Completion>, std::string> submit_stdin_line(AgentSession& session,
                                                                                   std::string line) {
  if (!session.stdin_pipe) return std::unexpected("stdin closed");
  line += '\n';
  return session.stdin_pipe->submit(std::move(line));
}

asio::awaitable<std::expected<void, std::string>> stdin_written(std::optional<AgentStdin::Completion> completion) {
  if (!completion) co_return std::expected<void, std::string>{};
  auto result = co_await completion->recv();
  if (!result) co_return std::unexpected("stdin closed");
  co_return std::move(*result);
}

// ---------------------------------------------------------------- installing children

asio::awaitable<void> discard_started_child(AgentSpawnError& error) {
  if (!error.started) co_return;
  AgentChildHandle handle = std::move(*error.started);
  error.started.reset();
  handle.kill();
  co_await hand_agent_child_to_reaper(std::move(handle), std::nullopt);
}

asio::awaitable<std::optional<InstalledChild>> install_agent_child(DaemonState& daemon, const std::string& session_id,
                                                                   std::uint64_t incarnation, AgentChild child) {
  std::optional<InstalledChild> installed;
  std::optional<std::pair<AgentChildHandle, std::optional<proc::StartIdentity>>> previous;
  {
    auto guard = co_await daemon.agents.mutex.lock();
    const bool sealed = handoff_seal().load(std::memory_order_acquire);
    AgentSession* s = daemon.agents.find(session_id);
    if (s != nullptr && s->incarnation == incarnation && !sealed) {
      if (s->child) previous.emplace(std::move(*s->child), s->child_start);
      if (s->stdin_pipe) s->stdin_pipe->close();
      s->pid = child.pid;
      s->child_start = child.start;
      s->child = std::move(child.handle);
      s->stdin_pipe = child.in.valid() ? AgentStdin::create(daemon.executor, std::move(child.in),
                                                            std::move(child.in_unwritten))
                                       : nullptr;
      s->handoff_pipes = std::move(child.bundle);
      s->reservation_pending = false;
      s->initial_reservation = false;
      s->child_exited = false;
      installed.emplace(InstalledChild{AgentReaderContext{session_id, incarnation, s->adapter, s->journal},
                                       std::move(child.out), std::move(child.err)});
    } else if (s != nullptr && s->incarnation == incarnation && sealed) {
      if (s->initial_reservation) {
        daemon.agents.sessions.erase(session_id);
        log_info(kTarget, "[agent] session {}: removed initial reservation rejected by the handoff seal", session_id);
      } else {
        s->reservation_pending = false;
        log_info(kTarget, "[agent] session {}: rolled back resume reservation rejected by the handoff seal",
                 session_id);
      }
    }
  }
  if (previous) {
    // The child a resume replaces has normally exited; whatever is left of it
    // (its group too) is torn down beside the install, not before it: the new
    // child's readers start right away.
    async::spawn(daemon.executor, [child = std::move(previous->first), start = previous->second]() mutable
                 -> asio::awaitable<void> {
      const pid_t pid = child.pid();
      (void)co_await tear_down_agent_child(pid, start, std::move(child));
    });
  }
  if (installed) co_return installed;

  log_info(kTarget, "[agent] session {} removed, superseded, or sealed during spawn; killing orphan child {}",
           session_id, child.pid);
  // A refused group kill is covered by the handle's own SIGKILL.
  (void)co_await tear_down_agent_child(child.pid, child.start, std::move(child.handle));
  co_return std::nullopt;  // the pipes and the bundle close with `child`
}

// ---------------------------------------------------------------- events

std::string agent_event_line(std::string_view session_id, std::string_view journal_line) {
  std::string line = R"({"type":"AgentEvent","session_id":)";
  line.reserve(line.size() + session_id.size() + journal_line.size() + 8);
  json::Writer w(line);
  w.string(session_id);
  line += ',';
  line.append(journal_line.substr(1));  // "seq" and "event", and the closing brace
  line += '\n';
  return line;
}

asio::awaitable<std::uint64_t> emit_agent_event(const std::shared_ptr<SharedJournal>& journal,
                                                const std::string& session_id, AgentEvent event) {
  auto guard = co_await journal->mutex.lock();
  auto appended = emit_agent_event_locked(*journal, session_id, std::move(event));
  guard.unlock();
  if (appended.repair) co_await repair_journal(journal, std::move(*appended.repair));
  co_return appended.seq;
}

AgentJournal::Appended emit_agent_event_locked(SharedJournal& journal, const std::string& session_id,
                                               AgentEvent event) {
  auto appended = journal.journal.append(std::move(event));
  if (journal.attached->size() != 0) {
    journal.attached->deliver(std::make_shared<const std::string>(agent_event_line(session_id, appended.line)),
                              appended.seq);
  }
  return appended;
}

namespace {

asio::awaitable<void> journal_agent_event(const std::shared_ptr<SharedJournal>& journal, AgentEvent event) {
  auto guard = co_await journal->mutex.lock();
  auto appended = journal->journal.append(std::move(event));
  guard.unlock();
  if (appended.repair) co_await repair_journal(journal, std::move(*appended.repair));
}

}  // namespace

asio::awaitable<void> apply_agent_event(DaemonState& daemon, const AgentReaderContext& context, AgentEvent event) {
  using E = AgentEvent;
  std::optional<std::string> observed_id;
  std::optional<Event> notice;
  std::optional<std::string> auto_answered;
  bool current = false;
  bool journaled = false;
  std::optional<AgentJournal::Repair> repair;
  {
    auto guard = co_await daemon.agents.mutex.lock();
    AgentSession* s = daemon.agents.find(context.session_id);
    if (s != nullptr && s->incarnation == context.incarnation) {
      current = true;
      s->last_activity = Clock::now();
      if (const auto* text = event.get_if<E::AssistantText>()) {
        if (auto preview = compact_preview_text(text->text)) s->last_assistant_snippet = std::move(preview);
      }
      // Recorded in the journal only when it changes (a failed recording is
      // retried by the journal's own appends).
      observed_id = s->adapter->call([](ProviderAdapter& a) { return a.observed_provider_session_id(); });
      if (observed_id && observed_id != s->provider_session_id) {
        s->provider_session_id = observed_id;
      } else {
        observed_id.reset();
      }
      if (const auto* request = event.get_if<E::PermissionRequest>()) {
        bool answered = false;
        if (s->session_allowed_tools.contains(request->tool_name) && s->stdin_pipe) {
          auto line = s->adapter->call([&](ProviderAdapter& a) {
            return a.permission_answer_line(request->request_id, ap::PermissionDecision::allow());
          });
          // Queued behind earlier lines counts as sent: the pipe keeps the order.
          if (line) answered = submit_stdin_line(*s, std::move(*line)).has_value();
        }
        if (answered) {
          auto_answered = request->request_id;
        } else {
          s->pending_permissions.insert(request->request_id);
        }
      }
      if (const auto* resolved = event.get_if<E::PermissionResolved>()) s->pending_permissions.erase(resolved->request_id);
      if (const auto* quota = event.get_if<E::QuotaRejected>(); quota && !s->quota_notice_sent) {
        s->quota_notice_sent = true;
        notice.emplace(Event::ProviderNotice{
            context.session_id, NoticeKind::QuotaRejection, SessionKind::Agent, s->provider,
            "claude/sdk/rate-limit-rejected", quota->scope,
            quota->resets_at ? fmt::format("{}; resets at {}", quota->detail, *quota->resets_at) : quota->detail,
            std::nullopt});
      }
      if (auto status = status_of(event, auto_answered.has_value())) {
        const std::optional<std::string> snippet = s->last_assistant_snippet;
        set_agent_status(daemon, *s, context.session_id, *status, snippet);
      }
      // A pending request can be answered as soon as this lock goes, and an
      // allow_session answer finds its tool in the journal: the request is
      // journalled first.
      if (event.get_if<E::PermissionRequest>() != nullptr) {
        auto journal_guard = co_await context.journal->mutex.lock();
        repair = emit_agent_event_locked(*context.journal, context.session_id, std::move(event)).repair;
        journaled = true;
      }
    }
  }
  if (repair) co_await repair_journal(context.journal, std::move(*repair));
  if (journaled) co_await session::test_pause(std::nullopt, "ORVEL_DAEMON_TEST_PERMISSION_REQUEST_PAUSE_MS");
  if (!current) {
    // A stale reader (its session was removed or resumed): kept, told to no one.
    co_await journal_agent_event(context.journal, std::move(event));
    co_return;
  }
  if (observed_id) {
    auto guard = co_await context.journal->mutex.lock();
    context.journal->journal.record_provider_session_id(*observed_id);
  }
  if (notice) broadcast_event(daemon, *notice);
  if (!journaled) co_await emit_agent_event(context.journal, context.session_id, std::move(event));
  if (auto_answered) {
    AgentEvent resolved = E::PermissionResolved{*auto_answered, ap::PermissionDecision::allow_session()};
    co_await emit_agent_event(context.journal, context.session_id, std::move(resolved));
  }
}

asio::awaitable<bool> publish_agent_exit(DaemonState& daemon, IncarnationState& state,
                                         const std::shared_ptr<SharedJournal>& journal, const std::string& session_id,
                                         AgentEvent ended, Event exit) {
  if (!state.end.try_claim_end()) co_return false;
  co_await emit_agent_event(journal, session_id, std::move(ended));
  broadcast_event(daemon, exit);
  state.end.mark_end_done();
  co_return true;
}

// ---------------------------------------------------------------- readers

namespace {

// Waits for a child whose stdout has ended: 3 s, then its group and itself are
// killed and it gets 3 s more; after that the reaper takes it. -1 for a signal
// death or a child that could not be collected.
asio::awaitable<int> reap_agent_child_after_eof(AgentChildHandle child, std::optional<proc::StartIdentity> start) {
  auto wait = [&]() -> asio::awaitable<std::optional<int>> {
    const auto deadline = Clock::now() + 3s;
    for (;;) {
      if (auto code = child.poll()) co_return code;
      if (Clock::now() >= deadline) co_return std::nullopt;
      co_await async::sleep_for(25ms);
    }
  };
  if (auto code = co_await wait()) co_return *code;
  log_info(kTarget, "[agent] child {} lingering after stdout EOF; killing its process group", child.pid());
  (void)signal_agent_group(child.pid(), start, true, SIGKILL);
  child.kill();
  if (auto code = co_await wait()) co_return *code;
  log_info(kTarget, "[agent] child {} unreapable after SIGKILL; handing it to the central reaper", child.pid());
  co_await hand_agent_child_to_reaper(std::move(child), start);
  co_return -1;
}

asio::awaitable<std::optional<int>> observe_agent_exit(DaemonState& daemon, const AgentReaderContext& context) {
  std::optional<AgentChildHandle> child;
  std::optional<proc::StartIdentity> start;
  std::shared_ptr<AgentStdin> stdin_pipe;
  std::optional<AgentPipeBundle> bundle;
  {
    auto guard = co_await daemon.agents.mutex.lock();
    AgentSession* s = daemon.agents.find(context.session_id);
    if (s == nullptr) co_return std::nullopt;
    if (s->incarnation != context.incarnation) {
      log_info(kTarget, "[agent] stale reader (incarnation={}) observed exit for session {} (record incarnation={}); "
               "ignoring", context.incarnation, context.session_id, s->incarnation);
      co_return std::nullopt;
    }
    child = std::move(s->child);
    s->child.reset();
    start = s->child_start;
    stdin_pipe = std::move(s->stdin_pipe);
    bundle = std::move(s->handoff_pipes);
    s->handoff_pipes.reset();
  }
  if (stdin_pipe) stdin_pipe->close();
  bundle.reset();
  const int code = child ? co_await reap_agent_child_after_eof(std::move(*child), start) : -1;
  auto guard = co_await daemon.agents.mutex.lock();
  AgentSession* s = daemon.agents.find(context.session_id);
  if (s == nullptr || s->incarnation != context.incarnation) co_return std::nullopt;
  s->child_exited = true;
  co_return code;
}

asio::awaitable<void> finish_agent_incarnation(DaemonState& daemon, const AgentReaderContext& context, int code) {
  std::shared_ptr<IncarnationState> state;
  ap::SessionEndReason reason;
  {
    auto guard = co_await daemon.agents.mutex.lock();
    AgentSession* s = daemon.agents.find(context.session_id);
    if (s == nullptr || s->incarnation != context.incarnation) co_return;
    const bool interrupted = std::exchange(s->interrupt_requested, false);
    set_agent_status(daemon, *s, context.session_id, AgentStatus::Idle, std::nullopt);
    if (interrupted) {
      reason = ap::SessionEndReason::Interrupted;
    } else if (s->one_process_per_turn && code == 0) {
      co_return;  // only the turn ended; the next input resumes
    } else {
      reason = code == 0 ? ap::SessionEndReason::Completed : ap::SessionEndReason::Crashed;
    }
    state = s->incarnation_state;
  }
  AgentEvent ended = AgentEvent::SessionEnded{reason, code, std::nullopt};
  Event exit{Event::Exit{context.session_id, code, std::nullopt, false}};
  co_await publish_agent_exit(daemon, *state, context.journal, context.session_id, std::move(ended), std::move(exit));
}

asio::awaitable<void> end_of_stream(DaemonState& daemon, const AgentReaderContext& context, bool is_stderr) {
  if (co_await handoff_has_committed(daemon)) co_return;  // the successor owns the child now
  ReaderExitState& exit = *context.exit_state;
  std::optional<int> finish_with;
  if (is_stderr) {
    std::lock_guard lock(exit.mu);
    exit.stderr_done = true;
    if (!exit.finalized && exit.exit_known) {
      exit.finalized = true;
      finish_with = exit.exit_code;
    }
  } else {
    const auto code = co_await observe_agent_exit(daemon, context);
    if (!code) co_return;
    std::lock_guard lock(exit.mu);
    exit.exit_known = true;
    exit.exit_code = *code;
    if (!exit.finalized && exit.stderr_done) {
      exit.finalized = true;
      finish_with = *code;
    }
  }
  if (finish_with) co_await finish_agent_incarnation(daemon, context, *finish_with);
}

std::string too_long_message(bool is_stderr, std::size_t bytes) {
  return fmt::format("dropped a {} line of {} bytes: agent output lines are limited to {} bytes",
                     is_stderr ? "stderr" : "stdout", bytes, kMaxAgentLineBytes);
}

asio::awaitable<void> wait_readable(asio::posix::stream_descriptor& stream) {
  co_await stream.async_wait(asio::posix::stream_descriptor::wait_read, asio::experimental::as_tuple(asio::use_awaitable));
}

// Waits, holding the gate, for more of an incomplete line: true when the
// stream is readable (or failed: the read tells), false when a handoff has
// waited for the gate longer than the bound (`release_by` is set then).
asio::awaitable<bool> wait_for_rest_of_line(asio::posix::stream_descriptor& stream,
                                            std::optional<Clock::time_point>& release_by) {
  using namespace asio::experimental::awaitable_operators;
  while (!release_by) {
    auto interest = handoff_waiting_changed().prepare();
    if (handoff_waiting.load(std::memory_order_acquire)) {
      release_by = Clock::now() + kLineCompletionBound;
    } else if ((co_await (wait_readable(stream) || interest.wait())).index() == 0) {
      co_return true;
    }
  }
  const auto left = *release_by - Clock::now();
  co_return left > Clock::duration::zero() && co_await async::with_timeout(wait_readable(stream), left);
}

asio::awaitable<void> run_agent_reader(DaemonState& daemon, AgentReaderContext context, os::Fd fd, bool is_stderr) {
  log_info(kTarget, "[agent] reader start session={} incarnation={} stderr={}", context.session_id,
           context.incarnation, is_stderr);
  {
    asio::posix::stream_descriptor stream(co_await asio::this_coro::executor, fd.release());
    asio::error_code ignored;
    stream.non_blocking(true, ignored);
    LineSplitter lines;
    std::array<char, 8192> buffer;
    // The gate stays held while the bytes read end in half a line: a handoff
    // taking it then would leave that half here and the successor only the
    // rest. Bounded once a handoff waits (`let_go` until the line is whole).
    std::optional<async::RwLock::Guard> held;
    std::optional<Clock::time_point> release_by;
    std::size_t incomplete = 0;  // bytes read since the last "\n"
    bool let_go = false;
    bool reading = true;
    while (reading) {
      if (incomplete == 0) let_go = false;
      if (held && (incomplete == 0 || let_go)) {
        held.reset();
        release_by.reset();
      }
      asio::error_code ec;
      if (held) {
        if (!co_await wait_for_rest_of_line(stream, release_by)) {
          log_info(kTarget, "[agent] handoff gate let go with half a line session={} stderr={} bytes={}",
                   context.session_id, is_stderr, incomplete);
          let_go = true;
          continue;
        }
      } else {
        auto [wait_ec] = co_await stream.async_wait(asio::posix::stream_descriptor::wait_read,
                                                    asio::experimental::as_tuple(asio::use_awaitable));
        ec = wait_ec;
      }
      std::size_t n = 0;
      if (!ec) {
        // Every read happens under the handoff gate and before a commit: once
        // a successor owns the pipes, this daemon takes nothing more from them
        // (during a handoff the reader waits here).
        if (!held) held.emplace(co_await daemon.handoff_gate.lock.lock_shared());
        if (daemon.handoff_gate.committed) {
          log_info(kTarget, "[agent] reader retired after handoff session={} incarnation={} stderr={}",
                   context.session_id, context.incarnation, is_stderr);
          co_return;
        }
        n = stream.read_some(asio::buffer(buffer), ec);
      }
      if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::interrupted) continue;
      if (ec == asio::error::eof) {
        lines.finish();
        reading = false;
      } else if (ec) {
        break;  // a read error ends the stream as its end does
      } else {
        const std::string_view bytes(buffer.data(), n);
        const std::size_t last = bytes.rfind('\n');
        incomplete = last == std::string_view::npos ? incomplete + n : n - last - 1;
        lines.feed(bytes);
      }
      while (auto piece = lines.next()) {
        std::vector<AgentEvent> events;
        if (auto* too_long = std::get_if<LineSplitter::TooLong>(&*piece)) {
          events.push_back(AgentEvent::Diagnostic{too_long_message(is_stderr, too_long->bytes)});
        } else {
          std::string& line = std::get<std::string>(*piece);
          if (ap::is_blank(line)) continue;
          if (!os::is_valid_utf8(line)) {
            reading = false;
            break;
          }
          if (is_stderr) {
            events.push_back(AgentEvent::Diagnostic{std::move(line)});
          } else {
            events = context.adapter->call([&](ProviderAdapter& a) { return a.parse_output_line(line); });
          }
        }
        for (AgentEvent& event : events) co_await apply_agent_event(daemon, context, std::move(event));
      }
    }
  }  // the descriptor closes here
  log_info(kTarget, "[agent] reader eof session={} incarnation={} stderr={}", context.session_id, context.incarnation,
           is_stderr);
  co_await end_of_stream(daemon, context, is_stderr);
}

}  // namespace

void spawn_agent_readers(DaemonState& daemon, InstalledChild child) {
  async::spawn(daemon.executor, run_agent_reader(daemon, child.context, std::move(child.out), false));
  async::spawn(daemon.executor, run_agent_reader(daemon, std::move(child.context), std::move(child.err), true));
}

// ---------------------------------------------------------------- kill, list, detach

asio::awaitable<KillAgentOutcome> kill_agent_session(DaemonState& daemon, const std::string& session_id) {
  AgentSession record;
  {
    auto guard = co_await daemon.agents.mutex.lock();
    if (handoff_seal().load(std::memory_order_acquire)) co_return KillAgentOutcome::Refused;
    auto node = daemon.agents.sessions.extract(session_id);
    if (node.empty()) co_return KillAgentOutcome::NotFound;
    daemon.agents.tearing_down.insert(session_id);
    record = std::move(node.mapped());
  }
  if ((!record.child_exited && record.pid > 0) || record.child) {
    auto killed = co_await tear_down_agent_child(record.pid, record.child_start, std::move(record.child));
    record.child.reset();
    if (!killed) log_info(kTarget, "[agent] kill {}: group signal refused: {}", session_id, killed.error());
  }
  record.handoff_pipes.reset();
  if (record.stdin_pipe) record.stdin_pipe->close();
  record.stdin_pipe.reset();

  AgentEvent ended = AgentEvent::SessionEnded{ap::SessionEndReason::Interrupted, std::nullopt, "session killed"};
  Event exit{Event::Exit{session_id, -1, std::nullopt, true}};
  if (!co_await publish_agent_exit(daemon, *record.incarnation_state, record.journal, session_id, std::move(ended),
                                   std::move(exit))) {
    co_await record.incarnation_state->end.wait_end_done();
  }
  {
    auto guard = co_await record.journal->mutex.lock();
    record.journal->attached->clear();
  }
  broadcast_event(daemon, Event{Event::StatusChanged{session_id, AgentStatus::Idle, std::nullopt}});
  {
    auto guard = co_await daemon.agents.mutex.lock();
    daemon.agents.tearing_down.erase(session_id);
  }
  co_return KillAgentOutcome::Killed;
}

asio::awaitable<std::vector<SessionInfo>> list_agent_sessions(DaemonState& daemon) {
  std::vector<SessionInfo> out;
  const auto now = Clock::now();
  auto guard = co_await daemon.agents.mutex.lock();
  for (const auto& [id, s] : daemon.agents.sessions) {
    SessionInfo info;
    info.session_id = id;
    info.pid = s.pid > 0 ? static_cast<std::uint32_t>(s.pid) : 0;
    info.cwd = s.spawn_params.settings.cwd;
    info.state = s.child_exited && !s.one_process_per_turn ? SessionState::exited(-1) : SessionState::active();
    info.idle_seconds =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - s.last_activity).count());
    info.status = s.status;
    info.status_observed = true;
    info.kind = SessionKind::Agent;
    info.composer_attestation = ComposerAttestation::NotTyped;
    out.push_back(std::move(info));
  }
  co_return out;
}

asio::awaitable<bool> detach_agent_session(DaemonState& daemon, const std::string& session_id,
                                           const ConnectionWriter* key) {
  std::shared_ptr<SharedJournal> journal;
  {
    auto guard = co_await daemon.agents.mutex.lock();
    AgentSession* s = daemon.agents.find(session_id);
    if (s == nullptr) co_return false;
    journal = s->journal;
  }
  auto guard = co_await journal->mutex.lock();
  journal->attached->detach(key);
  co_return true;
}

asio::awaitable<void> detach_agent_connection(DaemonState& daemon, const ConnectionWriter* key) {
  std::vector<std::shared_ptr<SharedJournal>> journals;
  {
    auto guard = co_await daemon.agents.mutex.lock();
    for (auto& [id, s] : daemon.agents.sessions) journals.push_back(s.journal);
  }
  for (auto& journal : journals) {
    auto guard = co_await journal->mutex.lock();
    journal->attached->detach(key);
  }
}

asio::awaitable<std::vector<std::string>> agent_session_ids(DaemonState& daemon) {
  std::vector<std::string> ids;
  auto guard = co_await daemon.agents.mutex.lock();
  for (const auto& [id, s] : daemon.agents.sessions) ids.push_back(id);
  co_return ids;
}

}  // namespace orvel::daemon::agent
