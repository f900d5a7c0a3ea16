#pragma once

// The peer wire: a TCP connection carries one exchange, one request line and
// one answer line (a few kinds go on with a stream of their own), each line
// the compact JSON of one message and "\n". Lines are read through a buffered
// reader of 8,192 bytes into a LineAssembler (line.h), so every line is
// bounded before it is parsed.
//
//   LineAssembler line(peer_request_bounds(), &budget);
//   auto got = co_await read_bounded_line(reader, line);   // nothing: closed before a byte

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "task-transfer/peer/line.h"
#include "task-transfer/peer/liveness.h"
#include "task-transfer/protocol/errors.h"
#include "task-transfer/protocol/peer_request.h"
#include "task-transfer/protocol/peer_response.h"

namespace orvel::transfer_peer {

using transfer_protocol::PeerRequest;
using transfer_protocol::PeerResponse;

// ---------------------------------------------------------------- the connection

// A reader over a connection with a buffer of 8,192 bytes.
class BufferedReader {
 public:
  explicit BufferedReader(asio::ip::tcp::socket& socket);
  // The bytes buffered now, filled from the connection when there are none;
  // empty at the end of the stream.
  asio::awaitable<std::expected<std::string_view, TransferError>> fill();
  void consume(std::size_t n) { begin_ += n; }
  // The bytes buffered now, without reading.
  std::string_view buffered() const { return {buffer_.get() + begin_, end_ - begin_}; }

 private:
  asio::ip::tcp::socket& socket_;
  std::unique_ptr<char[]> buffer_;
  std::size_t begin_ = 0, end_ = 0;
  static constexpr std::uint32_t kDirectReadsBetweenWaits = 128;
  std::uint32_t direct_reads_ = 0;
};

// One line through `line`: the line, nothing when the peer closed before
// sending a byte, or the refusal (Io for a failed read). A line of 64 KiB or
// more is put together and checked for UTF-8 on a blocking worker.
asio::awaitable<std::expected<std::optional<std::string>, TransferError>> read_bounded_line(BufferedReader& reader,
                                                                                           LineAssembler& line);
// The same, the line's bytes not yet put together (HeldLine::join).
asio::awaitable<std::expected<std::optional<HeldLine>, TransferError>> read_held_line(BufferedReader& reader,
                                                                                     LineAssembler& line);

// Writes `text` (which ends in "\n") whole; Io on failure.
asio::awaitable<std::expected<void, TransferError>> write_line(asio::ip::tcp::socket& socket, std::string text);
asio::awaitable<std::expected<void, TransferError>> write_peer_request_line(asio::ip::tcp::socket& socket,
                                                                            const PeerRequest& request);
asio::awaitable<std::expected<void, TransferError>> write_peer_response_line(asio::ip::tcp::socket& socket,
                                                                             const PeerResponse& response);

// An answer's text (its "\n" included) as a PeerResponse: "peer {} returned an
// empty response for {}" or "peer {} returned a non-JSON response for {}: {}".
std::expected<PeerResponse, TransferError> parse_peer_response_json(std::string_view peer_id, std::string_view label,
                                                                    std::string_view text);

// "unexpected response while handling {label}: {debug form}" as a Protocol error.
TransferError unexpected_response(std::string_view label, const PeerResponse& response);

// The wall clock in milliseconds since 1970 (0 before).
std::uint64_t unix_time_ms();

// Socket errors as Io.
TransferError io_error(const std::error_code& ec);

}  // namespace orvel::transfer_peer
