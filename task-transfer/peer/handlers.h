#pragma once

// The peer request handlers, one overload of `handle` per request kind,
// grouped by family in files of their own named as their control/ twins
// (pairing.cpp, remote_tasks.cpp, ...). The listener calls the overload of the
// request's kind and writes what it returns as the answer line.
//
// Adding a kind: declare its overload below and define it in its family's
// file (listed in CMakeLists.txt). A handler checks its own gates (most first
// call check_authenticated_payload, auth.h) and returns the answer, or the
// TransferError that the listener answers with "error" (message: the error's
// text).
//
// A kind that streams after its answer (artifacts, observations) writes its
// own answer line on `ctx.stream`, sets `ctx.answered` and returns nothing. An
// observation first takes a place among its kind's observations, then leaves
// the requests (`ctx.start_stream()`): it holds no serving turn and no place
// among the request connections while it streams.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <expected>
#include <optional>
#include <string_view>

#include "os/async/limiter.h"
#include "task-transfer/companion/serve.h"
#include "task-transfer/node/node.h"
#include "task-transfer/peer/shares.h"
#include "task-transfer/protocol/peer_request.h"
#include "task-transfer/protocol/peer_response.h"

namespace orvel::transfer_peer {

using transfer_node::NodeRuntime;
using transfer_protocol::PeerRequest;
using transfer_protocol::PeerResponse;
using transfer_protocol::TransferError;

struct PeerContext {
  NodeRuntime& node;
  asio::ip::tcp::socket& stream;
  std::optional<ServingTurn>& serving;
  std::optional<RequestConnection>& connection;
  transfer_companion::CompanionOwner& companion;  // the node's companion state
  PeerPlaces& terminal_observations;              // terminal sessions streamed at once
  PairingPrompts& pairing_prompts;                // pairings waiting for the user
  std::string_view tag;   // the request's "type"
  bool answered = false;  // the handler wrote its answer line itself

  // A paired peer has proved itself on this connection, which is marked
  // paired in the listener's share-out.
  void mark_paired() {
    if (connection) connection->mark_paired();
  }

  // The request is done with; the connection goes on as an observation (or
  // waits for the user, out of the request connections).
  void start_stream() {
    serving.reset();
    connection.reset();
  }
};

// The answer to write; nothing when the handler wrote it.
using PeerHandlerResult = asio::awaitable<std::expected<std::optional<PeerResponse>, TransferError>>;

// pairing.cpp: the owner epoch and the pairing responder, served to any caller.
PeerHandlerResult handle(PeerRequest::GetAuthenticatedRequestEpoch request, PeerContext& ctx);
PeerHandlerResult handle(PeerRequest::StartPairing request, PeerContext& ctx);

// remote_tasks.cpp: a trusted peer looks into this node's tasks and acts on
// them through the desktop server.
PeerHandlerResult handle(PeerRequest::GetTaskSnapshot request, PeerContext& ctx);
PeerHandlerResult handle(PeerRequest::ReadTaskFile request, PeerContext& ctx);
PeerHandlerResult handle(PeerRequest::ReadTaskDirectory request, PeerContext& ctx);
PeerHandlerResult handle(PeerRequest::ReadTaskDiff request, PeerContext& ctx);
PeerHandlerResult handle(PeerRequest::ReadTaskGraph request, PeerContext& ctx);
PeerHandlerResult handle(PeerRequest::ListTaskTerminalAttempts request, PeerContext& ctx);
PeerHandlerResult handle(PeerRequest::ReadTaskTerminalArchive request, PeerContext& ctx);
PeerHandlerResult handle(PeerRequest::CloseTask request, PeerContext& ctx);
PeerHandlerResult handle(PeerRequest::AdvanceTaskStage request, PeerContext& ctx);
PeerHandlerResult handle(PeerRequest::MarkTaskRead request, PeerContext& ctx);

// remote_sessions.cpp: a trusted peer watches this node's terminal sessions
// (a stream after the answer) and types into them, through the session daemon.
PeerHandlerResult handle(PeerRequest::ObserveSession request, PeerContext& ctx);
PeerHandlerResult handle(PeerRequest::SendSessionInput request, PeerContext& ctx);
PeerHandlerResult handle(PeerRequest::ResizeSession request, PeerContext& ctx);

// transfers.cpp: moving a task (the work itself: transfer/owner.h): the
// destination's reservations, the source's finalization and import
// acknowledgments, pulls, and the transfer protocol relay to the desktop.
PeerHandlerResult handle(PeerRequest::TransferProtocol request, PeerContext& ctx);
PeerHandlerResult handle(PeerRequest::PrepareTransfer request, PeerContext& ctx);
PeerHandlerResult handle(PeerRequest::SubmitTransferPayload request, PeerContext& ctx);
PeerHandlerResult handle(PeerRequest::AbandonTransfer request, PeerContext& ctx);
PeerHandlerResult handle(PeerRequest::FinalizeTransfer request, PeerContext& ctx);
PeerHandlerResult handle(PeerRequest::ImportCommitted request, PeerContext& ctx);
PeerHandlerResult handle(PeerRequest::RequestTaskPull request, PeerContext& ctx);
PeerHandlerResult handle(PeerRequest::ReportTaskPullRefused request, PeerContext& ctx);

// companion.cpp: a peer watches a task's visual companion (a stream after the
// answer) and clicks on it.
PeerHandlerResult handle(PeerRequest::ObserveCompanion request, PeerContext& ctx);
PeerHandlerResult handle(PeerRequest::SendCompanionEvent request, PeerContext& ctx);

// artifacts.cpp: an artifact of a transfer this node offered, streamed
// encrypted to the transfer's destination.
PeerHandlerResult handle(PeerRequest::FetchTransferArtifact request, PeerContext& ctx);

}  // namespace orvel::transfer_peer
