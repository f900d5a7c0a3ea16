#include "terminal-recovery/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/core.h>

#include "terminal-recovery/files.h"
#include "terminal-recovery/paths.h"

namespace orvel::recovery {

RecoveryLog::~RecoveryLog() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::unique_ptr<RecoveryLog>, std::string> open_recovery_log(const std::string& dir) {
  if (auto made = create_private_dir(dir); !made) {
    return std::unexpected(fmt::format("failed to create snapshot dir {}: {}", dir, made.error()));
  }
  const std::string path = join_path(dir, "orvel-terminal-recovery.log");
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(fmt::format("failed to open log {}: {}", path, os_error_text(errno)));
  return std::unique_ptr<RecoveryLog>(new RecoveryLog(fd));
}

std::expected<void, std::string> RecoveryLog::line(std::string_view message) {
  const std::string text = fmt::format("[{}] {}\n", wall_clock_seconds(), message);
  std::lock_guard lock(mutex_);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fmt::format("failed to write log: {}", os_error_text(errno)));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace orvel::recovery
