#pragma once

// What the peer listener does for the transfer requests of other nodes, once
// the request's gates have passed (its authenticated payload opened, its
// sender resolved and admitted: peer/transfers.cpp does that, this room the
// rest).
//
// On the destination: reservations of incoming transfers (preflight), the
// payload that commits one (the desktop is told with incoming_transfer_request),
// the source giving one up. On the source: the destination's request to
// finalize (waits for this desktop's decision; a decision already made is
// answered at once), its import acknowledgment (a durable receipt, then the
// reservation and served artifacts go). On the owner of a task: pulls and
// their refusals. And the transfer protocol relay to the desktop.
//
// Every record is written before the answer that depends on it goes out, so a
// retry after a crash finds what the first attempt left and completes it.

#include <asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "json/value.h"
#include "task-transfer/node/node.h"
#include "task-transfer/protocol/peer_request.h"
#include "task-transfer/protocol/peer_response.h"
#include "task-transfer/stores/replay_stores.h"

namespace orvel::transfer_moves {

using transfer_node::NodeRuntime;
using transfer_protocol::PeerRegistryEntry;
using transfer_protocol::PeerRequest;
using transfer_protocol::PeerResponse;
using transfer_protocol::StoredIncomingTransferReservation;
using transfer_protocol::TransferError;
using transfer_protocol::TransferTransport;

template <class T>
using Result = asio::awaitable<std::expected<T, TransferError>>;

// ---------------------------------------------------------------- destination

// prepare_transfer with its opened payload: a fresh reservation, durable
// before the answer names its transfer id.
Result<PeerResponse> accept_preflight(NodeRuntime& node, const PeerRequest::PrepareTransfer& request,
                                      json::Value payload);

// The reservation a submitted payload names ("unknown transfer id {}").
Result<StoredIncomingTransferReservation> reservation_for_payload(NodeRuntime& node, const std::string& transfer_id);

// submit_transfer_payload from the reservation's admitted source: the payload
// opened, the reservation committed with its event (durable), the event
// raised, the desktop's refusal awaited briefly. A reservation the desktop
// refused is answered with its refusal and stays uncommitted. Every payload
// taken is noted for its transfer in its source's accepted payloads (durable
// first); one the source delivered for another of its transfers, whatever
// became of that one, is refused ("transfer {} payload was accepted before
// for another transfer"); the same payload again for the same transfer gets
// the answer the first got.
Result<PeerResponse> receive_transfer_payload(NodeRuntime& node, const PeerRequest::SubmitTransferPayload& request,
                                              const StoredIncomingTransferReservation& reservation,
                                              const PeerRegistryEntry& source);

// abandon_transfer with its payload opened.
Result<PeerResponse> abandon_incoming_transfer(NodeRuntime& node, const PeerRequest::AbandonTransfer& request);

// ---------------------------------------------------------------- source

// finalize_transfer_v2: the outgoing reservation it names, which must be the
// requester's ("missing target peer for outgoing transfer finalization {}",
// "unexpected outgoing transfer finalization requester {} for transfer {}").
Result<transfer_stores::OutgoingReservation> reservation_for_finalization(NodeRuntime& node,
                                                                          const PeerRequest::FinalizeTransfer& request);

// The finalization itself, the payload opened and the requester admitted:
// the desktop's outcome sealed for the requester.
Result<PeerResponse> await_finalization(NodeRuntime& node, const PeerRequest::FinalizeTransfer& request,
                                        const json::Value& payload, const PeerRegistryEntry& requester);

// What an import acknowledgment binds to: the receipt of an earlier one, or
// the outgoing reservation (one of them at least), and the stored target.
struct ImportAckTarget {
  std::optional<transfer_stores::ReceiptEntry> receipt;
  std::optional<transfer_stores::OutgoingReservation> reservation;
  std::optional<PeerRegistryEntry> stored_peer;
  std::optional<TransferTransport> transport;
};
Result<ImportAckTarget> import_ack_target(NodeRuntime& node, const PeerRequest::ImportCommitted& request);

// import_committed from the admitted requester: the receipt, durable first.
Result<PeerResponse> record_import_ack(NodeRuntime& node, const PeerRequest::ImportCommitted& request,
                                       const ImportAckTarget& target, const PeerRegistryEntry& requester);

// ---------------------------------------------------------------- pulls

Result<PeerResponse> accept_task_pull(NodeRuntime& node, const PeerRequest::RequestTaskPull& request,
                                      json::Value payload);
Result<PeerResponse> accept_task_pull_refusal(NodeRuntime& node, const PeerRequest::ReportTaskPullRefused& request,
                                              json::Value payload);

// ---------------------------------------------------------------- relay

// transfer_protocol: the desktop's answer (its request_id set to the
// request's), to be sealed for the requester.
Result<json::Value> relay_transfer_protocol(NodeRuntime& node, const PeerRequest::TransferProtocol& request,
                                            json::Value payload);

// ---------------------------------------------------------------- shared

// The record writers that transfer_node::write_claimed runs off the table's lock.
using StoreIncoming =
    std::function<std::expected<void, transfer_stores::RecordWriteError>(StoredIncomingTransferReservation&)>;
using StoreReceipt = std::function<std::expected<void, transfer_stores::RecordWriteError>(transfer_stores::ReceiptEntry&)>;
StoreIncoming incoming_store(const NodeRuntime& node, const std::string& transfer_id);
StoreReceipt receipt_store(const NodeRuntime& node, const std::string& transfer_id);

// Drops expired incoming reservations, entries and files, but those being
// written: the caller holds the table's lock.
void expire_incoming(NodeRuntime& node);

// Removes files the node owns (below its artifact area), each with its
// emptied parent directory, on a thread of their own; failures are ignored.
void remove_managed_paths(const NodeRuntime& node, std::vector<std::string> paths);

// Forgets the transfer's staged artifacts, removing those the node owns.
asio::awaitable<void> discard_transfer_artifacts(NodeRuntime& node, const std::string& transfer_id);

// The same, waiting for each removal: an owned artifact whose file cannot be
// removed stays in the table for a later attempt, and the first such failure
// is the result (a missing file counts as removed).
asio::awaitable<std::expected<void, TransferError>> remove_transfer_artifacts(NodeRuntime& node,
                                                                              const std::string& transfer_id);

}  // namespace orvel::transfer_moves
