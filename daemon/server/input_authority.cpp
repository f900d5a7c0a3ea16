#include "daemon/server/input_authority.h"

#include <fmt/format.h>

namespace orvel::daemon {
namespace {

Event error(ErrorCode code, std::string message) {
  return Event{Event::Error{code, std::move(message)}};
}

}  // namespace

asio::awaitable<Event> protected_input_command(DaemonState& daemon, int socket_fd,
                                               const std::string& session_id, bool operator_input) {
  auto gate = co_await daemon.handoff_gate.lock.lock_shared();
  if (daemon.handoff_gate.committed) {
    co_return error(ErrorCode::RetryOnSuccessor,
                    "daemon handoff already committed; send input to the adopting daemon");
  }
  OperatorTrustRoot& root = *daemon.operator_root;
  auto allowed = operator_input ? root.check_operator_peer(socket_fd, false)
                                : root.check_system_input_peer(socket_fd);
  if (!allowed) co_return error(ErrorCode::InputUnauthorized, allowed.error());
  // No session table yet: every session is unknown.
  co_return error(ErrorCode::SessionNotFound, fmt::format("session not found: {}", session_id));
}

asio::awaitable<Event> classify_input_command(DaemonState& daemon, int socket_fd,
                                              const std::string& session_id) {
  auto allowed = daemon.operator_root->check_system_input_peer(socket_fd);
  if (!allowed) co_return error(ErrorCode::InputUnauthorized, allowed.error());
  auto gate = co_await daemon.handoff_gate.lock.lock_shared();
  if (daemon.handoff_gate.committed) {
    co_return error(ErrorCode::RetryOnSuccessor,
                    "daemon handoff already committed; reclassify on the adopting daemon");
  }
  co_return error(ErrorCode::SessionNotFound, fmt::format("session not found: {}", session_id));
}

}  // namespace orvel::daemon
