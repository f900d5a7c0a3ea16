#include "daemon/server/cmd_recovery.h"

#include <fmt/format.h>

#include "daemon/log.h"
#include "daemon/recovery/attempt_archives.h"
#include "daemon/recovery/client.h"
#include "daemon/session/headless_terminal.h"
#include "os/path_id.h"

namespace orvel::daemon {
namespace {

Event unavailable() { return error_event(std::nullopt, std::string(recovery::kUnavailable)); }

}  // namespace

Event seed_snapshot_command(DaemonState& daemon, const Command::SeedSnapshot& command) {
  const std::string& id = command.session_id;
  if (!os::is_safe_path_id(id)) {
    log_warn(log_target::connection, "[seed-snapshot] rejecting unsafe session id {}", json::debug_quote(id));
    return error_event(std::nullopt, fmt::format("invalid session id: {}", json::debug_quote(id)));
  }
  // A session started from the snapshot gets its size.
  if (auto size = session::check_terminal_size(command.snapshot.cols, command.snapshot.rows); !size) {
    return error_event(std::nullopt, std::move(size.error()));
  }
  if (daemon.recovery == nullptr) return unavailable();
  auto seeded =
      recovery::seed_recovery_snapshot(daemon.recovery->snapshot_dir(), daemon.recovery->seeded(), id, command.snapshot);
  if (!seeded) return error_event(std::nullopt, std::move(seeded.error()));
  return Event{Event::Ok{}};
}

asio::awaitable<Event> read_attempt_archive_command(DaemonState& daemon, const std::string& attempt_id) {
  if (daemon.recovery == nullptr) co_return unavailable();
  auto archive = co_await recovery::read_attempt_archive(*daemon.recovery, attempt_id);
  if (!archive) co_return error_event(std::nullopt, std::move(archive.error()));
  co_return Event{Event::AttemptArchive{std::move(*archive)}};
}

asio::awaitable<Event> release_attempt_archive_command(DaemonState& daemon, const std::string& attempt_id) {
  if (daemon.recovery == nullptr) co_return unavailable();
  auto released = co_await recovery::release_attempt_archive(*daemon.recovery, attempt_id);
  if (!released) co_return error_event(std::nullopt, std::move(released.error()));
  co_return Event{Event::Ok{}};
}

std::optional<Event> refuse_unsafe_snapshot_id(const std::string& session_id) {
  if (os::is_safe_path_id(session_id)) return std::nullopt;
  const std::string quoted = json::debug_quote(session_id);
  log_warn(log_target::connection, "[snapshot] rejecting unsafe session id {}", quoted);
  return error_event(ErrorCode::SessionNotFound, fmt::format("invalid session id: {}", quoted));
}

asio::awaitable<Event> recovered_snapshot(DaemonState& daemon, const std::string& session_id) {
  if (daemon.recovery == nullptr) co_return unavailable();
  auto snapshot = co_await daemon.recovery->get_snapshot(session_id);
  if (!snapshot) co_return error_event(std::nullopt, std::move(snapshot.error()));
  if (!*snapshot) {
    co_return error_event(ErrorCode::SessionNotFound, fmt::format("session not found: {}", session_id));
  }
  const auto& s = **snapshot;
  log_info(log_target::connection,
           "[snapshot] session={} served from recovery rows={} cols={} cursor=({}, {}) visible={} vt_len={}",
           session_id, s.rows, s.cols, s.cursor_row, s.cursor_col, s.cursor_visible, s.serialized.size());
  co_return Event{Event::Snapshot{session_id, recovery::terminal_snapshot_of(s), std::nullopt}};
}

}  // namespace orvel::daemon
