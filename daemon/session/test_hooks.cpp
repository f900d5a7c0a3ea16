#include "daemon/session/test_hooks.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "daemon/log.h"
#include "os/async/task.h"

namespace orvel::daemon::session {

std::optional<std::chrono::milliseconds> test_pause_duration(const char* variable) {
  const char* raw = std::getenv(variable);
  if (raw == nullptr) return std::nullopt;
  std::string_view value(raw);
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t ms = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
  if (ec != std::errc{} || end != value.data() + value.size() || ms == 0) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

asio::awaitable<void> test_pause(std::optional<std::string> message, const char* variable) {
  const auto pause = test_pause_duration(variable);
  if (!pause) co_return;
  if (message) log_info(log_target::connection, "{}", *message);
  co_await async::sleep_for(*pause);
}

}  // namespace orvel::daemon::session
