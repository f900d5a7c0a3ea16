#pragma once

// Mirrored commands the recovery client dropped (on a full queue, or with no
// service to take them), counted in the log by runs: the first drop of a run
// at once, its count once a second while it lasts and once more when a second
// has passed without a drop; not a line a drop. Any thread may count; counting
// never waits (a plain mutex held for the count, never across a wait).

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "os/async/task.h"

namespace orvel::daemon::recovery {

using namespace std::chrono_literals;

// A run of dropped mirrored commands (drops less than this apart) is counted
// in the log this often, and once more when it has ended.
inline constexpr auto kDropReportDelay = 1s;

class DropLog {
 public:
  enum class Why { Full, NoService };

  explicit DropLog(asio::any_io_executor executor) : executor_(std::move(executor)) {}
  ~DropLog();  // the count still to come is not logged
  DropLog(const DropLog&) = delete;
  DropLog& operator=(const DropLog&) = delete;

  void count(Why why, std::uint64_t n = 1);

 private:
  // Logs the counts of the run once a second until it has ended.
  asio::awaitable<void> report();

  asio::any_io_executor executor_;
  std::mutex mu_;
  std::uint64_t full_ = 0;
  std::uint64_t no_service_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_;
  bool run_full_ = false;  // this run's first line was logged
  bool run_no_service_ = false;
  bool reporting_ = false;
  async::TaskHandle reporter_;
};

}  // namespace orvel::daemon::recovery
