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

#include <algorithm>
#include <chrono>
#include <deque>
#include <system_error>
#include <utility>
#include <vector>

#include "daemon/paths.h"
#include "os/async/notify.h"
#include "os/async/task.h"
#include "os/utf8.h"

namespace orvel::transfer_daemon_link {

namespace {

using asio::ip::tcp;
using transfer_protocol::IoError;
using transfer_protocol::ObservationRelay;

constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::chrono::milliseconds kLongestReceiptHold{10};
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

// One command, one reply judged as Ok or a failure.
asio::awaitable<std::expected<void, TransferError>> exchange(DaemonConnection& daemon, std::string_view what,
                                                             const DaemonCommand& command) {
  if (auto sent = co_await daemon.send(command); !sent) co_return sent;
  auto reply = co_await daemon.read_event();
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (auto judged = transfer_protocol::judge_daemon_reply(what, *reply); !judged) {
    co_return std::unexpected(protocol_error(std::move(judged.error())));
  }
  co_return std::expected<void, TransferError>{};
}

}  // namespace

asio::awaitable<std::expected<void, TransferError>> run_session_control(std::optional<DaemonConnection>& daemon,
                                                                      std::string daemon_dir,
                                                                      PeerTerminalControl control) {
  if (!daemon) {
    auto connected = co_await connect_daemon_socket(std::move(daemon_dir));
    if (!connected) co_return std::unexpected(std::move(connected.error()));
    daemon.emplace(std::move(*connected));
  }
  const std::string_view what = transfer_protocol::control_kind(control);
  // A named command: g++ 12 destroys a temporary passed by value into a coroutine call twice.
  const DaemonCommand command = transfer_protocol::control_command(std::move(control));
  auto ran = co_await exchange(*daemon, what, command);
  if (!ran) daemon.reset();
  co_return ran;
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

// The loop of one observation, on the task of the peer connection: three
// strands of work side by side, each waiting only on its own side, so that
// the daemon, this node and the observer never wait for each other's writes:
// - the controls: the observer's lines, each taken into the session's input
//   queue (the sink), a receipt for it put out when the observer wants them;
// - the events: the daemon's lines, relayed as terminal events;
// - the writer: what the other two put out, written to the observer in order.
// The controls are read for as long as the observer sends: a write to it
// that fails ends the writer alone, never the reading of what the observer
// sent before it went (its kernel acknowledged those bytes).
class ObservationLoop {
 public:
  ObservationLoop(tcp::socket& observer, DaemonConnection& daemon, std::string session_id, ControlSink sink)
      : observer_(observer),
        events_(daemon.state().reader),
        controls_(observer, "terminal control", transfer_protocol::kMaxTerminalControlLine),
        relay_(std::move(session_id)),
        sink_(std::move(sink)) {}

  asio::awaitable<std::expected<void, TransferError>> run(const PeerTerminalEvent& snapshot) {
    put(snapshot);
    using namespace asio::experimental::awaitable_operators;
    auto ended = co_await (read_controls() || (relay_events() && write_out()));
    // The observer's controls ended (their end read, or their connection failed).
    if (ended.index() == 0) co_return std::move(std::get<0>(ended));
    // The daemon's end was relayed, or its side failed.
    if (write_failure_) co_return std::unexpected(std::move(*write_failure_));
    if (daemon_failure_) co_return std::unexpected(std::move(*daemon_failure_));
    co_return std::expected<void, TransferError>{};
  }

 private:
  using Got = std::expected<std::optional<std::string>, TransferError>;

  // Lines held for the writer at most, beyond the one being put out: a
  // sender waits (an observer that does not read slows the daemon's events,
  // and the taking of its own controls, down).
  static constexpr std::size_t kOutBytes = 64 * 1024;

  void put(const PeerTerminalEvent& event) {
    if (write_failure_) return;  // nobody to tell
    std::string line = transfer_protocol::peer_terminal_event_to_json(event);
    line.push_back('\n');
    out_bytes_ += line.size();
    out_.push_back(std::move(line));
    if (!std::holds_alternative<PeerTerminalEvent::InputReceipt>(event.value)) out_events_ = true;
    put_out_.notify_one();
  }

  // put() once there is room (at once after a failed write: it drops the line).
  asio::awaitable<void> put_when_room(const PeerTerminalEvent& event) {
    for (;;) {
      auto interest = room_.prepare();
      if (write_failure_ || out_bytes_ < kOutBytes) break;
      co_await interest.wait();
    }
    put(event);
  }

  asio::awaitable<std::expected<void, TransferError>> read_controls() {
    for (;;) {
      Got got = co_await controls_.next();
      if (!got) co_return std::unexpected(std::move(got.error()));
      if (!*got) co_return std::expected<void, TransferError>{};  // the observer closed its side
      // An older observer answers input as delivered once this side's
      // kernel has acknowledged it: the acknowledgement goes now, not with
      // the next output (which input need not bring, or brings late).
      acknowledge_now();
      auto control = relay_.on_control_line(**got);
      if (!control) {
        std::string& text = control.error();
        const bool refused = text == transfer_protocol::kControlSessionMismatch || text.starts_with("terminal input ");
        if (refused) co_return std::unexpected(protocol_error(std::move(text)));
        co_return std::unexpected(TransferError::Json{json::Error{std::move(text)}});
      }
      PeerTerminalControl taken = std::move(*control);
      if (auto receipt = co_await sink_(std::move(taken))) co_await put_when_room(*receipt);
    }
  }

  // Ends once the daemon's end (an exit, an error, its stream failing) has
  // been put out; relays nothing more after a failed write.
  asio::awaitable<void> relay_events() {
    for (;;) {
      Got got = co_await events_.next();
      if (!got || !*got) {
        TransferError failed =
            got ? protocol_error(std::string(transfer_protocol::kDaemonClosed)) : std::move(got.error());
        daemon_failed(std::move(failed));
        break;
      }
      auto event = relay_.on_daemon_line(**got);
      if (!event) {
        daemon_failed(TransferError::Json{json::Error{std::move(event.error())}});
        break;
      }
      if (*event) co_await put_when_room(**event);
      if (relay_.finished()) break;
    }
    ending_ = true;
    put_out_.notify_one();
  }

  // The daemon's side failed (it went away, or sent what cannot be relayed):
  // the observer is told with an error event, as when the daemon says so
  // itself, instead of a stream that just stops.
  void daemon_failed(TransferError error) {
    put(PeerTerminalEvent{PeerTerminalEvent::Error{relay_.session_id(), error.message()}});
    daemon_failure_ = std::move(error);
  }

  // Writes what is put out, in order, until the events have ended and all is
  // written, or a write fails.
  asio::awaitable<void> write_out() {
    std::vector<std::string> writing;
    for (;;) {
      auto interest = put_out_.prepare();
      if (out_.empty()) {
        if (ending_) co_return;
        co_await interest.wait();
        continue;
      }
      if (!out_events_ && !ending_) co_await receipts_wait_for_company();
      writing.assign(std::make_move_iterator(out_.begin()), std::make_move_iterator(out_.end()));
      out_.clear();
      out_bytes_ = 0;
      out_events_ = false;
      room_.notify_waiters();
      std::vector<asio::const_buffer> buffers;
      for (const auto& line : writing) buffers.push_back(asio::buffer(line));
      auto [error, n] = co_await asio::async_write(observer_, buffers, kNoThrow);
      if (error == asio::error::operation_aborted) co_return;  // the observation is ending
      if (error) {
        write_failure_ = io_error(error);
        room_.notify_waiters();
        co_return;
      }
    }
  }

  // Receipts alone wait a little for the event a key usually brings (its
  // echo, a few milliseconds later) to share its segment: a burst of keys
  // after a pause then costs the observer's link no more segments than
  // their echoes, which a fresh congestion window takes in one round trip
  // (twice as many would wait a round trip more). The wait is an eighth of
  // the round trip, 10 ms at most, and none on a link of a few milliseconds.
  asio::awaitable<void> receipts_wait_for_company() {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(observer_.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size) != 0) co_return;
    const auto hold =
        std::min<std::chrono::microseconds>(std::chrono::microseconds(info.tcpi_rtt / 8), kLongestReceiptHold);
    if (hold < std::chrono::milliseconds(1)) co_return;
    const auto until = std::chrono::steady_clock::now() + hold;
    while (!out_events_ && !ending_ && std::chrono::steady_clock::now() < until) {
      auto interest = put_out_.prepare();
      (void)co_await async::with_timeout(interest.wait(), until - std::chrono::steady_clock::now());
    }
  }

  void acknowledge_now() {
    const int on = 1;
    (void)::setsockopt(observer_.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
  }

  tcp::socket& observer_;
  LineReader<UnixSocket>& events_;
  LineReader<tcp::socket> controls_;
  ObservationRelay relay_;
  ControlSink sink_;
  std::deque<std::string> out_;
  std::size_t out_bytes_ = 0;
  bool out_events_ = false;  // out_ holds more than receipts
  bool ending_ = false;
  async::Notify put_out_, room_;
  std::optional<TransferError> write_failure_, daemon_failure_;
};

}  // namespace

asio::awaitable<std::expected<void, TransferError>> serve_observation(tcp::socket& observer, DaemonConnection daemon,
                                                                    PeerTerminalEvent snapshot, ControlSink controls) {
  const auto& first = std::get<PeerTerminalEvent::Snapshot>(snapshot.value);
  ObservationLoop loop(observer, daemon, first.session_id, std::move(controls));
  co_return co_await loop.run(snapshot);
}

}  // namespace orvel::transfer_daemon_link
