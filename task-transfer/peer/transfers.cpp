// Moving a task: the gates of the transfer requests other nodes send (the
// authenticated payload, the sender resolved and admitted); what they do is
// transfer/owner.h's.

#include <fmt/format.h>

#include "task-transfer/discovery/external_peers.h"
#include "task-transfer/peer/auth.h"
#include "task-transfer/peer/client.h"
#include "task-transfer/peer/handlers.h"
#include "task-transfer/transfer/exchange.h"
#include "task-transfer/transfer/owner.h"

namespace orvel::transfer_peer {

namespace {

asio::awaitable<std::expected<json::Value, TransferError>> opened(PeerContext& ctx, std::string_view requester,
                                                                  const std::string& request_id, std::string sealed) {
  const std::optional<std::string> payload(std::move(sealed));
  auto opened = co_await check_authenticated_payload(ctx.node, requester, request_id, payload, ctx.tag);
  if (opened) ctx.mark_paired();
  co_return opened;
}

using transfer_protocol::protocol_error;

}  // namespace

PeerHandlerResult handle(PeerRequest::TransferProtocol request, PeerContext& ctx) {
  auto payload = co_await opened(ctx, request.requester_peer_id, request.request_id, std::move(request.sealed_payload));
  if (!payload) co_return std::unexpected(std::move(payload.error()));
  auto answer = co_await transfer_moves::relay_transfer_protocol(ctx.node, request, std::move(*payload));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto requester = co_await resolve_peer(ctx.node, request.requester_peer_id);
  if (!requester) co_return std::unexpected(std::move(requester.error()));
  auto sealed = transfer_moves::seal_for_peer(ctx.node, requester->record, *answer);
  if (!sealed) co_return std::unexpected(std::move(sealed.error()));
  co_return PeerResponse{PeerResponse::TransferProtocol{std::move(request.request_id), std::move(*sealed)}};
}

PeerHandlerResult handle(PeerRequest::PrepareTransfer request, PeerContext& ctx) {
  auto payload = co_await opened(ctx, request.source_peer_id, request.request_id, request.sealed_payload);
  if (!payload) co_return std::unexpected(std::move(payload.error()));
  co_return co_await transfer_moves::accept_preflight(ctx.node, request, std::move(*payload));
}

PeerHandlerResult handle(PeerRequest::SubmitTransferPayload request, PeerContext& ctx) {
  auto reservation = co_await transfer_moves::reservation_for_payload(ctx.node, request.transfer_id);
  if (!reservation) co_return std::unexpected(std::move(reservation.error()));
  auto source = co_await resolve_peer(ctx.node, reservation->source_peer_id);
  if (!source) co_return std::unexpected(std::move(source.error()));
  auto admitted = transfer_discovery::require_peer_trusted_for_transport(
      ctx.node.config.state_dir, ctx.node.config.peer_id, ctx.node.external_peers, source->record.peer_id,
      source->record.public_key, reservation->transport);
  if (!admitted) co_return std::unexpected(std::move(admitted.error()));
  auto received = co_await transfer_moves::receive_transfer_payload(ctx.node, request, *reservation, source->record);
  if (received) ctx.mark_paired();
  co_return received;
}

PeerHandlerResult handle(PeerRequest::AbandonTransfer request, PeerContext& ctx) {
  auto payload = co_await opened(ctx, request.source_peer_id, request.request_id, request.sealed_payload);
  if (!payload) co_return std::unexpected(std::move(payload.error()));
  co_return co_await transfer_moves::abandon_incoming_transfer(ctx.node, request);
}

PeerHandlerResult handle(PeerRequest::FinalizeTransfer request, PeerContext& ctx) {
  auto reservation = co_await transfer_moves::reservation_for_finalization(ctx.node, request);
  if (!reservation) co_return std::unexpected(std::move(reservation.error()));
  auto requester = co_await admit_requesting_peer(ctx.node, request.requester_peer_id, reservation->stored.target_peer,
                                                  reservation->stored.transport);
  if (!requester) co_return std::unexpected(std::move(requester.error()));
  auto payload = co_await opened(ctx, request.requester_peer_id, request.request_id, request.sealed_payload);
  if (!payload) co_return std::unexpected(std::move(payload.error()));
  // Waiting for the desktop may take minutes: the serving slot goes back first.
  ctx.serving.reset();
  co_return co_await transfer_moves::await_finalization(ctx.node, request, *payload, *requester);
}

PeerHandlerResult handle(PeerRequest::ImportCommitted request, PeerContext& ctx) {
  auto target = co_await transfer_moves::import_ack_target(ctx.node, request);
  if (!target) co_return std::unexpected(std::move(target.error()));
  if (target->stored_peer) {
    auto admitted = co_await admit_requesting_peer(ctx.node, request.requester_peer_id, target->stored_peer,
                                                   target->transport);
    if (!admitted) co_return std::unexpected(std::move(admitted.error()));
  }
  const std::optional<transfer_protocol::PeerRegistryEntry> resolved_anew;
  auto requester = co_await admit_requesting_peer(ctx.node, request.requester_peer_id, resolved_anew, std::nullopt);
  if (!requester) co_return std::unexpected(std::move(requester.error()));
  co_return co_await transfer_moves::record_import_ack(ctx.node, request, *target, *requester);
}

PeerHandlerResult handle(PeerRequest::RequestTaskPull request, PeerContext& ctx) {
  if (request.requester_peer_id == ctx.node.config.peer_id) {
    co_return std::unexpected(protocol_error("cannot request a task pull from this runtime"));
  }
  auto payload = co_await opened(ctx, request.requester_peer_id, request.request_id, request.sealed_payload);
  if (!payload) co_return std::unexpected(std::move(payload.error()));
  co_return co_await transfer_moves::accept_task_pull(ctx.node, request, std::move(*payload));
}

PeerHandlerResult handle(PeerRequest::ReportTaskPullRefused request, PeerContext& ctx) {
  if (request.source_peer_id == ctx.node.config.peer_id) {
    co_return std::unexpected(protocol_error("cannot report a task pull refusal to this runtime"));
  }
  auto payload = co_await opened(ctx, request.source_peer_id, request.request_id, request.sealed_payload);
  if (!payload) co_return std::unexpected(std::move(payload.error()));
  co_return co_await transfer_moves::accept_task_pull_refusal(ctx.node, request, std::move(*payload));
}

}  // namespace orvel::transfer_peer
