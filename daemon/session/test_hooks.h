#pragma once

// Pauses that tests put into the daemon through its environment, to widen a
// race window they want to hit (registration, kill, exit clean-up).

#include <asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace orvel::daemon::session {

// When the variable holds a decimal number of milliseconds (an optional
// leading "+", no overflow) other than 0, logs `message` (when given) at info
// level and sleeps that long.
std::optional<std::chrono::milliseconds> test_pause_duration(const char* variable);
asio::awaitable<void> test_pause(std::optional<std::string> message, const char* variable);

}  // namespace orvel::daemon::session
