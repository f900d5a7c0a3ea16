#include "task-transfer/transfer/requests.h"

#include <functional>

#include <fmt/format.h>

#include "os/async/blocking.h"
#include "task-transfer/crypto/keys.h"
#include "task-transfer/crypto/sealed.h"
#include "task-transfer/discovery/external_peers.h"
#include "task-transfer/node/peers.h"
#include "task-transfer/peer/wire.h"
#include "task-transfer/protocol/missing.h"
#include "task-transfer/transfer/exchange.h"
#include "task-transfer/transfer/owner.h"

namespace orvel::transfer_moves {

namespace {

using transfer_peer::build_owner_epoch_request;
using transfer_peer::next_peer_request_id;
using transfer_peer::resolve_peer;
using transfer_peer::send_peer_request_within_limits;
using transfer_protocol::PeerRegistryEntry;
using transfer_protocol::PeerRequest;
using transfer_protocol::PeerResponse;
using transfer_protocol::TransferTransport;

std::expected<void, TransferError> trusted_for(const NodeRuntime& node, const PeerRegistryEntry& peer,
                                               std::optional<TransferTransport> transport) {
  return transfer_discovery::require_peer_trusted_for_transport(node.config.state_dir, node.config.peer_id,
                                                                node.external_peers, peer.peer_id, peer.public_key,
                                                                transport);
}

json::Value label() { return json::Value(transfer_node::kTransferProtocolLabel); }

// The unexpected answers of preflight and commit, named by what they answer.
std::string unexpected_during(const PeerResponse& answer, std::string_view during) {
  std::string_view what = "observe-session";
  switch (answer.value.index()) {
    case 2: what = "pairing"; break;
    case 3: what = "preflight"; break;
    case 4: case 5: what = "task-pull"; break;
    case 6: what = "submit-transfer"; break;
    case 7: what = "abandon"; break;
    case 8: what = "finalize"; break;
    case 9: what = "fetch-transfer-artifact"; break;
    case 10: what = "import-committed"; break;
    case 11: what = "task-snapshot"; break;
    default: break;
  }
  return fmt::format("unexpected {} response during {}", what, during);
}

// The answer of the expected kind, the peer's error, or `unexpected`.
template <class Kind>
std::expected<Kind, TransferError> expect(PeerResponse answer, const std::function<std::string(const PeerResponse&)>& unexpected) {
  if (auto* error = std::get_if<PeerResponse::Error>(&answer.value)) {
    return std::unexpected(transfer_protocol::peer_refusal(error->message));
  }
  if (auto* kind = std::get_if<Kind>(&answer.value)) return std::move(*kind);
  return std::unexpected(protocol_error(unexpected(answer)));
}

std::expected<void, TransferError> same(std::string_view what, std::string_view where, const std::string& expected,
                                        const std::string& got) {
  if (expected == got) return {};
  return std::unexpected(
      protocol_error(fmt::format("mismatched {} in {}: expected {}, got {}", what, where, expected, got)));
}

// The reservation of an outgoing transfer, expired ones gone first (with their files).
asio::awaitable<std::optional<transfer_stores::OutgoingReservation>> outgoing_reservation(NodeRuntime& node,
                                                                                          const std::string& transfer_id) {
  auto guard = co_await node.outgoing_reservations->lock.lock();
  auto& table = node.outgoing_reservations->entries;
  for (const auto& id : transfer_stores::expire_pending_entries(table, node.config.replay_store_duration_a,
                                                                [](const auto& r) { return r.added_at; })) {
    transfer_stores::delete_outgoing_reservation(node.replay_store, id);
  }
  auto found = table.find(transfer_id);
  if (found == table.end()) co_return std::nullopt;
  co_return found->second;
}

// The peer an outgoing reservation goes to, trusted as the reservation says.
asio::awaitable<std::expected<ResolvedPeer, TransferError>> reservation_peer(
    NodeRuntime& node, const transfer_stores::OutgoingReservation& reservation) {
  ResolvedPeer peer;
  if (reservation.stored.target_peer) {
    peer.record = *reservation.stored.target_peer;
    peer.transport = reservation.stored.transport.value_or(TransferTransport::Auto);
  } else {
    auto resolved = co_await resolve_peer(node, reservation.stored.target_peer_id);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    peer = std::move(*resolved);
  }
  std::expected<void, TransferError> trusted =
      reservation.stored.transport
          ? trusted_for(node, peer.record, reservation.stored.transport)
          : transfer_discovery::require_trusted_or_external_peer(node.config.state_dir, node.config.peer_id,
                                                                 node.external_peers, peer.record.peer_id,
                                                                 peer.record.public_key);
  if (!trusted) co_return std::unexpected(std::move(trusted.error()));
  co_return peer;
}

// `arguments` sealed as the authenticated request `action` for the peer, sent
// as the request that `build` makes of the sealed payload.
using BuildRequest = std::function<PeerRequest(std::string sealed)>;
asio::awaitable<std::expected<PeerResponse, TransferError>> send_authenticated(NodeRuntime& node,
                                                                              const PeerRegistryEntry& peer,
                                                                              std::string_view action,
                                                                              const std::string& request_id,
                                                                              json::Value arguments,
                                                                              const BuildRequest& build) {
  auto sealed = co_await build_owner_epoch_request(node, peer, action, request_id, std::move(arguments));
  if (!sealed) co_return std::unexpected(std::move(sealed.error()));
  const PeerRequest outgoing = build(std::move(*sealed));
  co_return co_await send_peer_request_within_limits(node, peer, outgoing);
}

}  // namespace

// ---------------------------------------------------------------- the protocol with a peer

asio::awaitable<std::expected<json::Value, TransferError>> send_transfer_protocol_request(NodeRuntime& node,
                                                                                         const ResolvedPeer& peer,
                                                                                         json::Value operation) {
  const std::string request_id = next_peer_request_id(node, "transfer-protocol");
  operation.set("requester_peer_id", json::Value(node.config.peer_id));
  operation.set("reserved_target_peer_id", json::Value(peer.record.peer_id));
  operation.set("transfer_protocol", label());
  const BuildRequest build = [&](std::string sealed) {
    return PeerRequest{PeerRequest::TransferProtocol{request_id, node.config.peer_id, std::move(sealed)}};
  };
  auto answer = co_await send_authenticated(node, peer.record, "transfer_protocol", request_id, std::move(operation), build);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (auto* error = std::get_if<PeerResponse::Error>(&answer->value)) {
    if (error->message.starts_with("unknown variant `transfer_protocol`")) {
      co_return std::unexpected(protocol_error(std::string(kIncompatibleTransferVersion)));
    }
    co_return std::unexpected(transfer_protocol::peer_refusal(error->message));
  }
  auto* sealed_answer = std::get_if<PeerResponse::TransferProtocol>(&answer->value);
  if (sealed_answer == nullptr || sealed_answer->request_id != request_id) {
    co_return std::unexpected(protocol_error("invalid transfer protocol response"));
  }
  auto opened = open_from_peer(node, peer.record, sealed_answer->sealed_payload);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  const json::Value* id = opened->is_object() ? opened->find("request_id") : nullptr;
  if (id == nullptr || !id->is_string() || id->as_string() != request_id) {
    co_return std::unexpected(protocol_error("request_id does not match authenticated payload"));
  }
  if (auto speaks = require_transfer_protocol_version(*opened); !speaks) co_return std::unexpected(speaks.error());
  co_return std::move(*opened);
}

asio::awaitable<std::expected<void, TransferError>> check_transfer_protocol_compatibility(NodeRuntime& node,
                                                                                         const ResolvedPeer& peer) {
  if (auto local = co_await check_local_transfer_protocol(node); !local) co_return std::unexpected(std::move(local.error()));
  json::Value operation = json::Value::object();
  operation.set("operation", json::Value("capabilities"));
  if (auto remote = co_await send_transfer_protocol_request(node, peer, std::move(operation)); !remote) {
    co_return std::unexpected(std::move(remote.error()));
  }
  co_return std::expected<void, TransferError>{};
}

asio::awaitable<std::expected<ResolvedPeer, TransferError>> resolve_incoming_source_peer(NodeRuntime& node,
                                                                                        const std::string& transfer_id,
                                                                                        const std::string& source_peer_id) {
  TransferTransport transport = TransferTransport::Auto;
  {
    auto guard = co_await node.incoming_reservations->lock.lock();
    auto found = node.incoming_reservations->entries.find(transfer_id);
    if (found != node.incoming_reservations->entries.end()) {
      if (found->second.source_peer_id != source_peer_id) {
        co_return std::unexpected(protocol_error("incoming transfer source mismatch"));
      }
      transport = found->second.transport.value_or(TransferTransport::Auto);
    }
  }
  auto peer = co_await resolve_peer(node, source_peer_id, transport);
  if (!peer) co_return std::unexpected(std::move(peer.error()));
  if (auto trusted = trusted_for(node, peer->record, peer->transport); !trusted) {
    co_return std::unexpected(std::move(trusted.error()));
  }
  co_return std::move(*peer);
}

namespace {

// The peer as resolution finds it for the transport, trusted for the
// transport it was found through, speaking the protocol this desktop speaks.
asio::awaitable<std::expected<ResolvedPeer, TransferError>> compatible_peer(NodeRuntime& node,
                                                                           const std::string& peer_id,
                                                                           TransferTransport transport) {
  auto peer = co_await resolve_peer(node, peer_id, transport);
  if (!peer) co_return std::unexpected(std::move(peer.error()));
  if (auto trusted = trusted_for(node, peer->record, peer->transport); !trusted) {
    co_return std::unexpected(std::move(trusted.error()));
  }
  if (auto compatible = co_await check_transfer_protocol_compatibility(node, *peer); !compatible) {
    co_return std::unexpected(std::move(compatible.error()));
  }
  co_return std::move(*peer);
}

}  // namespace

// ---------------------------------------------------------------- source: preflight, commit, abandon

Answer prepare_transfer_preflight(NodeRuntime& node, ControlRequest::PrepareTransferPreflight request) {
  std::optional<std::string> pull_request_id;
  {
    auto guard = co_await node.pending_pulls->lock.lock();
    auto found = node.pending_pulls->entries.find({request.target_peer_id, request.source_task_id});
    if (found != node.pending_pulls->entries.end()) pull_request_id = found->second.pull_request_id;
  }
  auto peer = co_await compatible_peer(node, request.target_peer_id, request.transport);
  if (!peer) co_return std::unexpected(std::move(peer.error()));
  const std::string request_id = next_peer_request_id(node, "preflight");
  json::Value arguments = json::Value::object();
  arguments.set("source_peer_id", json::Value(node.config.peer_id));
  arguments.set("source_task_id", json::Value(request.source_task_id));
  arguments.set("reserved_target_peer_id", json::Value(peer->record.peer_id));
  arguments.set("transfer_protocol", label());
  arguments.set("transport", json::Value(transfer_protocol::transport_name(peer->transport)));
  const BuildRequest build = [&](std::string sealed) {
    return PeerRequest{PeerRequest::PrepareTransfer{request_id, node.config.peer_id, std::move(sealed)}};
  };
  auto sent = co_await send_authenticated(node, peer->record, "prepare_transfer", request_id, std::move(arguments), build);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  auto answer = expect<PeerResponse::PrepareTransfer>(
      std::move(*sent), [](const PeerResponse& a) { return unexpected_during(a, "preflight"); });
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (auto ok = same("request id", "preflight response", request_id, answer->request_id); !ok) {
    co_return std::unexpected(ok.error());
  }

  {
    auto guard = co_await node.outgoing_reservations->lock.lock();
    auto& table = node.outgoing_reservations->entries;
    for (const auto& id : transfer_stores::expire_pending_entries(table, node.config.replay_store_duration_a,
                                                                  [](const auto& r) { return r.added_at; })) {
      transfer_stores::delete_outgoing_reservation(node.replay_store, id);
    }
    // The peer chooses the transfer id: it never takes over a transfer
    // reserved with another peer.
    if (auto found = table.find(answer->transfer_id);
        found != table.end() && found->second.stored.target_peer_id != request.target_peer_id) {
      co_return std::unexpected(protocol_error(
          fmt::format("peer {} answered with transfer id {} of a transfer reserved with another peer",
                      peer->record.peer_id, answer->transfer_id)));
    }
    transfer_stores::OutgoingReservation reservation;
    reservation.stored.target_peer_id = request.target_peer_id;
    reservation.stored.source_task_id = request.source_task_id;
    reservation.stored.target_peer = peer->record;
    reservation.stored.transport = peer->transport;
    reservation.pull_request_id = std::move(pull_request_id);
    reservation.added_at = transfer_stores::PendingClock::now();
    if (auto written =
            transfer_stores::write_outgoing_reservation(node.replay_store, table, answer->transfer_id, std::move(reservation));
        !written) {
      co_return std::unexpected(std::move(written.error()));
    }
  }
  co_return ControlResponse{transfer_protocol::ControlResponse::PrepareTransferPreflight{
      std::move(request.request_id), std::move(answer->transfer_id), std::move(answer->source_peer_id),
      answer->target_has_repo}};
}

Answer prepare_transfer_commit(NodeRuntime& node, ControlRequest::PrepareTransferCommit request) {
  auto reservation = co_await outgoing_reservation(node, request.transfer_id);
  if (!reservation) {
    co_return std::unexpected(protocol_error(fmt::format("missing target peer for transfer commit {}", request.transfer_id)));
  }
  auto peer = co_await reservation_peer(node, *reservation);
  if (!peer) co_return std::unexpected(std::move(peer.error()));
  // A task's payload may be megabytes: sealed on a blocking worker.
  auto seal = [&node, &peer, &request] { return seal_for_peer(node, peer->record, request.payload); };
  auto sealed = co_await async::run_blocking(std::move(seal));
  if (!sealed) co_return std::unexpected(std::move(sealed.error()));
  const std::string request_id = next_peer_request_id(node, "commit");
  const PeerRequest outgoing{PeerRequest::SubmitTransferPayload{request_id, request.transfer_id, std::move(*sealed)}};
  auto sent = co_await send_peer_request_within_limits(node, peer->record, outgoing);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  auto answer = expect<PeerResponse::SubmitTransferPayload>(
      std::move(*sent), [](const PeerResponse& a) { return unexpected_during(a, "transfer commit"); });
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (auto ok = same("request id", "commit response", request_id, answer->request_id); !ok) co_return std::unexpected(ok.error());
  if (auto ok = same("transfer id", "commit response", request.transfer_id, answer->transfer_id); !ok) {
    co_return std::unexpected(ok.error());
  }
  co_return ControlResponse{ControlResponse::PrepareTransferCommit{std::move(request.request_id), std::move(request.transfer_id),
                                                                   answer->admitted, std::move(answer->refusal_reason)}};
}

Answer abandon_outgoing_transfer(NodeRuntime& node, ControlRequest::AbandonOutgoingTransfer request) {
  if (auto reservation = co_await outgoing_reservation(node, request.transfer_id)) {
    auto peer = co_await reservation_peer(node, *reservation);
    if (!peer) co_return std::unexpected(std::move(peer.error()));
    const std::string request_id = next_peer_request_id(node, "abandon");
    json::Value arguments = json::Value::object();
    arguments.set("source_peer_id", json::Value(node.config.peer_id));
    arguments.set("transfer_id", json::Value(request.transfer_id));
    arguments.set("reserved_target_peer_id", json::Value(peer->record.peer_id));
    arguments.set("transfer_protocol", label());
    const BuildRequest build = [&](std::string sealed) {
      return PeerRequest{PeerRequest::AbandonTransfer{request_id, request.transfer_id, node.config.peer_id, std::move(sealed)}};
    };
    auto sent = co_await send_authenticated(node, peer->record, "abandon_transfer", request_id, std::move(arguments), build);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    auto answer = expect<PeerResponse::AbandonTransfer>(
        std::move(*sent), [](const PeerResponse&) { return std::string("unexpected response while abandoning an outgoing transfer"); });
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    if (auto ok = same("request id", "abandon response", request_id, answer->request_id); !ok) co_return std::unexpected(ok.error());
    if (auto ok = same("transfer id", "abandon response", request.transfer_id, answer->transfer_id); !ok) {
      co_return std::unexpected(ok.error());
    }
  }
  {
    auto guard = co_await node.outgoing_reservations->lock.lock();
    node.outgoing_reservations->entries.erase(request.transfer_id);
  }
  std::expected<void, TransferError> outcome =
      transfer_stores::remove_outgoing_reservation_checked(node.replay_store, request.transfer_id);
  auto artifacts = co_await remove_transfer_artifacts(node, request.transfer_id);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  if (!artifacts) co_return std::unexpected(std::move(artifacts.error()));
  co_return ControlResponse{ControlResponse::AbandonOutgoingTransfer{std::move(request.request_id), std::move(request.transfer_id)}};
}

// ---------------------------------------------------------------- finalization and refusal

Answer finalize_outgoing_transfer(NodeRuntime& node, ControlRequest::FinalizeOutgoingTransfer request) {
  std::optional<std::string> source_peer_id;
  {
    auto guard = co_await node.incoming_reservations->lock.lock();
    auto& table = node.incoming_reservations->entries;
    expire_incoming(node);
    if (auto found = table.find(request.transfer_id); found != table.end()) source_peer_id = found->second.source_peer_id;
  }
  if (!source_peer_id) {
    co_return std::unexpected(
        protocol_error(fmt::format("missing source peer for outgoing transfer finalization {}", request.transfer_id)));
  }
  auto peer = co_await resolve_incoming_source_peer(node, request.transfer_id, *source_peer_id);
  if (!peer) co_return std::unexpected(std::move(peer.error()));
  if (auto compatible = co_await check_transfer_protocol_compatibility(node, *peer); !compatible) {
    co_return std::unexpected(std::move(compatible.error()));
  }
  const std::string request_id = next_peer_request_id(node, "finalize");
  json::Value arguments = json::Value::object();
  arguments.set("requester_peer_id", json::Value(node.config.peer_id));
  arguments.set("transfer_id", json::Value(request.transfer_id));
  arguments.set("selection_commitment", json::Value(request.selection_commitment));
  arguments.set("reserved_target_peer_id", json::Value(node.config.peer_id));
  auto sealed = co_await build_owner_epoch_request(node, peer->record, "finalize_transfer_v2", request_id, std::move(arguments));
  if (!sealed) co_return std::unexpected(std::move(sealed.error()));
  // The source's desktop decides meanwhile: the usual time-out and its wait.
  auto capacity = transfer_peer::ordinary_capacity(node);
  capacity.timeout = node.config.peer_request_timeout + node.config.listener_duration_b;
  const PeerRequest outgoing{PeerRequest::FinalizeTransfer{request_id, request.transfer_id, node.config.peer_id, std::move(*sealed)}};
  auto sent = co_await transfer_peer::send_peer_request_with_capacity(capacity, peer->record, outgoing);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  auto answer = expect<PeerResponse::FinalizeTransfer>(
      std::move(*sent), [](const PeerResponse&) { return std::string("unexpected response while finalizing outgoing transfer"); });
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (auto ok = same("request id", "finalize response", request_id, answer->request_id); !ok) co_return std::unexpected(ok.error());
  if (auto ok = same("transfer id", "finalize response", request.transfer_id, answer->transfer_id); !ok) {
    co_return std::unexpected(ok.error());
  }
  auto opened = open_from_peer(node, peer->record, answer->sealed_payload);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  const json::Value* found = opened->is_object() ? opened->find("payload") : nullptr;
  auto payload = transfer_protocol::error_finalize_response_missing_payload(
      found != nullptr && found->is_object() ? std::optional(found) : std::nullopt);
  if (!payload) co_return std::unexpected(std::move(payload.error()));
  const json::Value* clean_member = opened->find("finalized_cleanly");
  auto clean = transfer_protocol::error_finalize_response_missing_finalized_cleanly(
      clean_member != nullptr && clean_member->is_bool() ? std::optional<bool>(clean_member->as_bool()) : std::nullopt);
  if (!clean) co_return std::unexpected(std::move(clean.error()));
  co_return ControlResponse{ControlResponse::FinalizeOutgoingTransfer{std::move(request.request_id), std::move(request.transfer_id),
                                                                      **payload, *clean}};
}

Answer complete_outgoing_transfer_finalization(NodeRuntime& node,
                                               ControlRequest::CompleteOutgoingTransferFinalization request) {
  transfer_node::FinalizationOutcome outcome = std::unexpected(std::string());
  if (request.error) {
    outcome = std::unexpected(TransferError(protocol_error(*request.error)).message());
  } else if (!request.payload) {
    outcome = std::unexpected(TransferError(protocol_error("complete outgoing transfer finalization missing payload")).message());
  } else {
    outcome = transfer_node::FinalizationResult{std::move(*request.payload), request.finalized_cleanly};
  }
  std::vector<async::OneShotSender<transfer_node::FinalizationOutcome>> waiters;
  {
    auto guard = co_await node.pending_finalizations->lock.lock();
    auto found = node.pending_finalizations->entries.find(request.transfer_id);
    if (found == node.pending_finalizations->entries.end()) {
      co_return std::unexpected(
          protocol_error(fmt::format("missing pending outgoing transfer finalization {}", request.transfer_id)));
    }
    if (found->second.outcome) {
      co_return ControlResponse{ControlResponse::CompleteOutgoingTransferFinalization{std::move(request.request_id),
                                                                                      std::move(request.transfer_id)}};
    }
    waiters = std::exchange(found->second.waiters, {});
    found->second.outcome = outcome;
  }
  for (auto& waiter : waiters) (void)waiter.send(outcome);
  if (!outcome) co_await discard_transfer_artifacts(node, request.transfer_id);
  co_return ControlResponse{ControlResponse::CompleteOutgoingTransferFinalization{std::move(request.request_id),
                                                                                  std::move(request.transfer_id)}};
}

Answer notify_transfer_refused(NodeRuntime& node, ControlRequest::NotifyTransferRefused request) {
  auto peer = co_await resolve_incoming_source_peer(node, request.transfer_id, request.source_peer_id);
  if (!peer) co_return std::unexpected(std::move(peer.error()));
  json::Value operation = json::Value::object();
  operation.set("operation", json::Value("refused"));
  operation.set("transfer_id", json::Value(request.transfer_id));
  operation.set("source_task_id", json::Value(request.source_task_id));
  operation.set("reason", json::Value(truncate_for_message(request.reason)));
  if (auto sent = co_await send_transfer_protocol_request(node, *peer, std::move(operation)); !sent) {
    co_return std::unexpected(std::move(sent.error()));
  }
  co_return ControlResponse{ControlResponse::NotifyTransferRefused{std::move(request.request_id)}};
}

// ---------------------------------------------------------------- pulls

Answer request_task_pull(NodeRuntime& node, ControlRequest::RequestTaskPull request) {
  if (auto valid = validate_source_task_id(request.source_task_id); !valid) co_return std::unexpected(valid.error());
  if (request.target_peer_id == node.config.peer_id) {
    co_return std::unexpected(protocol_error("cannot request a task pull from this runtime"));
  }
  auto peer = co_await compatible_peer(node, request.target_peer_id, request.transport);
  if (!peer) co_return std::unexpected(std::move(peer.error()));
  const std::string request_id = next_peer_request_id(node, "task-pull");
  json::Value arguments = json::Value::object();
  arguments.set("requester_peer_id", json::Value(node.config.peer_id));
  arguments.set("source_task_id", json::Value(request.source_task_id));
  arguments.set("reserved_target_peer_id", json::Value(peer->record.peer_id));
  arguments.set("transport", json::Value(transfer_protocol::transport_name(peer->transport)));
  arguments.set("transfer_protocol", label());
  const BuildRequest build = [&](std::string sealed) {
    return PeerRequest{PeerRequest::RequestTaskPull{request_id, node.config.peer_id, std::move(sealed)}};
  };
  auto sent = co_await send_authenticated(node, peer->record, "request_task_pull", request_id, std::move(arguments), build);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  auto answer = expect<PeerResponse::RequestTaskPull>(
      std::move(*sent), [](const PeerResponse& a) { return transfer_peer::unexpected_response("task-pull", a).message(); });
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return ControlResponse{ControlResponse::RequestTaskPull{std::move(request.request_id), std::move(answer->request_id)}};
}

Answer report_task_pull_refusal(NodeRuntime& node, ControlRequest::ReportTaskPullRefusal request) {
  if (auto valid = validate_source_task_id(request.source_task_id); !valid) co_return std::unexpected(valid.error());
  {
    auto guard = co_await node.pending_pulls->lock.lock();
    auto& table = node.pending_pulls->entries;
    auto found = table.find({request.requester_peer_id, request.source_task_id});
    if (found != table.end() && found->second.pull_request_id == request.pull_request_id) table.erase(found);
  }
  if (request.requester_peer_id == node.config.peer_id) {
    co_return std::unexpected(protocol_error("cannot report a task pull refusal to this runtime"));
  }
  auto peer = co_await resolve_peer(node, request.requester_peer_id, request.transport);
  if (!peer) co_return std::unexpected(std::move(peer.error()));
  if (auto trusted = trusted_for(node, peer->record, peer->transport); !trusted) {
    co_return std::unexpected(std::move(trusted.error()));
  }
  const std::string request_id = next_peer_request_id(node, "task-pull-refusal");
  json::Value arguments = json::Value::object();
  arguments.set("source_peer_id", json::Value(node.config.peer_id));
  arguments.set("source_task_id", json::Value(request.source_task_id));
  arguments.set("pull_request_id", json::Value(request.pull_request_id));
  arguments.set("reason", json::Value(request.reason));
  arguments.set("reserved_target_peer_id", json::Value(peer->record.peer_id));
  const BuildRequest build = [&](std::string sealed) {
    return PeerRequest{PeerRequest::ReportTaskPullRefused{request_id, node.config.peer_id, std::move(sealed)}};
  };
  auto sent =
      co_await send_authenticated(node, peer->record, "report_task_pull_refused", request_id, std::move(arguments), build);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  auto answer = expect<PeerResponse::ReportTaskPullRefused>(std::move(*sent), [](const PeerResponse& a) {
    return transfer_peer::unexpected_response("task-pull-refusal", a).message();
  });
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return ControlResponse{ControlResponse::ReportTaskPullRefusal{std::move(request.request_id)}};
}

// ---------------------------------------------------------------- import acknowledgments

Answer acknowledge_import_committed(NodeRuntime& node, ControlRequest::AcknowledgeImportCommitted request) {
  std::optional<std::pair<std::string, std::string>> source;  // peer id, task id
  {
    auto guard = co_await node.incoming_reservations->lock.lock();
    auto& table = node.incoming_reservations->entries;
    expire_incoming(node);
    if (auto found = table.find(request.transfer_id); found != table.end()) {
      source.emplace(found->second.source_peer_id, found->second.source_task_id);
    }
  }
  if (!source) {
    co_return std::unexpected(protocol_error(fmt::format("missing source peer for import acknowledgment {}", request.transfer_id)));
  }
  if (request.source_task_id != source->second) {
    co_return std::unexpected(protocol_error(fmt::format("unexpected source task {} for import acknowledgment {}",
                                                         request.source_task_id, request.transfer_id)));
  }
  auto peer = co_await resolve_incoming_source_peer(node, request.transfer_id, source->first);
  if (!peer) co_return std::unexpected(std::move(peer.error()));
  const auto text_or_null = [](const std::optional<std::string>& t) { return t ? json::Value(*t) : json::Value(); };
  json::Value payload = json::Value::object();
  payload.set("source_task_id", json::Value(request.source_task_id));
  payload.set("destination_local_task_id", json::Value(request.destination_local_task_id));
  payload.set("content_commitment", text_or_null(request.content_commitment));
  payload.set("destination_repo_id", text_or_null(request.destination_repo_id));
  auto sealed = seal_for_peer(node, peer->record, payload);
  if (!sealed) co_return std::unexpected(std::move(sealed.error()));
  const std::string request_id = next_peer_request_id(node, "import-committed");
  const PeerRequest outgoing{PeerRequest::ImportCommitted{request_id, request.transfer_id, node.config.peer_id, std::move(*sealed)}};
  auto sent = co_await send_peer_request_within_limits(node, peer->record, outgoing);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  auto answer = expect<PeerResponse::ImportCommitted>(
      std::move(*sent), [](const PeerResponse&) { return std::string("unexpected response while acknowledging import commit"); });
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (auto ok = same("request id", "import commit acknowledgment", request_id, answer->request_id); !ok) {
    co_return std::unexpected(ok.error());
  }
  if (auto ok = same("transfer id", "import commit acknowledgment", request.transfer_id, answer->transfer_id); !ok) {
    co_return std::unexpected(ok.error());
  }
  co_return ControlResponse{ControlResponse::AcknowledgeImportCommitted{std::move(request.request_id),
                                                                        std::move(request.transfer_id)}};
}

namespace {

// Sets one mark of an incoming reservation (`mark` tells whether it was set
// already), durably before the table changes.
asio::awaitable<std::expected<void, TransferError>> mark_incoming(
    NodeRuntime& node, const std::string& transfer_id,
    const std::function<bool(transfer_protocol::StoredIncomingTransferReservation&)>& mark) {
  auto& reservations = *node.incoming_reservations;
  auto guard = co_await transfer_node::lock_unclaimed(reservations, transfer_id);
  auto found = reservations.entries.find(transfer_id);
  if (found == reservations.entries.end()) {
    co_return std::unexpected(protocol_error(fmt::format("missing incoming transfer reservation {}", transfer_id)));
  }
  auto marked = found->second;
  if (!mark(marked)) co_return std::expected<void, TransferError>{};
  const StoreIncoming store = incoming_store(node, transfer_id);
  co_return co_await transfer_node::write_claimed(reservations, std::move(guard), transfer_id, std::move(marked), store);
}

}  // namespace

Answer mark_incoming_event_recorded(NodeRuntime& node, ControlRequest::MarkIncomingEventRecorded request) {
  // Named: a temporary made inside the co_await is mishandled by g++ 12.
  const std::function<bool(transfer_protocol::StoredIncomingTransferReservation&)> record =
      [](transfer_protocol::StoredIncomingTransferReservation& r) { return !std::exchange(r.event_recorded, true); };
  if (auto marked = co_await mark_incoming(node, request.transfer_id, record); !marked) {
    co_return std::unexpected(std::move(marked.error()));
  }
  co_return ControlResponse{ControlResponse::MarkIncomingEventRecorded{std::move(request.request_id), std::move(request.transfer_id)}};
}

Answer mark_incoming_transfer_refused(NodeRuntime& node, ControlRequest::MarkIncomingTransferRefused request) {
  const std::function<bool(transfer_protocol::StoredIncomingTransferReservation&)> refuse =
      [&request](transfer_protocol::StoredIncomingTransferReservation& r) {
    if (r.refused_reason) return false;  // the first reason stays
    r.refused_reason = request.reason;
    return true;
  };
  if (auto marked = co_await mark_incoming(node, request.transfer_id, refuse); !marked) {
    co_return std::unexpected(std::move(marked.error()));
  }
  co_return ControlResponse{ControlResponse::MarkIncomingTransferRefused{std::move(request.request_id), std::move(request.transfer_id)}};
}

Answer mark_import_commit_applied(NodeRuntime& node, ControlRequest::MarkImportCommitApplied request) {
  {
    auto& receipts = *node.receipts;
    auto guard = co_await transfer_node::lock_unclaimed(receipts, request.transfer_id);
    auto found = receipts.entries.find(request.transfer_id);
    if (found == receipts.entries.end()) {
      co_return std::unexpected(protocol_error(fmt::format("missing import commit receipt {}", request.transfer_id)));
    }
    if (!found->second.receipt.applied) {
      auto marked = found->second;
      marked.receipt.applied = true;
      marked.event_emitted = false;
      const StoreReceipt store = receipt_store(node, request.transfer_id);
      auto written = co_await transfer_node::write_claimed(receipts, std::move(guard), request.transfer_id,
                                                           std::move(marked), store);
      if (!written) co_return std::unexpected(std::move(written.error()));
      auto pruning = co_await receipts.lock.lock();
      transfer_stores::prune_receipts(node.replay_store, receipts.entries);
    }
  }
  co_return ControlResponse{ControlResponse::MarkImportCommitApplied{std::move(request.request_id), std::move(request.transfer_id)}};
}

Answer nack_import_commit(NodeRuntime& node, ControlRequest::NackImportCommit request) {
  {
    auto guard = co_await node.receipts->lock.lock();
    auto found = node.receipts->entries.find(request.transfer_id);
    if (found == node.receipts->entries.end()) {
      co_return std::unexpected(protocol_error(fmt::format("missing import commit receipt {}", request.transfer_id)));
    }
    if (!found->second.receipt.applied) found->second.event_emitted = false;
  }
  co_return ControlResponse{ControlResponse::NackImportCommit{std::move(request.request_id), std::move(request.transfer_id)}};
}

Answer mark_import_ack_completed(NodeRuntime& node, ControlRequest::MarkImportAckCompleted request) {
  {
    // After a mark being written: its record must not come back once removed.
    auto guard = co_await transfer_node::lock_unclaimed(*node.incoming_reservations, request.transfer_id);
    node.incoming_reservations->entries.erase(request.transfer_id);
  }
  transfer_stores::delete_incoming_reservation(node.replay_store, request.transfer_id);
  co_await discard_transfer_artifacts(node, request.transfer_id);
  co_return ControlResponse{ControlResponse::MarkImportAckCompleted{std::move(request.request_id), std::move(request.transfer_id)}};
}

}  // namespace orvel::transfer_moves
