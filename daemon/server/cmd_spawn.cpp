// Spawn: a new PTY session, from the peer check to SessionCreated.
//
// Between the fork and the insert into the session table the child belongs to
// this command alone: every failure in that window kills the child with its
// process tree and hands it to the reaper, so an Error reply never leaves a
// program running or a zombie behind.

#include <unistd.h>

#include <thread>

#include "daemon/detection/probe.h"
#include "daemon/log.h"
#include "daemon/recovery/client.h"
#include "daemon/server/commands.h"
#include "daemon/server/connection.h"
#include "daemon/session/mirror.h"
#include "daemon/session/output.h"
#include "daemon/session/test_hooks.h"
#include "os/async/blocking.h"
#include "os/async/task.h"
#include "os/path_id.h"

namespace orvel::daemon {
namespace {

using session::HeadlessTerminal;

const std::string_view kTarget = log_target::connection;

// The version probe of an agent tool started in the session (never awaited).
asio::awaitable<void> probe_version(session::SessionPtr session, std::string executable, std::string cwd,
                                    std::map<std::string, std::string> env, AgentProvider provider) {
  auto version = co_await detection::probe_agent_version(executable, cwd, env, provider);
  auto guard = co_await session->state_lock.lock();
  if (detection::set_cli_version(session->state.detector, version)) {
    detection::log_cli_version_change(session->state.provider, session->state.detector.cli_version);
  }
}

// Everything up to the reply, which is written after the gate and the
// registration lock are gone.
asio::awaitable<Event> spawn_session(DaemonState& daemon, const Command::Spawn& c, int socket_fd) {
  const std::string& id = c.session_id;
  // 1. Only the operator, or the server that negotiated protected input, may start programs.
  if (auto allowed = daemon.operator_root->check_spawn_peer(socket_fd); !allowed) {
    co_return error_event(ErrorCode::ProtectedInputProtocolRequired,
                    fmt::format("protected-input negotiation required before PTY spawn: {}", allowed.error()));
  }
  // 2.
  if (!os::is_safe_path_id(id)) {
    log_warn(kTarget, "[spawn] rejecting unsafe session id {}", json::debug_quote(id));
    co_return error_event(ErrorCode::PtySpawnFailed, fmt::format("invalid session id: {}", json::debug_quote(id)));
  }
  // The size is checked before anything is allocated for it.
  if (auto size = session::check_terminal_size(c.cols, c.rows); !size) {
    co_return error_event(ErrorCode::PtySpawnFailed, fmt::format("failed to spawn PTY: {}", size.error()));
  }
  // 3.
  auto gate = co_await daemon.handoff_gate.lock.lock_shared();
  if (daemon.handoff_gate.committed) {
    co_return error_event(ErrorCode::RetryOnSuccessor, "daemon handoff already committed; retry against the adopting daemon");
  }
  // 4-5.
  auto registration = co_await daemon.sessions.lock_registration(id);
  log_info(kTarget, "[spawn] session={} executable={} cwd={} cols={} rows={}", id, c.executable, c.cwd, c.cols,
           c.rows);
  // 6.
  bool exists = false;
  {
    auto table = co_await daemon.sessions.lock();
    exists = table.contains(id);
  }
  if (exists) {
    log_warn(kTarget, "[spawn] session already exists: {}", id);
    co_return error_event(ErrorCode::SessionAlreadyExists, fmt::format("session already exists: {}", id));
  }
  // 7.
  co_await daemon.lost_sessions.remove(id);
  // 8. On a thread of its own: the working directory may hang (a network file
  // system) and the PATH walk stats, which must not hold a runtime thread up.
  auto spawned = co_await async::run_blocking([&c] {
    if (const auto pause = session::test_pause_duration("ORVEL_DAEMON_TEST_SPAWN_PAUSE_MS")) {
      log_info(kTarget, "[spawn-test-pause] session={}", c.session_id);
      std::this_thread::sleep_for(*pause);
    }
    return session::spawn_pty(c.executable, c.args, c.cwd, c.env, c.cols, c.rows);
  });
  if (!spawned) {
    if (session::is_pty_exhaustion(spawned.error())) {
      const auto summaries = co_await daemon.sessions.summaries();
      log_error(kTarget, "[pty-exhaustion] failed_session={} daemon_pid={} error={} {}", id, ::getpid(),
                spawned.error().text, session::format_open_master_summary(summaries));
    }
    co_return error_event(ErrorCode::PtySpawnFailed, fmt::format("failed to spawn PTY: {}", spawned.error().text));
  }
  // 9-16 under the table's lock. A failure here answers after the child is gone.
  std::optional<session::PtyChild> child(std::move(*spawned));
  session::SessionPtr session;
  std::optional<session::OutputStart> output;
  std::optional<TerminalSnapshot> seeded;
  std::optional<Event> failure;
  bool kill_session = false;
  {
    auto table = co_await daemon.sessions.lock();
    if (table.contains(id)) {
      failure = error_event(ErrorCode::SessionAlreadyExists, fmt::format("session already exists: {}", id));
    } else if (daemon.sessions.handoff_in_flight() || table.is_teardown_in_flight(id)) {
      log_warn(kTarget, "[spawn] refusing session {}: handoff transfer or teardown in flight", id);
      failure = error_event(ErrorCode::PtySpawnFailed,
                      fmt::format("daemon handoff or session teardown in progress; retry session {}", id));
    }
    if (!failure) {
      auto loaded = recovery::load_seeded_snapshot(daemon.recovery, id);
      if (!loaded) {
        failure = error_event(std::nullopt, fmt::format("failed to load seeded recovery snapshot for {}: {}", id, loaded.error()));
      } else {
        seeded = std::move(*loaded);
      }
    }
    std::optional<HeadlessTerminal> main, notice;
    if (!failure) {
      auto made = seeded ? HeadlessTerminal::restore(*seeded, session::kSessionHistoryRows)
                         : HeadlessTerminal::create(c.cols, c.rows,
                                                    session::scrollback_budget(c.cols, c.rows, session::kSessionHistoryRows));
      // The notice projection serves the notice rules of agent tools only.
      std::optional<vt::Result<HeadlessTerminal>> projection;
      if (made && c.agent_provider) projection = HeadlessTerminal::create(c.cols, c.rows, 0);
      if (!made || (projection && !*projection)) {
        failure = error_event(ErrorCode::HeadlessTerminalInitFailed,
                        fmt::format("failed to create headless terminal: {}",
                                    (!made ? made.error() : projection->error()).message()));
      } else {
        main.emplace(std::move(*made));
        if (projection) notice.emplace(std::move(**projection));
      }
    }
    if (!failure) {
      session::SessionParts parts{std::move(*child), std::move(*main), std::move(notice), c.agent_provider,
                                  c.operator_input_only, true,
                                  c.agent_provider ? AgentStatus::Busy : AgentStatus::Idle, {}, {}};
      child.reset();  // the session owns it now
      session = std::make_shared<session::Session>(std::move(parts));
      auto prepared = co_await session::prepare_output_task(*session);
      if (!prepared) {
        failure = error_event(prepared.error().clone_failed ? std::optional(ErrorCode::PtyCloneFailed) : std::nullopt,
                        prepared.error().text);
        kill_session = true;
      } else {
        output.emplace(std::move(*prepared));
        if (!table.insert(id, session)) {
          log_warn(kTarget, "[spawn] refusing session {}: handoff transfer or teardown in flight", id);
          failure = error_event(ErrorCode::PtySpawnFailed,
                          fmt::format("daemon handoff or session teardown in progress; retry session {}", id));
          kill_session = true;
        }
      }
    }
  }
  if (failure) {
    output.reset();
    if (kill_session) {
      (void)co_await session->kill();
    } else if (child) {
      co_await session::terminate_spawned_pty(std::move(*child));
    }
    co_return *failure;
  }
  // 17.
  co_await daemon.viewers.entry_or_insert(id, c.cols, c.rows);
  // 18.
  if (c.agent_provider && c.agent_executable) {
    async::spawn(daemon.executor, probe_version(session, *c.agent_executable, c.cwd, c.env, *c.agent_provider));
  }
  // 19.
  const recovery::SessionSize spawned_size{c.cols, c.rows};
  std::optional<recovery::SessionSize> seeded_size;
  if (seeded) seeded_size = recovery::SessionSize{seeded->cols, seeded->rows};
  co_await recovery::mirror_spawned_session(daemon.recovery, id, spawned_size, seeded_size);
  // 20.
  {
    auto entry = co_await daemon.fanout.entry_or_create(id);
    auto guard = co_await entry->mutex.lock();
    entry->streaming = true;
  }
  // 21.
  if (c.terminal_prelude && !c.terminal_prelude->empty()) {
    const std::string prelude(c.terminal_prelude->begin(), c.terminal_prelude->end());
    (void)co_await session::mirror_output(daemon, *session, id, prelude, 0);
  }
  // 22.
  (void)co_await session::launch_output_task(daemon, session, id, std::move(*output));
  // On the broadcast while the registration lock is held: the session's Exit
  // (which needs that lock) always comes after it.
  const Event created{Event::SessionCreated{id}};
  daemon.events.send(event_to_json_string(created));
  co_return created;
}

}  // namespace

asio::awaitable<void> spawn_command(DaemonState& daemon, const Command::Spawn& c, ConnectionWriter& writer,
                                    int socket_fd) {
  const Event reply = co_await spawn_session(daemon, c, socket_fd);
  co_await send_reply(writer, reply);
}

}  // namespace orvel::daemon
