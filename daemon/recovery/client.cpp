#include "daemon/recovery/client.h"

#include <sys/stat.h>

#include <cstdlib>

#include "daemon/paths.h"
#include "daemon/recovery/attempt_archives.h"
#include "os/async/task.h"
#include "os/utf8.h"

// The client's construction and what it reports. Its concerns live beside:
// the service's lifecycle (service_lifecycle.cpp), each session's mirror state
// and seeds (mirror_states.cpp), the supervising task (supervisor.cpp),
// mirrored operations and the list of waiting commands (mirrored.cpp), request
// operations (requests.cpp), the ended sessions (ended_sessions.cpp), the flush
// and the stop (shutdown.cpp) and the calls of the session code
// (session_calls.cpp). The concerns with state of their own have their own
// types: the drop log (drop_log.h), the back-off (restart_backoff.h), the
// ended sessions (ended_sessions.h) and the seeds' pace (seed_budget.h).

namespace orvel::daemon::recovery {
namespace {

bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::optional<SidecarCommand> find_recovery_sidecar() {
  if (const char* bin = std::getenv("ORVEL_TERMINAL_RECOVERY_BIN"); bin != nullptr && os::is_valid_utf8(bin)) {
    if (exists(bin)) return SidecarCommand{bin, {}};
  }
  const std::string exe = current_executable();
  if (exe.empty()) return std::nullopt;
  for (const std::string& candidate : sidecar_candidate_paths(exe, "orvel-terminal-recovery")) {
    if (exists(candidate)) return SidecarCommand{candidate, {}};
  }
  return std::nullopt;
}

std::string recovery_snapshot_dir(std::string_view daemon_dir) { return join_path(daemon_dir, "terminal-recovery"); }

RecoveryClient::RecoveryClient(asio::any_io_executor executor, Options options)
    : executor_(std::move(executor)), options_(std::move(options)) {
  if (options_.sidecar) {
    supervisor_ = async::spawn(executor_, [this]() -> asio::awaitable<void> { co_await supervise(); });
  }
}

RecoveryClient::~RecoveryClient() {
  // Their waits end with the abort; nothing of this object is touched after.
  std::lock_guard lock(mu_);
  if (const Starting* start = std::get_if<Starting>(&slot_.service); start != nullptr && start->starter) {
    start->starter.abort();
  }
  if (supervisor_) supervisor_.abort();
  answers_.abort();
}

std::string RecoveryClient::archive_dir() const { return attempt_archive_dir(options_.snapshot_dir); }

asio::awaitable<std::map<std::string, SessionSize>> RecoveryClient::registered_sessions() {
  std::lock_guard lock(mu_);
  std::map<std::string, SessionSize> sessions;
  for (const auto& [session_id, s] : open_) sessions.emplace(session_id, s.size);
  co_return sessions;
}

std::size_t RecoveryClient::open_session_count() const {
  std::lock_guard lock(mu_);
  return open_.size();
}

}  // namespace orvel::daemon::recovery
