#include "task-transfer/companion/scan.h"

#include "daemon/paths.h"
#include "task-transfer/desktop/database.h"

namespace orvel::transfer_companion {
namespace {

using Kind = VisualCompanionError::Kind;
using transfer_protocol::DocumentKind;

ServerFrame error_frame(std::string_view task_id, std::string_view code, std::string_view message) {
  return ServerFrame{ServerFrame::CompanionError{std::string(task_id), std::string(code), std::string(message),
                                                 std::nullopt}};
}

ServerFrame unavailable_frame(std::string_view task_id) {
  return ServerFrame{ServerFrame::CompanionUnavailable{std::string(task_id), std::nullopt}};
}

}  // namespace

ServerFrame companion_failure_result(std::string_view task_id, const VisualCompanionError& error) {
  switch (error.kind) {
    case Kind::TaskMissing:
    case Kind::WorkspaceUnavailable:
      return unavailable_frame(task_id);
    case Kind::ResourceLimit:
      return error_frame(task_id, "too_large", "Visual companion exceeds its resource limits.");
    case Kind::NotUtf8:
      return error_frame(task_id, "unsupported_content", "Visual companion is not valid UTF-8 HTML.");
    case Kind::NotCurrent:
    case Kind::InvalidEvent:
    case Kind::Failed:
      break;
  }
  return error_frame(task_id, "read_failed", "Visual companion could not be read.");
}

ServerFrame scan_worker_failed_frame(std::string_view task_id) {
  return error_frame(task_id, "read_failed", "Visual companion scan worker failed.");
}

ServerFrame retention_budget_exceeded_frame(std::string_view task_id) {
  return error_frame(task_id, "retention_budget_exceeded", "Visual companion tasks exceed their shared memory budget.");
}

std::uint64_t retained_frame_estimate(const ServerFrame& frame) {
  const auto* snapshot = std::get_if<ServerFrame::CompanionSnapshot>(&frame.value);
  if (snapshot == nullptr) return 1024;
  std::uint64_t n = 1024 + snapshot->task_id.size() + snapshot->session_id.size() + snapshot->revision.size() +
                    snapshot->html.size() + (snapshot->source_origin ? snapshot->source_origin->size() : 0);
  for (const auto& asset : snapshot->assets) {
    n += asset.name.size() + asset.content_type.size() + asset.digest.size() + asset.data_b64.size();
  }
  return n;
}

std::optional<ServerFrame> materialize_task_companion(TaskScan& scan, const std::string& database_path,
                                                      std::string_view task_id) {
  auto found = transfer_desktop::resolve_task_workspace(database_path, task_id);
  std::optional<VisualCompanionError> failure;
  if (!found) {
    failure = VisualCompanionError::failed(found.error());
  } else if (found->kind == transfer_desktop::TaskWorkspace::Kind::NoTask) {
    failure = VisualCompanionError{Kind::TaskMissing, {}};
  } else if (found->kind == transfer_desktop::TaskWorkspace::Kind::NoWorkspace) {
    failure = VisualCompanionError{Kind::WorkspaceUnavailable, {}};
  }
  if (failure) {
    scan.workspace.reset();
    scan.state.forget();
    return companion_failure_result(task_id, *failure);
  }
  // Another worktree: what was remembered of the old one says nothing.
  if (!scan.workspace || !daemon::same_path(*scan.workspace, found->path)) {
    scan.state.forget();
    scan.workspace = found->path;
  }
  auto outcome = materialize_visual_companion(scan.state, *scan.workspace);
  if (!outcome) return companion_failure_result(task_id, outcome.error());
  if (std::holds_alternative<Unchanged>(*outcome)) return std::nullopt;
  if (std::holds_alternative<NoCompanion>(*outcome)) return unavailable_frame(task_id);
  auto& d = std::get<CompanionDescriptor>(*outcome);
  return ServerFrame{ServerFrame::CompanionSnapshot{
      std::string(task_id), std::move(d.companion_id), std::move(d.revision),
      d.full_document ? DocumentKind::FullDocument : DocumentKind::Fragment, std::move(d.html),
      std::move(d.source_origin), std::move(d.assets), std::nullopt}};
}

}  // namespace orvel::transfer_companion
