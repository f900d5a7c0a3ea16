#include "task-transfer/desktop/http.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <system_error>

#include "json/writer.h"
#include "os/async/task.h"
#include "os/number.h"
#include "os/utf8.h"
#include "task-transfer/protocol/encoding.h"

namespace orvel::transfer_desktop {

namespace {

using asio::ip::tcp;
using transfer_protocol::IoError;

constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 8192;
constexpr std::string_view kIncompatible =
    "incompatible-transfer-version: upgrade Orvel on both machines (server and transfer sidecar) before retrying";

using transfer_protocol::protocol_error;
TransferError io_error(const std::error_code& error) { return IoError{error.value(), error.message()}; }
TransferError invalid_utf8() { return IoError{0, "stream did not contain valid UTF-8"}; }

asio::awaitable<std::expected<tcp::socket, TransferError>> send_request(std::uint16_t port, const std::string& request) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [connect_error] =
      co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), kNoThrow);
  if (connect_error) co_return std::unexpected(io_error(connect_error));
  auto [write_error, written] = co_await asio::async_write(socket, asio::buffer(request), kNoThrow);
  if (write_error) co_return std::unexpected(io_error(write_error));
  co_return std::move(socket);
}

enum class ReadEnd { Closed, LineSeen, TooLarge };

// Appends what the server sends to `answer` until it closes, until the first
// "\n" has arrived (when `stop_at_line`), or until `answer` holds more than
// `max` bytes (never more than `max` + 1).
asio::awaitable<std::expected<ReadEnd, TransferError>> read_answer(tcp::socket& socket, std::string& answer,
                                                                   std::uint64_t max, bool stop_at_line) {
  const std::uint64_t ceiling = max == UINT64_MAX ? max : max + 1;
  std::size_t scanned = 0;
  for (;;) {
    if (stop_at_line && answer.find('\n', scanned) != std::string::npos) co_return ReadEnd::LineSeen;
    scanned = answer.size();
    if (answer.size() > max) co_return ReadEnd::TooLarge;
    const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunk, ceiling - answer.size()));
    const std::size_t old = answer.size();
    answer.resize(old + room);
    auto [error, n] = co_await socket.async_read_some(asio::buffer(answer.data() + old, room), kNoThrow);
    answer.resize(old + n);
    if (error == asio::error::eof) co_return ReadEnd::Closed;
    if (error) co_return std::unexpected(io_error(error));
  }
}

// The next piece of `text` between runs of white space; empty when none is left.
std::string_view next_piece(std::string_view& text) {
  text = os::trim_white_space_start(text);
  std::size_t end = 0;
  while (end < text.size()) {
    const os::Utf8Char c = os::decode_utf8(text, end);
    if (c.valid && os::is_white_space(c.cp)) break;
    end += c.size;
  }
  const std::string_view piece = text.substr(0, end);
  text.remove_prefix(end);
  return piece;
}

std::string_view second_piece(std::string_view line) {
  next_piece(line);
  return next_piece(line);
}

// The status line as read (its "\n" included; all of the answer when it has
// none) and what follows it.
struct StatusSplit {
  std::string_view status_line;
  std::string_view rest;
};
StatusSplit split_status_line(std::string_view answer) {
  const std::size_t nl = answer.find('\n');
  if (nl == std::string_view::npos) return {answer, {}};
  return {answer.substr(0, nl + 1), answer.substr(nl + 1)};
}

// The second piece of the status line as an unsigned 16-bit number (one "+"
// allowed before it).
std::expected<std::uint16_t, TransferError> status_code(std::string_view status_line) {
  const std::string_view piece = second_piece(status_line);
  if (!piece.empty()) {
    if (auto code = os::parse_unsigned(piece, UINT16_MAX)) return static_cast<std::uint16_t>(*code);
  }
  return std::unexpected(protocol_error(fmt::format("invalid Orvel server response: {}", status_line)));
}

// The body: what follows the blank line that ends the header block. The
// search starts within the status line's own end, so an answer without header
// lines ("HTTP/1.1 200 OK\r\n\r\n{...}") has its body too.
std::string_view body_of(std::string_view answer) {
  const std::size_t blank = answer.find("\r\n\r\n");
  if (blank == std::string_view::npos) return {};
  return answer.substr(blank + 4);
}

bool is_success(std::uint16_t code) { return code >= 200 && code <= 299; }

// `op` within `deadline`; past it, the call is abandoned (its connection
// closed) and `timed_out` is the result.
template <class T>
asio::awaitable<std::expected<T, TransferError>> within(asio::awaitable<std::expected<T, TransferError>> op,
                                                        std::chrono::milliseconds deadline,
                                                        std::string timed_out) {
  std::optional<std::expected<T, TransferError>> result;
  const bool in_time = co_await async::with_timeout(
      [&]() -> asio::awaitable<void> { result = co_await std::move(op); }(), deadline);
  if (!in_time || !result) co_return std::unexpected(protocol_error(std::move(timed_out)));
  co_return std::move(*result);
}

asio::awaitable<std::expected<json::Value, TransferError>> read_resource(std::uint16_t port, std::string request,
                                                                         std::string label, std::uint64_t max) {
  auto socket = co_await send_request(port, request);
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  std::string answer;
  auto end = co_await read_answer(*socket, answer, max, false);
  if (!end) co_return std::unexpected(std::move(end.error()));
  if (*end == ReadEnd::TooLarge) {
    co_return std::unexpected(protocol_error(fmt::format("Orvel server {} response exceeds {} bytes", label, max)));
  }
  if (answer.empty()) co_return std::unexpected(protocol_error("Orvel server closed without a response"));
  const StatusSplit split = split_status_line(answer);
  if (!os::is_valid_utf8(split.status_line)) co_return std::unexpected(invalid_utf8());
  auto code = status_code(split.status_line);
  if (!code) co_return std::unexpected(std::move(code.error()));
  if (!os::is_valid_utf8(split.rest)) co_return std::unexpected(invalid_utf8());
  const std::string_view body = body_of(answer);
  if (!is_success(*code)) {
    co_return std::unexpected(
        protocol_error(fmt::format("Orvel server {} read failed with HTTP {}: {}", label, *code, body)));
  }
  auto value = json::Value::parse(body);
  if (!value) {
    co_return std::unexpected(
        protocol_error(fmt::format("invalid Orvel server {} response: {}", label, value.error().text())));
  }
  co_return std::move(*value);
}

asio::awaitable<std::expected<void, TransferError>> run_action(std::uint16_t port, std::string request,
                                                               std::uint64_t max) {
  auto socket = co_await send_request(port, request);
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  std::string answer;
  auto end = co_await read_answer(*socket, answer, max, true);
  if (!end) co_return std::unexpected(std::move(end.error()));
  if (answer.empty()) co_return std::unexpected(protocol_error("Orvel server closed without a response"));
  // Reading stops at the first "\n": too large here means a status line without end.
  if (*end == ReadEnd::TooLarge) {
    co_return std::unexpected(protocol_error(fmt::format("Orvel server task action response exceeds {} bytes", max)));
  }
  const StatusSplit split = split_status_line(answer);
  if (!os::is_valid_utf8(split.status_line)) co_return std::unexpected(invalid_utf8());
  auto code = status_code(split.status_line);
  if (!code) co_return std::unexpected(std::move(code.error()));
  if (is_success(*code)) co_return std::expected<void, TransferError>{};
  // A failure's text is everything after the status line, headers included.
  if (*end == ReadEnd::LineSeen) end = co_await read_answer(*socket, answer, max, false);
  if (!end) co_return std::unexpected(std::move(end.error()));
  if (*end == ReadEnd::TooLarge) {
    co_return std::unexpected(protocol_error(fmt::format("Orvel server task action response exceeds {} bytes", max)));
  }
  const std::string_view rest = split_status_line(answer).rest;
  if (!os::is_valid_utf8(rest)) co_return std::unexpected(invalid_utf8());
  co_return std::unexpected(
      protocol_error(fmt::format("Orvel server task action failed with HTTP {}: {}", *code, rest)));
}

std::string post_request(std::string_view path, std::uint16_t port, std::string_view body) {
  return fmt::format(
      "POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      path, port, body.size(), body);
}

}  // namespace

asio::awaitable<std::expected<json::Value, TransferError>> get_desktop_task_resource(
    std::uint16_t port, std::string task_id, std::string suffix, std::string label, DesktopCallLimits limits) {
  const std::string segment = transfer_protocol::percent_encode_query_value(task_id);
  if (auto refused = transfer_protocol::refuse_dot_segment(segment); !refused) {
    co_return std::unexpected(std::move(refused.error()));
  }
  const std::string path = fmt::format("/v1/tasks/{}/{}", segment, suffix);
  std::string request =
      fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", path, port);
  co_return co_await within(read_resource(port, std::move(request), std::string(label), limits.max_answer_bytes),
                            limits.deadline,
                            fmt::format("Orvel server {} read timed out after {}ms", label, limits.deadline.count()));
}

asio::awaitable<std::expected<void, TransferError>> post_desktop_task_action(std::uint16_t port,
                                                                           std::string task_id,
                                                                           std::string action, json::Value body,
                                                                           DesktopCallLimits limits) {
  auto segment = transfer_protocol::encode_task_id_segment(task_id);
  if (!segment) co_return std::unexpected(std::move(segment.error()));
  std::string request = post_request(fmt::format("/v1/tasks/{}/actions/{}", *segment, action), port,
                                     json::to_string(body));
  co_return co_await within(run_action(port, std::move(request), limits.max_answer_bytes), limits.deadline,
                            fmt::format("Orvel server task action timed out after {}ms", limits.deadline.count()));
}

asio::awaitable<std::expected<json::Value, TransferError>> post_transfer_protocol(std::uint16_t port,
                                                                                 json::Value body) {
  auto socket = co_await send_request(port, post_request("/v1/transfers/protocol", port, json::to_string(body)));
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  std::string answer;
  auto end = co_await read_answer(*socket, answer, kMaxTransferProtocolAnswer, false);
  if (!end) co_return std::unexpected(std::move(end.error()));
  if (*end == ReadEnd::TooLarge) co_return std::unexpected(protocol_error("transfer protocol server response too large"));
  if (!os::is_valid_utf8(answer)) co_return std::unexpected(protocol_error("invalid transfer protocol response"));
  std::string_view first_line = split_status_line(answer).status_line;
  if (first_line.ends_with('\n')) first_line.remove_suffix(1);
  if (first_line.ends_with('\r')) first_line.remove_suffix(1);
  const std::string_view status = second_piece(first_line);
  const std::string_view body_text = body_of(answer);
  if (status == "200") {
    auto value = json::Value::parse(body_text);
    if (!value) co_return std::unexpected(TransferError::Json{std::move(value.error())});
    co_return std::move(*value);
  }
  if (status == "404" || status == "405") co_return std::unexpected(protocol_error(std::string(kIncompatible)));
  co_return std::unexpected(protocol_error(fmt::format("transfer protocol server HTTP {}: {}", status, body_text)));
}

}  // namespace orvel::transfer_desktop
