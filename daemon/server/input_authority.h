#pragma once

// The protected input commands: OperatorInput and SystemInput (typed into a
// session whose input is operator-only, by the pinned operator or server) and
// ClassifyInput (the server marks a session protected or not).

#include <asio/awaitable.hpp>

#include <string>

#include "daemon/protocol/protocol.h"
#include "daemon/state.h"

namespace orvel::daemon {

// The gate first, then the peer check, then the session.
asio::awaitable<Event> protected_input_command(DaemonState& daemon, int socket_fd,
                                               const std::string& session_id, const Bytes& data,
                                               bool operator_input);
// The peer check first (even on a committed daemon), then the gate, then the session.
asio::awaitable<Event> classify_input_command(DaemonState& daemon, int socket_fd,
                                              const std::string& session_id, bool operator_input_only);

}  // namespace orvel::daemon
