#pragma once

// How fast the recovery client gives sessions to its service again from the
// daemon's screens (seeds), across all sessions: a budget of seed bytes a
// second shared by every session (it fills at its rate up to one second's
// worth; the seeds made are taken from it), and at most kSeedsAtOnce under way
// (asked, made or waiting to be written). A seed is asked only while the
// service's queue is at most 1/kSeedRoomShare full (the service keeps up,
// though it may always have some of the sessions' output to take). Each
// session's own pace is its SeedPacing (mirror_states.h). So what seeds cost
// stays bounded and falls as the service falls behind.
//
// Not locked: the supervising task's turn uses it under the client's lock;
// the seeds in flight count themselves (atomics) from the threads that make
// and write them.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "daemon/recovery/worker.h"

namespace orvel::daemon::recovery {

using namespace std::chrono_literals;

inline constexpr double kSeedBytesPerSecond = 8 << 20;
inline constexpr int kSeedsAtOnce = 2;
inline constexpr std::size_t kSeedRoomShare = 4;
// How soon a service that is behind is looked at again.
inline constexpr auto kSeedRoomPoll = 50ms;

class SeedBudget {
 public:
  using Clock = std::chrono::steady_clock;

  // The seeds under way, counted by each as it is made and written.
  const std::shared_ptr<SeedsInFlight>& in_flight() const { return in_flight_; }
  // The budget filled up to `now`, the seeds made since taken from it.
  void refill(Clock::time_point now);
  // How many more seeds may be asked, besides `asking` asked and not yet made.
  int room(int asking) const { return kSeedsAtOnce - asking - in_flight_->unwritten.load(); }
  // When the budget has room again (after its last refill at `now`); nothing
  // when it has now.
  std::optional<Clock::time_point> spent_until(Clock::time_point now) const;

 private:
  std::shared_ptr<SeedsInFlight> in_flight_ = std::make_shared<SeedsInFlight>();
  double bytes_ = 0;  // less than none: taken in advance
  std::optional<Clock::time_point> at_;
};

}  // namespace orvel::daemon::recovery
