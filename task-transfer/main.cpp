// orvel-task-transfer: started by the desktop application with no arguments,
// configured by its environment, driven by control request lines on standard
// input; answers and events go to standard output, diagnostics to standard
// error. It brings the node up (configuration, node start, companion channel,
// event pump, limits), runs the control loop on this thread, and releases
// everything when standard input ends.

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <variant>

#include <fmt/format.h>

#include "daemon/paths.h"
#include "os/async/blocking.h"
#include "os/async/task.h"
#include "os/fd_limit.h"
#include "os/utf8.h"
#include "task-transfer/control/loop.h"
#include "task-transfer/desktop/database.h"
#include "task-transfer/node/config.h"
#include "task-transfer/node/node.h"
#include "task-transfer/peer/listener.h"

namespace orvel::transfer_main {
namespace {

using transfer_protocol::IoError;
using transfer_protocol::TransferError;

using MainError = std::variant<TransferError, IoError>;

std::string diagnostic(const MainError& e) {
  return std::visit([](const auto& x) { return x.diagnostic(); }, e);
}

transfer_node::ConfigSources process_sources() {
  transfer_node::ConfigSources s;
  s.env = transfer_node::process_env;
  s.pid = static_cast<std::uint32_t>(::getpid());
  s.default_transfer_root = transfer_desktop::default_transfer_root;
  s.default_database_path = transfer_desktop::desktop_database_candidates;
  // Tests and worktree processes never reach the desktop's production
  // database, not even through the default path.
  s.guard_database = [](const std::string& path) {
    return transfer_desktop::guard_desktop_database_access(path, false);
  };
  s.default_daemon_dir = [] { return daemon::daemon_dir(); };
  return s;
}

constexpr const char* kCompanionFd = "ORVEL_TRANSFER_COMPANION_FD";

// How long the exit waits for blocking jobs that a stopped request left.
constexpr std::chrono::milliseconds kExitWait{5000};

std::expected<std::shared_ptr<transfer_control::CompanionIpcHandle>, MainError> open_companion_channel(
    const transfer_node::ConfigSources& sources) {
  auto value = sources.env(kCompanionFd);
  if (!value || !os::is_valid_utf8(*value)) {
    std::fprintf(stderr, "[task-transfer] %s is unset; visual companion frames are disabled for this process\n",
                 kCompanionFd);
    return transfer_control::disabled_companion_channel();
  }
  auto fd = transfer_control::open_companion_fd(*value);
  if (!fd) return std::unexpected(IoError{0, std::move(fd.error())});
  return transfer_control::CompanionIpcHandle::start(std::move(*fd));
}

std::expected<void, MainError> run_transfer_main(async::Runtime& runtime, int stop_fd) {
  const auto sources = process_sources();
  auto config = transfer_node::load_transfer_config(sources);
  if (!config) return std::unexpected(std::move(config.error()));
  const auto executor = runtime.executor();
  auto started = transfer_node::start_node(std::move(*config), executor, transfer_peer::accept_peer_connections);
  if (!started) return std::unexpected(std::move(started.error()));
  std::shared_ptr<transfer_node::NodeRuntime> node = std::move(*started);

  auto companion = open_companion_channel(sources);
  if (!companion) return std::unexpected(std::move(companion.error()));
  auto out = std::make_shared<transfer_control::SharedStdout>(STDOUT_FILENO);
  auto pump = async::spawn(executor, transfer_control::pump_runtime_events(node, out, *companion));
  const transfer_control::ControlLimits limits{
      transfer_node::read_limit(sources, "ORVEL_TRANSFER_CONTROL_MAX_IN_FLIGHT", 32),
      transfer_node::read_limit(sources, "ORVEL_TRANSFER_MARK_READ_CONTROL_MAX_IN_FLIGHT", 4)};

  auto served = transfer_control::run_control_loop(STDIN_FILENO, stop_fd, executor, node, *companion, out, limits);
  // The pump's end is awaited, so that the node's release below runs here,
  // before the process exits.
  pump.abort();
  async::block_on(executor, [&pump]() -> asio::awaitable<void> { co_await pump.join(); });
  // Every peer connection ends here, while the loops still run: a task parked
  // on a table or a channel would otherwise outlive them.
  async::block_on(executor, [&node]() -> asio::awaitable<void> { co_await transfer_node::stop_peer_listener(*node); });
  companion->reset();
  node.reset();
  if (!served) return std::unexpected(std::move(served.error()));
  return {};
}

}  // namespace
}  // namespace orvel::transfer_main

int main(int argc, char**) {
  (void)argc;  // no arguments are read
  // SIGTERM ends the input like its end does, so the node is released (its
  // registry entry removed, mDNS withdrawn) on that end too. Blocked before
  // the runtime's threads exist, so that they all keep it blocked.
  sigset_t terminate;
  sigemptyset(&terminate);
  sigaddset(&terminate, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &terminate, nullptr);
  const int stop_fd = signalfd(-1, &terminate, SFD_CLOEXEC);
  // A peer gone away is an error of that write, never the process's end.
  ::signal(SIGPIPE, SIG_IGN);
  // Peers, observers and companions each hold descriptors: the usual soft
  // limit of 1,024 is not what this service's bounds are made for.
  if (auto raised = orvel::os::raise_fd_limit(); !raised) {
    std::fprintf(stderr, "[task-transfer] could not raise the open descriptor limit: %s\n",
                 raised.error().text().c_str());
  }
  // A list of peers answers in some kilobytes: a larger output pipe lets a
  // burst of answers out in a few writes and the desktop read them in a few
  // reads. Nothing changes when standard output is not a pipe.
  (void)::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 1 << 20);
  // The same for the input: a task's payload of a megabyte comes in one
  // write of the desktop instead of one per 64 KiB, each a wake-up of both.
  (void)::fcntl(STDIN_FILENO, F_SETPIPE_SZ, 1 << 20);
  // Blocks up to 32 MiB come from one arena, whose free space above 8 MiB at
  // its top goes back to the system. Mapping every block of 1 MiB or more of
  // its own made each pass over a transfer's payload fault in fresh pages (the
  // road of one 1 MiB task spent most of its time there). Lines from peers, up
  // to 64 MiB each and unauthenticated ones included, must not leave the node
  // holding their space: past their first megabyte they are held in blocks
  // mapped of their own (LineBlock), and the listener hands the arena's free
  // pages back once refused lines have come and gone, which reaches every free
  // page only in a single arena. Larger blocks are still mapped and handed
  // back when freed.
  ::mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024);
  ::mallopt(M_ARENA_MAX, 1);
  std::optional<orvel::async::Runtime> runtime;
  try {
    // One event loop per core, each run by one thread: a peer connection, an
    // observation or a control request stays on the loop it was given.
    runtime.emplace(0, orvel::async::Runtime::Layout::loop_per_thread);
    runtime->start("orvel-transfer");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    std::abort();
  }
  auto result = orvel::transfer_main::run_transfer_main(*runtime, stop_fd);
  runtime->stop();
  const int status = result ? 0 : 1;
  if (!result) std::fprintf(stderr, "Error: %s\n", orvel::transfer_main::diagnostic(result.error()).c_str());
  // A request aborted at the stop may have left its job running (a long line
  // being decoded; an artifact's stream ends at once, its socket shut down):
  // the exit waits for it, a few seconds at most. A job still running then is
  // cut as a crash would cut it (files are written whole or not at all, and a
  // partial artifact is cleared at the next start), without the static
  // destructors it might still reach.
  if (!orvel::async::wait_for_blocking_jobs(orvel::transfer_main::kExitWait)) {
    std::fprintf(stderr, "[task-transfer] exiting with blocking work still running after %lld ms\n",
                 static_cast<long long>(orvel::transfer_main::kExitWait.count()));
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}
