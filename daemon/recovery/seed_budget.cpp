#include "daemon/recovery/seed_budget.h"

#include <algorithm>

namespace orvel::daemon::recovery {

void SeedBudget::refill(Clock::time_point now) {
  if (at_) {
    bytes_ = std::min(kSeedBytesPerSecond,
                      bytes_ + kSeedBytesPerSecond * std::chrono::duration<double>(now - *at_).count());
  } else {
    bytes_ = kSeedBytesPerSecond;
  }
  at_ = now;
  bytes_ -= static_cast<double>(in_flight_->made_bytes.exchange(0));
}

std::optional<SeedBudget::Clock::time_point> SeedBudget::spent_until(Clock::time_point now) const {
  if (bytes_ > 0) return std::nullopt;
  return now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(-bytes_ / kSeedBytesPerSecond)) +
         1ms;
}

}  // namespace orvel::daemon::recovery
