#include "os/clock.h"

namespace orvel::os {
namespace {

template <class Unit>
std::uint64_t since_epoch(std::chrono::system_clock::time_point t) {
  const auto n = std::chrono::duration_cast<Unit>(t.time_since_epoch()).count();
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point wall() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point steady() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

std::uint64_t Clock::wall_ms() const { return since_epoch<std::chrono::milliseconds>(wall()); }
std::uint64_t Clock::wall_ns() const { return since_epoch<std::chrono::nanoseconds>(wall()); }

const Clock& system_clock() {
  // Never destroyed: detached threads may still read it while the process exits.
  static const SystemClock* const clock = new SystemClock;
  return *clock;
}

ManualClock::ManualClock(std::chrono::system_clock::time_point wall)
    : wall_(wall), steady_(std::chrono::steady_clock::time_point(std::chrono::hours(1))) {}

std::chrono::system_clock::time_point ManualClock::wall() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

std::chrono::steady_clock::time_point ManualClock::steady() const {
  std::lock_guard lock(mutex_);
  return steady_;
}

void ManualClock::advance(std::chrono::nanoseconds by) {
  std::lock_guard lock(mutex_);
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
  steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(by);
}

void ManualClock::set_wall(std::chrono::system_clock::time_point wall) {
  std::lock_guard lock(mutex_);
  wall_ = wall;
}

}  // namespace orvel::os
