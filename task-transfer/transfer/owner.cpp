#include "task-transfer/transfer/owner.h"

#include <algorithm>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "json/record.h"
#include "os/async/blocking.h"
#include "os/async/oneshot.h"
#include "os/async/task.h"
#include "task-transfer/crypto/keys.h"
#include "task-transfer/crypto/sealed.h"
#include "task-transfer/protocol/binding.h"
#include "task-transfer/protocol/missing.h"
#include "task-transfer/protocol/sealed.h"
#include "task-transfer/stores/pending.h"
#include "task-transfer/transfer/exchange.h"

namespace orvel::transfer_moves {

namespace {

using namespace std::chrono_literals;
using transfer_node::FinalizationOutcome;
using transfer_node::FinalizationResult;
using transfer_node::RuntimeEvent;
using transfer_protocol::ControlEvent;
using transfer_protocol::IncomingTransferEvent;
using transfer_stores::OutgoingReservation;
using transfer_stores::ReceiptEntry;

// How long a submit waits for the desktop's refusal: 100 looks, 50 ms apart.
constexpr int kAdmissionChecks = 100;
constexpr auto kAdmissionPause = 50ms;

std::uint64_t now_ms(const NodeRuntime& node) { return node.replay_store.clock->wall_ms(); }

// A member read as an optional transport: absent or null is none.
std::expected<std::optional<TransferTransport>, TransferError> payload_transport(const json::Value& payload,
                                                                               std::string_view concrete_text) {
  const json::Value* member = payload.find("transport");
  if (member == nullptr || member->is_null()) return std::nullopt;
  auto transport = transfer_protocol::payload_member<TransferTransport>(payload, "transport");
  if (!transport) return std::unexpected(std::move(transport.error()));
  if (*transport == TransferTransport::Auto) return std::unexpected(protocol_error(std::string(concrete_text)));
  return *transport;
}

// An optional text member: absent or null is none; anything else but a text is invalid.
std::expected<std::optional<std::string>, TransferError> optional_text(const json::Value& payload,
                                                                     std::string_view name) {
  const json::Value* member = payload.find(name);
  if (member == nullptr || member->is_null()) return std::nullopt;
  auto text = transfer_protocol::payload_member<std::string>(payload, name);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::move(*text);
}

std::optional<std::string> text_member(const json::Value& payload, std::string_view name) {
  const json::Value* member = payload.is_object() ? payload.find(name) : nullptr;
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return std::string(member->as_string());
}

// The nonce of an envelope that opened: drawn afresh at every sealing and
// bound to the ciphertext, it names one payload as its source sealed it,
// however the envelope's text is laid out.
std::string envelope_nonce(std::string_view sealed) {
  auto envelope = transfer_protocol::read_sealed_envelope(sealed);
  return envelope ? std::string(envelope->nonce_b64) : std::string();
}

// Notes that the source's payload `nonce` went to `transfer_id`, on disk
// before anything admits it: a payload that went to another transfer of the
// source before is refused, whatever became of that transfer since. The
// source's record is claimed while it is written, so a copy of the payload
// sent for another transfer meanwhile waits and then finds it.
Result<void> note_accepted_payload(NodeRuntime& node, const std::string& source, const std::string& nonce,
                                   const std::string& transfer_id) {
  auto& accepted = *node.accepted_payloads;
  auto guard = co_await transfer_node::lock_unclaimed(accepted, source);
  auto found = accepted.entries.find(source);
  transfer_protocol::StoredAcceptedPayloads record;
  if (found != accepted.entries.end()) {
    if (const auto* before = transfer_stores::find_accepted_payload(found->second, nonce)) {
      if (before->transfer_id == transfer_id) co_return std::expected<void, TransferError>{};
      co_return std::unexpected(protocol_error(
          fmt::format("transfer {} payload was accepted before for another transfer", transfer_id)));
    }
    record = found->second;
  }
  transfer_stores::add_accepted_payload(record, {nonce, transfer_id}, node.replay_store.max_accepted_payloads_per_source);
  const std::function store = [settings = node.replay_store, source](transfer_protocol::StoredAcceptedPayloads& r) {
    return transfer_stores::store_accepted_payloads(settings, source, r);
  };
  co_return co_await transfer_node::write_claimed(accepted, std::move(guard), source, std::move(record), store);
}

// Keys claimed for a record not yet in the table: new records on their way in.
template <class Map>
std::size_t claimed_new(const transfer_node::RecordTable<Map>& table) {
  std::size_t n = 0;
  for (const auto& key : table.claimed) n += table.entries.contains(key) ? 0 : 1;
  return n;
}

// Drops expired outgoing reservations (and their files): the caller holds the table.
std::vector<std::string> expire_outgoing(NodeRuntime& node, transfer_stores::OutgoingReservationTable& table) {
  auto expired = transfer_stores::expire_pending_entries(table, node.config.replay_store_duration_a,
                                                         [](const OutgoingReservation& r) { return r.added_at; });
  for (const auto& id : expired) transfer_stores::delete_outgoing_reservation(node.replay_store, id);
  return expired;
}

// The transfer's artifacts leave the table; the managed ones' paths.
asio::awaitable<std::vector<std::string>> take_transfer_artifact_paths(NodeRuntime& node,
                                                                       const std::string& transfer_id) {
  std::vector<std::string> paths;
  auto guard = co_await node.transfer_artifacts->lock.lock();
  auto taken = node.transfer_artifacts->entries.extract(transfer_id);
  if (!taken.empty()) {
    for (const auto& [artifact_id, artifact] : taken.mapped()) {
      if (artifact.managed) paths.push_back(artifact.path);
    }
  }
  co_return paths;
}

// What a preflight or a pull offers, from its opened payload: bound to the
// requester and this node, in the protocol both desktops speak.
struct Offer {
  std::string source_task_id;
  std::optional<TransferTransport> transport;
};
Result<Offer> read_offer(const NodeRuntime& node, json::Value& payload, std::string_view requester_member,
                         const std::string& requester, std::string_view concrete_text) {
  payload.set(requester_member, json::Value(requester));
  payload.set("reserved_target_peer_id", json::Value(node.config.peer_id));
  if (auto speaks = require_transfer_protocol_version(payload); !speaks) co_return std::unexpected(speaks.error());
  if (auto desktop = co_await check_local_transfer_protocol(node); !desktop) {
    co_return std::unexpected(std::move(desktop.error()));
  }
  auto source_task_id = transfer_protocol::payload_member<std::string>(payload, "source_task_id");
  if (!source_task_id) co_return std::unexpected(std::move(source_task_id.error()));
  auto transport = payload_transport(payload, concrete_text);
  if (!transport) co_return std::unexpected(std::move(transport.error()));
  co_return Offer{std::move(*source_task_id), *transport};
}

std::expected<PeerResponse, TransferError> finalization_answer(const NodeRuntime& node,
                                                               const PeerRequest::FinalizeTransfer& request,
                                                               const FinalizationOutcome& outcome,
                                                               const PeerRegistryEntry& requester) {
  if (!outcome) return std::unexpected(protocol_error(outcome.error()));
  json::Value answer = json::Value::object();
  answer.set("payload", outcome->payload);
  answer.set("finalized_cleanly", json::Value(outcome->finalized_cleanly));
  auto sealed = seal_for_peer(node, requester, answer);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  return PeerResponse{PeerResponse::FinalizeTransfer{request.request_id, request.transfer_id, std::move(*sealed)}};
}

}  // namespace

// ---------------------------------------------------------------- destination

Result<PeerResponse> accept_preflight(NodeRuntime& node, const PeerRequest::PrepareTransfer& request,
                                      json::Value payload) {
  auto offer = co_await read_offer(node, payload, "source_peer_id", request.source_peer_id,
                                  "preflight return transport must be concrete");
  if (!offer) co_return std::unexpected(std::move(offer.error()));

  std::string transfer_id;
  {
    auto& reservations = *node.incoming_reservations;
    auto guard = co_await reservations.lock.lock();
    auto& table = reservations.entries;
    expire_incoming(node);
    // A reservation on its way into the table takes its place already.
    const std::size_t maximum = node.replay_store.max_active_incoming_reservations;
    if (table.size() + claimed_new(reservations) >= maximum) {
      co_return std::unexpected(
          protocol_error(fmt::format("too many active incoming transfer reservations (maximum {})", maximum)));
    }
    do {
      transfer_id = new_transfer_id();
    } while (table.contains(transfer_id) || reservations.claimed.contains(transfer_id));
    StoredIncomingTransferReservation reservation;
    reservation.transfer_id = transfer_id;
    reservation.source_peer_id = request.source_peer_id;
    reservation.source_task_id = std::move(offer->source_task_id);
    reservation.transport = offer->transport;
    reservation.created_at_unix_ms = now_ms(node);
    const StoreIncoming store = incoming_store(node, transfer_id);
    auto written = co_await transfer_node::write_claimed(reservations, std::move(guard), transfer_id,
                                                         std::move(reservation), store);
    if (!written) co_return std::unexpected(std::move(written.error()));
  }
  co_return PeerResponse{PeerResponse::PrepareTransfer{request.request_id, transfer_id, request.source_peer_id, false}};
}

Result<StoredIncomingTransferReservation> reservation_for_payload(NodeRuntime& node, const std::string& transfer_id) {
  auto guard = co_await node.incoming_reservations->lock.lock();
  auto& table = node.incoming_reservations->entries;
  expire_incoming(node);
  auto found = table.find(transfer_id);
  co_return transfer_protocol::error_unknown_transfer_id(
      found == table.end() ? std::nullopt : std::optional(found->second), transfer_id);
}

Result<PeerResponse> receive_transfer_payload(NodeRuntime& node, const PeerRequest::SubmitTransferPayload& request,
                                              const StoredIncomingTransferReservation& reservation,
                                              const PeerRegistryEntry& source) {
  auto open = [&node, &source, &request] { return open_from_peer(node, source, request.sealed_payload); };
  auto payload = co_await async::run_blocking_if(request.sealed_payload.size() >= async::kLongWorkBytes, std::move(open));
  if (!payload) co_return std::unexpected(std::move(payload.error()));
  if (const json::Value* task = payload->is_object() ? payload->find("task") : nullptr) {
    if (auto named = text_member(*task, "source_task_id"); named && *named != reservation.source_task_id) {
      co_return std::unexpected(protocol_error(
          fmt::format("transfer {} payload source task does not match its reservation", request.transfer_id)));
    }
  }
  IncomingTransferEvent event{request.transfer_id, reservation.source_peer_id, reservation.source_task_id,
                              source.display_name, std::move(*payload)};

  // Nothing in a sealed payload names its transfer: the payload is noted
  // for this transfer of its source first, so that a copy of it sent for any
  // other transfer of the source is refused as a replay, also once this one
  // has completed, expired or been refused, and after a restart.
  if (auto noted = co_await note_accepted_payload(node, reservation.source_peer_id,
                                                  envelope_nonce(request.sealed_payload), request.transfer_id);
      !noted) {
    co_return std::unexpected(std::move(noted.error()));
  }

  // The payload arriving commits the reservation: from now on it does not
  // expire under the transfer, and a restart raises its event again until the
  // desktop has recorded it. A repeated submit finds it committed and changes
  // nothing (its event went out with the first). A reservation the desktop
  // refused stays refused: the payload neither commits it nor is raised, and
  // the reservation expires as any other not committed.
  bool raise = false;
  {
    auto& reservations = *node.incoming_reservations;
    auto guard = co_await transfer_node::lock_unclaimed(reservations, request.transfer_id);
    auto found = reservations.entries.find(request.transfer_id);
    const auto known = found == reservations.entries.end() ? std::nullopt : std::optional(true);
    if (auto ok = transfer_protocol::error_unknown_transfer_id(known, request.transfer_id); !ok) {
      co_return std::unexpected(std::move(ok.error()));
    }
    StoredIncomingTransferReservation changed = found->second;
    if (!changed.refused_reason && (!changed.committed || !changed.event)) {
      changed.committed = true;
      changed.event = event;
      changed.event_recorded = false;
      raise = true;
      const StoreIncoming store = incoming_store(node, request.transfer_id);
      auto written = co_await transfer_node::write_claimed(reservations, std::move(guard), request.transfer_id,
                                                           std::move(changed), store);
      if (!written) co_return std::unexpected(std::move(written.error()));
    }
  }
  if (raise && !node.events->emit(RuntimeEvent{std::move(event)})) {
    co_return std::unexpected(TransferError::IncomingEventChannelClosed{});
  }

  for (int check = 0; check <= kAdmissionChecks; ++check) {
    {
      auto guard = co_await node.incoming_reservations->lock.lock();
      auto& table = node.incoming_reservations->entries;
      auto found = table.find(request.transfer_id);
      if (found == table.end()) break;
      if (found->second.refused_reason) {
        co_return PeerResponse{PeerResponse::SubmitTransferPayload{request.request_id, request.transfer_id, false,
                                                                   found->second.refused_reason}};
      }
      if (found->second.committed) {
        co_return PeerResponse{
            PeerResponse::SubmitTransferPayload{request.request_id, request.transfer_id, true, std::nullopt}};
      }
    }
    if (check < kAdmissionChecks) co_await async::sleep_for(kAdmissionPause);
  }
  co_return PeerResponse{PeerResponse::SubmitTransferPayload{request.request_id, request.transfer_id, false, std::nullopt}};
}

Result<PeerResponse> abandon_incoming_transfer(NodeRuntime& node, const PeerRequest::AbandonTransfer& request) {
  auto guard = co_await transfer_node::lock_unclaimed(*node.incoming_reservations, request.transfer_id);
  auto& table = node.incoming_reservations->entries;
  expire_incoming(node);
  auto found = table.find(request.transfer_id);
  if (found != table.end()) {
    if (found->second.source_peer_id != request.source_peer_id) {
      co_return std::unexpected(protocol_error(fmt::format("peer {} cannot abandon transfer {} reserved for another source",
                                                           request.source_peer_id, request.transfer_id)));
    }
    if (found->second.committed) {
      co_return std::unexpected(protocol_error(
          fmt::format("transfer {} is already committed and cannot be abandoned", request.transfer_id)));
    }
    // The file first: a reservation left in memory but gone from disk would
    // come back differently after a restart.
    if (auto removed = transfer_stores::remove_incoming_reservation_checked(node.replay_store, request.transfer_id);
        !removed) {
      co_return std::unexpected(std::move(removed.error()));
    }
    table.erase(found);
  }
  co_return PeerResponse{PeerResponse::AbandonTransfer{request.request_id, request.transfer_id}};
}

// ---------------------------------------------------------------- source

Result<OutgoingReservation> reservation_for_finalization(NodeRuntime& node,
                                                         const PeerRequest::FinalizeTransfer& request) {
  std::optional<OutgoingReservation> reservation;
  std::vector<std::string> expired;
  {
    auto guard = co_await node.outgoing_reservations->lock.lock();
    auto& table = node.outgoing_reservations->entries;
    expired = expire_outgoing(node, table);
    if (auto found = table.find(request.transfer_id); found != table.end()) reservation = found->second;
  }
  if (!expired.empty()) {
    auto guard = co_await node.pending_finalizations->lock.lock();
    for (const auto& id : expired) node.pending_finalizations->entries.erase(id);
  }
  if (!reservation) {
    co_return std::unexpected(
        protocol_error(fmt::format("missing target peer for outgoing transfer finalization {}", request.transfer_id)));
  }
  if (reservation->stored.target_peer_id != request.requester_peer_id) {
    co_return std::unexpected(protocol_error(fmt::format("unexpected outgoing transfer finalization requester {} for transfer {}",
                                                         request.requester_peer_id, request.transfer_id)));
  }
  co_return std::move(*reservation);
}

Result<PeerResponse> await_finalization(NodeRuntime& node, const PeerRequest::FinalizeTransfer& request,
                                        const json::Value& payload, const PeerRegistryEntry& requester) {
  auto commitment = transfer_protocol::error_v2_finalization_requires_selection_commitment(
      text_member(payload, "selection_commitment"));
  if (!commitment) co_return std::unexpected(std::move(commitment.error()));

  auto [sender, receiver] = async::oneshot<FinalizationOutcome>();
  {
    auto guard = co_await node.pending_finalizations->lock.lock();
    auto& entry = node.pending_finalizations->entries[request.transfer_id];
    if (entry.outcome) {
      // The desktop has decided already: a repeated request gets its outcome.
      co_return finalization_answer(node, request, *entry.outcome, requester);
    }
    // Requests that gave up waiting leave their places.
    std::vector<async::OneShotSender<FinalizationOutcome>> live;
    for (auto& waiter : entry.waiters) {
      if (waiter.receiver_alive()) live.push_back(std::move(waiter));
    }
    entry.waiters.clear();
    for (auto& waiter : live) entry.waiters.push_back(std::move(waiter));
    const std::uint64_t capacity = node.config.listener_count_b;
    if (entry.waiters.size() >= capacity) {
      co_return std::unexpected(TransferError::Backpressure{
          fmt::format("outgoing transfer finalization waiter capacity {} is exhausted", capacity)});
    }
    entry.waiters.push_back(std::move(sender));
  }
  if (!node.events->emit(RuntimeEvent{ControlEvent::OutgoingTransferFinalizationRequested{request.transfer_id, *commitment}})) {
    auto guard = co_await node.pending_finalizations->lock.lock();
    auto found = node.pending_finalizations->entries.find(request.transfer_id);
    if (found != node.pending_finalizations->entries.end() && !found->second.outcome) {
      node.pending_finalizations->entries.erase(found);
    }
    co_return std::unexpected(TransferError::IncomingEventChannelClosed{});
  }
  const auto wait = node.config.listener_duration_b;
  auto outcome = co_await async::with_deadline(receiver.recv(), wait);
  if (!outcome) {
    co_return std::unexpected(TransferError::PeerRequestTimeout{request.requester_peer_id, transfer_node::duration_ms(wait)});
  }
  if (!*outcome) {
    co_return std::unexpected(
        protocol_error(fmt::format("desktop finalization receiver dropped for transfer {}", request.transfer_id)));
  }
  co_return finalization_answer(node, request, **outcome, requester);
}

Result<ImportAckTarget> import_ack_target(NodeRuntime& node, const PeerRequest::ImportCommitted& request) {
  ImportAckTarget target;
  {
    auto guard = co_await node.receipts->lock.lock();
    auto found = node.receipts->entries.find(request.transfer_id);
    if (found != node.receipts->entries.end()) target.receipt = found->second;
  }
  {
    auto guard = co_await node.outgoing_reservations->lock.lock();
    auto& table = node.outgoing_reservations->entries;
    expire_outgoing(node, table);
    if (auto found = table.find(request.transfer_id); found != table.end()) target.reservation = found->second;
  }
  const auto unexpected_requester = [&] {
    return protocol_error(fmt::format("unexpected import acknowledgment requester {} for transfer {}",
                                      request.requester_peer_id, request.transfer_id));
  };
  if (target.reservation) {
    if (target.reservation->stored.target_peer_id != request.requester_peer_id) co_return std::unexpected(unexpected_requester());
    target.stored_peer = target.reservation->stored.target_peer;
    target.transport = target.reservation->stored.transport;
  }
  if (target.receipt) {
    if (target.receipt->receipt.target_peer_id != request.requester_peer_id) co_return std::unexpected(unexpected_requester());
    if (!target.stored_peer) {
      target.stored_peer = target.receipt->receipt.target_peer;
      target.transport = target.receipt->receipt.transport;
    }
  }
  const auto known = target.reservation || target.receipt ? std::optional(true) : std::nullopt;
  if (auto found = transfer_protocol::error_missing_import_ack_target_peer(known, request.transfer_id); !found) {
    co_return std::unexpected(std::move(found.error()));
  }
  co_return std::move(target);
}

Result<PeerResponse> record_import_ack(NodeRuntime& node, const PeerRequest::ImportCommitted& request,
                                       const ImportAckTarget& target, const PeerRegistryEntry& requester) {
  auto payload = open_from_peer(node, requester, request.sealed_payload);
  if (!payload) co_return std::unexpected(std::move(payload.error()));
  auto source_task_id = transfer_protocol::error_import_ack_missing_source_task_id(text_member(*payload, "source_task_id"));
  if (!source_task_id) co_return std::unexpected(std::move(source_task_id.error()));
  auto local_task_id = transfer_protocol::error_import_ack_missing_destination_local_task_id(
      text_member(*payload, "destination_local_task_id"));
  if (!local_task_id) co_return std::unexpected(std::move(local_task_id.error()));
  auto commitment = optional_text(*payload, "content_commitment");
  if (!commitment) co_return std::unexpected(std::move(commitment.error()));
  auto repo = optional_text(*payload, "destination_repo_id");
  if (!repo) co_return std::unexpected(std::move(repo.error()));
  const PeerResponse answer{PeerResponse::ImportCommitted{request.request_id, request.transfer_id}};
  const auto duplicate = [&](const transfer_protocol::StoredImportCommitReceipt& receipt)
      -> std::expected<void, TransferError> {
    if (receipt.source_task_id != *source_task_id || receipt.destination_local_task_id != *local_task_id) {
      return std::unexpected(
          protocol_error(fmt::format("mismatched duplicate import acknowledgment for transfer {}", request.transfer_id)));
    }
    return {};
  };

  {
    auto& receipts = *node.receipts;
    auto guard = co_await transfer_node::lock_unclaimed(receipts, request.transfer_id);
    auto& table = receipts.entries;
    auto found = table.find(request.transfer_id);
    if (found != table.end()) {
      // A repeated acknowledgment: its event is offered again unless applied or on its way.
      if (auto same = duplicate(found->second.receipt); !same) co_return std::unexpected(same.error());
      if (auto queued = transfer_node::queue_commit_receipt_event(found->second, request.transfer_id, *node.commit_sender);
          !queued) {
        co_return std::unexpected(std::move(queued.error()));
      }
      co_return answer;
    }
    // The receipt went (pruned after being applied) while this request was opened.
    auto reserved = transfer_protocol::error_missing_import_ack_target_peer(&target.reservation, request.transfer_id);
    if (!reserved) co_return std::unexpected(std::move(reserved.error()));
    const auto& reservation = (*reserved)->stored;
    if (*source_task_id != reservation.source_task_id) {
      co_return std::unexpected(protocol_error(
          fmt::format("unexpected source task {} for import acknowledgment {}", *source_task_id, request.transfer_id)));
    }
    // A receipt on its way into the table counts already: more unapplied
    // receipts on disk than the maximum would stop the next start.
    std::size_t unapplied = claimed_new(receipts);
    for (const auto& [id, entry] : table) unapplied += entry.receipt.applied ? 0 : 1;
    if (unapplied >= node.replay_store.max_unapplied_receipts) {
      co_return std::unexpected(protocol_error(
          fmt::format("too many unapplied import acknowledgments (maximum {})", node.replay_store.max_unapplied_receipts)));
    }
    ReceiptEntry entry;
    entry.receipt = {request.transfer_id, reservation.target_peer_id, reservation.target_peer, reservation.transport,
                     reservation.source_task_id, *local_task_id, *commitment, *repo, now_ms(node), false};
    // Durable before anything else changes: a crash from here on finds the
    // receipt, and node start drops the reservation it replaces.
    const StoreReceipt store = receipt_store(node, request.transfer_id);
    auto written = co_await transfer_node::write_claimed(receipts, std::move(guard), request.transfer_id,
                                                         std::move(entry), store);
    if (!written) co_return std::unexpected(std::move(written.error()));
  }
  {
    auto guard = co_await node.outgoing_reservations->lock.lock();
    node.outgoing_reservations->entries.erase(request.transfer_id);
    transfer_stores::forget_outgoing_reservation(node.replay_store, request.transfer_id);
  }
  {
    auto guard = co_await node.pending_finalizations->lock.lock();
    node.pending_finalizations->entries.erase(request.transfer_id);
  }
  std::vector<std::string> served = co_await take_transfer_artifact_paths(node, request.transfer_id);
  remove_managed_paths(node, std::move(served));
  {
    auto guard = co_await node.receipts->lock.lock();
    auto found = node.receipts->entries.find(request.transfer_id);
    if (found != node.receipts->entries.end()) {
      if (auto queued = transfer_node::queue_commit_receipt_event(found->second, request.transfer_id, *node.commit_sender);
          !queued) {
        co_return std::unexpected(std::move(queued.error()));
      }
    }
  }
  co_return answer;
}

// ---------------------------------------------------------------- pulls

Result<PeerResponse> accept_task_pull(NodeRuntime& node, const PeerRequest::RequestTaskPull& request,
                                      json::Value payload) {
  auto offer = co_await read_offer(node, payload, "requester_peer_id", request.requester_peer_id,
                                  "task pull transport must be concrete");
  if (!offer) co_return std::unexpected(std::move(offer.error()));
  if (auto valid = validate_source_task_id(offer->source_task_id); !valid) co_return std::unexpected(valid.error());
  const std::string& source_task_id = offer->source_task_id;

  auto guard = co_await node.pending_pulls->lock.lock();
  auto& table = node.pending_pulls->entries;
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(table, [&](const auto& entry) { return now - entry.second.added >= node.config.listener_duration_a; });
  const std::pair key{request.requester_peer_id, source_task_id};
  if (auto found = table.find(key); found != table.end()) {
    co_return PeerResponse{PeerResponse::RequestTaskPull{found->second.pull_request_id}};
  }
  const std::uint64_t capacity = node.config.listener_count_a;
  if (table.size() >= capacity) {
    co_return std::unexpected(
        TransferError::Backpressure{fmt::format("pending task-pull request capacity {} is exhausted", capacity)});
  }
  std::string pull_id = fmt::format("pull-{}-{}", node.config.peer_id, node.id_sequence.fetch_add(1));
  table.emplace(key, transfer_node::PendingTaskPull{pull_id, now});
  if (!node.events->emit(RuntimeEvent{ControlEvent::TaskPullRequested{pull_id, request.requester_peer_id,
                                                                       source_task_id, offer->transport}})) {
    table.erase(key);
    co_return std::unexpected(TransferError::IncomingEventChannelClosed{});
  }
  co_return PeerResponse{PeerResponse::RequestTaskPull{std::move(pull_id)}};
}

Result<PeerResponse> accept_task_pull_refusal(NodeRuntime& node, const PeerRequest::ReportTaskPullRefused& request,
                                              json::Value payload) {
  payload.set("source_peer_id", json::Value(request.source_peer_id));
  payload.set("reserved_target_peer_id", json::Value(node.config.peer_id));
  auto source_task_id = transfer_protocol::payload_member<std::string>(payload, "source_task_id");
  if (!source_task_id) co_return std::unexpected(std::move(source_task_id.error()));
  if (auto valid = validate_source_task_id(*source_task_id); !valid) co_return std::unexpected(valid.error());
  auto pull_id = transfer_protocol::payload_member<std::string>(payload, "pull_request_id");
  if (!pull_id) co_return std::unexpected(std::move(pull_id.error()));
  if (auto valid = validate_pull_request_id(*pull_id); !valid) co_return std::unexpected(valid.error());
  auto reason = transfer_protocol::payload_member<std::string>(payload, "reason");
  if (!reason) co_return std::unexpected(std::move(reason.error()));
  if (!node.events->emit(RuntimeEvent{ControlEvent::TaskPullRefused{
          std::move(*pull_id), request.source_peer_id, std::move(*source_task_id), truncate_for_message(*reason)}})) {
    co_return std::unexpected(TransferError::IncomingEventChannelClosed{});
  }
  co_return PeerResponse{PeerResponse::ReportTaskPullRefused{request.request_id}};
}

// ---------------------------------------------------------------- relay

Result<json::Value> relay_transfer_protocol(NodeRuntime& node, const PeerRequest::TransferProtocol& request,
                                            json::Value payload) {
  payload.set("requester_peer_id", json::Value(request.requester_peer_id));
  payload.set("reserved_target_peer_id", json::Value(node.config.peer_id));
  if (auto speaks = require_transfer_protocol_version(payload); !speaks) co_return std::unexpected(speaks.error());
  const std::optional<std::string> operation = text_member(payload, "operation");
  std::expected<json::Value, TransferError> answer = std::unexpected(protocol_error("unknown transfer protocol operation"));
  if (operation == "capabilities") {
    answer = co_await check_local_transfer_protocol(node);
  } else if (operation == "refused") {
    if (auto reason = text_member(payload, "reason")) payload.set("reason", json::Value(truncate_for_message(*reason)));
    answer = co_await post_transfer_protocol_with_timeout(node, std::move(payload));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    if (auto speaks = require_transfer_protocol_version(*answer); !speaks) co_return std::unexpected(speaks.error());
    auto transfer_id = transfer_protocol::error_refusal_missing_transfer_id(text_member(*answer, "transfer_id"));
    if (!transfer_id) co_return std::unexpected(std::move(transfer_id.error()));

    // Only the peer a transfer was offered to may refuse it: a reservation
    // offered to another peer stays, with its artifacts.
    std::optional<OutgoingReservation> withdrawn;
    bool foreign = false;
    {
      auto guard = co_await node.outgoing_reservations->lock.lock();
      auto& table = node.outgoing_reservations->entries;
      if (auto found = table.find(*transfer_id); found != table.end()) {
        if (found->second.stored.target_peer_id == request.requester_peer_id) {
          withdrawn = std::move(found->second);
          table.erase(found);
        } else {
          foreign = true;
        }
      }
    }
    if (withdrawn) {
      auto guard = co_await node.pending_pulls->lock.lock();
      node.pending_pulls->entries.erase({withdrawn->stored.target_peer_id, withdrawn->stored.source_task_id});
    }
    if (withdrawn) {
      if (auto removed = transfer_stores::remove_outgoing_reservation_checked(node.replay_store, *transfer_id); !removed) {
        co_return std::unexpected(std::move(removed.error()));
      }
    }
    if (!foreign) {
      std::vector<std::string> served = co_await take_transfer_artifact_paths(node, *transfer_id);
      remove_managed_paths(node, std::move(served));
    }
  }
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (!answer->is_object()) co_return std::unexpected(protocol_error("invalid transfer protocol response"));
  answer->set("request_id", json::Value(request.request_id));
  co_return std::move(*answer);
}

// ---------------------------------------------------------------- shared

StoreIncoming incoming_store(const NodeRuntime& node, const std::string& transfer_id) {
  return [settings = node.replay_store, transfer_id](StoredIncomingTransferReservation& reservation) {
    return transfer_stores::store_incoming_reservation(settings, transfer_id, reservation);
  };
}

StoreReceipt receipt_store(const NodeRuntime& node, const std::string& transfer_id) {
  return [settings = node.replay_store, transfer_id](ReceiptEntry& entry) {
    return transfer_stores::store_import_commit_receipt(settings, transfer_id, entry.receipt);
  };
}

void expire_incoming(NodeRuntime& node) {
  auto& reservations = *node.incoming_reservations;
  transfer_stores::expire_incoming_reservations(node.replay_store, reservations.entries, reservations.claimed);
}

void remove_managed_paths(const NodeRuntime& node, std::vector<std::string> paths) {
  if (paths.empty()) return;
  const std::filesystem::path area = std::filesystem::path(node.config.state_dir) / "artifacts";
  async::spawn_blocking([area, paths = std::move(paths)] {
    for (const auto& path : paths) {
      const std::filesystem::path p(path);
      // Only what lies inside the node's own area is the node's to remove.
      const auto relative = p.lexically_normal().lexically_relative(area);
      if (relative.empty() || *relative.begin() == "..") continue;
      std::error_code ignored;
      std::filesystem::remove_all(p, ignored);
      std::filesystem::remove(p.parent_path(), ignored);  // only when emptied
    }
  });
}

asio::awaitable<void> discard_transfer_artifacts(NodeRuntime& node, const std::string& transfer_id) {
  std::vector<std::string> staged = co_await take_transfer_artifact_paths(node, transfer_id);
  remove_managed_paths(node, std::move(staged));
}

asio::awaitable<std::expected<void, TransferError>> remove_transfer_artifacts(NodeRuntime& node,
                                                                              const std::string& transfer_id) {
  std::map<std::string, transfer_node::TransferArtifact> taken;
  {
    auto guard = co_await node.transfer_artifacts->lock.lock();
    auto entry = node.transfer_artifacts->entries.extract(transfer_id);
    if (!entry.empty()) taken = std::move(entry.mapped());
  }
  std::map<std::string, transfer_node::TransferArtifact> kept;
  std::optional<TransferError> first;
  for (auto& [artifact_id, artifact] : taken) {
    if (!artifact.managed) continue;
    // A named job: g++ 12 mishandles a capturing lambda made inside the co_await.
    auto removal = [path = artifact.path]() -> std::expected<void, TransferError> {
      std::error_code ec;
      std::filesystem::remove(path, ec);
      if (ec && ec != std::errc::no_such_file_or_directory) {
        return std::unexpected(transfer_protocol::IoError{ec.value(), ec.message()});
      }
      std::error_code ignored;
      std::filesystem::remove(std::filesystem::path(path).parent_path(), ignored);  // only when emptied
      return {};
    };
    auto removed = co_await async::run_blocking(std::move(removal));
    if (!removed) {
      if (!first) first = std::move(removed.error());
      kept.emplace(artifact_id, std::move(artifact));
    }
  }
  if (!kept.empty()) {
    auto guard = co_await node.transfer_artifacts->lock.lock();
    auto& entry = node.transfer_artifacts->entries[transfer_id];
    for (auto& [artifact_id, artifact] : kept) entry.try_emplace(artifact_id, std::move(artifact));
  }
  if (first) co_return std::unexpected(std::move(*first));
  co_return std::expected<void, TransferError>{};
}

}  // namespace orvel::transfer_moves
