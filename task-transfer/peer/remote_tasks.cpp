// A trusted peer looks into this node's tasks and acts on them: the task
// snapshot the desktop last set, and the nine requests the desktop server
// carries out (transfer_desktop::serve_task_request), each once its payload
// has been opened and checked.

#include <type_traits>

#include "task-transfer/desktop/task_resources.h"
#include "task-transfer/peer/auth.h"
#include "task-transfer/peer/handlers.h"

namespace orvel::transfer_peer {

namespace {

// The desktop call runs while the requester waits with its own deadline (the
// peer request timeout): it gets no longer, and its answer no more bytes than
// the requester takes back for the kind.
template <class Request>
transfer_desktop::DesktopCallLimits desktop_limits(const NodeRuntime& node) {
  const bool archive = std::is_same_v<Request, PeerRequest::ReadTaskTerminalArchive>;
  return {node.config.peer_request_timeout,
          archive ? node.config.artifact_answer_frame_limit : node.config.peer_answer_frame_limit};
}

const std::optional<std::string>& sealed_of(const std::optional<std::string>& sealed) { return sealed; }
std::optional<std::string> sealed_of(const std::string& sealed) { return sealed; }

template <class Request>
PeerHandlerResult serve_task(Request request, PeerContext& ctx) {
  auto opened = co_await check_authenticated_payload(ctx.node, request.requester_peer_id, request.request_id,
                                                     sealed_of(request.sealed_payload), ctx.tag);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  ctx.mark_paired();
  const auto limits = desktop_limits<Request>(ctx.node);
  auto answer = co_await transfer_desktop::serve_task_request(std::move(request), std::move(*opened),
                                                              ctx.node.config.desktop_server_port, limits);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::move(*answer);
}

}  // namespace

PeerHandlerResult handle(PeerRequest::GetTaskSnapshot request, PeerContext& ctx) {
  auto opened = co_await check_authenticated_payload(ctx.node, request.requester_peer_id, request.request_id,
                                                     request.sealed_payload, ctx.tag);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  ctx.mark_paired();
  json::Value snapshot;  // null until the desktop has set one
  {
    auto guard = co_await ctx.node.task_snapshot.lock.lock();
    if (ctx.node.task_snapshot.entries) snapshot = *ctx.node.task_snapshot.entries;
  }
  co_return PeerResponse{PeerResponse::TaskSnapshot{std::move(request.request_id), ctx.node.config.peer_id,
                                                    ctx.node.config.display_name, std::move(snapshot)}};
}

PeerHandlerResult handle(PeerRequest::ReadTaskFile request, PeerContext& ctx) {
  return serve_task(std::move(request), ctx);
}
PeerHandlerResult handle(PeerRequest::ReadTaskDirectory request, PeerContext& ctx) {
  return serve_task(std::move(request), ctx);
}
PeerHandlerResult handle(PeerRequest::ReadTaskDiff request, PeerContext& ctx) {
  return serve_task(std::move(request), ctx);
}
PeerHandlerResult handle(PeerRequest::ReadTaskGraph request, PeerContext& ctx) {
  return serve_task(std::move(request), ctx);
}
PeerHandlerResult handle(PeerRequest::ListTaskTerminalAttempts request, PeerContext& ctx) {
  return serve_task(std::move(request), ctx);
}
PeerHandlerResult handle(PeerRequest::ReadTaskTerminalArchive request, PeerContext& ctx) {
  return serve_task(std::move(request), ctx);
}
PeerHandlerResult handle(PeerRequest::CloseTask request, PeerContext& ctx) {
  return serve_task(std::move(request), ctx);
}
PeerHandlerResult handle(PeerRequest::AdvanceTaskStage request, PeerContext& ctx) {
  return serve_task(std::move(request), ctx);
}
PeerHandlerResult handle(PeerRequest::MarkTaskRead request, PeerContext& ctx) {
  return serve_task(std::move(request), ctx);
}

}  // namespace orvel::transfer_peer
