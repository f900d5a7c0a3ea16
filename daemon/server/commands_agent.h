#pragma once

// The agent commands (cmd_agent.cpp), handed on by dispatch_command.

#include <asio/awaitable.hpp>

#include <optional>
#include <string>

#include "daemon/protocol/protocol.h"

namespace orvel::daemon {

struct DaemonState;
class ConnectionWriter;

// SpawnAgent, AttachAgent, AgentInput, AgentPermission, AgentInterrupt and
// AgentSetModel: each writes its one reply.
bool is_agent_command(const Command& command);
asio::awaitable<void> agent_command(DaemonState& daemon, const Command& command, ConnectionWriter& writer,
                                    int socket_fd);

// Kill of an agent session: the reply when there was one (or a handoff refused
// the kill); nothing when no agent session has the id.
asio::awaitable<std::optional<Event>> kill_agent_command(DaemonState& daemon, const std::string& session_id);
// Detach from an agent session; false when no agent session has the id.
asio::awaitable<bool> detach_agent_command(DaemonState& daemon, const std::string& session_id,
                                           ConnectionWriter& writer);

}  // namespace orvel::daemon
