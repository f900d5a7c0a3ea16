#pragma once

// The control request handlers, one overload of `handle` per request kind,
// grouped by family in files of their own (identity_peers.cpp, ...). The
// dispatcher calls the overload of the request's kind; a kind without one
// does not compile.
//
// Adding a kind: declare its overload below and define it in its family's
// file (listed in CMakeLists.txt). A handler returns its kind's answer, or the
// TransferError that becomes the error answer (message = the error's text).

#include <expected>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "task-transfer/control/companion_channel.h"
#include "task-transfer/node/node.h"
#include "task-transfer/protocol/control_request.h"
#include "task-transfer/protocol/control_response.h"
#include "task-transfer/protocol/errors.h"

namespace orvel::transfer_control {

using transfer_protocol::ControlRequest;
using transfer_protocol::ControlResponse;
using transfer_protocol::TransferError;

class InputTurn;

struct HandlerContext {
  transfer_node::NodeRuntime& node;
  CompanionIpcHandle& companion;
  // send_peer_session_input and resize_peer_session from the control loop:
  // its place in its session's lane.
  InputTurn* input_turn = nullptr;
};

using HandlerResult = asio::awaitable<std::expected<ControlResponse, TransferError>>;

// identity_peers.cpp: who this node is, the peers it can reach, external
// peers, the task snapshot it serves and those of its trusted peers.
HandlerResult handle(ControlRequest::GetLocalIdentity request, HandlerContext& ctx);
HandlerResult handle(ControlRequest::ListPeers request, HandlerContext& ctx);
// The list_peers answer line (ending in a newline, an error answer on
// failure), the listing kept while nothing it is made of changes.
asio::awaitable<std::string> list_peers_answer_line(const ControlRequest::ListPeers& request, HandlerContext& ctx);
// That listing as it stands now (looked at afresh), for answers around their ids.
asio::awaitable<std::expected<std::shared_ptr<const transfer_node::PeerListing>, TransferError>> current_peer_listing(
    HandlerContext& ctx);
HandlerResult handle(ControlRequest::UpsertExternalPeer request, HandlerContext& ctx);
HandlerResult handle(ControlRequest::RemoveExternalPeer request, HandlerContext& ctx);
HandlerResult handle(ControlRequest::ClearExternalPeers request, HandlerContext& ctx);
HandlerResult handle(ControlRequest::SetTaskSnapshot request, HandlerContext& ctx);
HandlerResult handle(ControlRequest::ListPeerTaskSnapshots request, HandlerContext& ctx);

// pairing.cpp: pairing with another node, and this node's user's decision on
// a pairing another node asked for.
HandlerResult handle(ControlRequest::StartPairing request, HandlerContext& ctx);
HandlerResult handle(ControlRequest::AcceptPairing request, HandlerContext& ctx);
HandlerResult handle(ControlRequest::RejectPairing request, HandlerContext& ctx);

// remote_tasks.cpp: reads and actions on a task another node owns, through
// that node's desktop server.
HandlerResult handle(ControlRequest::ClosePeerTask request, HandlerContext& ctx);
HandlerResult handle(ControlRequest::AdvancePeerTaskStage request, HandlerContext& ctx);
HandlerResult handle(ControlRequest::MarkPeerTaskRead request, HandlerContext& ctx);
HandlerResult handle(ControlRequest::ReadPeerTaskFile request, HandlerContext& ctx);
HandlerResult handle(ControlRequest::ReadPeerTaskDirectory request, HandlerContext& ctx);
HandlerResult handle(ControlRequest::ReadPeerTaskDiff request, HandlerContext& ctx);
HandlerResult handle(ControlRequest::ReadPeerTaskGraph request, HandlerContext& ctx);
HandlerResult handle(ControlRequest::ListPeerTaskTerminalAttempts request, HandlerContext& ctx);
HandlerResult handle(ControlRequest::ReadPeerTaskTerminalArchive request, HandlerContext& ctx);

// remote_sessions.cpp: watching, typing into and resizing a terminal session
// another node owns.
HandlerResult handle(ControlRequest::ObservePeerSession request, HandlerContext& ctx);
HandlerResult handle(ControlRequest::UnobservePeerSession request, HandlerContext& ctx);
HandlerResult handle(ControlRequest::SendPeerSessionInput request, HandlerContext& ctx);
HandlerResult handle(ControlRequest::ResizePeerSession request, HandlerContext& ctx);

// companion.cpp: watching and clicking on a visual companion another node owns.
HandlerResult handle(ControlRequest::ObservePeerCompanion request, HandlerContext& ctx);
HandlerResult handle(ControlRequest::SendPeerCompanionEvent request, HandlerContext& ctx);
HandlerResult handle(ControlRequest::UnobservePeerCompanion request, HandlerContext& ctx);

// transfers.cpp: moving a task, both sides (the work itself: transfer/requests.h).
HandlerResult handle(ControlRequest::PrepareTransferPreflight request, HandlerContext& ctx);
HandlerResult handle(ControlRequest::PrepareTransferCommit request, HandlerContext& ctx);
HandlerResult handle(ControlRequest::AbandonOutgoingTransfer request, HandlerContext& ctx);
HandlerResult handle(ControlRequest::FinalizeOutgoingTransfer request, HandlerContext& ctx);
HandlerResult handle(ControlRequest::CompleteOutgoingTransferFinalization request, HandlerContext& ctx);
HandlerResult handle(ControlRequest::NotifyTransferRefused request, HandlerContext& ctx);
HandlerResult handle(ControlRequest::RequestTaskPull request, HandlerContext& ctx);
HandlerResult handle(ControlRequest::ReportTaskPullRefusal request, HandlerContext& ctx);
HandlerResult handle(ControlRequest::AcknowledgeImportCommitted request, HandlerContext& ctx);
HandlerResult handle(ControlRequest::MarkIncomingEventRecorded request, HandlerContext& ctx);
HandlerResult handle(ControlRequest::MarkIncomingTransferRefused request, HandlerContext& ctx);
HandlerResult handle(ControlRequest::MarkImportCommitApplied request, HandlerContext& ctx);
HandlerResult handle(ControlRequest::NackImportCommit request, HandlerContext& ctx);
HandlerResult handle(ControlRequest::MarkImportAckCompleted request, HandlerContext& ctx);

// artifacts.cpp: a transfer's files, staged on the source and fetched by the
// destination.
HandlerResult handle(ControlRequest::StageTransferArtifact request, HandlerContext& ctx);
HandlerResult handle(ControlRequest::FetchTransferArtifact request, HandlerContext& ctx);

}  // namespace orvel::transfer_control
