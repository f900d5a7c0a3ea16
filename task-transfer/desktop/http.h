#pragma once

// The transfer service's client of the desktop server (orvel-server) on its
// own machine: plain HTTP/1.1 to 127.0.0.1 at the configured port, one request
// per connection ("Connection: close"), the answer read until the server
// closes. The requests are written byte for byte as the desktop server expects
// them (no header added or reordered), which is why this is a client of its own
// rather than a general HTTP library; no TLS, keep-alive, redirect or retry.
//
//   auto file = co_await get_desktop_task_resource(port, "t1", "files/content?path=a.txt", "task file", limits);
//   auto done = co_await post_desktop_task_action(port, "t1", "close", json::Value::object(), limits);
//
// A task resource read and a task action run on behalf of a peer, while the
// peer waits with its own deadline: each is bounded by `limits` (a deadline for
// the whole call and a size for the whole answer), so a hung or flooding
// desktop cannot hold the listener's serving permits or its memory. The
// transfer-protocol post is bounded by its caller's deadline and by its own
// answer size (65,536 bytes).
//
// Arguments are taken by value: a call may start after the caller's
// temporaries are gone.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "json/value.h"
#include "task-transfer/protocol/errors.h"

namespace orvel::transfer_desktop {

using transfer_protocol::TransferError;

struct DesktopCallLimits {
  // The whole call, connect to close: "Orvel server {label} read timed out
  // after {}ms" / "Orvel server task action timed out after {}ms".
  std::chrono::milliseconds deadline{15000};
  // The whole answer, status line and headers included: "Orvel server {label}
  // response exceeds {} bytes" / "Orvel server task action response exceeds {} bytes".
  std::uint64_t max_answer_bytes = 8388608;
};

// GET /v1/tasks/{task id, percent-encoded}/{suffix}: the body of a 2xx answer
// as one JSON value. `suffix` is inserted as it is (its query values already
// encoded); `label` names the resource in error texts ("task file", ...). A
// task id "." or ".." is refused before any connection.
asio::awaitable<std::expected<json::Value, TransferError>> get_desktop_task_resource(
    std::uint16_t port, std::string task_id, std::string suffix, std::string label, DesktopCallLimits limits);

// POST /v1/tasks/{task id segment}/actions/{action} with `body` as compact JSON
// (keys in ascending order). A 2xx answer is success and its body is not read.
// The task id is checked first (encode_task_id_segment), before any connection.
asio::awaitable<std::expected<void, TransferError>> post_desktop_task_action(std::uint16_t port,
                                                                           std::string task_id,
                                                                           std::string action, json::Value body,
                                                                           DesktopCallLimits limits);

// POST /v1/transfers/protocol: the body of a "200" answer as one JSON value.
asio::awaitable<std::expected<json::Value, TransferError>> post_transfer_protocol(std::uint16_t port,
                                                                                 json::Value body);

// The largest transfer-protocol answer taken; one byte more is "transfer
// protocol server response too large".
inline constexpr std::uint64_t kMaxTransferProtocolAnswer = 65536;

}  // namespace orvel::transfer_desktop
