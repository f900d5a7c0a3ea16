#include "daemon/daemon.h"

#include <asio/signal_set.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>

#include "daemon/audit.h"
#include "daemon/crash.h"
#include "daemon/detection/rules.h"
#include "daemon/handoff/exchange.h"
#include "daemon/handoff/takeover.h"
#include "daemon/handoff/transfer.h"
#include "daemon/handoff/trust.h"
#include "daemon/log.h"
#include "daemon/paths.h"
#include "daemon/proc/inventory.h"
#include "daemon/recovery/client.h"
#include "daemon/server/authority.h"
#include "daemon/server/listener.h"
#include "daemon/session/mirror.h"
#include "daemon/session/output.h"
#include "daemon/session/session.h"
#include "daemon/session/terminal_perf.h"
#include "daemon/state.h"
#include "os/async/task.h"
#include "os/fd_limit.h"
#include "os/files.h"
#include "json/read.h"

namespace orvel::daemon {
namespace {

using namespace std::chrono_literals;

// Bounds of the SIGTERM shutdown: the recovery service's flush (its 20 s reply
// wait plus the worker's stop) and the session teardown.
constexpr auto kTeardownBound = 10s;
constexpr auto kGateBound = 20s;
// The archives of sessions that ended just before.
constexpr auto kArchiveWritesBound = 5s;

// The PTY fork lock, held while a predecessor's descriptors arrive.
std::unique_lock<std::mutex> lock_pty_forks_for_takeover() { return session::lock_pty_forks(); }

[[noreturn]] void exit_now(int status) {
  flush_log();
  std::fflush(nullptr);
  std::_Exit(status);
}

// The pid as decimal digits (no line end), replaced atomically so that a
// successor never reads a partial file. Not synced: after a crash of the
// machine the pid names no daemon anyway, and the syncs sat between a
// successor's adoption and its first answer (tens of ms on a busy disk).
std::expected<void, std::string> write_pid_file(const std::string& path) {
  auto written = os::write_file_atomically(path, std::to_string(::getpid()), os::unique_temp_path,
                                           os::Durability::Volatile);
  if (!written) return std::unexpected(written.error().text());
  return {};
}

// The start-up lock: held from before the takeover check until the socket is
// bound, and by a stopping daemon while it removes its files.
int take_startup_lock(const std::string& dir) {
  auto fd = os::open_private_file(join_path(dir, "daemon.lock"), O_RDWR | O_CREAT);
  if (!fd) return fd.error().code > 0 ? -fd.error().code : -EINVAL;  // EINVAL: not a regular file
  if (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) return -errno;
  return fd->release();
}

// The socket file this daemon bound: its path names another daemon's socket
// once a successor has bound its own there.
struct BoundSocket {
  dev_t dev = 0;
  ino_t ino = 0;
};

std::optional<BoundSocket> bound_socket(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return BoundSocket{st.st_dev, st.st_ino};
}

// Removes the pid file and the socket file, each only while it is still this
// daemon's: a daemon that was bypassed (its socket removed, a successor
// started beside it) must not take the successor's files away. Done under the
// start-up lock, so no daemon publishes in between; while another daemon is
// starting both are left to it (it replaces them).
void remove_own_files(const DaemonState& daemon, std::optional<BoundSocket> socket) {
  const int lock = take_startup_lock(daemon.daemon_dir);
  if (lock < 0) {
    log_warn(log_target::startup, "[shutdown] another daemon is starting; leaving daemon.pid and the socket to it");
    return;
  }
  const os::Fd held(lock);
  if (os::read_regular_file(daemon.pid_path, {.max_bytes = 64}).value_or("") == std::to_string(::getpid())) {
    ::unlink(daemon.pid_path.c_str());
  } else {
    log_info(log_target::startup, "[shutdown] {} names another daemon; left in place", daemon.pid_path);
  }
  const auto now = bound_socket(daemon.socket_path);
  if (socket && now && now->dev == socket->dev && now->ino == socket->ino) {
    ::unlink(daemon.socket_path.c_str());
  } else if (now) {
    log_info(log_target::startup, "[shutdown] {} is another daemon's socket; left in place", daemon.socket_path);
  }
}

// `signals` was registered before the socket was bound: a SIGTERM sent as soon
// as the daemon can be reached is never lost to the default action.
asio::awaitable<void> run_sigterm_shutdown(DaemonState& daemon, std::shared_ptr<asio::signal_set> signals,
                                           std::optional<BoundSocket> socket) {
  co_await signals->async_wait(asio::use_awaitable);
  log_info(log_target::startup, "orvel-daemon shutting down");
  const auto sessions = co_await daemon.pty_session_ids();
  audit("event=sigterm_shutdown sessions_to_kill={}", Uncapped{quoted_id_list(sessions)});
  // The recovery service is flushed within a bound, so the files below are
  // always removed even when its worker hangs. The sessions whose file it
  // could not make whole are written from their screens.
  const auto flushed = co_await recovery::flush_and_shutdown_within_bound(daemon.recovery);
  if (!flushed.ended) {
    log_warn(log_target::recovery, "[shutdown] recovery service did not stop within {}s; exiting anyway",
             recovery::kShutdownBound.count());
  }
  if (!flushed.unwritten.empty()) {
    std::vector<std::pair<std::string, session::SessionPtr>> unwritten;
    for (const std::string& id : flushed.unwritten) {
      if (auto s = co_await daemon.sessions.find(id)) unwritten.emplace_back(id, std::move(s));
    }
    co_await session::write_screens_to_recovery_files(daemon, std::move(unwritten));
  }
  // Sessions handed to a successor are no longer this daemon's to end.
  // A handoff under way gives the gate back within its own bounds; the wait is
  // bounded all the same. Without the gate this daemon still owns its
  // sessions: nothing commits once it has gone.
  bool committed = false;
  if (auto gate = co_await daemon.handoff_gate.lock_within(false, kGateBound)) {
    committed = daemon.handoff_gate.committed;
  } else {
    log_warn(log_target::startup, "[shutdown] handoff gate still held after {}s; tearing sessions down anyway",
             std::chrono::duration_cast<std::chrono::seconds>(kGateBound).count());
  }
  if (committed) {
    log_info(log_target::startup, "[shutdown] sessions were handed to a successor; leaving them running");
  } else if (!co_await async::with_timeout(session::kill_all_sessions(daemon.sessions), kTeardownBound)) {
    log_warn(log_target::startup, "[shutdown] session teardown did not finish within 10s; exiting anyway");
  }
  const auto archives_deadline = std::chrono::steady_clock::now() + kArchiveWritesBound;
  while (!recovery::wait_archive_writes(daemon.recovery, 0ms)) {
    if (std::chrono::steady_clock::now() >= archives_deadline) {
      log_warn(log_target::startup, "[shutdown] terminal attempt archives still being written; exiting anyway");
      break;
    }
    co_await async::sleep_for(10ms);
  }
  remove_own_files(daemon, socket);
  exit_now(0);
}

}  // namespace

bool handle_command_line_flags(int argc, char** argv) {
  if (argc < 2) return false;
  const std::string_view first = argv[1];
  if (first == "--version" || first == "-V") {
    std::fwrite(kVersionLine.data(), 1, kVersionLine.size(), stdout);
    return true;
  }
  if (first == "--help" || first == "-h") {
    std::fwrite(kUsageText.data(), 1, kUsageText.size(), stdout);
    return true;
  }
  return false;
}

void run_daemon(int argc, char** argv) {
  // A write to a pipe whose reader died (the recovery service) is an error to
  // handle, not the end of the daemon. Children start with default dispositions.
  std::signal(SIGPIPE, SIG_IGN);

  // Daemon directory.
  // Private: the logs and records hold session ids, commands and working directories.
  const std::string dir = daemon_dir();
  if (auto made = prepare_private_dir(dir, "daemon directory"); !made) {
    fatal(fmt::format("Failed to create app support dir: {}", made.error()));
  }

  // Lifecycle audit.
  if (auto audit_path = init_lifecycle_audit(dir); !audit_path) {
    print_stderr("orvel-daemon: failed to initialize lifecycle audit in {}: {}", dir, audit_path.error());
  } else {
    const std::string exe = current_executable();
    audit("event=startup_begin daemon_dir={} audit_log={} executable={} parent_pid={}", dir, *audit_path,
          exe.empty() ? fmt::format("<unavailable: {}>", std::strerror(errno)) : exe, ::getppid());
  }

  install_crash_handler(dir);
  // A write to a pipe whose reader has gone (an agent's stdin, the recovery
  // service's) must fail with EPIPE, not end the daemon.
  std::signal(SIGPIPE, SIG_IGN);

  // File log.
  FileLogOptions log_options;
  log_options.directory = dir;
  log_options.base_name = log_base_name(argc > 0 ? argv[0] : "");
  log_options.spec = process_env(kLogSpecVariable).value_or(std::string(kDefaultLogSpec));
  if (auto started = start_file_log(log_options)) {
    audit("event=logger_ready");
  } else {
    audit("event=logger_failed error={} fallback=lifecycle_audit", started.error());
  }

  // Descriptors: the soft limit of 1,024 a desktop session usually passes on
  // would stop the daemon's sessions and clients long before its own bound of
  // connections; its children get the launcher's limit back.
  if (auto raised = os::raise_fd_limit()) {
    log_info(log_target::startup, "open descriptor limit {} (was {}, hard limit {})", raised->now.soft,
             raised->before.soft, raised->now.hard);
  } else {
    log_warn(log_target::startup, "could not raise the open descriptor limit: {}", raised.error().text());
  }

  // Detection rules and their watcher thread.
  if (auto detection = detection::start_detection(dir); !detection) fatal(detection.error());

  // Trust roots.
  auto successor = capture_successor_trust_root();
  if (!successor) {
    const std::string why = successor.error().display();
    log_error(log_target::startup, "[handoff] refusing to start without successor trust root: {}", why);
    audit("event=startup_aborted phase=successor_trust_root reason={}", why);
    print_stderr("orvel-daemon: could not capture launcher trust root: {}", why);
    exit_now(kExitRefused);
  }
  auto operator_root = OperatorTrustRoot::capture();
  if (!operator_root) {
    log_error(log_target::startup, "refusing to start without operator trust root: {}",
              operator_root.error());
    print_stderr("orvel-daemon: could not capture operator trust root: {}", operator_root.error());
    exit_now(kExitRefused);
  }

  const std::string pid_path = join_path(dir, "daemon.pid");
  const std::string socket_path = daemon_socket_name(dir);

  const int lock_fd = take_startup_lock(dir);
  if (lock_fd < 0) {
    const std::string why = lock_fd == -EWOULDBLOCK
                                ? fmt::format("another orvel-daemon is starting in {}", dir)
                                : fmt::format("cannot lock {}: {}", join_path(dir, "daemon.lock"),
                                              std::strerror(-lock_fd));
    log_error(log_target::startup, "[handoff] refusing to start daemon: {}", why);
    audit("event=startup_aborted phase=startup_lock reason={}", why);
    print_stderr("orvel-daemon: refusing to start: {}", why);
    exit_now(kExitRefused);
  }

  // Before anything of this daemon's is written to the recovery directory: no
  // file of it replaces a newer writer's, and its predecessor's service
  // writes none over its own.
  const std::uint64_t generation = recovery::claim_daemon_generation(recovery::recovery_snapshot_dir(dir));
  log_info(log_target::recovery, "[recovery] generation {}", generation);
  // The handed terminals are rebuilt while the old daemon takes its time to go.
  handoff::TerminalPrebuild prebuilt(recovery::recovery_snapshot_dir(dir));
  auto takeover = take_over_predecessor(pid_path, socket_path, lock_pty_forks_for_takeover, &prebuilt);
  if (takeover.refusal) {
    prebuilt.discard_seeds();
    log_error(log_target::startup, "[handoff] refusing to start daemon: {}", *takeover.refusal);
    audit("event=startup_aborted phase=handoff reason={}", *takeover.refusal);
    print_stderr("orvel-daemon: refusing to start: {}", *takeover.refusal);
    for (const auto& [id, text] : takeover.lost_sessions) {
      print_stderr("orvel-daemon: {}: {}", json::debug_quote(id), text);
    }
    exit_now(kExitRefused);
  }
  if (takeover.predecessor && (!takeover.pty_sessions.empty() || !takeover.agent_sessions.empty()) &&
      !wait_for_predecessor_release(*takeover.predecessor)) {
    prebuilt.discard_seeds();
    print_stderr("orvel-daemon: refusing to start: previous daemon (pid={}) never released ownership",
                 takeover.predecessor->pid);
    exit_now(kExitRefused);
  }

  auto state = std::make_unique<DaemonState>(dir, pid_path, socket_path, std::move(*operator_root),
                                             std::move(*successor));

  async::Runtime runtime(0, async::Runtime::Layout::loop_per_thread);
  auto executor = runtime.executor();
  // The recovery client's tasks on a loop of their own: its worker encodes
  // every session's output for the service, which on a session's loop would
  // hold that loop's sessions up behind the other sessions' floods.
  async::Runtime recovery_runtime(1, async::Runtime::Layout::loop_per_thread);
  const auto recovery_executor = recovery_runtime.executor();

  // The terminal recovery client; its service starts with the daemon (start-up
  // does not wait for it: operations that need it wait for the start).
  recovery::RecoveryClient::Options recovery_options;
  recovery_options.snapshot_dir = recovery::recovery_snapshot_dir(dir);
  recovery_options.sidecar = recovery::find_recovery_sidecar();
  recovery_options.inventory_path = proc::inventory_path_from_env();
  // Tests that stop the service fill a smaller queue, and those of a slow
  // (sanitized) service give it longer before it counts as stuck.
  recovery_options.queue_bytes =
      handoff::test_hook_value("ORVEL_DAEMON_TEST_RECOVERY_QUEUE_BYTES").value_or(recovery::kWorkerQueueBytes);
  if (const auto ms = handoff::test_hook_value("ORVEL_DAEMON_TEST_RECOVERY_IO_TIMEOUT_MS")) {
    recovery_options.io_timeout = std::chrono::milliseconds(*ms);
  }
  state->recovery = new recovery::RecoveryClient(recovery_executor, std::move(recovery_options));  // lives until exit
  // The screens the service is given again (a seed) are taken on each
  // session's loop.
  state->recovery->set_seed_source([&daemon = *state](std::string id) {
    const auto loop = session::session_loop(daemon, id);
    async::spawn(loop, session::give_recovery_seed(daemon, std::move(id)));
  });
  async::spawn(recovery_executor, [client = state->recovery]() -> asio::awaitable<void> {
    co_await client->start_recovery_service();
  });
  state->executor = executor;
  auto sigterm = std::make_shared<asio::signal_set>(runtime.context());
  if (std::error_code ec; sigterm->add(SIGTERM, ec), ec) fatal("failed to register SIGTERM handler");

  // The handed sessions are in the tables, their readers running, before
  // anyone can reach this daemon.
  runtime.start("orvel-runtime");
  recovery_runtime.start("orvel-recovery");
  session::start_terminal_perf_monitor(executor);
  if (!takeover.pty_sessions.empty() || !takeover.agent_sessions.empty()) {
    std::promise<void> adopted;
    async::spawn(executor, [&daemon = *state, &takeover, &prebuilt, &adopted]() -> asio::awaitable<void> {
      co_await handoff::adopt_pty_sessions(daemon, std::move(takeover.pty_sessions), &prebuilt);
      co_await handoff::adopt_agent_sessions(daemon, std::move(takeover.agent_sessions));
      adopted.set_value();
    });
    adopted.get_future().wait();
  }

  if (auto written = write_pid_file(pid_path); !written) {
    fatal(fmt::format("Failed to write PID file: {}", written.error()));
  }
  if (auto ready = prepare_runtime_dir(runtime_dir()); !ready) {
    fatal(fmt::format("Failed to bind Unix socket: {}", ready.error()));
  }
  const auto listen_fd = bind_daemon_socket(socket_path);
  if (!listen_fd) fatal(fmt::format("Failed to bind Unix socket: {}", listen_fd.error()));
  const auto socket_file = bound_socket(socket_path);
  ::close(lock_fd);

  log_info(log_target::startup, "orvel-daemon v0.0.0 (unknown @ unknown) starting, pid={}, socket={}",
           ::getpid(), socket_path);
  (void)argc;

  DaemonState& daemon = *state.release();  // lives until the process ends

  // Published: the link to this process's log and the audit record.
  if (auto target = publish_current_log(dir, ::getpid())) {
    audit("event=current_log_published link={} target={}", join_path(dir, kCurrentLogLink), *target);
  } else {
    audit("event=current_log_publish_failed error={}", target.error());
  }
  {
    std::promise<std::pair<std::vector<std::string>, std::vector<std::string>>> ids;
    async::spawn(executor, [&daemon, &ids]() -> asio::awaitable<void> {
      auto pty = co_await daemon.pty_session_ids();
      auto agents = co_await daemon.agent_session_ids();
      ids.set_value({std::move(pty), std::move(agents)});
    });
    const auto [pty, agents] = ids.get_future().get();
    audit("event=daemon_published socket={} pty_sessions={} agent_sessions={}", socket_path,
          Uncapped{quoted_id_list(pty)}, Uncapped{quoted_id_list(agents)});
  }

  async::spawn(executor, run_sigterm_shutdown(daemon, std::move(sigterm), socket_file));
  async::spawn(executor, accept_loop(daemon, *listen_fd));
  for (;;) ::pause();
}

}  // namespace orvel::daemon
