#include "task-transfer/peer/session_relay.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>

#include <fmt/format.h>

#include "os/async/notify.h"
#include "os/utf8.h"
#include "task-transfer/peer/client.h"
#include "task-transfer/peer/wire.h"

namespace orvel::transfer_peer {

namespace {

using asio::ip::tcp;
using transfer_protocol::ControlEvent;
using transfer_protocol::PeerTerminalControl;
using transfer_protocol::PeerTerminalEvent;

constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::string_view kLabel = "observe-session";

using transfer_protocol::protocol_error;

// Bytes taken from the owner's stream per read: a terminal event line of
// ordinary output is some 16 KiB, and every read is a wake-up and a system call.
constexpr std::size_t kStreamRead = 64 * 1024;

// How often the kernel is asked whether the owner's side has acknowledged the
// controls written: soon after a write (a LAN's round trip is well under a
// millisecond), then less and less often while nothing moves.
constexpr std::chrono::microseconds kFirstAcknowledgementLook{100};
constexpr std::chrono::microseconds kLongestAcknowledgementPause{20'000};

// The owner's lines, each at most the longest terminal event line.
class OwnerLines {
 public:
  explicit OwnerLines(tcp::socket& socket) : socket_(socket), buffer_(new char[kStreamRead]) {}

  // A line already received, without its "\n" (and a "\r" before it);
  // nothing at the end of the stream; or no value: read more first.
  std::optional<std::expected<std::optional<std::string>, TransferError>> take() {
    auto line = lines_.next();
    if (!line) return std::unexpected(protocol_error(fmt::format("peer {} terminal event {}", peer_, line.error())));
    if (!*line && ended_) line = lines_.rest();  // a last line without "\n"
    if (!*line) {
      if (ended_) return std::optional<std::string>();
      return std::nullopt;
    }
    std::string& text = **line;
    if (text.ends_with('\r')) text.pop_back();
    if (!os::is_valid_utf8(text)) {
      return std::unexpected(transfer_protocol::IoError{0, "stream did not contain valid UTF-8"});
    }
    return std::move(*line);
  }

  // Takes what has arrived (the socket is readable).
  asio::awaitable<std::expected<void, TransferError>> fill() {
    auto [error, n] = co_await socket_.async_read_some(asio::buffer(buffer_.get(), kStreamRead), kNoThrow);
    if (error == asio::error::eof) {
      ended_ = true;
    } else if (error) {
      co_return std::unexpected(io_error(error));
    } else {
      lines_.feed(std::string_view(buffer_.get(), n));
    }
    co_return std::expected<void, TransferError>{};
  }

  asio::awaitable<std::expected<std::optional<std::string>, TransferError>> next() {
    for (;;) {
      if (auto got = take()) co_return std::move(*got);
      if (auto filled = co_await fill(); !filled) co_return std::unexpected(std::move(filled.error()));
    }
  }

  void name(std::string_view peer) { peer_ = peer; }

 private:
  tcp::socket& socket_;
  std::unique_ptr<char[]> buffer_;
  transfer_protocol::LineSplitter lines_{transfer_protocol::kMaxTerminalEventLine};
  std::string peer_;
  bool ended_ = false;
};

asio::awaitable<void> forever() {
  asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  (void)co_await never.async_wait(kNoThrow);
}

class Relay {
 public:
  explicit Relay(SessionRelay& r) : r_(r) {}

  // Ends normally when the owner closes the stream; otherwise with the failure.
  asio::awaitable<std::expected<void, TransferError>> run() {
    auto connected = co_await connect_peer(r_.owner);
    if (!connected) co_return std::unexpected(std::move(connected.error()));
    socket_.emplace(std::move(*connected));
    keep_stream_alive(*socket_);
    // However the relay ends, input it wrote that has not left this node is
    // dropped with the connection, never delivered later: a requester told it
    // was not sent can rely on it.
    discard_unsent_at_close(*socket_);
    lines_.emplace(*socket_);
    lines_->name(r_.owner.peer_id);
    if (auto w = co_await write_peer_request_line(*socket_, r_.request); !w) co_return w;
    if (auto opened = co_await read_answer(); !opened) co_return opened;
    opened_ = true;

    // The owner's lines are read all along, also while a control is being
    // written: an owner blocked writing events that nobody reads would stop
    // reading controls, and the two writes would wait for each other.
    using namespace asio::experimental::awaitable_operators;
    auto ended = co_await (read_owner() || write_controls() || confirm_deliveries() || watch_stream(*socket_));
    co_return std::visit([](auto& e) { return std::move(e); }, ended);
  }

  // Stopped: relays nothing more; writes the rest of the control being
  // written and those still coming (the table no longer hands the channel
  // out: it closes once the senders of the moment are through), then waits,
  // a bounded time, for all of it to be acknowledged (reading the owner's
  // receipts, where it sends them). What is still queued then is dropped
  // unsent.
  asio::awaitable<void> wind_down() {
    if (!opened_) co_return;
    forwarding_ = false;
    (void)co_await async::with_timeout(confirm_before_end(), kStoppedRelaySettles);
  }

  // The relay has ended (`cause`: its failure, if any). What the owner has
  // acknowledged by now is delivered (by an older owner: what its TCP stack
  // acknowledged); the connection is reset, dropping what has not left this
  // node; only then is the rest given up: written whole and gone out, it may
  // have run; otherwise it was not sent.
  void settle(const std::optional<TransferError>& cause) {
    std::int64_t acknowledged = 0, left = 0;
    bool known = false;
    if (socket_ && socket_->is_open()) {
      int unacknowledged = 0, unsent = 0;
      const int fd = socket_->native_handle();
      known = ::ioctl(fd, SIOCOUTQ, &unacknowledged) == 0 && ::ioctl(fd, SIOCOUTQNSD, &unsent) == 0;
      acknowledged = control_bytes_written_ - unacknowledged;
      left = control_bytes_written_ - unsent;
      std::error_code ignored;
      socket_->close(ignored);
    }
    for (auto& waiting : unconfirmed_) {
      if (!receipts_ && known && waiting.end <= acknowledged) {
        waiting.report.acknowledged();
      } else if (!known || waiting.end <= left) {
        waiting.report.given_up(true, cause);
      } else {
        waiting.report.given_up(false);
      }
    }
    unconfirmed_.clear();
  }

 private:
  // Ends normally when the owner closes the stream.
  asio::awaitable<std::expected<void, TransferError>> read_owner() {
    for (;;) {
      auto got = co_await lines_->next();
      if (!got) co_return std::unexpected(std::move(got.error()));
      if (!*got) co_return std::expected<void, TransferError>{};
      // What an older owner sends carries its TCP acknowledgements: an echo
      // of the input often brings the one a control waits for.
      if (!receipts_ && !unconfirmed_.empty()) (void)confirm_acknowledged();
      auto event = parse_peer_terminal_event_line(r_.owner.peer_id, r_.session_id, **got);
      if (!event) co_return std::unexpected(std::move(event.error()));
      // A receipt is this node's alone (the desktop would not read it).
      if (const auto* receipt = std::get_if<PeerTerminalEvent::InputReceipt>(&event->value)) {
        if (receipts_) confirm(*receipt);
        continue;
      }
      if (!forwarding_) continue;
      // Waits while the desktop is behind: the owner's stream then waits in
      // turn, and its daemon resynchronises a viewer that falls too far back.
      // (A named event: g++ 12 destroys a temporary passed into a coroutine twice.)
      ControlEvent relayed = terminal_event(std::move(*event));
      if (!co_await r_.events.emit_leaving_room(std::move(relayed))) {
        co_return std::unexpected(TransferError::IncomingEventChannelClosed{});
      }
    }
  }

  // Ends only when a write fails; once the desktop's side of the queue is
  // gone it waits until the reading ends. A control its requester waits for
  // is confirmed by confirm_deliveries.
  asio::awaitable<std::expected<void, TransferError>> write_controls() {
    if (r_.controls) {
      co_await predecessors_ended();
      for (;;) {
        if (auto w = co_await write_pending(); !w) co_return w;
        auto relayed = co_await r_.controls->recv();
        if (!relayed) break;
        take(std::move(*relayed));
      }
    }
    co_await forever();
    co_return std::expected<void, TransferError>{};
  }

  asio::awaitable<void> predecessors_ended() {
    for (const auto& before : r_.predecessors) co_await before.join();
    r_.predecessors.clear();
  }

  // A control to write next: its line, and its requester's report (written
  // from now on: a failed write still leaves its fate to settle()).
  void take(transfer_node::RelayedControl relayed) {
    std::string line = transfer_protocol::peer_terminal_control_to_json(relayed.control);
    line.push_back('\n');
    const std::int64_t end = control_bytes_written_ + static_cast<std::int64_t>(pending_.size() + line.size());
    pending_ += line;
    if (relayed.delivery) {
      relayed.delivery->written();
      unconfirmed_.push_back(
          {end, transfer_protocol::control_sequence(relayed.control), std::move(*relayed.delivery)});
    }
  }

  // The owner's receipt of a numbered control: taken (it will run), or refused.
  void confirm(const PeerTerminalEvent::InputReceipt& receipt) {
    auto it = std::find_if(unconfirmed_.begin(), unconfirmed_.end(),
                           [&](const Unconfirmed& u) { return u.sequence == receipt.sequence; });
    if (it == unconfirmed_.end()) return;
    if (receipt.refusal) {
      it->report.refused(transfer_protocol::peer_refusal(*receipt.refusal));
    } else {
      it->report.acknowledged();
    }
    unconfirmed_.erase(it);
    if (unconfirmed_.empty()) all_confirmed_.notify_waiters();
  }

  // Writes what is pending, counting every byte the kernel takes (a write cut
  // short leaves the rest pending, and the count exact).
  asio::awaitable<std::expected<void, TransferError>> write_pending() {
    while (!pending_.empty()) {
      auto [error, n] = co_await socket_->async_write_some(asio::buffer(pending_), kNoThrow);
      control_bytes_written_ += static_cast<std::int64_t>(n);
      pending_.erase(0, n);
      if (error) co_return std::unexpected(io_error(error));
    }
    if (!unconfirmed_.empty()) awaiting_confirmation_.notify_one();
    co_return std::expected<void, TransferError>{};
  }

  asio::awaitable<void> write_and_confirm() {
    co_await predecessors_ended();
    if (!co_await write_pending()) co_return;
    while (r_.controls) {
      auto relayed = co_await r_.controls->recv();
      if (!relayed) break;
      take(std::move(*relayed));
      if (!co_await write_pending()) co_return;
    }
    if (receipts_) {
      for (;;) {
        auto interest = all_confirmed_.prepare();
        if (unconfirmed_.empty()) co_return;
        co_await interest.wait();
      }
    }
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!unconfirmed_.empty()) {
      if (!confirm_acknowledged()) co_return;
      timer.expires_after(kLongestAcknowledgementPause);
      if (auto [ec] = co_await timer.async_wait(kNoThrow); ec) co_return;
    }
  }

  // What was written, confirmed: by the owner's receipts, which the owner's
  // lines bring (nothing of them is relayed now), or by its TCP stack.
  asio::awaitable<void> confirm_before_end() {
    if (!receipts_) {
      co_await write_and_confirm();
      co_return;
    }
    using namespace asio::experimental::awaitable_operators;
    (void)co_await (read_owner() || write_and_confirm());
  }

  // While controls wait, looks on a short timer how much of what was written
  // an older owner's TCP stack has acknowledged. Ends only when the kernel
  // cannot say. (A newer owner's receipts come with its lines.)
  asio::awaitable<std::expected<void, TransferError>> confirm_deliveries() {
    if (receipts_) co_await forever();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto pause = std::chrono::microseconds(0);
    for (;;) {
      if (unconfirmed_.empty()) {
        co_await awaiting_confirmation_.wait();
        pause = kFirstAcknowledgementLook;
        continue;
      }
      timer.expires_after(pause);
      (void)co_await timer.async_wait(kNoThrow);
      const std::size_t before = unconfirmed_.size();
      if (auto looked = confirm_acknowledged(); !looked) co_return looked;
      pause = unconfirmed_.size() < before ? kFirstAcknowledgementLook
                                           : std::min(pause * 2, kLongestAcknowledgementPause);
    }
  }

  // Reports delivered every waiting control whose last byte the owner's side
  // has acknowledged (the kernel's count of bytes not yet acknowledged).
  std::expected<void, TransferError> confirm_acknowledged() {
    int unacknowledged = 0;
    if (::ioctl(socket_->native_handle(), SIOCOUTQ, &unacknowledged) != 0) {
      return std::unexpected(io_error(std::error_code(errno, std::system_category())));
    }
    const std::int64_t acknowledged = control_bytes_written_ - unacknowledged;
    while (!unconfirmed_.empty() && unconfirmed_.front().end <= acknowledged) {
      unconfirmed_.front().report.acknowledged();
      unconfirmed_.pop_front();
    }
    return {};
  }

  asio::awaitable<std::expected<void, TransferError>> read_answer() {
    auto line = co_await lines_->next();
    if (!line) co_return std::unexpected(std::move(line.error()));
    if (!*line) co_return std::unexpected(protocol_error(fmt::format("peer {} closed {} before response", r_.owner.peer_id, kLabel)));
    auto answer = parse_peer_response_json(r_.owner.peer_id, kLabel, **line);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    const std::string& request_id = transfer_protocol::request_id_of(r_.request);
    if (auto* ok = std::get_if<PeerResponse::ObserveSession>(&answer->value);
        ok && ok->request_id == request_id && ok->session_id == r_.session_id) {
      const auto* asked = std::get_if<PeerRequest::ObserveSession>(&r_.request.value);
      receipts_ = asked && asked->input_run && ok->acknowledges_input == true;
      co_return std::expected<void, TransferError>{};
    }
    if (auto* error = std::get_if<PeerResponse::Error>(&answer->value)) {
      co_return std::unexpected(transfer_protocol::peer_refusal(error->message));
    }
    co_return std::unexpected(unexpected_response(kLabel, *answer));
  }

  ControlEvent terminal_event(PeerTerminalEvent event) const {
    return ControlEvent{
        ControlEvent::TerminalEvent{r_.owner.peer_id, r_.session_id, r_.observer_lease_id, std::move(event)}};
  }

 public:
  // The last word to the desktop after a failure, whether or not it fits.
  void report(const TransferError& error) {
    (void)r_.events.emit(terminal_event(PeerTerminalEvent{PeerTerminalEvent::Error{r_.session_id, error.message()}}));
  }

 private:
  // A control written (or being written) whose requester waits: `end` counts
  // the control bytes written up to and including it; `sequence` is the
  // number the owner's receipt names.
  struct Unconfirmed {
    std::int64_t end = 0;
    std::optional<std::uint64_t> sequence;
    transfer_node::DeliveryReport report;
  };

  SessionRelay& r_;
  bool opened_ = false;
  // The owner answers each numbered control with a receipt: only that is
  // its acknowledgement (an older owner's is its TCP stack's).
  bool receipts_ = false;
  // The owner's events go to the desktop (not once the relay is stopped).
  bool forwarding_ = true;
  // Control bytes the kernel has taken so far: what the owner's side has
  // acknowledged of them is this less the kernel's count not yet
  // acknowledged, and what has left this node this less its count not yet
  // sent (any earlier bytes still in those counts only make them smaller).
  std::int64_t control_bytes_written_ = 0;
  std::string pending_;  // control bytes to write next
  std::deque<Unconfirmed> unconfirmed_;
  // Notified when controls whose requesters wait have been written, and when
  // the last of them has been confirmed.
  async::Notify awaiting_confirmation_, all_confirmed_;
  // After the waiting controls: an aborted relay resets its connection before
  // their requesters hear that the relay ended.
  std::optional<tcp::socket> socket_;
  std::optional<OwnerLines> lines_;
};

asio::awaitable<void> stopped(std::shared_ptr<async::Notify> stop) { co_await stop->wait(); }

}  // namespace

std::expected<PeerTerminalEvent, TransferError> parse_peer_terminal_event_line(std::string_view owner_peer_id,
                                                                               std::string_view session_id,
                                                                               std::string_view line) {
  const std::string_view text = os::trim_white_space(line);
  if (text.empty()) {
    return std::unexpected(
        protocol_error(fmt::format("peer {} returned an empty terminal event for session {}", owner_peer_id, session_id)));
  }
  auto event = transfer_protocol::parse_peer_terminal_event(text);
  if (!event) {
    return std::unexpected(protocol_error(fmt::format("peer {} returned a non-JSON terminal event for session {}: {}",
                                                owner_peer_id, session_id, event.error().text())));
  }
  return std::move(*event);
}

asio::awaitable<void> relay_observed_session(SessionRelay relay) {
  Relay running(relay);
  using namespace asio::experimental::awaitable_operators;
  auto ended = co_await (running.run() || stopped(relay.stop));
  if (ended.index() == 1) {
    co_await running.wind_down();
    running.settle(std::nullopt);
    co_return;
  }
  auto& how = std::get<0>(ended);
  running.settle(how ? std::nullopt : std::optional<TransferError>(how.error()));
  if (!how) running.report(how.error());
}

}  // namespace orvel::transfer_peer
