#include "daemon/server/input_authority.h"

#include <fmt/format.h>

#include "daemon/server/commands.h"

namespace orvel::daemon {
namespace {

}  // namespace

asio::awaitable<Event> protected_input_command(DaemonState& daemon, int socket_fd,
                                               const std::string& session_id, const Bytes& data,
                                               bool operator_input) {
  auto gate = co_await daemon.handoff_gate.lock.lock_shared();
  if (daemon.handoff_gate.committed) {
    co_return error_event(ErrorCode::RetryOnSuccessor,
                    "daemon handoff already committed; send input to the adopting daemon");
  }
  OperatorTrustRoot& root = *daemon.operator_root;
  auto allowed = operator_input ? root.check_operator_peer(socket_fd, false)
                                : root.check_system_input_peer(socket_fd);
  if (!allowed) co_return error_event(ErrorCode::InputUnauthorized, allowed.error());
  co_return co_await protected_session_input(
      daemon, session_id, data,
      operator_input ? "operator input is not enabled for session: " : "system input is not enabled for session: ",
      std::move(gate));
}

asio::awaitable<Event> classify_input_command(DaemonState& daemon, int socket_fd,
                                              const std::string& session_id, bool operator_input_only) {
  auto allowed = daemon.operator_root->check_system_input_peer(socket_fd);
  if (!allowed) co_return error_event(ErrorCode::InputUnauthorized, allowed.error());
  auto gate = co_await daemon.handoff_gate.lock.lock_shared();
  if (daemon.handoff_gate.committed) {
    co_return error_event(ErrorCode::RetryOnSuccessor,
                    "daemon handoff already committed; reclassify on the adopting daemon");
  }
  co_return co_await classify_session_input(daemon, session_id, operator_input_only);
}

}  // namespace orvel::daemon
