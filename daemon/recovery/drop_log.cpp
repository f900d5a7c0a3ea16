#include "daemon/recovery/client.h"
#include "daemon/recovery/client_internal.h"

#include "daemon/log.h"
#include "os/async/task.h"

// Dropped mirrored commands, counted in the log by runs.

namespace orvel::daemon::recovery {

// ---------------------------------------------------------------- dropped mirrored commands

void RecoveryClient::count_drop(Drop why, std::uint64_t n) {
  bool start_reporter = false;
  {
    std::lock_guard lock(drops_mu_);
    std::uint64_t& count = why == Drop::Full ? dropped_full_ : dropped_no_service_;
    bool& announced = why == Drop::Full ? run_full_ : run_no_service_;
    if (!announced) {
      announced = true;
      if (why == Drop::Full) {
        log_warn(log_target::recovery, "recovery queue is full; dropping mirrored command");
      } else {
        log_warn(log_target::recovery, "no recovery service to take mirrored commands; dropping them");
      }
    }
    count += n;
    last_drop_ = std::chrono::steady_clock::now();
    start_reporter = !std::exchange(drop_reporter_running_, true);
  }
  if (!start_reporter) return;
  auto task = async::spawn(executor_, [this]() -> asio::awaitable<void> { co_await report_drops(); });
  std::lock_guard lock(drops_mu_);
  drop_reporter_ = std::move(task);
}

asio::awaitable<void> RecoveryClient::report_drops() {
  for (;;) {
    co_await async::sleep_for(kDropReportDelay);
    std::lock_guard lock(drops_mu_);
    if (const std::uint64_t n = std::exchange(dropped_full_, 0)) {
      log_warn(log_target::recovery, "recovery dropped {} mirrored commands on a full queue", n);
    }
    if (const std::uint64_t n = std::exchange(dropped_no_service_, 0)) {
      log_warn(log_target::recovery, "recovery dropped {} mirrored commands with no service to take them", n);
    }
    // The run ends with a second without a drop; the next drop starts another.
    if (!last_drop_ || std::chrono::steady_clock::now() - *last_drop_ >= kDropReportDelay) {
      run_full_ = false;
      run_no_service_ = false;
      drop_reporter_running_ = false;
      co_return;
    }
  }
}


}  // namespace orvel::daemon::recovery
