#pragma once

// Command -> handler for every command the connection does not run itself.
// Session commands answer "session not found" until the session tables exist.

#include <asio/awaitable.hpp>

#include "daemon/protocol/protocol.h"
#include "daemon/state.h"

namespace orvel::daemon {

class ConnectionWriter;

// Runs one command and writes its reply (or nothing, for the NoReply forms).
asio::awaitable<void> dispatch_command(DaemonState& daemon, const Command& command,
                                       ConnectionWriter& writer, int socket_fd);

}  // namespace orvel::daemon
