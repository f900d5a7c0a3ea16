#pragma once

// One scan of an observed task's companion, as the owner's scan worker runs it
// every 500 ms on the blocking pool: the task's workspace from the desktop
// database, the companion materialized when it changed, and the outcome as the
// frame the observers receive (none when nothing changed).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "task-transfer/companion/materialize.h"
#include "task-transfer/protocol/server_frame.h"

namespace orvel::transfer_companion {

using transfer_protocol::ServerFrame;

// What one scan loop keeps between scans.
struct TaskScan {
  CompanionScanState state;
  std::optional<std::string> workspace;  // found by the last scan
};

// The frame for a failure; its own text is not passed on.
ServerFrame companion_failure_result(std::string_view task_id, const VisualCompanionError& error);

// The frames the worker makes itself.
ServerFrame scan_worker_failed_frame(std::string_view task_id);
ServerFrame retention_budget_exceeded_frame(std::string_view task_id);

// The bytes a published frame is taken to keep: 1024, plus for a snapshot its
// texts and those of its assets.
std::uint64_t retained_frame_estimate(const ServerFrame& frame);

// One scan: none when the companion did not change.
std::optional<ServerFrame> materialize_task_companion(TaskScan& scan, const std::string& database_path,
                                                      std::string_view task_id);

}  // namespace orvel::transfer_companion
