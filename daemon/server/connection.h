#pragma once

// One client connection on the daemon socket: JSON lines in both directions,
// one command at a time in arrival order, replies and forwarded events written
// whole under the connection's writer mutex, and a clean-up that removes the
// connection from every registry when it ends.
//
// A connection ends on end of input, a read error (invalid UTF-8 included), a
// blank line, a line that is not a Command, or a committed handoff; nothing
// else (failed commands and failed writes leave it open).

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "daemon/protocol/protocol.h"
#include "daemon/state.h"
#include "os/async/mutex.h"

namespace orvel::daemon {

// The write half of a connection behind an async mutex, shared by the
// connection task, its forwarding task and (later) its subscriber writers.
// Its address is the connection key. Always held by a shared_ptr, so that
// writer tasks of the connection can keep it.
class ConnectionWriter : public std::enable_shared_from_this<ConnectionWriter> {
 public:
  explicit ConnectionWriter(asio::local::stream_protocol::socket socket)
      : socket_(std::move(socket)) {}
  ConnectionWriter(const ConnectionWriter&) = delete;
  ConnectionWriter& operator=(const ConnectionWriter&) = delete;

  async::Mutex& mutex() { return mutex_; }
  ConnectionKey key() const { return this; }

  // Writes every byte; the caller holds mutex(). A zero-byte write is an error.
  asio::awaitable<std::error_code> write_all(std::string_view bytes);
  // Shuts the connection down in one or both directions (the socket, not just
  // this descriptor: shutting both ends the connection's reading too). The
  // caller holds mutex().
  std::error_code shutdown(asio::socket_base::shutdown_type what);
  // For writes made outside the runtime; the caller holds mutex().
  int native_handle() { return socket_.native_handle(); }

 private:
  async::Mutex mutex_;
  asio::local::stream_protocol::socket socket_;
};

// The event's compact JSON and "\n", written whole; the caller holds the mutex.
asio::awaitable<std::error_code> write_event_line(ConnectionWriter& writer, const Event& event);
// Takes the writer mutex, writes the event line and discards a write error.
asio::awaitable<void> send_reply(ConnectionWriter& writer, const Event& event);

// The forwarding task of a connection that sent Subscribe: copies the
// daemon-wide event broadcast to the connection until the channel closes or a
// write fails. A connection that fell behind by more than the broadcast's
// capacity has lost events: it gets an Error line saying so and is closed, so
// that its client reconnects and subscribes again.
asio::awaitable<void> forward_broadcast_events(async::Broadcast<std::string>::Receiver receiver,
                                               std::shared_ptr<ConnectionWriter> writer);

// Lines of a connection's read half, through one 8192-byte read buffer.
class LineReader {
 public:
  // Longest command line accepted.
  static constexpr std::size_t kMaxLine = 128u * 1024 * 1024;

  explicit LineReader(asio::local::stream_protocol::socket socket) : socket_(std::move(socket)) {}

  struct Line {
    enum class Kind { Text, End, Error } kind = Kind::End;
    std::string text;   // Text: without the "\n"
    std::string error;  // Error: what went wrong
  };
  asio::awaitable<Line> next();
  int native_handle() { return socket_.native_handle(); }

 private:
  asio::local::stream_protocol::socket socket_;
  std::string buffer_;
  std::size_t scanned_ = 0;
  bool eof_ = false;
};

// The next command, or nothing when the connection must end. Problems go to
// standard error as "error reading from socket: {}" and
// "failed to deserialize command: {}" (never with the line's content: it can
// carry environment tokens and protected keystrokes).
asio::awaitable<std::optional<Command>> read_command(LineReader& reader, json::Document& doc);

// The message for a line that is not a command: the reader's error without
// quoted values, and the command type when the line names a known one.
std::string describe_bad_command(std::string_view line, const json::Error& error);

// The connection task body.
asio::awaitable<void> handle_connection(DaemonState& daemon,
                                        asio::local::stream_protocol::socket socket);

}  // namespace orvel::daemon
