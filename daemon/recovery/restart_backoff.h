#pragma once

// The recovery client's back-off between starts of its service: after n
// failures in a row, no start for restart_delay(n). A start that fails counts,
// and so does a service that dies within kShortLivedService of its start; one
// that lives that long clears the count. So a service that cannot run, or
// dies of what it is sent, is not restarted in a loop.
//
// Not locked: the client's lock guards it with the service's state.

#include <chrono>
#include <cstdint>
#include <optional>

namespace orvel::daemon::recovery {

using namespace std::chrono_literals;

inline constexpr auto kShortLivedService = 10s;

// Delay after n consecutive failed starts: 200 ms doubling, 30 s from the ninth on.
std::chrono::milliseconds restart_delay(std::uint32_t failures);

class RestartBackoff {
 public:
  using Clock = std::chrono::steady_clock;

  // Whether a start may be made at `now`.
  bool ready(Clock::time_point now) const { return !not_before_ || now >= *not_before_; }
  // When the next start may be made; nothing when at once.
  const std::optional<Clock::time_point>& not_before() const { return not_before_; }
  // A start failed at `now`: the wait doubles.
  void failed(Clock::time_point now);
  // A service that started at `since` ended at `now`; `died`: by itself, not
  // stopped by the client.
  void ended(Clock::time_point since, Clock::time_point now, bool died);

 private:
  std::optional<Clock::time_point> not_before_;
  std::uint32_t failures_ = 0;
};

}  // namespace orvel::daemon::recovery
