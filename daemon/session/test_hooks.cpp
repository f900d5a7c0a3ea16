#include "daemon/session/test_hooks.h"

#include <cstdint>

#include "daemon/log.h"
#include "daemon/paths.h"
#include "os/async/task.h"

namespace orvel::daemon::session {

std::optional<std::chrono::milliseconds> test_pause_duration(const char* variable) {
  const auto ms = env_decimal(variable);
  if (!ms || *ms == 0 || *ms > static_cast<std::uint64_t>(std::chrono::milliseconds::max().count())) return std::nullopt;
  return std::chrono::milliseconds(*ms);
}

asio::awaitable<void> test_pause(std::optional<std::string> message, const char* variable) {
  const auto pause = test_pause_duration(variable);
  if (!pause) co_return;
  if (message) log_info(log_target::connection, "{}", *message);
  co_await async::sleep_for(*pause);
}

}  // namespace orvel::daemon::session
