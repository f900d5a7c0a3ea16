#pragma once

// The commands answered from the terminal recovery client and its directory:
// seeding a snapshot for the next Spawn of an id, reading and releasing
// terminal attempt archives, and the Snapshot of a session that no longer
// runs. None of them takes the handoff gate or a session lock.

#include <asio/awaitable.hpp>

#include <string>

#include "daemon/protocol/protocol.h"
#include "daemon/state.h"

namespace orvel::daemon {

// Ok once the snapshot is the id's recovery file and the id is marked seeded.
Event seed_snapshot_command(DaemonState& daemon, const Command::SeedSnapshot& command);
// AttemptArchive with the archive, or with null when there is none. Both wait
// for a write of the attempt's archive that is under way.
asio::awaitable<Event> read_attempt_archive_command(DaemonState& daemon, const std::string& attempt_id);
// Ok, also when there was nothing to release.
asio::awaitable<Event> release_attempt_archive_command(DaemonState& daemon, const std::string& attempt_id);

// Snapshot's id check: the Error to answer for an id that may not name a file.
std::optional<Event> refuse_unsafe_snapshot_id(const std::string& session_id);
// Snapshot of an id without a live session: the recovery service's snapshot,
// or its file; "session not found: {}" when neither has one.
asio::awaitable<Event> recovered_snapshot(DaemonState& daemon, const std::string& session_id);

}  // namespace orvel::daemon
