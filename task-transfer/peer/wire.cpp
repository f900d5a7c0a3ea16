#include "task-transfer/peer/wire.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

#include <fmt/format.h>

#include "os/async/blocking.h"
#include "os/clock.h"
#include "os/utf8.h"

namespace orvel::transfer_peer {

namespace {

using transfer_protocol::IoError;

}  // namespace

// ---------------------------------------------------------------- the connection

TransferError io_error(const std::error_code& ec) { return IoError{ec.value(), ec.message()}; }

BufferedReader::BufferedReader(asio::ip::tcp::socket& socket)
    : socket_(socket), buffer_(std::make_unique<char[]>(kReadBuffer)) {}

asio::awaitable<std::expected<std::string_view, TransferError>> BufferedReader::fill() {
  if (begin_ == end_) {
    begin_ = end_ = 0;
    // Bytes already waiting are taken at once: a long line would otherwise go
    // through the reactor, and a wake-up of a runtime thread, every 8 KiB.
    // Every so often the wait goes through the reactor anyway, so a fast
    // sender does not keep the thread to itself.
    if (++direct_reads_ % kDirectReadsBetweenWaits != 0) {
      const ssize_t got = ::recv(socket_.native_handle(), buffer_.get(), kReadBuffer, MSG_DONTWAIT);
      if (got > 0) {
        end_ = static_cast<std::size_t>(got);
        co_return std::string_view(buffer_.get(), end_);
      }
      if (got == 0) co_return std::string_view();
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        co_return std::unexpected(io_error(std::error_code(errno, std::system_category())));
      }
    }
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer_.get(), kReadBuffer),
                                                    asio::experimental::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) co_return std::string_view();
    if (ec) co_return std::unexpected(io_error(ec));
    end_ = n;
  }
  co_return std::string_view(buffer_.get() + begin_, end_ - begin_);
}

asio::awaitable<std::expected<std::optional<HeldLine>, TransferError>> read_held_line(BufferedReader& reader,
                                                                                     LineAssembler& line) {
  for (;;) {
    auto available = co_await reader.fill();
    if (!available) co_return std::unexpected(std::move(available.error()));
    if (available->empty()) {
      auto end = line.end_of_stream();
      if (!end) co_return std::unexpected(std::move(end.error()));
      co_return std::optional<HeldLine>();
    }
    auto taken = line.feed(*available);
    if (!taken) co_return std::unexpected(std::move(taken.error()));
    reader.consume(*taken);
    if (line.complete()) {
      auto held = line.hand_over();
      if (!held) co_return std::unexpected(std::move(held.error()));
      co_return std::optional<HeldLine>(std::move(*held));
    }
  }
}

asio::awaitable<std::expected<std::optional<std::string>, TransferError>> read_bounded_line(BufferedReader& reader,
                                                                                           LineAssembler& line) {
  auto held = co_await read_held_line(reader, line);
  if (!held) co_return std::unexpected(std::move(held.error()));
  if (!*held) co_return std::optional<std::string>();
  // A long line is put together and checked on a blocking worker: a loop
  // copies each of its bytes once, as they come. The job owns the bytes, so a
  // read that is given up meanwhile leaves it nothing to lose.
  const bool long_work = (*held)->size() >= async::kLongWorkBytes;
  auto join = [line = std::move(**held)]() mutable { return std::move(line).join(); };
  auto text = co_await async::run_blocking_if(long_work, std::move(join));
  if (!text) co_return std::unexpected(std::move(text.error()));
  co_return std::optional<std::string>(std::move(*text));
}

asio::awaitable<std::expected<void, TransferError>> write_line(asio::ip::tcp::socket& socket, std::string text) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(text), asio::experimental::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_return std::unexpected(io_error(ec));
  co_return std::expected<void, TransferError>{};
}

// One write of the line and its "\n": a second small write would wait for the
// first one's acknowledgement on a connection with Nagle's algorithm.
asio::awaitable<std::expected<void, TransferError>> write_peer_request_line(asio::ip::tcp::socket& socket,
                                                                            const PeerRequest& request) {
  std::string text = transfer_protocol::peer_request_to_json(request);
  text.push_back('\n');
  co_return co_await write_line(socket, std::move(text));
}

asio::awaitable<std::expected<void, TransferError>> write_peer_response_line(asio::ip::tcp::socket& socket,
                                                                             const PeerResponse& response) {
  std::string text = transfer_protocol::peer_response_to_json(response);
  text.push_back('\n');
  co_return co_await write_line(socket, std::move(text));
}

std::expected<PeerResponse, TransferError> parse_peer_response_json(std::string_view peer_id, std::string_view label,
                                                                    std::string_view text) {
  const std::string_view trimmed = os::trim_white_space(text);
  if (trimmed.empty()) {
    return std::unexpected(
        TransferError::Protocol{fmt::format("peer {} returned an empty response for {}", peer_id, label)});
  }
  auto response = transfer_protocol::parse_peer_response(trimmed);
  if (!response) {
    return std::unexpected(TransferError::Protocol{
        fmt::format("peer {} returned a non-JSON response for {}: {}", peer_id, label, response.error().text())});
  }
  return std::move(*response);
}

TransferError unexpected_response(std::string_view label, const PeerResponse& response) {
  return TransferError::Protocol{transfer_protocol::unexpected_response_error(label, response)};
}

std::uint64_t unix_time_ms() { return os::system_clock().wall_ms(); }

}  // namespace orvel::transfer_peer
