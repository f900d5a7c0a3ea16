#pragma once

// A trusted peer reads this node's tasks and acts on them through the desktop
// server: the owner's side of the nine desktop-backed task requests, once the
// request's payload has been opened and checked. Each binds the request's
// fields to that payload (a refusal never reaches the desktop), needs the
// desktop server's port, makes one desktop call and shapes its answer.
//
//   auto answer = co_await serve_task_request(request, payload, config.desktop_server_port, {});
//
// Arguments are taken by value: a call may start after the caller's
// temporaries are gone.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>

#include "json/value.h"
#include "task-transfer/desktop/http.h"
#include "task-transfer/protocol/peer_request.h"
#include "task-transfer/protocol/peer_response.h"

namespace orvel::transfer_desktop {

using transfer_protocol::PeerRequest;
using transfer_protocol::PeerResponse;

using TaskAnswer = asio::awaitable<std::expected<PeerResponse, TransferError>>;
using Port = std::optional<std::uint16_t>;

TaskAnswer serve_task_request(PeerRequest::ReadTaskFile request, json::Value payload, Port port,
                              DesktopCallLimits limits);
TaskAnswer serve_task_request(PeerRequest::ReadTaskDirectory request, json::Value payload, Port port,
                              DesktopCallLimits limits);
TaskAnswer serve_task_request(PeerRequest::ReadTaskDiff request, json::Value payload, Port port,
                              DesktopCallLimits limits);
TaskAnswer serve_task_request(PeerRequest::ReadTaskGraph request, json::Value payload, Port port,
                              DesktopCallLimits limits);
TaskAnswer serve_task_request(PeerRequest::ListTaskTerminalAttempts request, json::Value payload, Port port,
                              DesktopCallLimits limits);
TaskAnswer serve_task_request(PeerRequest::ReadTaskTerminalArchive request, json::Value payload, Port port,
                              DesktopCallLimits limits);
TaskAnswer serve_task_request(PeerRequest::CloseTask request, json::Value payload, Port port,
                              DesktopCallLimits limits);
TaskAnswer serve_task_request(PeerRequest::AdvanceTaskStage request, json::Value payload, Port port,
                              DesktopCallLimits limits);
// The task and its expected activity revision come from the payload alone.
TaskAnswer serve_task_request(PeerRequest::MarkTaskRead request, json::Value payload, Port port,
                              DesktopCallLimits limits);

}  // namespace orvel::transfer_desktop
