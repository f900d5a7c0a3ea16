#include "task-transfer/daemon_link/daemon_link.h"

#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <system_error>
#include <utility>

#include "daemon/paths.h"
#include "os/utf8.h"

namespace orvel::transfer_daemon_link {

namespace {

using asio::ip::tcp;
using transfer_protocol::IoError;
using transfer_protocol::ObservationRelay;

constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
// Bytes taken per read: a daemon Output line is some 16 KiB, and every read
// is a wake-up and a system call.
constexpr std::size_t kReadBuffer = 64 * 1024;

using transfer_protocol::protocol_error;
TransferError io_error(const std::error_code& error) { return IoError{error.value(), error.message()}; }

template <class Socket>
asio::awaitable<std::expected<void, TransferError>> write_whole(Socket& socket, std::string_view bytes) {
  auto [error, n] = co_await asio::async_write(socket, asio::buffer(bytes), kNoThrow);
  if (error) co_return std::unexpected(io_error(error));
  co_return std::expected<void, TransferError>{};
}

// One stream of lines over a socket: a read buffer, and a bound on the line
// under way that refuses it as soon as the bytes seen prove it too long.
template <class Socket>
class LineReader {
 public:
  using Got = std::expected<std::optional<std::string>, TransferError>;

  LineReader(Socket& socket, std::string_view label, std::size_t max_line)
      : socket_(socket), label_(label), lines_(max_line), buffer_(new char[kReadBuffer]) {}

  // A line already received (without "\n" and a "\r" before it), the end of
  // the stream (nothing), a refusal; or no value at all: read more first.
  std::optional<Got> take() {
    auto line = lines_.next();
    if (!line) return Got(std::unexpected(protocol_error(fmt::format("{} {}", label_, line.error()))));
    if (*line) {
      std::string& text = **line;
      if (text.ends_with('\r')) text.pop_back();
      if (!os::is_valid_utf8(text)) {
        return Got(std::unexpected(protocol_error(fmt::format("{} line is not valid UTF-8", label_))));
      }
      return Got(std::move(*line));
    }
    if (!ended_) return std::nullopt;
    if (lines_.rest()) return Got(std::unexpected(protocol_error(fmt::format("{} line is missing newline", label_))));
    return Got(std::nullopt);
  }

  // Waits for bytes and takes what has arrived.
  asio::awaitable<std::expected<void, TransferError>> fill() {
    auto [error, n] = co_await socket_.async_read_some(asio::buffer(buffer_.get(), kReadBuffer), kNoThrow);
    if (error == asio::error::eof) {
      ended_ = true;
    } else if (error) {
      co_return std::unexpected(io_error(error));
    } else {
      lines_.feed(std::string_view(buffer_.get(), n));
    }
    co_return std::expected<void, TransferError>{};
  }

  asio::awaitable<Got> next() {
    for (;;) {
      if (auto got = take()) co_return std::move(*got);
      if (auto filled = co_await fill(); !filled) co_return std::unexpected(std::move(filled.error()));
    }
  }

  Socket& socket() { return socket_; }

 private:
  Socket& socket_;
  std::string label_;
  transfer_protocol::LineSplitter lines_;
  std::unique_ptr<char[]> buffer_;
  bool ended_ = false;
};

}  // namespace

struct DaemonConnection::State {
  explicit State(UnixSocket s) : socket(std::move(s)) {}
  UnixSocket socket;
  LineReader<UnixSocket> reader{socket, "daemon", transfer_protocol::kMaxDaemonLine};
};

DaemonConnection::DaemonConnection(UnixSocket socket) : state_(std::make_unique<State>(std::move(socket))) {}
DaemonConnection::DaemonConnection(DaemonConnection&&) noexcept = default;
DaemonConnection::~DaemonConnection() = default;

asio::awaitable<std::expected<void, TransferError>> DaemonConnection::send(const DaemonCommand& command) {
  const std::string line = transfer_protocol::daemon_command_line(command);
  co_return co_await write_whole(state_->socket, line);
}

asio::awaitable<std::expected<std::string, TransferError>> DaemonConnection::next_line() {
  auto line = co_await state_->reader.next();
  if (!line) co_return std::unexpected(std::move(line.error()));
  if (!*line) co_return std::unexpected(protocol_error(std::string(transfer_protocol::kDaemonClosed)));
  co_return std::move(**line);
}

asio::awaitable<std::expected<DaemonEvent, TransferError>> DaemonConnection::read_event() {
  auto line = co_await next_line();
  if (!line) co_return std::unexpected(std::move(line.error()));
  auto event = transfer_protocol::read_daemon_reply(*line);
  if (!event) co_return std::unexpected(TransferError::Json{json::Error{std::move(event.error())}});
  co_return std::move(*event);
}

asio::awaitable<std::expected<DaemonConnection, TransferError>> connect_daemon_socket(std::string daemon_dir) {
  const std::string path = daemon::daemon_socket_name(daemon_dir);
  UnixSocket socket(co_await asio::this_coro::executor);
  auto [error] = co_await socket.async_connect(UnixSocket::endpoint_type(path), kNoThrow);
  if (error) {
    co_return std::unexpected(
        IoError{error.value(), fmt::format("cannot connect to the session daemon at {}: {}", path, error.message())});
  }
  co_return DaemonConnection(std::move(socket));
}

namespace {

// Connect, one command, one reply judged as Ok or a failure.
asio::awaitable<std::expected<void, TransferError>> exchange(const std::string& daemon_dir, std::string_view what,
                                                             const DaemonCommand& command) {
  auto daemon = co_await connect_daemon_socket(daemon_dir);
  if (!daemon) co_return std::unexpected(std::move(daemon.error()));
  if (auto sent = co_await daemon->send(command); !sent) co_return sent;
  auto reply = co_await daemon->read_event();
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (auto judged = transfer_protocol::judge_daemon_reply(what, *reply); !judged) {
    co_return std::unexpected(protocol_error(std::move(judged.error())));
  }
  co_return std::expected<void, TransferError>{};
}

}  // namespace

// The commands are named locals: g++ 12 destroys a temporary passed by value
// into a coroutine call twice.
asio::awaitable<std::expected<void, TransferError>> send_session_input(std::string daemon_dir,
                                                                     std::string session_id, Bytes data,
                                                                     bool submission_boundary, bool control_input) {
  const DaemonCommand command =
      transfer_protocol::input_command(std::move(session_id), std::move(data), submission_boundary, control_input);
  co_return co_await exchange(daemon_dir, "input", command);
}

asio::awaitable<std::expected<void, TransferError>> resize_session(std::string daemon_dir,
                                                                 std::string session_id, std::uint16_t cols,
                                                                 std::uint16_t rows) {
  const DaemonCommand command{daemon::Command::Resize{std::move(session_id), cols, rows}};
  co_return co_await exchange(daemon_dir, "resize", command);
}

asio::awaitable<std::expected<OpenedObservation, TransferError>> open_observation(std::string daemon_dir,
                                                                                std::string session_id) {
  auto daemon = co_await connect_daemon_socket(daemon_dir);
  if (!daemon) co_return std::unexpected(std::move(daemon.error()));
  const DaemonCommand observe{daemon::Command::ObserveSnapshot{session_id}};
  if (auto sent = co_await daemon->send(observe); !sent) {
    co_return std::unexpected(std::move(sent.error()));
  }
  auto reply = co_await daemon->read_event();
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto snapshot = transfer_protocol::judge_observe_reply(session_id, *reply);
  if (!snapshot) co_return std::unexpected(protocol_error(std::move(snapshot.error())));
  co_return OpenedObservation{std::move(*daemon), std::move(*snapshot)};
}

namespace {

// The loop of one observation, on the task of the peer connection: it alone
// reads and writes both connections.
class ObservationLoop {
 public:
  ObservationLoop(tcp::socket& observer, DaemonConnection& daemon, std::string session_id)
      : observer_(observer),
        daemon_(daemon),
        events_(daemon.state().reader),
        controls_(observer, "terminal control", transfer_protocol::kMaxTerminalControlLine),
        relay_(std::move(session_id)) {}

  asio::awaitable<std::expected<void, TransferError>> run(const PeerTerminalEvent& snapshot) {
    if (auto w = co_await write_event(snapshot); !w) co_return w;
    // The two directions run side by side, each writing only to its own
    // destination: a direction blocked on a write that its reader does not
    // take yet never stops the other one, so the daemon, this node and the
    // observer cannot end up waiting for each other's writes.
    using namespace asio::experimental::awaitable_operators;
    auto ended = co_await (daemon_to_observer() || observer_to_daemon());
    if (ended.index() == 0) co_return std::move(std::get<0>(ended));
    co_return std::move(std::get<1>(ended));
  }

 private:
  enum class Flow { Continue, End };
  using Step = std::expected<Flow, TransferError>;
  using Got = std::expected<std::optional<std::string>, TransferError>;

  asio::awaitable<std::expected<void, TransferError>> write_event(const PeerTerminalEvent& event) {
    std::string line = transfer_protocol::peer_terminal_event_to_json(event);
    line.push_back('\n');
    co_return co_await write_whole(observer_, line);
  }

  // Named lines: g++ 12 destroys a temporary passed by value into a coroutine twice.
  asio::awaitable<std::expected<void, TransferError>> daemon_to_observer() {
    for (;;) {
      Got got = co_await events_.next();
      auto step = co_await on_daemon(std::move(got));
      if (!step) co_return std::unexpected(std::move(step.error()));
      if (*step == Flow::End) co_return std::expected<void, TransferError>{};
    }
  }

  asio::awaitable<std::expected<void, TransferError>> observer_to_daemon() {
    for (;;) {
      Got got = co_await controls_.next();
      // The observer answers input as delivered once this side has
      // acknowledged it: the acknowledgement goes now, not with the next
      // output (which input need not bring, or brings late).
      if (got && *got) acknowledge_now();
      auto step = co_await on_control(std::move(got));
      if (!step) co_return std::unexpected(std::move(step.error()));
      if (*step == Flow::End) co_return std::expected<void, TransferError>{};
    }
  }

  asio::awaitable<Step> on_daemon(Got got) {
    // Named errors: g++ 12 destroys a temporary passed by value into a coroutine twice.
    if (!got) {
      TransferError failed = std::move(got.error());
      co_return co_await daemon_failed(std::move(failed));
    }
    if (!*got) {
      TransferError closed = protocol_error(std::string(transfer_protocol::kDaemonClosed));
      co_return co_await daemon_failed(std::move(closed));
    }
    auto event = relay_.on_daemon_line(**got);
    if (!event) {
      TransferError unreadable = TransferError::Json{json::Error{std::move(event.error())}};
      co_return co_await daemon_failed(std::move(unreadable));
    }
    if (*event) {
      if (auto w = co_await write_event(**event); !w) co_return std::unexpected(std::move(w.error()));
    }
    co_return relay_.finished() ? Flow::End : Flow::Continue;
  }

  // The daemon's side failed (it went away, or sent what cannot be relayed):
  // the observer is told with an error event, as when the daemon says so
  // itself, instead of a stream that just stops.
  asio::awaitable<Step> daemon_failed(TransferError error) {
    const PeerTerminalEvent last{PeerTerminalEvent::Error{relay_.session_id(), error.message()}};
    (void)co_await write_event(last);
    co_return std::unexpected(std::move(error));
  }

  asio::awaitable<Step> on_control(Got got) {
    if (!got) co_return std::unexpected(std::move(got.error()));
    if (!*got) co_return Flow::End;  // the observer closed its side
    auto command = relay_.on_control_line(**got);
    if (!command) {
      std::string& text = command.error();
      const bool refused = text == transfer_protocol::kControlSessionMismatch || text.starts_with("terminal input ");
      if (refused) co_return std::unexpected(protocol_error(std::move(text)));
      co_return std::unexpected(TransferError::Json{json::Error{std::move(text)}});
    }
    if (auto sent = co_await daemon_.send(*command); !sent) co_return std::unexpected(std::move(sent.error()));
    co_return Flow::Continue;
  }

  void acknowledge_now() {
    const int on = 1;
    (void)::setsockopt(observer_.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
  }

  tcp::socket& observer_;
  DaemonConnection& daemon_;
  LineReader<UnixSocket>& events_;
  LineReader<tcp::socket> controls_;
  ObservationRelay relay_;
};

}  // namespace

asio::awaitable<std::expected<void, TransferError>> serve_observation(tcp::socket& observer, DaemonConnection daemon,
                                                                    PeerTerminalEvent snapshot) {
  const auto& first = std::get<PeerTerminalEvent::Snapshot>(snapshot.value);
  ObservationLoop loop(observer, daemon, first.session_id);
  co_return co_await loop.run(snapshot);
}

}  // namespace orvel::transfer_daemon_link
