#include "daemon/recovery/drop_log.h"

#include <utility>

#include "daemon/log.h"

namespace orvel::daemon::recovery {

DropLog::~DropLog() {
  // Its wait ends with the abort; nothing of this object is touched after.
  std::lock_guard lock(mu_);
  if (reporter_) reporter_.abort();
}

void DropLog::count(Why why, std::uint64_t n) {
  bool start_reporter = false;
  {
    std::lock_guard lock(mu_);
    std::uint64_t& count = why == Why::Full ? full_ : no_service_;
    bool& announced = why == Why::Full ? run_full_ : run_no_service_;
    if (!announced) {
      announced = true;
      if (why == Why::Full) {
        log_warn(log_target::recovery, "recovery queue is full; dropping mirrored command");
      } else {
        log_warn(log_target::recovery, "no recovery service to take mirrored commands; dropping them");
      }
    }
    count += n;
    last_ = std::chrono::steady_clock::now();
    start_reporter = !std::exchange(reporting_, true);
  }
  if (!start_reporter) return;
  auto task = async::spawn(executor_, [this]() -> asio::awaitable<void> { co_await report(); });
  std::lock_guard lock(mu_);
  reporter_ = std::move(task);
}

asio::awaitable<void> DropLog::report() {
  for (;;) {
    co_await async::sleep_for(kDropReportDelay);
    std::lock_guard lock(mu_);
    if (const std::uint64_t n = std::exchange(full_, 0)) {
      log_warn(log_target::recovery, "recovery dropped {} mirrored commands on a full queue", n);
    }
    if (const std::uint64_t n = std::exchange(no_service_, 0)) {
      log_warn(log_target::recovery, "recovery dropped {} mirrored commands with no service to take them", n);
    }
    // The run ends with a second without a drop; the next drop starts another.
    if (!last_ || std::chrono::steady_clock::now() - *last_ >= kDropReportDelay) {
      run_full_ = false;
      run_no_service_ = false;
      reporting_ = false;
      co_return;
    }
  }
}

}  // namespace orvel::daemon::recovery
