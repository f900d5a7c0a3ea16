#include "daemon/state.h"

namespace orvel::daemon {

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
