#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>

#include "daemon/log.h"
#include "daemon/recovery/client.h"
#include "daemon/server/commands.h"
#include "daemon/server/connection.h"
#include "daemon/server/geometry.h"
#include "daemon/session/fanout.h"
#include "daemon/session/headless_terminal.h"

namespace orvel::daemon {
namespace {

using session::GeometrySummary;
using session::SizeDecision;
using session::TerminalSize;

// A fresh snapshot for every subscriber, queued under the entry's mutex so that
// it lands between two output lines.
asio::awaitable<void> broadcast_resize_snapshot(DaemonState& daemon, session::Session& s, const std::string& id) {
  auto entry = co_await daemon.fanout.entry(id);
  if (!entry) co_return;
  auto guard = co_await entry->mutex.lock();
  auto snapshot = co_await s.snapshot(id);
  if (!snapshot) co_return;
  auto provider = co_await s.agent_provider();
  const Event event{Event::Snapshot{id, std::move(*snapshot), provider}};
  auto line = session::serialize_event_line(event, 0, 0);
  if (!line) co_return;
  auto result = entry->deliver(*line);
  guard.unlock();
  session::emit_perf_records(result.records);
  if (result.resync) entry->resync_notify->notify_one();
}

// A size beyond what a session may have is refused before the registry records
// it. Zero stays: to the registry it means "no size".
std::optional<Event> refuse_oversized(std::uint16_t cols, std::uint16_t rows) {
  if (cols <= session::kMaxTerminalCols && rows <= session::kMaxTerminalRows) return std::nullopt;
  return error_event(std::nullopt, session::check_terminal_size(cols, rows).error());
}

bool owner_changed(const GeometrySummary& before, const GeometrySummary& after) {
  return before.active_viewer != after.active_viewer || before.controller != after.controller;
}

// Registration lock held; the registry step under its own mutex.
struct Step {
  GeometrySummary before;
  GeometrySummary after;
  SizeDecision decision;
  std::optional<std::string> viewer;
  std::optional<std::uint64_t> generation;
};

asio::awaitable<std::optional<Event>> register_viewer(DaemonState& daemon, const Command::RegisterViewer& c,
                                                      session::ViewerKey key) {
  const std::string& id = c.session_id;
  if (auto refused = refuse_oversized(c.cols, c.rows)) co_return refused;
  auto registration = co_await daemon.sessions.lock_registration(id);
  auto s = co_await daemon.sessions.find(id);
  if (!s) co_return error_event(ErrorCode::SessionNotFound, fmt::format("session not found: {}", id));
  const auto [rows, cols] = co_await s->pty_size();
  const TerminalSize requested{c.cols, c.rows};
  Step step;
  {
    auto registry = co_await daemon.viewers.lock();
    auto& geometry = registry.find_or_insert(id, TerminalSize{cols, rows});
    step.before = geometry.summary();
    step.decision = geometry.register_viewer(key, c.viewer_id, std::string(json::wire_name(c.role)), requested,
                                             c.visible, c.generation);
    step.after = geometry.summary();
  }
  ResizeOutcome outcome;
  std::optional<Event> reply;
  if (step.decision.changed) {
    outcome = co_await apply_terminal_resize(daemon, id, step.decision.size);
    if (const auto* failed = std::get_if<ResizeFailed>(&outcome); failed && !failed->session_missing) {
      reply = error_event(std::nullopt, failed->text);
    }
  }
  log_terminal_geometry_event({c.visible ? "register_viewer" : "register_viewer_hidden", id, key, c.viewer_id,
                               c.generation, step.before, step.after,
                               step.decision.changed ? step.decision.size : requested, outcome});
  co_return reply;
}

asio::awaitable<void> activate_viewer(DaemonState& daemon, const std::string& id, session::ViewerKey key) {
  auto registration = co_await daemon.sessions.lock_registration(id);
  const bool trace = std::getenv("ORVEL_E2E_TRACE_TERMINAL_GEOMETRY") != nullptr;
  Step step;
  TerminalSize current;
  std::optional<session::ViewerKey> active;
  bool missing = false;
  {
    auto registry = co_await daemon.viewers.lock();
    auto* geometry = registry.find(id);
    missing = geometry == nullptr;
    if (geometry) {
      step.before = geometry->summary();
      step.viewer = geometry->viewer_id_of(key);
      step.generation = geometry->viewer_generation(key);
      step.decision = geometry->activate_viewer(key);
      step.after = geometry->summary();
      current = geometry->current_size();
      active = geometry->active_viewer();
    }
  }
  if (missing) {
    const ResizeOutcome failed = ResizeFailed{"no geometry state for session", false};
    log_terminal_geometry_event({"activate_viewer", id, key, std::nullopt, std::nullopt, {}, {}, std::nullopt, failed});
    if (trace) {
      log_warn(log_target::connection, "[e2e-terminal-geometry] daemon active session={} writer={} state=missing", id,
               key);
    }
    co_return;
  }
  const auto proposed = step.decision.changed ? std::optional(step.decision.size) : std::nullopt;
  if (trace) {
    log_warn(log_target::connection,
             "[e2e-terminal-geometry] daemon active session={} writer={} viewer={} controller={} last_applied={} "
             "resize={}",
             id, key, session::debug_optional_string(step.viewer), session::debug_optional_number(active),
             session::debug_size(current), session::debug_optional_size(proposed));
  }
  ResizeOutcome outcome;
  if (step.decision.changed) outcome = co_await apply_terminal_resize(daemon, id, step.decision.size);
  log_terminal_geometry_event({"activate_viewer", id, key, step.viewer, step.generation, step.before, step.after,
                               proposed, outcome});
}

template <class R>
asio::awaitable<std::optional<Event>> resize(DaemonState& daemon, const R& c, session::ViewerKey key,
                                             bool no_reply) {
  const std::string& id = c.session_id;
  if (auto refused = refuse_oversized(c.cols, c.rows)) co_return refused;
  auto registration = co_await daemon.sessions.lock_registration(id);
  const TerminalSize requested{c.cols, c.rows};
  // A new entry starts from the session's own size, so that a resize after the
  // entry was dropped still reaches the terminal.
  TerminalSize initial = requested;
  if (auto s = co_await daemon.sessions.find(id)) {
    const auto [rows, cols] = co_await s->pty_size();
    initial = {cols, rows};
  }
  Step step;
  {
    auto registry = co_await daemon.viewers.lock();
    auto& geometry = registry.find_or_insert(id, initial);
    step.before = geometry.summary();
    step.viewer = geometry.viewer_id_of(key);
    step.generation = geometry.viewer_generation(key);
    step.decision = geometry.update_viewer_size(key, requested);
    step.after = geometry.summary();
  }
  ResizeOutcome outcome;
  std::optional<Event> reply;
  if (step.decision.changed) {
    outcome = co_await apply_terminal_resize(daemon, id, step.decision.size);
    if (const auto* failed = std::get_if<ResizeFailed>(&outcome)) {
      const bool coded = no_reply && failed->session_missing;
      reply = error_event(coded ? std::optional(ErrorCode::SessionNotFound) : std::nullopt, failed->text);
    }
  }
  log_terminal_geometry_event({no_reply ? "resize_no_reply" : "resize", id, key, step.viewer, step.generation,
                               step.before, step.after, step.decision.changed ? step.decision.size : requested,
                               outcome});
  if (!reply && !no_reply) reply = Event{Event::Ok{}};
  co_return reply;
}

}  // namespace

asio::awaitable<ResizeOutcome> apply_terminal_resize(DaemonState& daemon, const std::string& id, TerminalSize size) {
  auto s = co_await daemon.sessions.find(id);
  if (!s) co_return ResizeFailed{fmt::format("session not found: {}", id), true};
  if (auto resized = co_await s->resize(size.cols, size.rows); !resized) {
    co_return ResizeFailed{std::move(resized.error()), false};
  }
  {
    auto registry = co_await daemon.viewers.lock();
    if (auto* geometry = registry.find(id)) geometry->set_current_size(size);
  }
  const recovery::SessionSize mirrored{size.cols, size.rows};
  co_await recovery::resize_session(daemon.recovery, id, mirrored);
  co_await broadcast_resize_snapshot(daemon, *s, id);
  co_return ResizeApplied{size};
}

std::string geometry_event_line(const GeometryEvent& e) {
  std::string_view word = "no_change";
  std::optional<TerminalSize> applied;
  std::string suffix;
  if (const auto* a = std::get_if<ResizeApplied>(&e.outcome)) {
    word = "applied";
    applied = a->size;
  } else if (const auto* f = std::get_if<ResizeFailed>(&e.outcome)) {
    word = "failed";
    suffix = fmt::format(" error={}", f->text);
  }
  return fmt::format(
      "event=terminal_geometry cause={} pid={} session={} writer={} viewer={} generation={} active_sequence={}->{} "
      "controller={}->{} owner_changed={} viewers={} legacy_viewers={} previous={} proposed={} applied={} "
      "outcome={}{}",
      e.cause, ::getpid(), e.session_id, e.writer, session::debug_optional_string(e.viewer),
      session::debug_optional_number(e.generation), e.before.active_sequence, e.after.active_sequence,
      session::debug_optional_string(e.before.controller), session::debug_optional_string(e.after.controller),
      owner_changed(e.before, e.after), e.after.viewers, e.after.legacy_viewers, session::debug_size(e.before.size),
      session::debug_optional_size(e.proposed), session::debug_optional_size(applied), word, suffix);
}

void log_terminal_geometry_event(const GeometryEvent& e) {
  const std::string line = geometry_event_line(e);
  if (std::holds_alternative<ResizeFailed>(e.outcome)) {
    log_warn(log_target::connection, "{}", line);
  } else if (std::holds_alternative<ResizeApplied>(e.outcome) || owner_changed(e.before, e.after)) {
    log_info(log_target::connection, "{}", line);
  } else {
    log_debug(log_target::connection, "{}", line);
  }
}

bool is_geometry_command(const Command& command) {
  using C = Command;
  return std::holds_alternative<C::RegisterViewer>(command.value) ||
         std::holds_alternative<C::ActiveViewer>(command.value) || std::holds_alternative<C::Resize>(command.value) ||
         std::holds_alternative<C::ResizeNoReply>(command.value) ||
         std::holds_alternative<C::TakeoverViewer>(command.value) ||
         std::holds_alternative<C::ReleaseViewer>(command.value);
}

asio::awaitable<std::optional<Event>> geometry_command(DaemonState& daemon, const Command& command,
                                                       ConnectionWriter& writer) {
  using C = Command;
  const session::ViewerKey key = viewer_key(writer.key());
  if (const auto* c = std::get_if<C::RegisterViewer>(&command.value)) co_return co_await register_viewer(daemon, *c, key);
  if (const auto* c = std::get_if<C::ActiveViewer>(&command.value)) {
    co_await activate_viewer(daemon, c->session_id, key);
  } else if (const auto* c = std::get_if<C::Resize>(&command.value)) {
    co_return co_await resize(daemon, *c, key, false);
  } else if (const auto* c = std::get_if<C::ResizeNoReply>(&command.value)) {
    co_return co_await resize(daemon, *c, key, true);
  } else if (const auto* c = std::get_if<C::TakeoverViewer>(&command.value)) {
    log_debug(log_target::connection, "ignoring retired terminal takeover for {}", c->session_id);
  } else if (const auto* c = std::get_if<C::ReleaseViewer>(&command.value)) {
    log_debug(log_target::connection, "ignoring retired terminal release for {}", c->session_id);
  }
  co_return std::nullopt;
}

}  // namespace orvel::daemon
