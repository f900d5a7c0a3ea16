#pragma once

// The desktop's side of moving a task: the control requests that drive a
// transfer on both nodes through the peer request client, and the marks with
// which the desktop settles the records the peer listener keeps.
//
//   source: prepare_transfer_preflight, prepare_transfer_commit,
//           abandon_outgoing_transfer, complete_outgoing_transfer_finalization,
//           mark_import_commit_applied, nack_import_commit, report_task_pull_refusal
//   destination: finalize_outgoing_transfer_v2, notify_transfer_refused,
//           acknowledge_import_committed, mark_incoming_event_recorded,
//           mark_incoming_transfer_refused, mark_import_ack_completed, request_task_pull
//
// A mark changes a copy of its record, writes it durably and only then puts it
// into the table; a mark already set answers success without writing.

#include <asio/awaitable.hpp>

#include <expected>

#include "json/value.h"
#include "task-transfer/node/node.h"
#include "task-transfer/peer/client.h"
#include "task-transfer/protocol/control_request.h"
#include "task-transfer/protocol/control_response.h"

namespace orvel::transfer_moves {

using transfer_node::NodeRuntime;
using transfer_peer::ResolvedPeer;
using transfer_protocol::ControlRequest;
using transfer_protocol::ControlResponse;
using transfer_protocol::TransferError;

using Answer = asio::awaitable<std::expected<ControlResponse, TransferError>>;

// One transfer-protocol operation sent to a peer (authenticated), the peer's
// opened answer.
asio::awaitable<std::expected<json::Value, TransferError>> send_transfer_protocol_request(NodeRuntime& node,
                                                                                         const ResolvedPeer& peer,
                                                                                         json::Value operation);
// This machine's desktop and the peer both speak the transfer protocol label.
asio::awaitable<std::expected<void, TransferError>> check_transfer_protocol_compatibility(NodeRuntime& node,
                                                                                         const ResolvedPeer& peer);
// The source of an incoming transfer, resolved for the reservation's transport and trusted for it.
asio::awaitable<std::expected<ResolvedPeer, TransferError>> resolve_incoming_source_peer(NodeRuntime& node,
                                                                                        const std::string& transfer_id,
                                                                                        const std::string& source_peer_id);

Answer prepare_transfer_preflight(NodeRuntime& node, ControlRequest::PrepareTransferPreflight request);
Answer prepare_transfer_commit(NodeRuntime& node, ControlRequest::PrepareTransferCommit request);
Answer abandon_outgoing_transfer(NodeRuntime& node, ControlRequest::AbandonOutgoingTransfer request);
Answer finalize_outgoing_transfer(NodeRuntime& node, ControlRequest::FinalizeOutgoingTransfer request);
Answer complete_outgoing_transfer_finalization(NodeRuntime& node,
                                               ControlRequest::CompleteOutgoingTransferFinalization request);
Answer notify_transfer_refused(NodeRuntime& node, ControlRequest::NotifyTransferRefused request);
Answer request_task_pull(NodeRuntime& node, ControlRequest::RequestTaskPull request);
Answer report_task_pull_refusal(NodeRuntime& node, ControlRequest::ReportTaskPullRefusal request);
Answer acknowledge_import_committed(NodeRuntime& node, ControlRequest::AcknowledgeImportCommitted request);
Answer mark_incoming_event_recorded(NodeRuntime& node, ControlRequest::MarkIncomingEventRecorded request);
Answer mark_incoming_transfer_refused(NodeRuntime& node, ControlRequest::MarkIncomingTransferRefused request);
Answer mark_import_commit_applied(NodeRuntime& node, ControlRequest::MarkImportCommitApplied request);
Answer nack_import_commit(NodeRuntime& node, ControlRequest::NackImportCommit request);
Answer mark_import_ack_completed(NodeRuntime& node, ControlRequest::MarkImportAckCompleted request);

}  // namespace orvel::transfer_moves
