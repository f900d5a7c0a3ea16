#include "daemon/server/connection.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/buffer.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <thread>

#include "daemon/log.h"
#include "daemon/server/dispatch.h"
#include "daemon/server/geometry.h"
#include "daemon/server/negotiation.h"
#include "daemon/session/output.h"
#include "daemon/session/test_hooks.h"
#include "json/document.h"
#include "daemon/memory_trim.h"
#include "os/async/blocking.h"
#include "os/async/task.h"
#include "os/fd.h"
#include "os/gathered.h"
#include "os/utf8.h"

namespace orvel::daemon {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kReadChunk = 8192;
constexpr std::chrono::milliseconds kDefaultWriteStall = 60s;
constexpr auto kWriteWaitSlice = 250ms;
constexpr std::size_t kForwardBatch = 256 * 1024;
constexpr std::chrono::milliseconds kHandoffWriteStall = 10s;
// Lines from this length on are decoded off the runtime threads.
constexpr std::size_t kLongLine = 1u << 20;

// The pieces of one line to a non-blocking socket from a thread of its own,
// many per call (sendmsg with up to kPieceBatch of them), so that a line of
// whole screens is never joined into one copy; a peer that takes nothing for
// `stall` fails it.
std::error_code send_pieces_waiting(int fd, std::span<const std::string_view> pieces,
                                    std::chrono::milliseconds stall) {
  constexpr std::size_t kPieceBatch = 64;
  os::PieceCursor cursor(pieces);
  for (;;) {
    std::array<iovec, kPieceBatch> iov;
    const std::size_t count = cursor.fill(iov);
    if (count == 0) break;
    msghdr message{};
    message.msg_iov = iov.data();
    message.msg_iovlen = count;
    const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (sent < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) return {err, std::system_category()};
      pollfd p{fd, POLLOUT, 0};
      const auto ready = os::poll(std::span(&p, 1), static_cast<int>(stall.count()));
      if (!ready) return {ready.error().code, std::system_category()};
      if (*ready == 0) return asio::error::timed_out;
      continue;
    }
    if (sent == 0) return asio::error::eof;
    cursor.advance(static_cast<std::size_t>(sent));
  }
  return {};
}

// The wire name of a Command variant, when `name` is one.
template <std::size_t... I>
std::optional<std::string_view> command_name(std::string_view name, std::index_sequence<I...>) {
  std::optional<std::string_view> found;
  ((std::variant_alternative_t<I, Command::Variant>::json_name == name
        ? (found = std::variant_alternative_t<I, Command::Variant>::json_name, true)
        : false) ||
   ...);
  return found;
}

template <typename T>
bool holds(const Command& c) {
  return std::holds_alternative<T>(c.value);
}

// Re-makes a socket with no operation pending on `loop`, keeping its
// descriptor. When the loop cannot take it the socket stays where it was (or,
// should even that fail, is closed: the connection then ends).
bool move_socket(asio::local::stream_protocol::socket& socket, const asio::any_io_executor& loop) {
  std::error_code ec;
  const int fd = socket.release(ec);
  if (ec) return false;
  asio::local::stream_protocol::socket moved(loop);
  moved.assign(asio::local::stream_protocol(), fd, ec);
  if (!ec) {
    socket = std::move(moved);
    return true;
  }
  socket.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) ::close(fd);
  return false;
}

// The connection's viewers, client registrations and subscriptions; sessions
// whose size the connection decided take the size their other viewers decide.
asio::awaitable<void> remove_connection_everywhere(DaemonState& daemon, ConnectionWriter& writer) {
  struct Change {
    std::string session_id;
    std::optional<std::string> viewer;
    session::GeometrySummary before;
    session::GeometrySummary after;
    session::TerminalSize size;
  };
  std::vector<Change> changes;
  const session::ViewerKey key = viewer_key(writer.key());
  {
    auto registry = co_await daemon.viewers.lock();
    auto& entries = registry.entries();
    for (auto& [id, geometry] : entries) {
      if (!geometry.has_key(key)) continue;
      const auto before = geometry.summary();
      auto viewer = geometry.viewer_id_of(key);
      const auto decision = geometry.remove_viewer(key);
      if (decision.changed) changes.push_back({id, std::move(viewer), before, geometry.summary(), decision.size});
    }
    std::erase_if(entries, [](const auto& entry) { return entry.second.unused(); });
  }
  co_await daemon.clients.remove_connection(writer.key());
  for (const auto& entry : co_await daemon.fanout.all()) {
    auto guard = co_await entry->mutex.lock();
    entry->remove_connection(session::SubscriberRole::Attached, writer.key());
    entry->remove_connection(session::SubscriberRole::Observer, writer.key());
  }
  for (const Change& change : changes) {
    auto registration = co_await daemon.sessions.lock_registration(change.session_id);
    const ResizeOutcome outcome = co_await apply_terminal_resize(daemon, change.session_id, change.size);
    log_terminal_geometry_event({"connection_cleanup", change.session_id, key, change.viewer, std::nullopt,
                                 change.before, change.after, change.size, outcome});
  }
}

}  // namespace

asio::awaitable<void> forward_broadcast_events(async::Broadcast<std::string>::Receiver receiver,
                                               std::shared_ptr<ConnectionWriter> writer) {
  std::optional<async::RecvError> ended;
  while (!ended) {
    auto message = co_await receiver.recv();
    if (!message) {
      ended = message.error();
      break;
    }
    // Everything that has come meanwhile goes out in the same write: a forwarder
    // that paid a write per line fell behind busy publishers.
    std::string batch = std::move(*message);
    batch.push_back('\n');
    while (batch.size() < kForwardBatch) {
      auto more = receiver.try_recv();
      if (!more) break;
      if (!*more) {
        ended = more->error();
        break;
      }
      batch += **more;
      batch.push_back('\n');
    }
    auto guard = co_await writer->mutex().lock();
    if (co_await writer->write_all(batch)) co_return;
  }
  if (ended->kind != async::RecvError::Kind::Lagged) co_return;
  const std::uint64_t lost = ended->skipped;
  log_warn(log_target::connection,
           "[subscribe] connection fell {} events behind the event broadcast; closing it so that its client "
           "subscribes again",
           lost);
  auto guard = co_await writer->mutex().lock();
  const Event error = error_event(std::nullopt, fmt::format("event subscription lost {} events (more than {} behind); "
                                                            "reconnect and subscribe again",
                                                            lost, kEventBroadcastCapacity));
  (void)co_await write_event_line(*writer, error);
  (void)writer->shutdown(asio::socket_base::shutdown_both);
}

ConnectionWriter::ConnectionWriter(asio::local::stream_protocol::socket socket) {
  std::error_code ignored;
  fd_.reset(socket.release(ignored));
}

std::error_code ConnectionWriter::shutdown(asio::socket_base::shutdown_type what) {
  if (::shutdown(fd_.get(), static_cast<int>(what)) != 0) return {errno, std::system_category()};
  return {};
}

std::chrono::milliseconds client_write_stall_limit() {
  static const std::chrono::milliseconds limit =
      session::test_pause_duration("ORVEL_DAEMON_TEST_CLIENT_WRITE_STALL_MS").value_or(kDefaultWriteStall);
  return limit;
}

void ConnectionWriter::fail() {
  if (failed_.exchange(true, std::memory_order_acq_rel)) return;
  // Part of a line may be out: nothing more may follow it.
  (void)::shutdown(fd_.get(), SHUT_WR);
}

asio::awaitable<void> ConnectionWriter::wait_for_room(std::chrono::steady_clock::duration limit) {
  // Watched only for this wait: given back to the writer (unclosed) however
  // the wait ends, an abort included.
  struct Watch {
    asio::posix::stream_descriptor descriptor;
    ~Watch() {
      if (descriptor.is_open()) (void)descriptor.release();
    }
  };
  const auto executor = co_await asio::this_coro::executor;
  Watch watch{asio::posix::stream_descriptor(async::loop_of(executor))};
  std::error_code ec;
  watch.descriptor.assign(fd_.get(), ec);
  if (ec) {
    // No room to watch it in (out of memory): the write tries again shortly.
    co_await async::sleep_for(std::min<std::chrono::steady_clock::duration>(limit, 10ms));
    co_return;
  }
  using namespace asio::experimental::awaitable_operators;
  (void)co_await (watch.descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                                              asio::experimental::as_tuple(asio::use_awaitable)) ||
                  async::sleep_for(limit));
}

// The writes are our own non-blocking sends rather than Asio's: after a failed
// write Asio waits for a readiness edge before it tries the next one, and on a
// peer that has gone that edge never comes. The readiness wait is re-checked
// every slice for the same reason.
asio::awaitable<std::error_code> ConnectionWriter::write_all(std::string_view bytes) {
  using Clock = std::chrono::steady_clock;
  if (failed()) co_return std::error_code(asio::error::broken_pipe);
  const auto stall_limit = client_write_stall_limit();
  auto progress_at = Clock::now();
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      progress_at = Clock::now();
      continue;
    }
    const int error = n == 0 ? EPIPE : errno;
    if (error == EINTR) continue;
    if (error != EAGAIN && error != EWOULDBLOCK) {
      fail();
      co_return std::error_code(error, std::system_category());
    }
    const auto waited = Clock::now() - progress_at;
    if (waited >= stall_limit) {
      log_info(log_target::connection, "[connection] client took no bytes for {} ms; giving up its writes",
               stall_limit.count());
      fail();
      co_return std::error_code(asio::error::timed_out);
    }
    co_await wait_for_room(std::min<Clock::duration>(kWriteWaitSlice, stall_limit - waited));
  }
  co_return std::error_code{};
}

asio::awaitable<std::error_code> write_line_pieces(ConnectionWriter& writer, std::span<const std::string_view> pieces) {
  // The handoff's line carries whole screens (tens of MB): written from a
  // thread of its own, so the runtime threads stay free while the peer reads.
  // A successor that stops reading fails it after the handoff's stall limit.
  if (writer.failed()) co_return std::error_code(asio::error::broken_pipe);
  const int fd = writer.native_handle();
  const auto stall = std::min(client_write_stall_limit(), kHandoffWriteStall);
  const std::error_code failed =
      co_await async::run_blocking([fd, pieces, stall] { return send_pieces_waiting(fd, pieces, stall); });
  if (failed) writer.fail();
  co_return failed;
}

asio::awaitable<std::error_code> write_event_line(ConnectionWriter& writer, const Event& event) {
  if (const auto* ready = std::get_if<Event::HandoffReady>(&event.value)) {
    std::vector<std::string> records;
    records.reserve(ready->sessions.size());
    for (const HandoffSession& r : ready->sessions) records.push_back(json::to_string(r));
    const std::vector<std::string_view> pieces = handoff_ready_line(records);
    co_return co_await write_line_pieces(writer, pieces);
  }
  std::string line = event_to_json_string(event);
  line.push_back('\n');
  co_return co_await writer.write_all(line);
}

asio::awaitable<void> send_reply(ConnectionWriter& writer, const Event& event) {
  auto guard = co_await writer.mutex().lock();
  (void)co_await write_event_line(writer, event);
}

bool LineReader::charge(std::size_t size) {
  if (size > charged_) {
    if (!budget_.take(size - charged_)) return false;
  } else if (size < charged_) {
    budget_.give_back(charged_ - size);
  }
  charged_ = size;
  return true;
}

bool LineReader::move_to(const asio::any_io_executor& loop) { return move_socket(socket_, loop); }

asio::awaitable<LineReader::Line> LineReader::next() {
  std::array<char, kReadChunk> chunk;
  for (;;) {
    if (auto piece = lines_.next()) {
      (void)charge(lines_.buffered());
      if (auto* text = std::get_if<std::string>(&*piece)) co_return Line{Line::Kind::Text, std::move(*text), {}};
      co_return Line{Line::Kind::Error, {}, fmt::format("command line longer than {} bytes", kMaxLine)};
    }
    if (lines_.finished()) co_return Line{};
    if (!charge(lines_.buffered() + kReadChunk)) {
      co_return Line{Line::Kind::Error, {},
                     fmt::format("command lines of all connections hold more than {} bytes", budget_.limit())};
    }
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(chunk),
                                                    asio::experimental::as_tuple(asio::use_awaitable));
    lines_.feed(std::string_view(chunk.data(), n));
    (void)charge(lines_.buffered());
    if (ec == asio::error::eof) {
      lines_.finish();
    } else if (ec) {
      co_return Line{Line::Kind::Error, {}, ec.message()};
    }
  }
}

std::string describe_bad_command(std::string_view line, const json::Error& error) {
  // Values quoted in the reader's text (found strings, keys) may be secrets.
  std::string text = error.text();
  if (const auto quote = text.find('"'); quote != std::string::npos) {
    text.erase(quote);
    while (!text.empty() && (text.back() == ' ' || text.back() == ':')) text.pop_back();
  }
  json::Document doc;
  if (doc.parse(line) && doc.root().kind() == json::Kind::Object) {
    if (auto type = doc.root().find("type"); type && type->kind() == json::Kind::String) {
      const auto name =
          command_name(type->as_string(), std::make_index_sequence<std::variant_size_v<Command::Variant>>{});
      if (name) return fmt::format("{} (command {})", text, *name);
    }
  }
  return text;
}

std::string redacted_command_line(std::string_view line) {
  if (!line.starts_with('{')) return fmt::format("({} bytes, not shown: not a JSON object)", line.size());
  constexpr std::size_t kNameBytes = 64;
  const auto cut = [](std::string_view s) { return s.size() > kNameBytes ? s.substr(0, kNameBytes) : s; };
  std::string out;
  out.reserve(std::min<std::size_t>(line.size(), 4096));
  std::string key;  // the last key read at the current object level
  int arrays = 0;   // open arrays: their content is left out whole
  int objects = 0;  // open objects: only the outermost one's "type" is shown
  std::size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (c == '"') {
      // A string: find its end, skipping escaped characters.
      std::size_t end = i + 1;
      while (end < line.size() && line[end] != '"') end += line[end] == '\\' ? 2 : 1;
      const std::string_view body = line.substr(i + 1, std::min(end, line.size()) - i - 1);
      i = std::min(end + 1, line.size());
      if (arrays > 0) continue;
      std::size_t next = i;
      while (next < line.size() && std::isspace(static_cast<unsigned char>(line[next]))) ++next;
      const bool is_key = next < line.size() && line[next] == ':';
      if (is_key) key.assign(cut(body));
      if (is_key || (key == "type" && objects == 1)) {
        out += '"';
        out += cut(body);
        out += '"';
      } else {
        out += "\"…\"";
      }
      continue;
    }
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '+' || c == '.') {
      // A number or a literal is shown; any other word may be typed text.
      std::size_t end = i;
      while (end < line.size() && (std::isalnum(static_cast<unsigned char>(line[end])) ||
                                   std::strchr("-+.", line[end]) != nullptr))
        ++end;
      const std::string_view word = line.substr(i, end - i);
      i = end;
      if (arrays > 0) continue;
      const bool number = std::isdigit(static_cast<unsigned char>(word.back())) &&
                          word.find_first_not_of("0123456789-+.eE") == std::string_view::npos;
      out += number || word == "true" || word == "false" || word == "null" ? word : std::string_view("…");
      continue;
    }
    ++i;
    if (c == '[') {
      if (arrays++ == 0) out += "[…";
    } else if (c == ']' && arrays > 0) {
      if (--arrays == 0) out += ']';
    } else if (arrays == 0) {
      if (c == '{') ++objects;
      if (c == '}') --objects;
      if (std::strchr("{}:, \t", c) != nullptr) {
        out += c;
      } else if (!out.ends_with("…")) {
        out += "…";
      }
    }
  }
  return out;
}

namespace {

// What a line read for a command comes to.
struct Decoded {
  std::optional<Command> command;
  std::string problem;  // for standard error, when there is no command
  bool read_error = false;
  bool is_long = false;
  std::string_view input;  // the trimmed line that is no command (a view of the line read)
};

Decoded decode_command_line(json::Document& doc, const std::string& line) {
  Decoded d;
  if (!os::is_valid_utf8(line)) {
    d.problem = "stream did not contain valid UTF-8";
    d.read_error = true;
    return d;
  }
  std::string_view text = line;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  if (text.empty()) return d;
  auto command = json_deserialize_command(doc, text);
  if (!command) {
    d.problem = describe_bad_command(text, command.error());
    d.input = text;
    return d;
  }
  d.command = std::move(*command);
  return d;
}

}  // namespace

asio::awaitable<std::optional<Command>> read_command(LineReader& reader, json::Document& doc) {
  auto line = co_await reader.next();
  if (line.kind == LineReader::Line::Kind::Error) {
    print_stderr("error reading from socket: {}", line.error);
    co_return std::nullopt;
  }
  if (line.kind == LineReader::Line::Kind::End) co_return std::nullopt;
  Decoded decoded;
  if (line.text.size() < kLongLine) {
    decoded = decode_command_line(doc, line.text);
  } else {
    decoded = co_await async::run_blocking([&doc, &line] {
      if (const auto pause = session::test_pause_duration("ORVEL_DAEMON_TEST_LONG_LINE_PAUSE_MS")) {
        log_info(log_target::connection, "[long-line-test-pause] decoding a line of {} bytes after {} ms",
                 line.text.size(), pause->count());
        std::this_thread::sleep_for(*pause);
      }
      Decoded d = decode_command_line(doc, line.text);
      d.is_long = true;
      return d;
    });
  }
  if (decoded.read_error) {
    print_stderr("error reading from socket: {}", decoded.problem);
  } else if (!decoded.command && !decoded.problem.empty()) {
    print_stderr("failed to deserialize command: {} — input: {}", decoded.problem, redacted_command_line(decoded.input));
    log_warn(log_target::connection, "failed to deserialize command: {}", decoded.problem);
  }
  if (decoded.is_long) {
    // The line and its decoding held a lot of memory that is free now.
    std::string().swap(line.text);
    request_memory_trim();
  }
  co_return std::move(decoded.command);
}

namespace {

// A connection's state between two commands: all that moves with it when it
// follows its session to another loop.
struct Connection {
  // Its place among the daemon's open connections, held until it ends.
  struct Place {
    ConnectionCount& count;
    ~Place() { count.leave(); }
  };

  Connection(DaemonState& d, std::shared_ptr<ConnectionWriter> w, asio::local::stream_protocol::socket read_half)
      : daemon(d), place{d.connections}, writer(std::move(w)), reader(std::move(read_half), d.line_budget) {}

  DaemonState& daemon;
  Place place;
  std::shared_ptr<ConnectionWriter> writer;
  LineReader reader;
  json::Document doc;
  async::TaskHandle forwarding;
  bool forwarding_started = false;
};

// The loop of the session the connection has just attached to, when the
// connection runs on another one and is attached to no other session (one
// attached to several stays where it is).
asio::awaitable<std::optional<asio::any_io_executor>> loop_to_follow(Connection& c, const std::string& session_id) {
  const auto loop = session::session_loop(c.daemon, session_id);
  if (async::same_loop(co_await asio::this_coro::executor, loop)) co_return std::nullopt;
  bool attached = false;
  for (const auto& entry : co_await c.daemon.fanout.all()) {
    auto guard = co_await entry->mutex.lock();
    for (const auto& subscriber : entry->attached) {
      if (subscriber->key != c.writer->key()) continue;
      if (subscriber->session_id != session_id) co_return std::nullopt;
      attached = true;
    }
  }
  if (!attached) co_return std::nullopt;
  co_return loop;
}

// Re-makes the connection's read half on `loop`, with no read pending; false
// when it stays. (Its write half belongs to no loop.)
bool move_connection(Connection& c, const asio::any_io_executor& loop) { return c.reader.move_to(loop); }

// Serves commands on the calling task's loop until the connection ends or
// follows its session, then goes on as a task of that session's loop.
asio::awaitable<void> serve_connection(std::unique_ptr<Connection> c) {
  const auto executor = co_await asio::this_coro::executor;
  DaemonState& daemon = c->daemon;
  for (;;) {
    auto command = co_await read_command(c->reader, c->doc);
    if (!command) break;
    const Command& cmd = *command;
    if (holds<Command::Subscribe>(cmd)) {
      if (!c->forwarding_started) {
        c->forwarding_started = true;
        c->forwarding = async::spawn(executor, forward_broadcast_events(daemon.events.subscribe(), c->writer));
      }
      co_await send_reply(*c->writer, Event{Event::Ok{}});
    } else if (is_connection_command(cmd)) {
      ConnectionContext context{daemon, *c->writer, c->reader.native_handle(), c->reader};
      if (co_await handle_connection_command(context, cmd) == ConnectionOutcome::End) break;
    } else {
      co_await dispatch_command(daemon, cmd, *c->writer, c->reader.native_handle());
      if (const auto* attach = std::get_if<Command::AttachSnapshot>(&cmd.value)) {
        const auto loop = co_await loop_to_follow(*c, attach->session_id);
        if (loop && move_connection(*c, *loop)) {
          log_debug(log_target::connection, "[connection] following session {} to its loop", attach->session_id);
          async::spawn(*loop, serve_connection(std::move(c)));
          co_return;
        }
      }
    }
  }

  // Clean-up: nothing of this connection stays in the registries.
  c->forwarding.abort();
  co_await remove_connection_everywhere(daemon, *c->writer);
  co_await agent::detach_agent_connection(daemon, c->writer->key());
}

}  // namespace

asio::awaitable<void> handle_connection(DaemonState& daemon,
                                        asio::local::stream_protocol::socket socket) {
  const int fd = socket.native_handle();
  // The write half is its own descriptor, so that writers on other strands never
  // share a socket object with the reader, and one that outlives the reader
  // never writes to a descriptor closed and reused.
  const int write_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (write_fd < 0) {
    Connection::Place place{daemon.connections};
    // Out of descriptors: one line for a run of such connections, not one each.
    const int error = errno;
    daemon.descriptors.split_failed.failed([error] {
      log_error(log_target::connection, "failed to split client connection: {}; closing such connections while it "
                "lasts", std::strerror(error));
    });
    co_return;
  }
  daemon.descriptors.split_failed.succeeded([](std::uint64_t failed) {
    log_info(log_target::connection, "client connections split again after {} closed unsplit", failed);
  });
  co_await serve_connection(
      std::make_unique<Connection>(daemon, std::make_shared<ConnectionWriter>(os::Fd(write_fd)), std::move(socket)));
}

}  // namespace orvel::daemon
