#include "daemon/state.h"

#include <limits>

#include "daemon/handoff/exchange.h"
#include "os/async/task.h"
#include "os/fd_limit.h"

namespace orvel::daemon {
namespace {

constexpr std::size_t kDefaultConnectionLimit = 1024;
constexpr std::size_t kDefaultLineBudget = 256u * 1024 * 1024;

}  // namespace

std::size_t connection_limit() {
  static const std::size_t limit =
      handoff::test_hook_value("ORVEL_DAEMON_TEST_MAX_CONNECTIONS").value_or(kDefaultConnectionLimit);
  return limit;
}

std::size_t command_line_budget() {
  static const std::size_t limit =
      handoff::test_hook_value("ORVEL_DAEMON_TEST_COMMAND_LINE_BUDGET_BYTES").value_or(kDefaultLineBudget);
  return limit;
}

std::uint64_t open_descriptor_limit() {
  const auto limit = os::fd_limit();
  if (!limit || limit->soft == RLIM_INFINITY) return std::numeric_limits<std::uint64_t>::max();
  return limit->soft;
}

bool DescriptorReserve::leaves_reserve(int fd) const {
  const std::uint64_t limit = open_descriptor_limit();
  return static_cast<std::uint64_t>(fd) + 2 + kReservedDescriptors <= limit;
}

asio::awaitable<std::optional<async::RwLock::Guard>> HandoffGate::lock_within(
    bool exclusive, std::chrono::steady_clock::duration limit) {
  std::optional<async::RwLock::Guard> taken;
  // (No co_await inside a conditional expression: g++ 12 miscompiles it.)
  auto take = [&]() -> asio::awaitable<void> {
    if (exclusive) {
      taken.emplace(co_await lock.lock());
    } else {
      taken.emplace(co_await lock.lock_shared());
    }
  };
  if (!co_await async::with_timeout(take(), limit)) taken.reset();
  co_return taken;
}

asio::awaitable<void> ClientRegistry::register_client(const std::string& session_id,
                                                      ConnectionKey key) {
  auto guard = co_await mu_.lock();
  sessions_[session_id].insert(key);
}

asio::awaitable<void> ClientRegistry::unregister_client(const std::string& session_id,
                                                        ConnectionKey key) {
  auto guard = co_await mu_.lock();
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) co_return;
  it->second.erase(key);
  if (it->second.empty()) sessions_.erase(it);
}

asio::awaitable<void> ClientRegistry::remove_connection(ConnectionKey key) {
  auto guard = co_await mu_.lock();
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    it->second.erase(key);
    it = it->second.empty() ? sessions_.erase(it) : std::next(it);
  }
}

asio::awaitable<void> ClientRegistry::remove_session(const std::string& session_id) {
  auto guard = co_await mu_.lock();
  sessions_.erase(session_id);
}

asio::awaitable<bool> ClientRegistry::has_clients(const std::string& session_id) {
  auto guard = co_await mu_.lock();
  co_return sessions_.contains(session_id);
}

}  // namespace orvel::daemon
