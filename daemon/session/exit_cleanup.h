#pragma once

// The exit clean-up of a PTY session whose child's side of the terminal has
// ended, run once by its output task: collects the exit status (waiting a
// little for the child to become reapable), takes the session out of the
// table, writes its attempt archive, publishes Exit first on the event
// broadcast and then to the subscribers, ends the recovery mirror and drops the
// session's registry entries. A retired or stale reader, a committed handoff
// or a replaced session stops it without publishing anything.
//
// Log target: orvel_daemon::output.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>

#include "daemon/session/session.h"

namespace orvel::daemon {
struct DaemonState;
}

namespace orvel::daemon::session {

// How long the exit clean-up waits for a child whose terminal closed to become
// reapable before it hands the child to the reaper.
inline constexpr auto kExitReapWait = std::chrono::milliseconds(500);

// Ends with the reader marked stopped, whatever happened.
asio::awaitable<void> run_exit_cleanup(DaemonState& daemon, const SessionPtr& session, const std::string& id,
                                       const ReaderControl& control, std::uint64_t chunks);

}  // namespace orvel::daemon::session
