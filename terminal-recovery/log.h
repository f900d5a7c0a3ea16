// The service's log file: one "[<seconds>] <message>" line per event.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "os/clock.h"
#include "os/fd.h"

namespace orvel::recovery {

class RecoveryLog {
 public:
  RecoveryLog(const RecoveryLog&) = delete;
  RecoveryLog& operator=(const RecoveryLog&) = delete;

  friend std::expected<std::unique_ptr<RecoveryLog>, std::string> open_recovery_log(const std::string& dir,
                                                                                    const os::Clock& clock);
  std::expected<void, std::string> line(std::string_view message);

 private:
  RecoveryLog(os::Fd fd, const os::Clock& clock) : fd_(std::move(fd)), clock_(clock) {}
  std::mutex mutex_;
  os::Fd fd_;
  const os::Clock& clock_;
};

// Creates the snapshot directory (private) and opens
// "orvel-terminal-recovery.log" in it (private) for appending.
std::expected<std::unique_ptr<RecoveryLog>, std::string> open_recovery_log(
    const std::string& dir, const os::Clock& clock = os::system_clock());

// Writes one line.
inline std::expected<void, std::string> recovery_log_line(RecoveryLog& log, std::string_view message) {
  return log.line(message);
}

}  // namespace orvel::recovery
