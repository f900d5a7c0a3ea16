// The service's log file: one "[<seconds>] <message>" line per event.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace orvel::recovery {

class RecoveryLog {
 public:
  ~RecoveryLog();
  RecoveryLog(const RecoveryLog&) = delete;
  RecoveryLog& operator=(const RecoveryLog&) = delete;

  friend std::expected<std::unique_ptr<RecoveryLog>, std::string> open_recovery_log(const std::string& dir);
  std::expected<void, std::string> line(std::string_view message);

 private:
  explicit RecoveryLog(int fd) : fd_(fd) {}
  std::mutex mutex_;
  int fd_;
};

// Creates the snapshot directory (private) and opens
// "orvel-terminal-recovery.log" in it for appending.
std::expected<std::unique_ptr<RecoveryLog>, std::string> open_recovery_log(const std::string& dir);

// Writes one line.
inline std::expected<void, std::string> recovery_log_line(RecoveryLog& log, std::string_view message) {
  return log.line(message);
}

}  // namespace orvel::recovery
