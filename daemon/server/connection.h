#pragma once

// One client connection on the daemon socket: JSON lines in both directions,
// one command at a time in arrival order, replies and forwarded events written
// whole under the connection's writer mutex, and a clean-up that removes the
// connection from every registry when it ends.
//
// A connection ends on end of input, a read error (invalid UTF-8 included), a
// blank line, a line that is not a Command, or a committed handoff; nothing
// else (failed commands and failed writes leave it open).
//
// A connection attached to one session follows it to the session's loop: the
// thread that writes a key into the terminal is then the one woken by its echo.
// It moves between two commands, its unread bytes with it (its write half is
// watched by no loop and has nothing to move).

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "daemon/protocol/protocol.h"
#include "daemon/state.h"
#include "os/async/mutex.h"
#include "os/fd.h"
#include "os/line_buffer.h"

namespace orvel::daemon {

// The write half of a connection behind an async mutex, shared by the
// connection task, its forwarding task and (later) its subscriber writers.
// Its address is the connection key. Always held by a shared_ptr, so that
// writer tasks of the connection can keep it.
//
// The write half is a descriptor of its own (a duplicate of the connection's
// socket, so that it stays valid as long as a writer holds it) that no loop
// watches: lines go out with non-blocking sends from whichever loop writes,
// and only a write that finds no room waits for it, on the writer's loop. A
// watched duplicate would wake its loop for every line the client sends.
//
// A client that stops reading holds a write for at most the stall limit: when
// the socket takes no byte for that long the write fails. A failed write
// (stalled, peer gone) shuts the sending side: every later write fails at
// once, and the client, if still there, sees the end of its stream. Reading
// commands goes on.
class ConnectionWriter : public std::enable_shared_from_this<ConnectionWriter> {
 public:
  explicit ConnectionWriter(os::Fd fd) : fd_(std::move(fd)) {}
  // Takes the socket's descriptor out of its loop.
  explicit ConnectionWriter(asio::local::stream_protocol::socket socket);
  ConnectionWriter(const ConnectionWriter&) = delete;
  ConnectionWriter& operator=(const ConnectionWriter&) = delete;

  async::Mutex& mutex() { return mutex_; }
  ConnectionKey key() const { return this; }

  // Writes every byte; the caller holds mutex(). A zero-byte write is an error.
  asio::awaitable<std::error_code> write_all(std::string_view bytes);
  // A write made outside write_all failed: later writes fail at once.
  void fail();
  bool failed() const { return failed_.load(std::memory_order_acquire); }
  // Shuts the connection down in one or both directions (the socket, not just
  // this descriptor: shutting both ends the connection's reading too). The
  // caller holds mutex().
  std::error_code shutdown(asio::socket_base::shutdown_type what);
  // For writes made outside the runtime; the caller holds mutex().
  int native_handle() const { return fd_.get(); }

 private:
  // Waits on the calling task's loop until the socket takes bytes, for at most
  // `limit`.
  asio::awaitable<void> wait_for_room(std::chrono::steady_clock::duration limit);

  async::Mutex mutex_;
  os::Fd fd_;
  std::atomic<bool> failed_{false};
};

// How long a client may take no byte of a line before the line is given up:
// 60 s, or ORVEL_DAEMON_TEST_CLIENT_WRITE_STALL_MS (read once).
std::chrono::milliseconds client_write_stall_limit();

// The event's compact JSON and "\n", written whole; the caller holds the mutex.
asio::awaitable<std::error_code> write_event_line(ConnectionWriter& writer, const Event& event);
// One line given in pieces (the handoff's records, encoded side by side),
// written whole from a thread of its own without joining them; the caller
// holds the mutex. A peer that takes nothing for 10 s fails it.
asio::awaitable<std::error_code> write_line_pieces(ConnectionWriter& writer, std::span<const std::string_view> pieces);
// Takes the writer mutex, writes the event line and discards a write error.
asio::awaitable<void> send_reply(ConnectionWriter& writer, const Event& event);

// The forwarding task of a connection that sent Subscribe: copies the
// daemon-wide event broadcast to the connection until the channel closes or a
// write fails. A connection that fell behind by more than the broadcast's
// capacity has lost events: it gets an Error line saying so and is closed, so
// that its client reconnects and subscribes again.
asio::awaitable<void> forward_broadcast_events(async::Broadcast<std::string>::Receiver receiver,
                                               std::shared_ptr<ConnectionWriter> writer);

// Lines of a connection's read half, read 8192 bytes at a time. What it holds
// is charged to the budget shared by all connections.
class LineReader {
 public:
  // Longest command line accepted.
  static constexpr std::size_t kMaxLine = 128u * 1024 * 1024;

  LineReader(asio::local::stream_protocol::socket socket, LineBudget& budget)
      : socket_(std::move(socket)), budget_(budget) {}
  ~LineReader() { (void)charge(0); }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  struct Line {
    enum class Kind { Text, End, Error } kind = Kind::End;
    std::string text;   // Text: without the "\n", not yet checked for UTF-8
    std::string error;  // Error: what went wrong
  };
  asio::awaitable<Line> next();
  int native_handle() { return socket_.native_handle(); }
  // Reads on `loop` from now on (no read pending); false when it stays where
  // it was.
  bool move_to(const asio::any_io_executor& loop);

 private:
  // Charges the budget for `size` bytes held; false when it is spent.
  bool charge(std::size_t size);

  asio::local::stream_protocol::socket socket_;
  LineBudget& budget_;
  os::LineBuffer lines_{kMaxLine, os::LineBuffer::Overlong::Fail};
  std::size_t charged_ = 0;
};

// The next command, or nothing when the connection must end (a blank line, a
// line that is no command, the end of input or a read error, none answered).
// Problems go to standard error as "error reading from socket: {}" and
// "failed to deserialize command: {} — input: {}", the trimmed line redacted
// (redacted_command_line), escaped and cut as logged values are; the file log's
// record of it leaves the line out. A long line is
// checked and decoded on a thread of its own, so the runtime threads go on
// serving the other connections meanwhile.
asio::awaitable<std::optional<Command>> read_command(LineReader& reader, json::Document& doc);

// The message for a line that is not a command: the reader's error without
// quoted values, and the command type when the line names a known one.
std::string describe_bad_command(std::string_view line, const json::Error& error);

// A line that is no command as standard error shows it: its keys, its numbers
// and literals, and its outermost "type", every other string and every array
// left out ("…"), since such a line can carry environment tokens and
// keystrokes; a line that is no JSON object is shown by its length alone.
std::string redacted_command_line(std::string_view line);

// The connection task body, for a connection the accept loop counted in
// daemon.connections: it leaves the count when it ends, on whichever loop.
asio::awaitable<void> handle_connection(DaemonState& daemon,
                                        asio::local::stream_protocol::socket socket);

}  // namespace orvel::daemon
