#pragma once

// The commands a connection runs itself instead of dispatching them: the three
// protocol negotiations, the authority commands (AdoptOperator,
// AuthorizeServer), observation, and the handoff entry.

#include <asio/awaitable.hpp>

#include "daemon/protocol/protocol.h"
#include "daemon/state.h"

namespace orvel::daemon {

class ConnectionWriter;
class LineReader;

struct ConnectionContext {
  DaemonState& daemon;
  ConnectionWriter& writer;
  int socket_fd;
  LineReader& reader;
};

enum class ConnectionOutcome { Continue, End };

inline constexpr std::uint32_t kProtectedInputVersion = 3;
inline constexpr std::uint32_t kRawInputVersion = 1;
inline constexpr std::uint32_t kTerminalGeometryVersion = 2;

// Negotiations, authority commands, observation, Handoff and HandoffAdopted.
bool is_connection_command(const Command& command);

asio::awaitable<ConnectionOutcome> handle_connection_command(ConnectionContext& context,
                                                             const Command& command);

}  // namespace orvel::daemon
