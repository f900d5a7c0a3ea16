#pragma once

// The session side of a handoff, old daemon: turning each live session into a
// HandoffSession record and descriptor copies, and undoing or completing
// that; new daemon: installing handed-over sessions at start-up.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "daemon/handoff/takeover.h"
#include "daemon/protocol/records.h"
#include "os/fd.h"

namespace orvel::daemon {
struct DaemonState;
}

namespace orvel::daemon::handoff {

// What one handoff collected; the copies are closed when it is dropped.
struct Collected {
  std::vector<HandoffSession> records;
  std::vector<int> descriptors;  // record order
  std::vector<os::Fd> agent_copies;
  std::size_t skipped_dead = 0;
};

// Seals agent sessions, waits for spawns in flight, and collects the records
// and pipe copies of every agent session.
asio::awaitable<void> snapshot_agent_sessions(DaemonState& daemon, Collected& collected);
// Lets agent sessions start and be killed again (a rollback).
void clear_agent_seal();

// Start-up: installs the handed agent sessions (readers on live pipes, exited
// sessions resumable from their journals).
asio::awaitable<void> adopt_agent_sessions(DaemonState& daemon, std::vector<AdoptedAgentSession> sessions);

}  // namespace orvel::daemon::handoff
