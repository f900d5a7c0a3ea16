#include "daemon/daemon.h"

#include <asio/signal_set.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fcntl.h>
#include <sys/file.h>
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
#include "daemon/handoff/takeover.h"
#include "daemon/handoff/transfer.h"
#include "daemon/handoff/trust.h"
#include "daemon/log.h"
#include "daemon/paths.h"
#include "daemon/proc/inventory.h"
#include "daemon/recovery/client.h"
#include "daemon/server/authority.h"
#include "daemon/server/listener.h"
#include "daemon/session/session.h"
#include "daemon/session/terminal_perf.h"
#include "daemon/state.h"
#include "os/async/task.h"
#include "os/files.h"
#include "json/read.h"

namespace orvel::daemon {
namespace {

using namespace std::chrono_literals;

// Bounds of the SIGTERM shutdown: the recovery service's flush (its 20 s reply
// wait plus the worker's stop) and the session teardown.
constexpr auto kRecoveryShutdownBound = 25s;
constexpr auto kTeardownBound = 10s;
constexpr auto kGateBound = 20s;

// The PTY spawn lock, held while a predecessor's descriptors arrive.
std::unique_lock<std::mutex> lock_spawn() { return session::lock_pty_spawn_mutex(); }

[[noreturn]] void exit_now(int status) {
  flush_log();
  std::fflush(nullptr);
  std::_Exit(status);
}

// The pid as decimal digits (no line end), replaced atomically so that a
// successor never reads a partial file. A failed directory sync leaves the file
// in place for every reader; only a crash of the machine could lose it, and
// after one the pid is stale anyway: worth a warning, not a failed start.
std::expected<void, std::string> write_pid_file(const std::string& path) {
  auto written = os::write_file_atomically(path, std::to_string(::getpid()));
  if (!written && written.error().stage == os::AtomicWriteError::Stage::SyncDir) {
    log_warn(log_target::startup, "PID file {}: {}", path, written.error().text());
    return {};
  }
  if (!written) return std::unexpected(written.error().text());
  return {};
}

// The start-up lock: held from before the takeover check until the socket is bound.
int take_startup_lock(const std::string& dir) {
  const std::string path = join_path(dir, "daemon.lock");
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -errno;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    return -error;
  }
  return fd;
}

// `signals` was registered before the socket was bound: a SIGTERM sent as soon
// as the daemon can be reached is never lost to the default action.
asio::awaitable<void> run_sigterm_shutdown(DaemonState& daemon, std::shared_ptr<asio::signal_set> signals) {
  co_await signals->async_wait(asio::use_awaitable);
  log_info(log_target::startup, "orvel-daemon shutting down");
  const auto sessions = co_await daemon.pty_session_ids();
  audit("event=sigterm_shutdown sessions_to_kill={}", quoted_id_list(sessions));
  // The recovery service is flushed within a bound, so the files below are
  // always removed even when its worker hangs.
  if (!co_await async::with_timeout(daemon.recovery->flush_and_shutdown(), kRecoveryShutdownBound)) {
    log_warn(log_target::recovery, "[shutdown] recovery service did not stop within {}s; exiting anyway",
             kRecoveryShutdownBound.count());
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
  ::unlink(daemon.pid_path.c_str());
  ::unlink(daemon.socket_path.c_str());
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
  const std::string dir = daemon_dir();
  std::error_code dir_error;
  std::filesystem::create_directories(dir, dir_error);
  if (dir_error) fatal(fmt::format("Failed to create app support dir: {}", dir_error.message()));

  // Lifecycle audit.
  if (auto audit_path = init_lifecycle_audit(dir); !audit_path) {
    std::fprintf(stderr, "orvel-daemon: failed to initialize lifecycle audit in %s: %s\n", dir.c_str(),
                 audit_path.error().c_str());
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

  // Detection rules and their watcher thread.
  if (auto detection = detection::start_detection(dir); !detection) fatal(detection.error());

  // Trust roots.
  auto successor = capture_successor_trust_root();
  if (!successor) {
    const std::string why = successor.error().display();
    log_error(log_target::startup, "[handoff] refusing to start without successor trust root: {}", why);
    audit("event=startup_aborted phase=successor_trust_root reason={}", why);
    std::fprintf(stderr, "orvel-daemon: could not capture launcher trust root: %s\n", why.c_str());
    exit_now(kExitRefused);
  }
  auto operator_root = OperatorTrustRoot::capture();
  if (!operator_root) {
    log_error(log_target::startup, "refusing to start without operator trust root: {}",
              operator_root.error());
    std::fprintf(stderr, "orvel-daemon: could not capture operator trust root: %s\n",
                 operator_root.error().c_str());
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
    std::fprintf(stderr, "orvel-daemon: refusing to start: %s\n", why.c_str());
    exit_now(kExitRefused);
  }

  auto takeover = take_over_predecessor(pid_path, socket_path, lock_spawn);
  if (takeover.refusal) {
    log_error(log_target::startup, "[handoff] refusing to start daemon: {}", *takeover.refusal);
    audit("event=startup_aborted phase=handoff reason={}", *takeover.refusal);
    std::fprintf(stderr, "orvel-daemon: refusing to start: %s\n", takeover.refusal->c_str());
    for (const auto& [id, text] : takeover.lost_sessions) {
      std::fprintf(stderr, "orvel-daemon: %s: %s\n", json::debug_quote(id).c_str(), text.c_str());
    }
    exit_now(kExitRefused);
  }
  if (takeover.predecessor && (!takeover.pty_sessions.empty() || !takeover.agent_sessions.empty()) &&
      !wait_for_predecessor_release(*takeover.predecessor)) {
    std::fprintf(stderr, "orvel-daemon: refusing to start: previous daemon (pid=%d) never released ownership\n",
                 takeover.predecessor->pid);
    exit_now(kExitRefused);
  }

  auto state = std::make_unique<DaemonState>(dir, pid_path, socket_path, std::move(*operator_root),
                                             std::move(*successor));

  async::Runtime runtime;
  auto executor = runtime.executor();

  // The terminal recovery client; its service starts with the daemon (start-up
  // does not wait for it: operations that need it wait for the start).
  recovery::RecoveryClient::Options recovery_options;
  recovery_options.snapshot_dir = recovery::recovery_snapshot_dir(dir);
  recovery_options.sidecar = recovery::find_recovery_sidecar();
  recovery_options.inventory_path = proc::inventory_path_from_env();
  state->recovery = new recovery::RecoveryClient(executor, std::move(recovery_options));  // lives until exit
  async::spawn(executor, [client = state->recovery]() -> asio::awaitable<void> {
    co_await client->start_recovery_service();
  });
  state->executor = executor;
  auto sigterm = std::make_shared<asio::signal_set>(runtime.context());
  if (std::error_code ec; sigterm->add(SIGTERM, ec), ec) fatal("failed to register SIGTERM handler");

  // The handed sessions are in the tables, their readers running, before
  // anyone can reach this daemon.
  runtime.start("orvel-runtime");
  session::start_terminal_perf_monitor(executor);
  if (!takeover.pty_sessions.empty() || !takeover.agent_sessions.empty()) {
    std::promise<void> adopted;
    async::spawn(executor, [&daemon = *state, &takeover, &adopted]() -> asio::awaitable<void> {
      co_await handoff::adopt_pty_sessions(daemon, std::move(takeover.pty_sessions));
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
    audit("event=daemon_published socket={} pty_sessions={} agent_sessions={}", socket_path, quoted_id_list(pty),
          quoted_id_list(agents));
  }

  async::spawn(executor, run_sigterm_shutdown(daemon, std::move(sigterm)));
  async::spawn(executor, accept_loop(daemon, *listen_fd));
  for (;;) ::pause();
}

}  // namespace orvel::daemon
