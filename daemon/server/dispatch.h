#pragma once

// Command -> handler for every command the connection does not run itself.
// Commands of sessions that do not exist yet (agent sessions, attach, geometry)
// answer "session not found" until their handlers exist.

#include <asio/awaitable.hpp>

#include "daemon/protocol/protocol.h"
#include "daemon/state.h"

namespace orvel::daemon {

class ConnectionWriter;

// Runs one command and writes its reply (or nothing, for the NoReply forms).
asio::awaitable<void> dispatch_command(DaemonState& daemon, const Command& command,
                                       ConnectionWriter& writer, int socket_fd);

}  // namespace orvel::daemon
