#pragma once

// The session commands that dispatch_command hands on, one file per family
// (cmd_spawn.cpp, cmd_input.cpp, cmd_attach.cpp, cmd_sessions.cpp,
// cmd_geometry.cpp). Each handler writes its own reply (or none,
// for the NoReply forms that succeed) through the connection's writer, while
// it still holds what the reply must be ordered with.

#include <asio/awaitable.hpp>

#include <optional>
#include <string>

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

// AttachSnapshot: a snapshot and the current status as the connection's first
// lines as an attached subscriber, then the session's later output (no reply
// of its own). Starts the output task of a session that has none.
asio::awaitable<void> attach_snapshot_command(DaemonState& daemon, const Command::AttachSnapshot& command,
                                              ConnectionWriter& writer);
// Observe and ObserveSnapshot: the connection becomes an observer of the
// session's output. Returns the reply to write: Ok for Observe, nothing for an
// ObserveSnapshot that succeeded (its Snapshot is the observer's first line).
asio::awaitable<std::optional<Event>> observe_command(DaemonState& daemon, const std::string& session_id,
                                                      ConnectionWriter& writer, bool with_snapshot);
// Unobserve: Ok whether or not the connection observed the session.
asio::awaitable<Event> unobserve_command(DaemonState& daemon, const std::string& session_id, ConnectionWriter& writer);
// Snapshot of a live session, or nothing when the table has no such session.
asio::awaitable<std::optional<Event>> live_snapshot(DaemonState& daemon, const std::string& session_id);

asio::awaitable<Event> detach_command(DaemonState& daemon, const std::string& session_id, ConnectionWriter& writer);
asio::awaitable<Event> list_command(DaemonState& daemon);
asio::awaitable<Event> signal_command(DaemonState& daemon, const Command::Signal& command);
asio::awaitable<Event> kill_command(DaemonState& daemon, const std::string& session_id);

// RegisterViewer, ActiveViewer, Resize, ResizeNoReply, TakeoverViewer and
// ReleaseViewer; nothing to write when the command answers nothing.
asio::awaitable<std::optional<Event>> geometry_command(DaemonState& daemon, const Command& command,
                                                       ConnectionWriter& writer);
bool is_geometry_command(const Command& command);

}  // namespace orvel::daemon
