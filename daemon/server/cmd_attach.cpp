// Attaching to and observing a session: a snapshot of its screen and then its
// later output, joined without gap or overlap because the screen is copied and
// the connection subscribed under the fan-out entry's mutex, which every
// publication of the session's output holds. The copy is serialised after the
// mutex is released, so a long history does not hold the output back.
#include <fmt/format.h>

#include "daemon/log.h"
#include "daemon/recovery/client.h"
#include "daemon/server/commands.h"
#include "daemon/server/connection.h"
#include "daemon/session/output.h"
#include "daemon/session/test_hooks.h"

namespace orvel::daemon {
namespace {

constexpr const char* kRegistrationPause = "ORVEL_DAEMON_TEST_REGISTRATION_PAUSE_MS";

// The table and the fan-out registry still name these records for the id.
asio::awaitable<bool> still_current(DaemonState& daemon, const std::string& id, const session::SessionPtr& s,
                                    const std::shared_ptr<session::FanoutEntry>& entry) {
  {
    auto table = co_await daemon.sessions.lock();
    if (table.lookup(id) != s) co_return false;
  }
  co_return co_await daemon.fanout.entry(id) == entry;
}

TerminalSnapshot blank_snapshot(std::uint16_t rows, std::uint16_t cols) {
  TerminalSnapshot s;
  s.rows = rows == 0 ? 24 : rows;
  s.cols = cols == 0 ? 80 : cols;
  return s;
}

// The snapshot of a frozen screen, or a blank one of the session's size
// (logged under `tag`) when there is no frozen screen or it cannot be written.
asio::awaitable<TerminalSnapshot> snapshot_or_blank(session::Session& s, const std::string& id,
                                                    std::expected<session::FrozenScreen, std::string>& frozen,
                                                    std::string_view tag) {
  std::string failure;
  if (frozen) {
    auto snapshot = co_await session::serialize_frozen(frozen->terminal, id);
    if (snapshot) co_return std::move(*snapshot);
    failure = std::move(snapshot.error());
  } else {
    failure = frozen.error();
  }
  const auto [rows, cols] = co_await s.pty_size();
  log_warn(log_target::connection, "[{}] snapshot not ready for session {}: {}; falling back to blank snapshot", tag,
           id, failure);
  co_return blank_snapshot(rows, cols);
}

// The first attach of a session without an output task starts one. The reader
// control is installed only together with the task, so a failure leaves none
// behind for a later Kill to wait on.
asio::awaitable<std::optional<Event>> start_streaming(DaemonState& daemon, const session::SessionPtr& s,
                                                      const std::string& id,
                                                      const std::shared_ptr<session::FanoutEntry>& entry) {
  log_info(log_target::connection,
           "[attach_snapshot] starting stream_output on first attach for adopted/non-streaming session {}", id);
  auto start = co_await session::prepare_output_task(*s);
  if (!start) {
    if (start.error().clone_failed) co_return error_event(ErrorCode::PtyCloneFailed, std::move(start.error().text));
    co_return error_event(std::nullopt, "PTY input queue already in use");
  }
  const auto [rows, cols] = co_await s->pty_size();
  const bool resume = recovery::persisted_snapshot_exists(daemon.recovery, id);
  const recovery::SessionSize size{cols, rows};
  if (auto started = co_await recovery::start_session(daemon.recovery, id, size, resume); !started) {
    log_warn(log_target::recovery, "[recovery] failed to start mirrored adopted session {} (resume_from_disk={}): {}",
             id, resume, started.error());
  }
  {
    auto guard = co_await entry->mutex.lock();
    entry->streaming = true;
  }
  (void)co_await session::launch_output_task(daemon, s, id, std::move(*start));
  co_return std::nullopt;
}

// The refusal to reply once the registration lock is gone; nothing when the
// connection was subscribed.
asio::awaitable<std::optional<Event>> attach_session(DaemonState& daemon, const Command::AttachSnapshot& c,
                                                     ConnectionWriter& writer) {
  const std::string& id = c.session_id;
  log_info(log_target::connection, "[attach_snapshot] session={}", id);
  auto registration = co_await daemon.sessions.lock_registration(id);
  co_await session::test_pause(fmt::format("[registration-test-pause] operation=attach_snapshot session={}", id),
                               kRegistrationPause);
  auto s = co_await daemon.sessions.find(id);
  if (!s) {
    if (auto lost = co_await daemon.lost_sessions.find(id)) {
      co_return error_event(ErrorCode::HandoffLost, std::move(*lost));
    }
    co_return error_event(ErrorCode::SessionNotFound, fmt::format("session not found: {}", id));
  }
  auto entry = co_await daemon.fanout.entry_or_create(id);
  bool streaming = false;
  {
    auto guard = co_await entry->mutex.lock();
    streaming = entry->streaming;
  }
  if (!streaming) {
    if (auto failure = co_await start_streaming(daemon, s, id, entry)) co_return *failure;
  }
  // Under the entry's mutex (publishing takes it) the screen is copied and the
  // connection subscribed: its snapshot is of the screen just before the first
  // output it gets. The copy is written out after the mutex is released.
  auto guard = co_await entry->mutex.lock();
  auto frozen = co_await s->freeze(id);
  if (!co_await still_current(daemon, id, s, entry)) {
    guard.unlock();
    co_return error_event(ErrorCode::SessionNotFound, fmt::format("session incarnation changed: {}", id));
  }
  std::optional<AgentProvider> provider;
  AgentStatus status = AgentStatus::Idle;
  if (frozen) {
    provider = frozen->provider;
    status = frozen->status;
  } else {
    provider = co_await s->agent_provider();
    status = co_await s->status();
  }
  auto first = entry->add_subscriber_before(session::session_loop(daemon, id), id, session::SubscriberRole::Attached,
                                            writer.shared_from_this());
  if (c.emulate_terminal) co_await daemon.clients.register_client(id, writer.key());
  guard.unlock();
  TerminalSnapshot snapshot = co_await snapshot_or_blank(*s, id, frozen, "attach_snapshot");
  std::vector<Event> initial;
  initial.push_back(Event{Event::Snapshot{id, std::move(snapshot), provider}});
  initial.push_back(Event{Event::StatusChanged{id, status, std::nullopt}});
  std::move(first).send(initial);
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<void> attach_snapshot_command(DaemonState& daemon, const Command::AttachSnapshot& c,
                                              ConnectionWriter& writer) {
  if (auto refusal = co_await attach_session(daemon, c, writer)) co_await send_reply(writer, *refusal);
}

asio::awaitable<std::optional<Event>> observe_command(DaemonState& daemon, const std::string& id,
                                                      ConnectionWriter& writer, bool with_snapshot) {
  auto registration = co_await daemon.sessions.lock_registration(id);
  co_await session::test_pause(fmt::format("[registration-test-pause] operation={} session={}",
                                           with_snapshot ? "observe_snapshot" : "observe", id),
                               kRegistrationPause);
  auto s = co_await daemon.sessions.find(id);
  if (!s) co_return error_event(ErrorCode::SessionNotFound, fmt::format("session not found: {}", id));
  auto entry = co_await daemon.fanout.entry_or_create(id);
  // As for an attach: the screen copied and the connection subscribed under
  // the entry's mutex, the copy written out after it.
  auto guard = co_await entry->mutex.lock();
  std::optional<std::expected<session::FrozenScreen, std::string>> frozen;
  if (with_snapshot) frozen = co_await s->freeze(id);
  if (!co_await still_current(daemon, id, s, entry)) {
    co_return error_event(ErrorCode::SessionNotFound, fmt::format("session incarnation changed: {}", id));
  }
  auto first = entry->add_subscriber_before(session::session_loop(daemon, id), id, session::SubscriberRole::Observer,
                                            writer.shared_from_this());
  guard.unlock();
  if (!frozen) {
    std::move(first).send({});
    co_return Event{Event::Ok{}};
  }
  std::optional<AgentProvider> provider;
  if (*frozen) {
    provider = (*frozen)->provider;
  } else {
    provider = co_await s->agent_provider();
  }
  TerminalSnapshot snapshot = co_await snapshot_or_blank(*s, id, *frozen, "observe_snapshot");
  std::move(first).send({Event{Event::Snapshot{id, std::move(snapshot), provider}}});
  co_return std::nullopt;
}

asio::awaitable<Event> unobserve_command(DaemonState& daemon, const std::string& id, ConnectionWriter& writer) {
  if (auto entry = co_await daemon.fanout.entry(id)) {
    auto guard = co_await entry->mutex.lock();
    entry->remove_connection(session::SubscriberRole::Observer, writer.key());
  }
  co_return Event{Event::Ok{}};
}

asio::awaitable<std::optional<Event>> live_snapshot(DaemonState& daemon, const std::string& id) {
  auto s = co_await daemon.sessions.find(id);
  if (!s) co_return std::nullopt;
  auto snapshot = co_await s->snapshot(id);
  if (!snapshot) {
    co_return error_event(std::nullopt, fmt::format("failed to snapshot live session {}: {}", id, snapshot.error()));
  }
  const TerminalSnapshot& t = *snapshot;
  log_info(log_target::connection,
           "[snapshot] session={} served from live headless terminal rows={} cols={} cursor=({}, {}) visible={} "
           "vt_len={}",
           id, t.rows, t.cols, t.cursor_row, t.cursor_col, t.cursor_visible, t.vt.size());
  auto provider = co_await s->agent_provider();
  co_return Event{Event::Snapshot{id, std::move(*snapshot), provider}};
}

}  // namespace orvel::daemon
