#include "terminal-recovery/log.h"

#include <fcntl.h>

#include <fmt/core.h>

#include "os/files.h"
#include "terminal-recovery/paths.h"

namespace orvel::recovery {

std::expected<std::unique_ptr<RecoveryLog>, std::string> open_recovery_log(const std::string& dir,
                                                                           const os::Clock& clock) {
  if (auto made = os::make_private_dir(dir); !made) {
    return std::unexpected(fmt::format("failed to create snapshot dir {}: {}", dir, made.error().text()));
  }
  const std::string path = join_path(dir, "orvel-terminal-recovery.log");
  auto fd = os::open_private_file(path, O_WRONLY | O_APPEND | O_CREAT);
  if (!fd) return std::unexpected(fmt::format("failed to open log {}: {}", path, fd.error().text()));
  return std::unique_ptr<RecoveryLog>(new RecoveryLog(std::move(*fd), clock));
}

std::expected<void, std::string> RecoveryLog::line(std::string_view message) {
  const std::string text = fmt::format("[{}] {}\n", clock_.wall_ms() / 1000, message);
  std::lock_guard lock(mutex_);
  if (auto written = os::write_all(fd_.get(), text); !written) {
    return std::unexpected(fmt::format("failed to write log: {}", written.error().text()));
  }
  return {};
}

}  // namespace orvel::recovery
