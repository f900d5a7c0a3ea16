#pragma once

// A PTY session's output task and the mirroring of its output.
//
// `stream_output` is the only reader of the session's PTY master and the only
// writer of input into it while it runs. Each turn it serves, in this order of
// priority: the end of an input pause, writing pending input (when the master
// is writable), taking new input from the queue, reading output (when the master
// is readable), a resync of stalled subscribers, a change of its reader control,
// and a 500 ms tick (quiet status refresh, composer attestation and changes).
// A logical message goes out as its body, a 150 ms pause, its "\r", and another
// 150 ms pause; raw input is written back to back.
//
// Each output chunk goes through `mirror_output`: both headless terminals, the
// terminal's replies back to the child (only while no attached client emulates
// a terminal), the bracketed-paste flag, the status decision (at most every
// 500 ms), notices, the Output event to the session's subscribers, and the
// recovery mirror.
//
// When the child's side of the PTY ends the task runs its exit clean-up once:
// collects the exit status (waiting a little for the child to become
// reapable), takes the session out of the table, publishes Exit first on the
// event broadcast and then to the subscribers, ends the recovery mirror and
// drops the session's registry entries. A retired or stale reader, a committed
// handoff or a replaced session stops the task without publishing anything.
//
// Log target: orvel_daemon::output.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/session/session.h"

namespace orvel::daemon {
struct DaemonState;
}

namespace orvel::daemon::session {

// How long the exit clean-up waits for a child whose terminal closed to become
// reapable before it hands the child to the reaper.
inline constexpr auto kExitReapWait = std::chrono::milliseconds(500);

// The task body. `master` is a non-blocking duplicate of the session's master
// that the task owns; `control` is installed in the session.
asio::awaitable<void> stream_output(DaemonState& daemon, SessionPtr session, std::string session_id, os::Fd master,
                                    InputReceiver input, ReaderControl control);

// What an output task starts from: its own duplicate of the master and the
// session's input queue.
struct OutputStart {
  os::Fd master;
  InputReceiver input;
};
// Errors: "failed to clone PTY fd: {}" (code pty_clone_failed) and "failed to
// take PTY input queue" (the queue went to an earlier task).
struct OutputStartError {
  bool clone_failed = false;
  std::string text;
};
asio::awaitable<std::expected<OutputStart, OutputStartError>> prepare_output_task(Session& session);
// Installs a new reader control in the session and starts the task, detached,
// on a strand of its own (Spawn, the first attach of an adopted session, start-up
// adoption). Returns the control.
asio::awaitable<ReaderControl> launch_output_task(DaemonState& daemon, SessionPtr session, std::string session_id,
                                                  OutputStart start);

// One chunk of output (chunk 0: a Spawn's terminal prelude). Returns the first
// stage that took 500 ms or more: "mirror_output", "detect_status" or
// "recovery_write".
asio::awaitable<std::optional<std::string_view>> mirror_output(DaemonState& daemon, Session& session,
                                                               const std::string& session_id, std::string_view chunk,
                                                               std::uint64_t chunk_number);

// A test hook: when the variable holds a decimal number of milliseconds (an
// optional leading "+", no overflow) other than 0, logs `message` (when given)
// at info level and sleeps that long.
std::optional<std::chrono::milliseconds> test_pause_duration(const char* variable);
asio::awaitable<void> test_pause(std::optional<std::string> message, const char* variable);

}  // namespace orvel::daemon::session
