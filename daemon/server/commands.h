#pragma once

// The session commands that dispatch_command hands on, one file per family
// (cmd_spawn.cpp, cmd_input.cpp). Each handler writes its own reply (or none,
// for the NoReply forms that succeed) through the connection's writer, while
// it still holds what the reply must be ordered with.

#include <asio/awaitable.hpp>

#include "daemon/protocol/protocol.h"
#include "daemon/state.h"

namespace orvel::daemon {

class ConnectionWriter;

// Spawn: a PTY session. Replies SessionCreated (also published on the event
// broadcast) or an Error.
asio::awaitable<void> spawn_command(DaemonState& daemon, const Command::Spawn& command, ConnectionWriter& writer,
                                    int socket_fd);

// The ten input commands of ordinary clients.
asio::awaitable<void> input_command(DaemonState& daemon, const Command& command, ConnectionWriter& writer);
bool is_input_command(const Command& command);

// OperatorInput and SystemInput after their gate and peer checks: the same
// queue path, for protected sessions only. `refusal` is the text for an
// unprotected one, before the id ("operator input is not enabled for session: ").
// The gate is released once the input is queued.
asio::awaitable<Event> protected_session_input(DaemonState& daemon, const std::string& session_id, const Bytes& data,
                                               std::string_view refusal, async::RwLock::Guard gate);
// ClassifyInput after its peer and gate checks: records the session's policy.
asio::awaitable<Event> classify_session_input(DaemonState& daemon, const std::string& session_id,
                                              bool operator_input_only);

}  // namespace orvel::daemon
