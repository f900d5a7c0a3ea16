// Detach, List, Signal and Kill of PTY sessions.
#include <fmt/format.h>

#include <array>
#include <utility>

#include "daemon/agent/agent_session.h"
#include "daemon/log.h"
#include "daemon/recovery/client.h"
#include "daemon/server/commands.h"
#include "daemon/server/commands_agent.h"
#include "daemon/server/connection.h"
#include "daemon/server/geometry.h"
#include "daemon/session/test_hooks.h"

namespace orvel::daemon {
namespace {

std::string not_found_text(const std::string& id) { return fmt::format("session not found: {}", id); }

// Compared byte for byte: upper case with the "SIG" prefix only.
std::optional<int> signal_number(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, int>, 6> kSignals{{
      {"SIGINT", 2}, {"SIGKILL", 9}, {"SIGTERM", 15}, {"SIGCONT", 18}, {"SIGTSTP", 20}, {"SIGWINCH", 28}}};
  for (const auto& [n, number] : kSignals) {
    if (n == name) return number;
  }
  return std::nullopt;
}

asio::awaitable<SessionInfo> describe(const std::string& id, session::Session& s) {
  SessionInfo info;
  info.session_id = id;
  info.kind = SessionKind::Pty;
  {
    auto guard = co_await s.pty_lock.lock();
    info.pid = static_cast<std::uint32_t>(s.pty.child.pid);
    info.cwd = s.pty.child.cwd;
    // A child that ended stays Exited in every later listing too.
    if (const auto code = s.poll_child_exit_locked()) info.state = SessionState::exited(*code);
    info.idle_seconds = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(session::Clock::now() - s.last_input()).count());
  }
  {
    auto guard = co_await s.state_lock.lock();
    session::StatePart& state = s.state;
    info.status = state.detection.current_status;
    info.status_observed = state.detection.status_detected;
    auto line = detection::read_composer_line(state.main.view(), state.detector);
    if (line) {
      info.composer_text = std::move(*line);
    } else {
      log_warn(log_target::session, "[composer] failed to read composer line: {}", line.error().message());
    }
  }
  info.composer_attestation = s.input->declared_composer_attestation();
  co_return info;
}

}  // namespace

asio::awaitable<Event> detach_command(DaemonState& daemon, const std::string& id, ConnectionWriter& writer) {
  log_info(log_target::connection, "[detach] session={}", id);
  bool pty = false;
  {
    auto table = co_await daemon.sessions.lock();
    pty = table.contains(id);
  }
  if (!pty) {
    if (co_await detach_agent_command(daemon, id, writer)) co_return Event{Event::Ok{}};
    co_return error_event(ErrorCode::SessionNotFound, not_found_text(id));
  }
  if (auto entry = co_await daemon.fanout.entry(id)) {
    auto guard = co_await entry->mutex.lock();
    entry->remove_connection(session::SubscriberRole::Attached, writer.key());
  }
  const session::ViewerKey key = viewer_key(writer.key());
  bool had_entry = false;
  session::GeometrySummary before, after;
  session::SizeDecision decision;
  std::optional<std::string> viewer;
  {
    auto registry = co_await daemon.viewers.lock();
    if (auto* geometry = registry.find(id)) {
      had_entry = true;
      before = geometry->summary();
      viewer = geometry->viewer_id_of(key);
      decision = geometry->remove_viewer(key);
      after = geometry->summary();
    }
  }
  if (had_entry) {
    ResizeOutcome outcome;
    if (decision.changed) {
      auto registration = co_await daemon.sessions.lock_registration(id);
      outcome = co_await apply_terminal_resize(daemon, id, decision.size);
    }
    log_terminal_geometry_event({"detach", id, key, viewer, std::nullopt, before, after,
                                 decision.changed ? std::optional(decision.size) : std::nullopt, outcome});
  }
  co_await daemon.clients.unregister_client(id, writer.key());
  co_return Event{Event::Ok{}};
}

asio::awaitable<Event> list_command(DaemonState& daemon) {
  std::vector<std::pair<std::string, session::SessionPtr>> entries;
  {
    auto table = co_await daemon.sessions.lock();
    entries = table.entries();
  }
  Event::SessionList list;
  list.sessions.reserve(entries.size());
  for (const auto& [id, s] : entries) list.sessions.push_back(co_await describe(id, *s));
  std::vector<SessionInfo> agents = co_await agent::list_agent_sessions(daemon);
  list.sessions.insert(list.sessions.end(), std::make_move_iterator(agents.begin()),
                       std::make_move_iterator(agents.end()));
  co_return Event{std::move(list)};
}

asio::awaitable<Event> signal_command(DaemonState& daemon, const Command::Signal& c) {
  log_info(log_target::connection, "[signal] session={} signal={}", c.session_id, c.signal);
  const auto number = signal_number(c.signal);
  if (!number) co_return error_event(ErrorCode::UnknownSignal, fmt::format("unknown signal: {}", c.signal));
  auto s = co_await daemon.sessions.find(c.session_id);
  if (!s) co_return error_event(ErrorCode::SessionNotFound, not_found_text(c.session_id));
  auto sent = co_await s->signal(*number);
  if (sent) co_return Event{Event::Ok{}};
  const bool not_found = sent.error().kind == session::SignalError::Kind::NotFound;
  co_return error_event(not_found ? std::optional(ErrorCode::SessionNotFound) : std::nullopt, std::move(sent.error().text));
}

asio::awaitable<Event> kill_command(DaemonState& daemon, const std::string& id) {
  auto gate = co_await daemon.handoff_gate.lock.lock_shared();
  if (daemon.handoff_gate.committed) {
    co_return error_event(ErrorCode::RetryOnSuccessor, "daemon handoff already committed; retry against the adopting daemon");
  }
  auto registration = co_await daemon.sessions.lock_registration(id);
  log_info(log_target::connection, "[kill] session={}", id);
  if (!co_await daemon.sessions.find(id)) {
    // An agent session of that id; with neither, the steps below find nothing.
    if (auto reply = co_await kill_agent_command(daemon, id)) co_return std::move(*reply);
  }
  session::SessionPtr s;
  bool in_flight = false;
  {
    auto table = co_await daemon.sessions.lock();
    in_flight = daemon.sessions.handoff_in_flight();
    if (!in_flight) {
      if (auto found = table.lookup(id)) {
        s = table.remove_if_same(id, found);
        table.add_teardown(id);
      }
    }
  }
  if (in_flight) {
    log_warn(log_target::connection, "[kill] refusing session {}: handoff transfer in flight", id);
    co_return error_event(ErrorCode::RetryOnSuccessor,
                    fmt::format("daemon handoff in progress; retry killing session {} against the new daemon", id));
  }
  std::expected<void, std::string> outcome = std::unexpected(not_found_text(id));
  if (s) {
    auto control = co_await s->reader_control();
    if (control) control->request_retire();
    outcome = co_await s->kill();
    if (outcome && control) co_await session::wait_reader_stopped(control);
  }
  const auto entry = co_await daemon.fanout.remove(id);
  std::optional<recovery::AnnouncedArchive> archive;
  if (outcome) {
    if (auto captured = co_await s->capture_attempt_archive(id)) {
      archive = recovery::announce_attempt_archive(daemon.recovery, std::move(*captured));
    }
    auto resume_id = co_await s->codex_resume_session_id();
    const Event exit{Event::Exit{id, 137, std::move(resume_id), true}};
    daemon.events.send(event_to_json_string(exit));
    if (entry) co_await session::publish_session_end(*s, id, *entry, exit);
    co_await session::test_pause(fmt::format("[kill-test-pause] session={}", id),
                                 "ORVEL_DAEMON_TEST_KILL_AFTER_EXIT_PAUSE_MS");
    co_await recovery::end_session(daemon.recovery, id);
  }
  co_await daemon.clients.remove_session(id);
  co_await daemon.viewers.remove(id);
  {
    auto table = co_await daemon.sessions.lock();
    table.remove_teardown(id);
  }
  // The archive's file is written once nothing waits on this command's locks.
  registration.guard.unlock();
  gate.unlock();
  if (archive) {
    if (auto written = co_await std::move(*archive).write(); !written) {
      log_warn(log_target::connection, "[attempt-archive] kill capture failed: {}", written.error());
    }
  }
  if (!outcome) co_return error_event(std::nullopt, std::move(outcome.error()));
  co_return Event{Event::Ok{}};
}

}  // namespace orvel::daemon
