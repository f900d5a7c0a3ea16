// Moving a task: the control requests of both sides of a transfer.

#include "task-transfer/control/handlers.h"
#include "task-transfer/transfer/requests.h"

namespace orvel::transfer_control {

HandlerResult handle(ControlRequest::PrepareTransferPreflight request, HandlerContext& ctx) {
  return transfer_moves::prepare_transfer_preflight(ctx.node, std::move(request));
}

HandlerResult handle(ControlRequest::PrepareTransferCommit request, HandlerContext& ctx) {
  return transfer_moves::prepare_transfer_commit(ctx.node, std::move(request));
}

HandlerResult handle(ControlRequest::AbandonOutgoingTransfer request, HandlerContext& ctx) {
  return transfer_moves::abandon_outgoing_transfer(ctx.node, std::move(request));
}

HandlerResult handle(ControlRequest::FinalizeOutgoingTransfer request, HandlerContext& ctx) {
  return transfer_moves::finalize_outgoing_transfer(ctx.node, std::move(request));
}

HandlerResult handle(ControlRequest::CompleteOutgoingTransferFinalization request, HandlerContext& ctx) {
  return transfer_moves::complete_outgoing_transfer_finalization(ctx.node, std::move(request));
}

HandlerResult handle(ControlRequest::NotifyTransferRefused request, HandlerContext& ctx) {
  return transfer_moves::notify_transfer_refused(ctx.node, std::move(request));
}

HandlerResult handle(ControlRequest::RequestTaskPull request, HandlerContext& ctx) {
  return transfer_moves::request_task_pull(ctx.node, std::move(request));
}

HandlerResult handle(ControlRequest::ReportTaskPullRefusal request, HandlerContext& ctx) {
  return transfer_moves::report_task_pull_refusal(ctx.node, std::move(request));
}

HandlerResult handle(ControlRequest::AcknowledgeImportCommitted request, HandlerContext& ctx) {
  return transfer_moves::acknowledge_import_committed(ctx.node, std::move(request));
}

HandlerResult handle(ControlRequest::MarkIncomingEventRecorded request, HandlerContext& ctx) {
  return transfer_moves::mark_incoming_event_recorded(ctx.node, std::move(request));
}

HandlerResult handle(ControlRequest::MarkIncomingTransferRefused request, HandlerContext& ctx) {
  return transfer_moves::mark_incoming_transfer_refused(ctx.node, std::move(request));
}

HandlerResult handle(ControlRequest::MarkImportCommitApplied request, HandlerContext& ctx) {
  return transfer_moves::mark_import_commit_applied(ctx.node, std::move(request));
}

HandlerResult handle(ControlRequest::NackImportCommit request, HandlerContext& ctx) {
  return transfer_moves::nack_import_commit(ctx.node, std::move(request));
}

HandlerResult handle(ControlRequest::MarkImportAckCompleted request, HandlerContext& ctx) {
  return transfer_moves::mark_import_ack_completed(ctx.node, std::move(request));
}

}  // namespace orvel::transfer_control
