#pragma once

// The transfer service as a client of its own machine's session daemon
// (orvel-daemon): how a peer watches a terminal session of this node, types
// into it and resizes it. The daemon's socket is found from the daemon
// directory by the daemon's own rule; the Command lines written and the Event
// lines read, and what each reply means, are the transfer codec's daemon link
// (task-transfer/protocol/daemon_link.h); this library does the I/O on the
// node's asynchronous runtime.
//
//   std::optional<DaemonConnection> daemon;
//   co_await run_session_control(daemon, dir, control);         // Input (or Resize), then Ok
//   auto opened = co_await open_observation(dir, "s1");          // ObserveSnapshot, then the snapshot
//   co_await serve_observation(peer_stream, std::move(opened->daemon), std::move(opened->snapshot), sink);
//
// Every line read is bounded (16 MiB from the daemon, 64 KiB of terminal
// control from a peer), so neither side can make the node hold more.
// Arguments are taken by value: a call may start after the caller's
// temporaries are gone.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "task-transfer/protocol/daemon_link.h"
#include "task-transfer/protocol/errors.h"
#include "task-transfer/protocol/terminal.h"

namespace orvel::transfer_daemon_link {

using transfer_protocol::Bytes;
using transfer_protocol::DaemonCommand;
using transfer_protocol::DaemonEvent;
using transfer_protocol::PeerTerminalControl;
using transfer_protocol::PeerTerminalEvent;
using transfer_protocol::TransferError;

using UnixSocket = asio::local::stream_protocol::socket;

// One connection to the daemon socket; it belongs to the task that opened it
// and is closed when dropped (the daemon needs no goodbye).
class DaemonConnection {
 public:
  explicit DaemonConnection(UnixSocket socket);
  DaemonConnection(DaemonConnection&&) noexcept;
  DaemonConnection& operator=(DaemonConnection&&) = delete;
  ~DaemonConnection();

  // One command line: its compact JSON and "\n". `command` must outlive the call.
  asio::awaitable<std::expected<void, TransferError>> send(const DaemonCommand& command);
  // The next event line; the daemon closing is "daemon closed observer stream".
  asio::awaitable<std::expected<std::string, TransferError>> next_line();
  // The next event line, white space trimmed, as one Event (Json when it is not one).
  asio::awaitable<std::expected<DaemonEvent, TransferError>> read_event();

  struct State;
  State& state() { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

// Connects to the socket of the daemon of `daemon_dir` (Io when none listens).
asio::awaitable<std::expected<DaemonConnection, TransferError>> connect_daemon_socket(std::string daemon_dir);

// One control of a session (input or resize) run on the daemon: its command,
// which the daemon answers once it is done (written to the session), on
// `daemon`, connected to the daemon of `daemon_dir` first when there is none
// and dropped after a failure; then the reply: Ok, or the daemon's Error
// message, or "unexpected daemon {input, resize} response: {event}" (all
// Protocol), or the connection's failure.
asio::awaitable<std::expected<void, TransferError>> run_session_control(std::optional<DaemonConnection>& daemon,
                                                                      std::string daemon_dir,
                                                                      PeerTerminalControl control);

// The start of an observation: ObserveSnapshot, and the session's snapshot as
// the first event for the observer.
struct OpenedObservation {
  DaemonConnection daemon;
  PeerTerminalEvent snapshot;
};
asio::awaitable<std::expected<OpenedObservation, TransferError>> open_observation(std::string daemon_dir,
                                                                                std::string session_id);

// Where an observation's terminal controls go, checked: taken into the
// session's input queue (waiting while it is full); the receipt to send the
// observer, when it asked for them.
using ControlSink = std::function<asio::awaitable<std::optional<PeerTerminalEvent>>(PeerTerminalControl)>;

// The rest of an observation, on the peer's connection once the observation
// is answered: the snapshot line first, then the daemon's events (relayed as
// terminal events) and the receipts of the observer's terminal controls, in
// the order they come, while the controls go to `controls` as they are read.
// Ends normally when the observer closes its side or after an exit or error
// event has been relayed; otherwise with the failure that ended it (the
// daemon's, or the observer's connection's: a failed write to the observer
// ends the observation only once its controls have been read to their end).
// Nothing further is written to the observer in either case.
asio::awaitable<std::expected<void, TransferError>> serve_observation(asio::ip::tcp::socket& observer,
                                                                    DaemonConnection daemon,
                                                                    PeerTerminalEvent snapshot,
                                                                    ControlSink controls);

}  // namespace orvel::transfer_daemon_link
