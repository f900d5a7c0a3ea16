#include "daemon/server/connection.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/buffer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <poll.h>
#include <unistd.h>

#include <cstdio>

#include "daemon/log.h"
#include "daemon/server/dispatch.h"
#include "daemon/server/geometry.h"
#include "daemon/server/negotiation.h"
#include "json/document.h"
#include "os/async/blocking.h"
#include "os/async/task.h"
#include "os/fd.h"
#include "os/utf8.h"

namespace orvel::daemon {
namespace {

constexpr std::size_t kReadChunk = 8192;
constexpr std::size_t kStreamChunk = 256 * 1024;

// Every byte to a non-blocking socket, waiting for room as long as it takes
// (like an async write: a peer that goes away ends it with an error).
std::error_code send_waiting(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    auto written = os::write_all(fd, bytes);
    if (written) return {};
    bytes.remove_prefix(written.error().written);
    const int err = written.error().error.code;
    if (err != EAGAIN && err != EWOULDBLOCK) {
      return err < 0 ? std::error_code(asio::error::eof) : std::error_code(err, std::system_category());
    }
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return {errno, std::system_category()};
  }
  return {};
}

// The line encoded in chunks straight to the socket: no copy of the whole
// line is built (touching that much fresh memory costs more than encoding it).
std::error_code stream_event_line(int fd, const Event& event) {
  std::error_code failed;
  json::Writer w(
      [&](std::string_view chunk) -> json::Status {
        failed = send_waiting(fd, chunk);
        if (failed) return std::unexpected(json::Error{failed.message()});
        return {};
      },
      kStreamChunk);
  json::encode(w, event);
  (void)w.finish();
  if (failed) return failed;
  return send_waiting(fd, "\n");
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
  for (;;) {
    auto message = co_await receiver.recv();
    if (!message) {
      if (message.error().kind != async::RecvError::Kind::Lagged) co_return;
      const std::uint64_t lost = message.error().skipped;
      log_warn(log_target::connection,
               "[subscribe] connection fell {} events behind the event broadcast; closing it so that its client "
               "subscribes again",
               lost);
      auto guard = co_await writer->mutex().lock();
      const Event error{Event::Error{std::nullopt,
                                     fmt::format("event subscription lost {} events (more than {} behind); "
                                                 "reconnect and subscribe again",
                                                 lost, kEventBroadcastCapacity)}};
      (void)co_await write_event_line(*writer, error);
      (void)writer->shutdown(asio::socket_base::shutdown_both);
      co_return;
    }
    auto guard = co_await writer->mutex().lock();
    message->push_back('\n');
    if (co_await writer->write_all(*message)) co_return;
  }
}

std::error_code ConnectionWriter::shutdown(asio::socket_base::shutdown_type what) {
  std::error_code ec;
  socket_.shutdown(what, ec);
  return ec;
}

asio::awaitable<std::error_code> ConnectionWriter::write_all(std::string_view bytes) {
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                                            asio::experimental::as_tuple(asio::use_awaitable));
  if (!ec && n != bytes.size()) ec = asio::error::eof;
  co_return ec;
}

asio::awaitable<std::error_code> write_event_line(ConnectionWriter& writer, const Event& event) {
  // The handoff's line carries whole screens (tens of MB): streamed from a
  // thread of its own, so the runtime threads stay free while the peer reads.
  if (std::holds_alternative<Event::HandoffReady>(event.value)) {
    const int fd = writer.native_handle();
    co_return co_await async::run_blocking([fd, &event] { return stream_event_line(fd, event); });
  }
  std::string line = event_to_json_string(event);
  line.push_back('\n');
  co_return co_await writer.write_all(line);
}

asio::awaitable<void> send_reply(ConnectionWriter& writer, const Event& event) {
  auto guard = co_await writer.mutex().lock();
  (void)co_await write_event_line(writer, event);
}

asio::awaitable<LineReader::Line> LineReader::next() {
  for (;;) {
    const auto newline = buffer_.find('\n', scanned_);
    if (newline != std::string::npos || (eof_ && !buffer_.empty())) {
      const std::size_t end = newline == std::string::npos ? buffer_.size() : newline;
      Line line{Line::Kind::Text, buffer_.substr(0, end), {}};
      buffer_.erase(0, newline == std::string::npos ? end : end + 1);
      scanned_ = 0;
      if (!os::is_valid_utf8(line.text)) {
        co_return Line{Line::Kind::Error, {}, "stream did not contain valid UTF-8"};
      }
      co_return line;
    }
    if (eof_) co_return Line{};
    scanned_ = buffer_.size();
    if (buffer_.size() > kMaxLine) {
      co_return Line{Line::Kind::Error, {},
                     fmt::format("command line longer than {} bytes", kMaxLine)};
    }
    const std::size_t old = buffer_.size();
    buffer_.resize(old + kReadChunk);
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer_.data() + old, kReadChunk),
                                                    asio::experimental::as_tuple(asio::use_awaitable));
    buffer_.resize(old + n);
    if (ec == asio::error::eof) {
      eof_ = true;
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

asio::awaitable<std::optional<Command>> read_command(LineReader& reader, json::Document& doc) {
  auto line = co_await reader.next();
  if (line.kind == LineReader::Line::Kind::Error) {
    std::fprintf(stderr, "error reading from socket: %s\n", line.error.c_str());
    co_return std::nullopt;
  }
  if (line.kind == LineReader::Line::Kind::End) co_return std::nullopt;
  std::string_view text = line.text;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  if (text.empty()) co_return std::nullopt;
  auto command = json_deserialize_command(doc, text);
  if (!command) {
    const std::string message = describe_bad_command(text, command.error());
    std::fprintf(stderr, "failed to deserialize command: %s\n", message.c_str());
    log_warn(log_target::connection, "failed to deserialize command: {}", message);
    co_return std::nullopt;
  }
  co_return std::move(*command);
}

asio::awaitable<void> handle_connection(DaemonState& daemon,
                                        asio::local::stream_protocol::socket socket) {
  const auto executor = co_await asio::this_coro::executor;
  const int fd = socket.native_handle();
  // The write half is its own descriptor, so that writers on other strands never
  // share a socket object with the reader.
  const int write_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (write_fd < 0) {
    log_error(log_target::connection, "failed to split client connection: {}",
              std::strerror(errno));
    co_return;
  }
  asio::local::stream_protocol::socket write_half(executor);
  write_half.assign(asio::local::stream_protocol(), write_fd);
  auto writer = std::make_shared<ConnectionWriter>(std::move(write_half));
  LineReader reader(std::move(socket));
  json::Document doc;
  async::TaskHandle forwarding;
  bool forwarding_started = false;

  for (;;) {
    auto command = co_await read_command(reader, doc);
    if (!command) break;
    const Command& c = *command;
    if (holds<Command::Subscribe>(c)) {
      if (!forwarding_started) {
        forwarding_started = true;
        forwarding = async::spawn(executor,
                                  forward_broadcast_events(daemon.events.subscribe(), writer));
      }
      co_await send_reply(*writer, Event{Event::Ok{}});
    } else if (is_connection_command(c)) {
      ConnectionContext context{daemon, *writer, reader.native_handle(), reader};
      if (co_await handle_connection_command(context, c) == ConnectionOutcome::End) break;
    } else {
      co_await dispatch_command(daemon, c, *writer, reader.native_handle());
    }
  }

  // Clean-up: nothing of this connection stays in the registries.
  forwarding.abort();
  co_await remove_connection_everywhere(daemon, *writer);
  co_await agent::detach_agent_connection(daemon, writer->key());
}

}  // namespace orvel::daemon
