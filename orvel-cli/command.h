#pragma once
// The parsed command line: one record per leaf command, one field per argument, in
// the order of the grammar. Each record lists its fields once in cli_args(), which the
// extraction from the parser's matches walks.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace orvel::cli {

using OptText = std::optional<std::string>;
using Texts = std::vector<std::string>;

struct Info {
  OptText server_url;
};
template <class V>
void cli_args(Info& r, V& v) { v("server_url", r.server_url); }

struct Guide {
  OptText topic;
  bool json = false;
  OptText server_url;
};
template <class V>
void cli_args(Guide& r, V& v) { v("topic", r.topic), v("json", r.json), v("server_url", r.server_url); }

struct StageComplete {
  std::string task_id, status, summary;
  OptText metadata, workflow_definition, expected_definition, server_url;
};
template <class V>
void cli_args(StageComplete& r, V& v) {
  v("task_id", r.task_id), v("status", r.status), v("summary", r.summary), v("metadata", r.metadata);
  v("workflow_definition", r.workflow_definition), v("expected_definition", r.expected_definition);
  v("server_url", r.server_url);
}

// ------------------------------------------------------------------------ repo

namespace repo {
struct List {
  OptText server_url;
};
template <class V>
void cli_args(List& r, V& v) { v("server_url", r.server_url); }

struct Add {
  std::string path;
  OptText name, server_url;
};
template <class V>
void cli_args(Add& r, V& v) { v("path", r.path), v("name", r.name), v("server_url", r.server_url); }

struct ReconcileMetadata {
  std::string repo_id;
  bool apply = true;
  OptText server_url;
};
template <class V>
void cli_args(ReconcileMetadata& r, V& v) { v("repo_id", r.repo_id), v("apply", r.apply), v("server_url", r.server_url); }

namespace agent {
struct List {
  std::string repo_id;
  OptText server_url;
};
template <class V>
void cli_args(List& r, V& v) { v("repo_id", r.repo_id), v("server_url", r.server_url); }

struct Signal {
  std::string repo_id, agent, message;
  OptText agent_provider, effort, server_url;
};
template <class V>
void cli_args(Signal& r, V& v) {
  v("repo_id", r.repo_id), v("agent", r.agent), v("message", r.message);
  v("agent_provider", r.agent_provider), v("effort", r.effort), v("server_url", r.server_url);
}
}  // namespace agent

using AgentCommand = std::variant<agent::List, agent::Signal>;
struct Agent {
  AgentCommand command;
};
}  // namespace repo

using RepoCommand = std::variant<repo::List, repo::Add, repo::ReconcileMetadata, repo::Agent>;

// ------------------------------------------------------------------------ task

namespace task {
struct GetTasks {
  OptText repo_id;
  bool all_repos = false;
  OptText runtime_state, sort_by, order;
  std::optional<uint32_t> limit;
  bool all_machines = false, include_closed = false;
  OptText server_url;
};
template <class V>
void cli_args(GetTasks& r, V& v) {
  v("repo_id", r.repo_id), v("all_repos", r.all_repos), v("runtime_state", r.runtime_state);
  v("sort_by", r.sort_by), v("order", r.order), v("limit", r.limit), v("all_machines", r.all_machines);
  v("include_closed", r.include_closed), v("server_url", r.server_url);
}

struct List {
  OptText repo_id;
  bool all_repos = false;
  std::optional<uint32_t> limit;
  bool all_machines = false, include_closed = false;
  OptText server_url;
};
template <class V>
void cli_args(List& r, V& v) {
  v("repo_id", r.repo_id), v("all_repos", r.all_repos), v("limit", r.limit), v("all_machines", r.all_machines);
  v("include_closed", r.include_closed), v("server_url", r.server_url);
}

struct Search {
  std::string query;
  OptText repo_id;
  bool all_repos = false, all_machines = false, include_closed = false;
  OptText server_url;
};
template <class V>
void cli_args(Search& r, V& v) {
  v("query", r.query), v("repo_id", r.repo_id), v("all_repos", r.all_repos), v("all_machines", r.all_machines);
  v("include_closed", r.include_closed), v("server_url", r.server_url);
}

// The records that hold only a task id.
template <int Tag>
struct TaskOnly {
  std::string task_id;
  OptText server_url;
};
template <int Tag, class V>
void cli_args(TaskOnly<Tag>& r, V& v) { v("task_id", r.task_id), v("server_url", r.server_url); }
using Status = TaskOnly<0>;
using Children = TaskOnly<1>;
using DependentTasksExist = TaskOnly<2>;
using RerunStage = TaskOnly<3>;
using Resume = TaskOnly<4>;
using Unblock = TaskOnly<5>;
using Close = TaskOnly<6>;

struct Get {
  std::string task_id;
  bool brief = false;
  bool agent_view = true;
  OptText server_url;
};
template <class V>
void cli_args(Get& r, V& v) { v("task_id", r.task_id), v("brief", r.brief), v("agent_view", r.agent_view), v("server_url", r.server_url); }

struct Wait {
  std::string task_id;
  uint64_t timeout_secs = 240, poll_secs = 3;
  std::string until;
  OptText server_url;
};
template <class V>
void cli_args(Wait& r, V& v) {
  v("task_id", r.task_id), v("timeout_secs", r.timeout_secs), v("poll_secs", r.poll_secs), v("until", r.until);
  v("server_url", r.server_url);
}

struct Inputs {
  std::string task_id;
  std::optional<uint64_t> tail;
  OptText server_url;
};
template <class V>
void cli_args(Inputs& r, V& v) { v("task_id", r.task_id), v("tail", r.tail), v("server_url", r.server_url); }

struct OpenView {
  std::string task_id, view;
  OptText target, machine_id, window_id, workspace_id, pane_id, server_url;
};
template <class V>
void cli_args(OpenView& r, V& v) {
  v("task_id", r.task_id), v("view", r.view), v("target", r.target), v("machine_id", r.machine_id);
  v("window_id", r.window_id), v("workspace_id", r.workspace_id), v("pane_id", r.pane_id), v("server_url", r.server_url);
}

struct Workspace {
  std::string task_id, operation;
  OptText window_id, workspace_id, pane_id, tab_id, direction, machine_id, server_url;
};
template <class V>
void cli_args(Workspace& r, V& v) {
  v("task_id", r.task_id), v("operation", r.operation), v("window_id", r.window_id), v("workspace_id", r.workspace_id);
  v("pane_id", r.pane_id), v("tab_id", r.tab_id), v("direction", r.direction), v("machine_id", r.machine_id);
  v("server_url", r.server_url);
}

struct Logs {
  std::string task_id;
  std::optional<uint64_t> tail;
  bool agent_view = true;
  OptText server_url;
};
template <class V>
void cli_args(Logs& r, V& v) { v("task_id", r.task_id), v("tail", r.tail), v("agent_view", r.agent_view), v("server_url", r.server_url); }

struct Create {
  std::string repo_id, prompt;
  OptText display_name, server_url, workflow_name, base_ref, diff_base_ref, review_context, agent, agent_provider,
      model, effort, permission_mode;
  Texts allowed_tool, blocker_task_id;
  OptText parent_task;
};
template <class V>
void cli_args(Create& r, V& v) {
  v("repo_id", r.repo_id), v("prompt", r.prompt), v("display_name", r.display_name), v("server_url", r.server_url);
  v("workflow_name", r.workflow_name), v("base_ref", r.base_ref), v("diff_base_ref", r.diff_base_ref);
  v("review_context", r.review_context), v("agent", r.agent), v("agent_provider", r.agent_provider);
  v("model", r.model), v("effort", r.effort), v("permission_mode", r.permission_mode);
  v("allowed_tool", r.allowed_tool), v("blocker_task_id", r.blocker_task_id), v("parent_task", r.parent_task);
}

struct RequestRevision {
  std::string task_id, target_stage, summary, prompt;
  OptText origin, metadata, server_url;
};
template <class V>
void cli_args(RequestRevision& r, V& v) {
  v("task_id", r.task_id), v("target_stage", r.target_stage), v("summary", r.summary), v("prompt", r.prompt);
  v("origin", r.origin), v("metadata", r.metadata), v("server_url", r.server_url);
}

struct SendInput {
  std::string task_id, message;
  OptText source, server_url;
};
template <class V>
void cli_args(SendInput& r, V& v) { v("task_id", r.task_id), v("message", r.message), v("source", r.source), v("server_url", r.server_url); }

struct SendRawInput {
  std::string task_id;
  Texts keys;
  OptText bytes, encoding, source;
  bool list_keys = false;
  OptText server_url;
};
template <class V>
void cli_args(SendRawInput& r, V& v) {
  v("task_id", r.task_id), v("keys", r.keys), v("bytes", r.bytes), v("encoding", r.encoding), v("source", r.source);
  v("list_keys", r.list_keys), v("server_url", r.server_url);
}

struct SetAttention {
  std::string task_id, reason;
  OptText machine_id, server_url;
};
template <class V>
void cli_args(SetAttention& r, V& v) { v("task_id", r.task_id), v("reason", r.reason), v("machine_id", r.machine_id), v("server_url", r.server_url); }

struct ClearAttention {
  std::string task_id;
  OptText machine_id, server_url;
};
template <class V>
void cli_args(ClearAttention& r, V& v) { v("task_id", r.task_id), v("machine_id", r.machine_id), v("server_url", r.server_url); }

struct Rename {
  std::string task_id, name;
  OptText server_url;
};
template <class V>
void cli_args(Rename& r, V& v) { v("task_id", r.task_id), v("name", r.name), v("server_url", r.server_url); }

struct AdvanceStage {
  std::string task_id;
  OptText source, next_stage_agent_provider, next_stage_model, next_stage_effort, next_stage_provider_source,
      expected_definition, server_url;
};
template <class V>
void cli_args(AdvanceStage& r, V& v) {
  v("task_id", r.task_id), v("source", r.source), v("next_stage_agent_provider", r.next_stage_agent_provider);
  v("next_stage_model", r.next_stage_model), v("next_stage_effort", r.next_stage_effort);
  v("next_stage_provider_source", r.next_stage_provider_source), v("expected_definition", r.expected_definition);
  v("server_url", r.server_url);
}

struct SignalMerge {
  std::string task_id, branch, target;
  OptText pr_url;
  std::string summary;
  OptText server_url;
};
template <class V>
void cli_args(SignalMerge& r, V& v) {
  v("task_id", r.task_id), v("branch", r.branch), v("target", r.target), v("pr_url", r.pr_url);
  v("summary", r.summary), v("server_url", r.server_url);
}

struct QueueReviewedPr {
  std::string task_id;
  int64_t review_context_version = 0;
  std::string head_sha, instruction;
  OptText summary, machine_id, server_url;
};
template <class V>
void cli_args(QueueReviewedPr& r, V& v) {
  v("task_id", r.task_id), v("review_context_version", r.review_context_version), v("head_sha", r.head_sha);
  v("instruction", r.instruction), v("summary", r.summary), v("machine_id", r.machine_id), v("server_url", r.server_url);
}

struct Push {
  std::string task_id, to_machine;
  OptText transport, intent_key, machine_id, server_url;
};
template <class V>
void cli_args(Push& r, V& v) {
  v("task_id", r.task_id), v("to_machine", r.to_machine), v("transport", r.transport), v("intent_key", r.intent_key);
  v("machine_id", r.machine_id), v("server_url", r.server_url);
}

struct Pull {
  std::string source_task_id, from_machine;
  OptText transport, server_url;
};
template <class V>
void cli_args(Pull& r, V& v) {
  v("source_task_id", r.source_task_id), v("from_machine", r.from_machine), v("transport", r.transport);
  v("server_url", r.server_url);
}

struct Transfers {
  std::string task_id;
  OptText machine_id, server_url;
};
template <class V>
void cli_args(Transfers& r, V& v) { v("task_id", r.task_id), v("machine_id", r.machine_id), v("server_url", r.server_url); }

struct Block {
  std::string task_id;
  Texts blocker_task_id;
  OptText server_url;
};
template <class V>
void cli_args(Block& r, V& v) { v("task_id", r.task_id), v("blocker_task_id", r.blocker_task_id), v("server_url", r.server_url); }

struct SetParent {
  std::string task_id;
  OptText parent_task, server_url;
};
template <class V>
void cli_args(SetParent& r, V& v) { v("task_id", r.task_id), v("parent_task", r.parent_task), v("server_url", r.server_url); }

struct NotifyMobile {
  std::string title, body;
  OptText task_id, server_url;
};
template <class V>
void cli_args(NotifyMobile& r, V& v) { v("title", r.title), v("body", r.body), v("task_id", r.task_id), v("server_url", r.server_url); }

struct SetWorkflow {
  std::string task_id, workflow_name;
  OptText server_url;
};
template <class V>
void cli_args(SetWorkflow& r, V& v) { v("task_id", r.task_id), v("workflow_name", r.workflow_name), v("server_url", r.server_url); }

struct ReplaceWorkflow {
  std::string task_id, workflow_definition, expected_definition;
  OptText source, machine_id, server_url;
};
template <class V>
void cli_args(ReplaceWorkflow& r, V& v) {
  v("task_id", r.task_id), v("workflow_definition", r.workflow_definition);
  v("expected_definition", r.expected_definition), v("source", r.source), v("machine_id", r.machine_id);
  v("server_url", r.server_url);
}

struct SubscribeEvents {
  std::string task_id;
  OptText repo_id, parent_task_id;
  Texts task_ids, exclude_task_ids;
  bool local_only = false;
  std::string delivery;
  bool diagnostic = false;
  Texts event_types, exclude_event_types;
  std::optional<int64_t> quiet_ms, max_hold_ms, min_admission_interval_ms;
  OptText server_url;
};
template <class V>
void cli_args(SubscribeEvents& r, V& v) {
  v("task_id", r.task_id), v("repo_id", r.repo_id), v("parent_task_id", r.parent_task_id), v("task_ids", r.task_ids);
  v("exclude_task_ids", r.exclude_task_ids), v("local_only", r.local_only), v("delivery", r.delivery);
  v("diagnostic", r.diagnostic), v("event_types", r.event_types), v("exclude_event_types", r.exclude_event_types);
  v("quiet_ms", r.quiet_ms), v("max_hold_ms", r.max_hold_ms);
  v("min_admission_interval_ms", r.min_admission_interval_ms), v("server_url", r.server_url);
}

struct ReadEventSubscription {
  std::string subscription_id;
  std::optional<int64_t> acknowledge_batch_id;
  bool diagnostic = false;
  OptText server_url;
};
template <class V>
void cli_args(ReadEventSubscription& r, V& v) {
  v("subscription_id", r.subscription_id), v("acknowledge_batch_id", r.acknowledge_batch_id);
  v("diagnostic", r.diagnostic), v("server_url", r.server_url);
}

struct UnsubscribeEvents {
  std::string subscription_id;
  bool diagnostic = false;
  OptText server_url;
};
template <class V>
void cli_args(UnsubscribeEvents& r, V& v) { v("subscription_id", r.subscription_id), v("diagnostic", r.diagnostic), v("server_url", r.server_url); }

struct WaitEvents {
  Texts task_id;
  OptText parent_task_id, repo_id, repo_remote_url_hash;
  Texts exclude_task_id, exclude_event_type, event_type;
  bool include_self = false;
  std::optional<bool> exclude_own;
  bool local_only = false;
  bool include_current_activity = true;
  std::optional<bool> legacy_short_cursor;
  OptText from, cursor;
  uint64_t timeout_secs = 240;
  std::optional<int64_t> limit, min_events;
  std::optional<uint64_t> debounce_ms, min_interval_ms;
  OptText server_url;
};
template <class V>
void cli_args(WaitEvents& r, V& v) {
  v("task_id", r.task_id), v("parent_task_id", r.parent_task_id), v("repo_id", r.repo_id);
  v("repo_remote_url_hash", r.repo_remote_url_hash), v("exclude_task_id", r.exclude_task_id);
  v("exclude_event_type", r.exclude_event_type), v("event_type", r.event_type), v("include_self", r.include_self);
  v("exclude_own", r.exclude_own), v("local_only", r.local_only), v("include_current_activity", r.include_current_activity);
  v("legacy_short_cursor", r.legacy_short_cursor), v("from", r.from), v("cursor", r.cursor);
  v("timeout_secs", r.timeout_secs), v("limit", r.limit), v("min_events", r.min_events), v("debounce_ms", r.debounce_ms);
  v("min_interval_ms", r.min_interval_ms), v("server_url", r.server_url);
}

struct Watch {
  Texts task_id;
  OptText repo_id;
  Texts exclude_task_id;
  bool include_self = false;
  OptText cursor;
  bool all_events = false;
  std::optional<uint64_t> budget_secs;
  bool follow = false;
  OptText server_url;
};
template <class V>
void cli_args(Watch& r, V& v) {
  v("task_id", r.task_id), v("repo_id", r.repo_id), v("exclude_task_id", r.exclude_task_id);
  v("include_self", r.include_self), v("cursor", r.cursor), v("all_events", r.all_events);
  v("budget_secs", r.budget_secs), v("follow", r.follow), v("server_url", r.server_url);
}
}  // namespace task

// In the declaration order of the task group.
using TaskCommand = std::variant<
    task::GetTasks, task::List, task::Search, task::Status, task::Get, task::Children, task::DependentTasksExist,
    task::Wait, task::Inputs, task::OpenView, task::Workspace, task::Logs, task::Create, task::RequestRevision,
    task::SendInput, task::SendRawInput, task::SetAttention, task::ClearAttention, task::Rename, task::AdvanceStage,
    task::SignalMerge, task::QueueReviewedPr, task::Push, task::Pull, task::Transfers, task::RerunStage, task::Resume,
    task::Block, task::Unblock, task::Close, task::SetParent, task::NotifyMobile, task::SetWorkflow,
    task::ReplaceWorkflow, task::SubscribeEvents, task::ReadEventSubscription, task::UnsubscribeEvents,
    task::WaitEvents, task::Watch>;

// ------------------------------------------------------------------------ tool, machine

namespace tool {
struct List {};
template <class V>
void cli_args(List&, V&) {}

struct Call {
  std::string name;
  OptText json;
  Texts arg;
  OptText machine_id, server_url;
};
template <class V>
void cli_args(Call& r, V& v) { v("name", r.name), v("json", r.json), v("arg", r.arg), v("machine_id", r.machine_id), v("server_url", r.server_url); }
}  // namespace tool
using ToolCommand = std::variant<tool::List, tool::Call>;

namespace machine {
struct List {
  OptText server_url;
};
template <class V>
void cli_args(List& r, V& v) { v("server_url", r.server_url); }

struct Stats {
  bool detailed = false;
  OptText server_url;
};
template <class V>
void cli_args(Stats& r, V& v) { v("detailed", r.detailed), v("server_url", r.server_url); }

struct TransferPeers {
  OptText machine_id, server_url;
};
template <class V>
void cli_args(TransferPeers& r, V& v) { v("machine_id", r.machine_id), v("server_url", r.server_url); }
}  // namespace machine
using MachineCommand = std::variant<machine::List, machine::Stats, machine::TransferPeers>;

// ------------------------------------------------------------------------ root

struct Repo {
  RepoCommand command;
};
struct Task {
  TaskCommand command;
};
struct Tool {
  ToolCommand command;
};
struct Machine {
  MachineCommand command;
};

using CliCommand = std::variant<Info, Guide, StageComplete, Repo, Task, Tool, Machine>;

struct Cli {
  CliCommand command;
};

}  // namespace orvel::cli
