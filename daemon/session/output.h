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
// Each output chunk goes through `mirror_output` (mirror.h); when the child's
// side of the PTY ends the task runs its exit clean-up once (exit_cleanup.h).
// A retired or stale reader, a committed handoff or a replaced session stops
// the task without publishing anything.
//
// Log target: orvel_daemon::output.

#include <asio/any_io_executor.hpp>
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
// The loop of the session with this id: its output task and its subscribers'
// writers run there, so that output reaches a client without a hand-over
// between threads.
asio::any_io_executor session_loop(const DaemonState& daemon, std::string_view session_id);

// Installs a new reader control in the session and starts the task, detached,
// on the session's loop (Spawn, the first attach of an adopted session, start-up
// adoption). Returns the control.
asio::awaitable<ReaderControl> launch_output_task(DaemonState& daemon, SessionPtr session, std::string session_id,
                                                  OutputStart start);

}  // namespace orvel::daemon::session
