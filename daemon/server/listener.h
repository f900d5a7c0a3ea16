#pragma once

// The listening socket and the accept loop. Only processes of the daemon's own
// user may connect: the socket file is 0600 inside a directory of this user,
// and a peer of another user is refused at accept (SO_PEERCRED).

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

#include <chrono>
#include <expected>
#include <string>

#include "daemon/state.h"

namespace orvel::daemon {

// Removes whatever stands at the path (a stale socket), binds a close-on-exec
// listening socket there and makes the file 0600.
std::expected<int, std::string> bind_daemon_socket(const std::string& path);

// How long the accept loop pauses after a failed accept.
inline constexpr std::chrono::milliseconds kAcceptRetryPause{100};

// Accepts forever; one connection task per accepted peer of this user.
asio::awaitable<void> accept_loop(DaemonState& daemon, int listen_fd);

}  // namespace orvel::daemon
