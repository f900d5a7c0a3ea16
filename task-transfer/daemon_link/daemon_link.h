#pragma once

// The transfer service as a client of its own machine's session daemon
// (orvel-daemon): how a peer watches a terminal session of this node, types
// into it and resizes it. The daemon's socket is found from the daemon
// directory by the daemon's own rule; the Command lines written and the Event
// lines read, and what each reply means, are the transfer codec's daemon link
// (task-transfer/protocol/daemon_link.h); this library does the I/O on the
// node's asynchronous runtime.
//
//   co_await send_session_input(dir, "s1", bytes, false, false);   // Input, then Ok
//   auto opened = co_await open_observation(dir, "s1");            // ObserveSnapshot, then the snapshot
//   co_await serve_observation(peer_stream, std::move(opened->daemon), std::move(opened->snapshot));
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

// One exchange each on a connection of its own: the input command chosen by
// the flags (InputControl, else InputBoundary, else Input) or Resize, then one
// reply: Ok, or the daemon's Error message, or "unexpected daemon {input,
// resize} response: {event}" (all Protocol).
asio::awaitable<std::expected<void, TransferError>> send_session_input(std::string daemon_dir,
                                                                     std::string session_id, Bytes data,
                                                                     bool submission_boundary, bool control_input);
asio::awaitable<std::expected<void, TransferError>> resize_session(std::string daemon_dir,
                                                                 std::string session_id, std::uint16_t cols,
                                                                 std::uint16_t rows);

// The start of an observation: ObserveSnapshot, and the session's snapshot as
// the first event for the observer.
struct OpenedObservation {
  DaemonConnection daemon;
  PeerTerminalEvent snapshot;
};
asio::awaitable<std::expected<OpenedObservation, TransferError>> open_observation(std::string daemon_dir,
                                                                                std::string session_id);

// The rest of an observation, on the peer's connection once the observation
// is answered: the snapshot line first, then whichever is ready of the
// daemon's events (relayed as terminal events) and the observer's terminal
// controls (written to the daemon as NoReply commands), the first tried drawn
// at random when both are. Ends normally when the observer closes its side or
// after an exit or error event has been relayed; otherwise with the failure
// that ended it. Nothing further is written to the observer in either case.
asio::awaitable<std::expected<void, TransferError>> serve_observation(asio::ip::tcp::socket& observer,
                                                                    DaemonConnection daemon,
                                                                    PeerTerminalEvent snapshot);

}  // namespace orvel::transfer_daemon_link
