#include "daemon/recovery/restart_backoff.h"

#include <limits>

namespace orvel::daemon::recovery {

std::chrono::milliseconds restart_delay(std::uint32_t failures) {
  if (failures == 0) return std::chrono::milliseconds(0);
  if (failures > 8) return std::chrono::seconds(30);
  return std::chrono::milliseconds(200) * (1u << (failures - 1));
}

void RestartBackoff::failed(Clock::time_point now) {
  if (failures_ < std::numeric_limits<std::uint32_t>::max()) ++failures_;
  not_before_ = now + restart_delay(failures_);
}

void RestartBackoff::ended(Clock::time_point since, Clock::time_point now, bool died) {
  if (now - since >= kShortLivedService) {
    failures_ = 0;
    not_before_.reset();
  } else if (died) {
    failed(now);
  }
}

}  // namespace orvel::daemon::recovery
