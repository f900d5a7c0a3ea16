#pragma once
// The records of the local API: the answers orvel-cli reads and prints again in their
// own key order (task records, task answers, repository, agent and mobile records),
// and the request bodies it sends. Each is described once by its field table.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "orvel-cli/output.h"
#include "json/record.h"

namespace orvel::cli {

// ------------------------------------------------------------------ task records

struct TaskLatestRun {
  static constexpr std::string_view json_name = "TaskLatestRun";
  std::optional<std::string> id, stage, kind, agent, status, summary, resumed_from_run_id, resume_fallback_reason,
      finished_at;
};
template <class V>
void fields(TaskLatestRun& r, V& v) {
  v("id", r.id, json::trailing, json::omit_absent);
  v("stage", r.stage, json::trailing, json::omit_absent);
  v("kind", r.kind, json::trailing, json::omit_absent);
  v("agent", r.agent, json::trailing, json::omit_absent);
  v("status", r.status, json::trailing, json::omit_absent);
  v("summary", r.summary, json::trailing, json::omit_absent);
  v("resumedFromRunId", r.resumed_from_run_id, json::trailing, json::omit_absent);
  v("resumeFallbackReason", r.resume_fallback_reason, json::trailing, json::omit_absent);
  v("finishedAt", r.finished_at, json::trailing, json::omit_absent);
}

// The plain 27-key form of a task detail; read through read_task_detail.
struct TaskDetail {
  static constexpr std::string_view json_name = "TaskDetail";
  std::optional<std::string> attention_reason;
  std::string id, repo_id, title;
  std::optional<std::string> stage, workflow_name;
  std::optional<json::Value> workflow_definition;
  std::optional<std::string> stage_transition, activity, runtime_state;
  bool runtime_settled = false;
  std::optional<std::string> read_state, waiting_prompt_snippet, agent_type, agent_provider, branch, pr_url, closed_at,
      worktree_path;
  std::optional<int64_t> commits_ahead, commits_behind;
  std::optional<bool> base_ref_unresolved;
  bool dirty = false;
  std::optional<int64_t> revision_rounds, revision_limit;
  std::optional<std::vector<std::string>> child_task_ids;
  std::optional<TaskLatestRun> latest_run;
};
template <class V>
void fields(TaskDetail& r, V& v) {
  v("attentionReason", r.attention_reason, json::trailing);
  v("id", r.id);
  v("repoId", r.repo_id);
  v("title", r.title);
  v("stage", r.stage);
  v("workflowName", r.workflow_name);
  v("workflowDefinition", r.workflow_definition, json::trailing, json::omit_absent);
  v("stageTransition", r.stage_transition);
  v("activity", r.activity);
  v("runtimeState", r.runtime_state, json::trailing, json::omit_absent);
  v("runtimeSettled", r.runtime_settled, json::defaulted);
  v("readState", r.read_state, json::trailing, json::omit_absent);
  v("waitingPromptSnippet", r.waiting_prompt_snippet, json::trailing);
  v("agentType", r.agent_type);
  v("agentProvider", r.agent_provider);
  v("branch", r.branch);
  v("prUrl", r.pr_url);
  v("closedAt", r.closed_at);
  v("worktreePath", r.worktree_path);
  v("commitsAhead", r.commits_ahead, json::trailing, json::omit_absent);
  v("commitsBehind", r.commits_behind, json::trailing, json::omit_absent);
  v("baseRefUnresolved", r.base_ref_unresolved, json::trailing, json::omit_absent);
  v("dirty", r.dirty);
  v("revisionRounds", r.revision_rounds, json::trailing, json::omit_absent);
  v("revisionLimit", r.revision_limit, json::trailing, json::omit_absent);
  v("childTaskIds", r.child_task_ids, json::trailing, json::omit_absent);
  v("latestRun", r.latest_run, json::trailing, json::omit_absent);
}

struct TaskSummary {
  static constexpr std::string_view json_name = "TaskSummary";
  std::string id, repo_id, title;
  std::optional<std::string> stage, activity, waiting_prompt_snippet;
};
template <class V>
void fields(TaskSummary& r, V& v) {
  v("id", r.id);
  v("repoId", r.repo_id);
  v("title", r.title);
  v("stage", r.stage);
  v("activity", r.activity);
  v("waitingPromptSnippet", r.waiting_prompt_snippet, json::trailing);
}

struct TaskChild {
  static constexpr std::string_view json_name = "TaskChild";
  std::string id;
  std::optional<std::string> agent, workflow_name, created_at, closed_at;
  std::optional<TaskLatestRun> latest_run;
};
template <class V>
void fields(TaskChild& r, V& v) {
  v("id", r.id);
  v("agent", r.agent);
  v("workflowName", r.workflow_name, json::trailing, json::omit_absent);
  v("createdAt", r.created_at);
  v("closedAt", r.closed_at);
  v("latestRun", r.latest_run);
}

// The compact row the list, search and status commands print.
struct TaskRow {
  static constexpr std::string_view json_name = "TaskRow";
  std::string id, repo_id, stage, activity, title;
};
template <class V>
void fields(TaskRow& r, V& v) {
  v("id", r.id);
  v("repoId", r.repo_id);
  v("stage", r.stage);
  v("activity", r.activity);
  v("title", r.title);
}
TaskRow task_row(const TaskSummary& s);
TaskRow task_row(const TaskDetail& d);

// The untyped path of a detail or a summary: the whole text as an untyped value (a
// repeated key keeps its last value), the legacy "snippet" moved to
// "waitingPromptSnippet", then the record read key by key in byte order.
std::expected<TaskDetail, std::string> read_task_detail(std::string_view body);
std::expected<std::vector<TaskSummary>, std::string> read_task_summaries(std::string_view body);
std::expected<TaskDetail, std::string> task_detail_from_value(json::Value value);
json::Value task_detail_to_value(const TaskDetail& d);

// ------------------------------------------------------------------ task answers

struct TaskInputRecord {
  static constexpr std::string_view json_name = "TaskInputRecord";
  int64_t id = 0;
  std::string task_id;
  std::optional<std::string> run_id, stage;
  std::string source, message, delivered_at;
};
template <class V>
void fields(TaskInputRecord& r, V& v) {
  v("id", r.id);
  v("taskId", r.task_id);
  v("runId", r.run_id);
  v("stage", r.stage);
  v("source", r.source);
  v("message", r.message);
  v("deliveredAt", r.delivered_at);
}

struct TaskInputs {
  static constexpr std::string_view json_name = "TaskInputs";
  std::string task_id;
  int64_t total = 0;
  std::vector<TaskInputRecord> inputs;
};
template <class V>
void fields(TaskInputs& r, V& v) {
  v("taskId", r.task_id);
  v("total", r.total);
  v("inputs", r.inputs);
}

struct DependentTaskInfo {
  static constexpr std::string_view json_name = "DependentTaskInfo";
  std::string task_id, title;
  std::optional<std::string> branch, base_ref;
  std::string reason;
};
template <class V>
void fields(DependentTaskInfo& r, V& v) {
  v("taskId", r.task_id);
  v("title", r.title);
  v("branch", r.branch);
  v("baseRef", r.base_ref);
  v("reason", r.reason);
}

struct DependentTasksExistResponse {
  static constexpr std::string_view json_name = "DependentTasksExistResponse";
  bool exists = false;
  std::vector<DependentTaskInfo> dependent_tasks;
};
template <class V>
void fields(DependentTasksExistResponse& r, V& v) {
  v("exists", r.exists);
  v("dependentTasks", r.dependent_tasks);
}

struct CreateTaskResponse {
  static constexpr std::string_view json_name = "CreateTaskResponse";
  std::string task_id, repo_id, title, stage;
  std::optional<std::string> agent_type, worktree_path;
};
template <class V>
void fields(CreateTaskResponse& r, V& v) {
  v("taskId", r.task_id);
  v("repoId", r.repo_id);
  v("title", r.title);
  v("stage", r.stage);
  v("agentType", r.agent_type, json::trailing, json::omit_absent);
  v("worktreePath", r.worktree_path, json::trailing, json::omit_absent);
}

struct RevisionBudgetStatus {
  static constexpr std::string_view json_name = "RevisionBudgetStatus";
  int64_t rounds = 0, limit = 0;
  bool exhausted = false;
  std::optional<std::string> message;
};
template <class V>
void fields(RevisionBudgetStatus& r, V& v) {
  v("rounds", r.rounds);
  v("limit", r.limit);
  v("exhausted", r.exhausted);
  v("message", r.message, json::trailing, json::omit_absent);
}

struct TaskActionResponse {
  static constexpr std::string_view json_name = "TaskActionResponse";
  std::string task_id;
  std::optional<bool> follow_task;
  std::optional<RevisionBudgetStatus> revision_budget;
  std::optional<bool> workflow_extended;
};
template <class V>
void fields(TaskActionResponse& r, V& v) {
  v("taskId", r.task_id);
  v("followTask", r.follow_task, json::trailing, json::omit_absent);
  v("revisionBudget", r.revision_budget, json::trailing, json::omit_absent);
  v("workflowExtended", r.workflow_extended, json::trailing, json::omit_absent);
}

struct SetTaskWorkflowResponse {
  static constexpr std::string_view json_name = "SetTaskWorkflowResponse";
  std::string task_id, workflow_name, stage;
  int64_t revision_rounds = 0, revision_limit = 0;
};
template <class V>
void fields(SetTaskWorkflowResponse& r, V& v) {
  v("taskId", r.task_id);
  v("workflowName", r.workflow_name);
  v("stage", r.stage);
  v("revisionRounds", r.revision_rounds);
  v("revisionLimit", r.revision_limit);
}

struct SendInputResult {
  static constexpr std::string_view json_name = "SendInputResult";
  bool ok = true;
};
template <class V>
void fields(SendInputResult& r, V& v) {
  v("ok", r.ok);
}

// ------------------------------------------------------------------ repository, agent and mobile records

struct RepoSummary {
  static constexpr std::string_view json_name = "RepoSummary";
  std::string id, name;
};
template <class V>
void fields(RepoSummary& r, V& v) {
  v("id", r.id);
  v("name", r.name);
}

struct RepoDetail {
  static constexpr std::string_view json_name = "RepoDetail";
  std::string id, path, name;
  std::optional<std::string> default_branch;
  std::optional<int64_t> hidden, sort_order;
  std::optional<std::string> created_at, last_opened_at;
};
template <class V>
void fields(RepoDetail& r, V& v) {
  v("id", r.id);
  v("path", r.path);
  v("name", r.name);
  v("defaultBranch", r.default_branch);
  v("hidden", r.hidden);
  v("sortOrder", r.sort_order);
  v("createdAt", r.created_at);
  v("lastOpenedAt", r.last_opened_at);
}

struct ReconcileRepoMetadataResponse {
  static constexpr std::string_view json_name = "ReconcileRepoMetadataResponse";
  std::string repo_id;
  std::optional<std::string> recorded_default_branch, recorded_default_branch_source;
  std::string detected_default_branch, detected_default_branch_source;
  bool drift = false, updated = false;
};
template <class V>
void fields(ReconcileRepoMetadataResponse& r, V& v) {
  v("repoId", r.repo_id);
  v("recordedDefaultBranch", r.recorded_default_branch);
  v("recordedDefaultBranchSource", r.recorded_default_branch_source);
  v("detectedDefaultBranch", r.detected_default_branch);
  v("detectedDefaultBranchSource", r.detected_default_branch_source);
  v("drift", r.drift);
  v("updated", r.updated);
}

struct ResolvedAgentDefinition {
  static constexpr std::string_view json_name = "ResolvedAgentDefinition";
  std::string name, description;
  std::optional<std::string> default_provider, default_model, default_effort;
  std::string source;
};
template <class V>
void fields(ResolvedAgentDefinition& r, V& v) {
  v("name", r.name);
  v("description", r.description);
  v("defaultProvider", r.default_provider);
  v("defaultModel", r.default_model);
  v("defaultEffort", r.default_effort);
  v("source", r.source);
}

struct SignalAgentResponse {
  static constexpr std::string_view json_name = "SignalAgentResponse";
  std::string task_id;
  bool created = false;
};
template <class V>
void fields(SignalAgentResponse& r, V& v) {
  v("taskId", r.task_id);
  v("created", r.created);
}

struct MobileNotificationFailureReason {
  static constexpr std::string_view json_name = "MobileNotificationFailureReason";
  std::string provider_code, category;
  uint64_t count = 0;
  std::string message;
};
template <class V>
void fields(MobileNotificationFailureReason& r, V& v) {
  v("providerCode", r.provider_code);
  v("category", r.category);
  v("count", r.count);
  v("message", r.message);
}

struct MobileNotificationNoDevicesReason {
  static constexpr std::string_view json_name = "MobileNotificationNoDevicesReason";
  std::string code, message;
  std::optional<std::string> retired_at, provider_code, retired_by_desktop_id;
};
template <class V>
void fields(MobileNotificationNoDevicesReason& r, V& v) {
  v("code", r.code);
  v("message", r.message);
  v("retiredAt", r.retired_at, json::trailing, json::omit_absent);
  v("providerCode", r.provider_code, json::trailing, json::omit_absent);
  v("retiredByDesktopId", r.retired_by_desktop_id, json::trailing, json::omit_absent);
}

struct MobileNotificationResponse {
  static constexpr std::string_view json_name = "MobileNotificationResponse";
  std::string status;
  uint64_t accepted_count = 0, failed_count = 0;
  std::vector<MobileNotificationFailureReason> failure_reasons;
  std::optional<MobileNotificationNoDevicesReason> no_devices_reason;
};
template <class V>
void fields(MobileNotificationResponse& r, V& v) {
  v("status", r.status);
  v("acceptedCount", r.accepted_count);
  v("failedCount", r.failed_count);
  v("failureReasons", r.failure_reasons, json::defaulted);
  v("noDevicesReason", r.no_devices_reason, json::trailing, json::omit_absent);
}

// ------------------------------------------------------------------ request bodies

struct CreateTaskRequest {
  static constexpr std::string_view json_name = "CreateTaskRequest";
  std::string repo_id, prompt;
  std::optional<std::string> display_name, workflow_name, base_ref, diff_base_ref;
  std::optional<json::Value> review_context;
  std::optional<std::string> agent, agent_provider, model, effort, permission_mode;
  std::vector<std::string> allowed_tools, blocker_task_ids;
  std::optional<std::string> parent_task_id;
};
template <class V>
void fields(CreateTaskRequest& r, V& v) {
  v("repoId", r.repo_id);
  v("prompt", r.prompt);
  v("displayName", r.display_name, json::omit_absent);
  v("workflowName", r.workflow_name, json::omit_absent);
  v("baseRef", r.base_ref, json::omit_absent);
  v("diffBaseRef", r.diff_base_ref, json::omit_absent);
  v("reviewContext", r.review_context, json::omit_absent);
  v("agent", r.agent, json::omit_absent);
  v("agentProvider", r.agent_provider, json::omit_absent);
  v("model", r.model, json::omit_absent);
  v("effort", r.effort, json::omit_absent);
  v("permissionMode", r.permission_mode, json::omit_absent);
  v("allowedTools", r.allowed_tools, json::omit_absent);
  v("blockerTaskIds", r.blocker_task_ids, json::omit_absent);
  v("parentTaskId", r.parent_task_id, json::omit_absent);
}

struct RequestRevisionRequest {
  static constexpr std::string_view json_name = "RequestRevisionRequest";
  std::optional<std::string> run_id;
  std::string target_stage, summary, prompt;
  std::optional<std::string> origin;
  std::optional<json::Value> metadata;
};
template <class V>
void fields(RequestRevisionRequest& r, V& v) {
  v("runId", r.run_id, json::omit_absent);
  v("targetStage", r.target_stage);
  v("summary", r.summary);
  v("prompt", r.prompt);
  v("origin", r.origin, json::omit_absent);
  v("metadata", r.metadata, json::omit_absent);
}

struct RenameTaskRequest {
  static constexpr std::string_view json_name = "RenameTaskRequest";
  std::string display_name;
};
template <class V>
void fields(RenameTaskRequest& r, V& v) {
  v("displayName", r.display_name);
}

struct BlockTaskRequest {
  static constexpr std::string_view json_name = "BlockTaskRequest";
  std::vector<std::string> blocker_task_ids;
};
template <class V>
void fields(BlockTaskRequest& r, V& v) {
  v("blockerTaskIds", r.blocker_task_ids);
}

struct SetTaskParentRequest {
  static constexpr std::string_view json_name = "SetTaskParentRequest";
  std::optional<std::string> parent_task_id;
};
template <class V>
void fields(SetTaskParentRequest& r, V& v) {
  v("parentTaskId", r.parent_task_id, json::omit_absent);
}

struct SetTaskWorkflowRequest {
  static constexpr std::string_view json_name = "SetTaskWorkflowRequest";
  std::string workflow_name;
};
template <class V>
void fields(SetTaskWorkflowRequest& r, V& v) {
  v("workflowName", r.workflow_name);
}

struct SignalMergeHandoffRequest {
  static constexpr std::string_view json_name = "SignalMergeHandoffRequest";
  std::string branch, target;
  std::optional<std::string> pr_url;
  std::string summary;
};
template <class V>
void fields(SignalMergeHandoffRequest& r, V& v) {
  v("branch", r.branch);
  v("target", r.target);
  v("prUrl", r.pr_url, json::omit_absent);
  v("summary", r.summary);
}

struct MobileNotificationRequest {
  static constexpr std::string_view json_name = "MobileNotificationRequest";
  std::string title, body;
  std::optional<std::string> task_id;
};
template <class V>
void fields(MobileNotificationRequest& r, V& v) {
  v("title", r.title);
  v("body", r.body);
  v("taskId", r.task_id, json::omit_absent);
}

struct SendTaskInputRequest {
  static constexpr std::string_view json_name = "SendTaskInputRequest";
  std::string input;
  std::optional<std::string> source;
};
template <class V>
void fields(SendTaskInputRequest& r, V& v) {
  v("input", r.input);
  v("source", r.source, json::omit_absent);
}

struct SendRawInputRequest {
  static constexpr std::string_view json_name = "SendRawInputRequest";
  std::vector<std::string> keys;
  std::optional<std::string> bytes, encoding, source;
};
template <class V>
void fields(SendRawInputRequest& r, V& v) {
  v("keys", r.keys, json::omit_absent);
  v("bytes", r.bytes, json::omit_absent);
  v("encoding", r.encoding, json::omit_absent);
  v("source", r.source, json::omit_absent);
}

struct CompleteStageRequest {
  static constexpr std::string_view json_name = "CompleteStageRequest";
  std::optional<std::string> run_id, completion_attempt_key;
  std::string status, summary;
  std::optional<json::Value> metadata, workflow_definition, expected_definition;
};
template <class V>
void fields(CompleteStageRequest& r, V& v) {
  v("runId", r.run_id, json::omit_absent);
  v("completionAttemptKey", r.completion_attempt_key, json::omit_absent);
  v("status", r.status);
  v("summary", r.summary);
  v("metadata", r.metadata, json::omit_absent);
  v("workflowDefinition", r.workflow_definition, json::omit_absent);
  v("expectedDefinition", r.expected_definition, json::omit_absent);
}
// The request as an untyped object (members in key order), the base of its attempt key.
json::Value complete_stage_request_to_value(const CompleteStageRequest& r);

struct AddRepoRequest {
  static constexpr std::string_view json_name = "AddRepoRequest";
  std::string path;
  std::optional<std::string> name;
};
template <class V>
void fields(AddRepoRequest& r, V& v) {
  v("path", r.path);
  v("name", r.name, json::omit_absent);
}

struct ReconcileRepoMetadataRequest {
  static constexpr std::string_view json_name = "ReconcileRepoMetadataRequest";
  bool apply = true;
};
template <class V>
void fields(ReconcileRepoMetadataRequest& r, V& v) {
  v("apply", r.apply);
}

struct SignalAgentRequest {
  static constexpr std::string_view json_name = "SignalAgentRequest";
  std::string message;
  std::optional<std::string> agent_provider, effort;
};
template <class V>
void fields(SignalAgentRequest& r, V& v) {
  v("message", r.message);
  v("agentProvider", r.agent_provider, json::omit_absent);
  v("effort", r.effort, json::omit_absent);
}

// ------------------------------------------------------------------ reading and printing

// A whole answer body as one record, read straight from the text (a repeated key is
// an error); the reader's text on failure.
template <class T>
std::expected<T, std::string> read_record(std::string_view body) {
  auto r = json::from_text<T>(body);
  if (!r) return std::unexpected(r.error().text());
  return std::move(*r);
}

// A record (or list of records) in its own key order, indented.
template <class T>
std::string record_text(const T& record) {
  return json::to_string(record, json::Layout::Indented);
}

// That text on standard output, and "\n".
template <class T>
void print_record(const T& record) {
  print_line(record_text(record));
}

}  // namespace orvel::cli
