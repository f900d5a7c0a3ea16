// A trusted peer looks into this node's tasks.

#include "task-transfer/peer/auth.h"
#include "task-transfer/peer/handlers.h"

namespace orvel::transfer_peer {

PeerHandlerResult handle(PeerRequest::GetTaskSnapshot request, PeerContext& ctx) {
  auto opened = co_await check_authenticated_payload(ctx.node, request.requester_peer_id, request.request_id,
                                                     request.sealed_payload, ctx.tag);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  json::Value snapshot;  // null until the desktop has set one
  {
    auto guard = co_await ctx.node.task_snapshot.lock.lock();
    if (ctx.node.task_snapshot.entries) snapshot = *ctx.node.task_snapshot.entries;
  }
  co_return PeerResponse{PeerResponse::TaskSnapshot{std::move(request.request_id), ctx.node.config.peer_id,
                                                    ctx.node.config.display_name, std::move(snapshot)}};
}

}  // namespace orvel::transfer_peer
