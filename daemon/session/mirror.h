#pragma once

// The mirroring of a PTY session's output, one chunk at a time, and the
// status, notice and event publication that follows from it; the recovery
// service's seeds of a session's screen.
//
// `mirror_output` feeds a chunk to both headless terminals, sends the
// terminal's replies back to the child (only while no attached client emulates
// a terminal), keeps the bracketed-paste flag, decides the status (at most
// every 500 ms), reads notices, queues the Output event for the session's
// subscribers and hands the chunk to the recovery mirror. The output task's
// quiet refresh publishes through the same functions.
//
// Log target: orvel_daemon::output.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/detection/classify.h"
#include "daemon/session/session.h"

namespace orvel::daemon {
struct DaemonState;
}

namespace orvel::daemon::session {

// One chunk of output (chunk 0: a Spawn's terminal prelude). Returns the first
// stage that took 500 ms or more: "mirror_output", "detect_status" or
// "recovery_write".
asio::awaitable<std::optional<std::string_view>> mirror_output(DaemonState& daemon, Session& session,
                                                               const std::string& session_id, std::string_view chunk,
                                                               std::uint64_t chunk_number);

// The recovery service is given the session's screen (a seed): taken on the
// session's loop where its output and its mirrored commands meet, or by its
// output task right after the chunk under way. Tells the recovery client when
// the session is gone or its screen cannot be copied.
asio::awaitable<void> give_recovery_seed(DaemonState& daemon, std::string session_id);
// At a stop: the recovery files of these sessions written from their screens
// (those the recovery service could not make whole), side by side on worker
// threads. Failures are logged.
asio::awaitable<void> write_screens_to_recovery_files(DaemonState& daemon,
                                                      std::vector<std::pair<std::string, SessionPtr>> sessions);

// The event to every connection that sent Subscribe.
void broadcast(DaemonState& daemon, const Event& event);
// The headless terminal's view of the status, at debug level only.
asio::awaitable<void> log_status_observation(Session& session, const std::string& session_id,
                                             std::string_view source);
// Records the status and publishes StatusChanged (with the waiting prompt when
// not busy) on the broadcast, then to the session's subscribers.
asio::awaitable<void> publish_status_change(DaemonState& daemon, Session& session, const std::string& session_id,
                                            AgentStatus status);
// A quota-rejection ProviderNotice on the broadcast.
asio::awaitable<void> publish_provider_notice(DaemonState& daemon, Session& session, const std::string& session_id,
                                              const detection::Notice& notice);

}  // namespace orvel::daemon::session
