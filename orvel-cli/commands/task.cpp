#include "orvel-cli/commands/task.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <type_traits>

#include <fmt/format.h>

#include "orvel-cli/api.h"
#include "orvel-cli/commands/tool.h"
#include "orvel-cli/env.h"
#include "orvel-cli/output.h"
#include "orvel-cli/records.h"
#include "orvel-cli/text.h"
#include "orvel-tool-catalog/request.h"
#include "orvel-tool-catalog/rules.h"

namespace orvel::cli {

namespace tc = tool_catalog;
using tc::percent_encode;

namespace {

// ---------------------------------------------------------------- helpers

void set_if(json::Value& args, std::string_view key, const std::optional<std::string>& v) {
  if (v) args.set(key, *v);
}

json::Value string_array(const std::vector<std::string>& items) {
  json::Value a = json::Value::array();
  for (const auto& s : items) a.push_back(s);
  return a;
}

// The catalog compiled into the program, whatever override the directory holds.
void call_builtin_catalog_tool(std::string_view tool, const std::string& task_id, const std::optional<std::string>& reason,
                               const std::optional<std::string>& machine_id, const std::optional<std::string>& server_url) {
  json::Value args = json::Value::object();
  args.set("task_id", task_id);
  set_if(args, "reason", reason);
  set_if(args, "machine_id", machine_id);
  std::string base = server_base_url(server_url);
  ToolResult result = or_fail(call_catalog_tool(base, tc::bundled_catalog(), tool, std::move(args)));
  or_fail(print_json(result.value));
}

std::string task_detail_path(std::string_view id, bool agent_view) {
  return fmt::format("/v1/tasks/{}?agentView={}", percent_encode(id), agent_view);
}

// ---------------------------------------------------------------- queries and views

void get_tasks(const task::GetTasks& c) {
  json::Value args = json::Value::object();
  args.set("all_repos", c.all_repos);
  args.set("all_machines", c.all_machines);
  args.set("include_closed", c.include_closed);
  set_if(args, "repo_id", c.repo_id);
  set_if(args, "runtime_state", c.runtime_state);
  set_if(args, "sort_by", c.sort_by);
  set_if(args, "order", c.order);
  if (c.limit) args.set("limit", uint64_t(*c.limit));
  call_tool_and_print("orvel_get_tasks", std::move(args), c.server_url);
}

void get_brief(const task::Get& c) {
  std::string base = server_base_url(c.server_url);
  std::string path = task_detail_path(c.task_id, c.agent_view) + "&brief=true";
  json::Value answer = or_fail(send_api_request(base, path));
  or_fail(tc::check_brief_task_detail(path, answer));
  or_fail(print_json(answer));
}

void open_view(const task::OpenView& c) {
  json::Value args = json::Value::object();
  args.set("task_id", c.task_id);
  args.set("view", c.view);
  if (c.target) {
    auto target = json::Value::parse(*c.target);
    if (!target) fail(fmt::format("--target must be a JSON object: {}", target.error().text()));
    if (!target->is_object()) fail("--target must be a JSON object");
    args.set("target", std::move(*target));
  }
  set_if(args, "machine_id", c.machine_id);
  set_if(args, "window_id", c.window_id);
  set_if(args, "workspace_id", c.workspace_id);
  set_if(args, "pane_id", c.pane_id);
  call_tool_and_print("orvel_open_view", std::move(args), c.server_url);
}

void workspace(const task::Workspace& c) {
  json::Value args = json::Value::object();
  args.set("task_id", c.task_id);
  args.set("operation", c.operation);
  set_if(args, "window_id", c.window_id);
  set_if(args, "workspace_id", c.workspace_id);
  set_if(args, "pane_id", c.pane_id);
  set_if(args, "tab_id", c.tab_id);
  set_if(args, "direction", c.direction);
  set_if(args, "machine_id", c.machine_id);
  call_tool_and_print("orvel_workspace", std::move(args), c.server_url);
}

void logs(const task::Logs& c) {
  std::string base = server_base_url(c.server_url);
  std::string path = c.tail ? fmt::format("/v1/tasks/{}/logs?tail={}&agentView={}", percent_encode(c.task_id), *c.tail, c.agent_view)
                            : fmt::format("/v1/tasks/{}/logs?agentView={}", percent_encode(c.task_id), c.agent_view);
  print_line(or_fail(get_api_text(base, path)));
}

void transfers(const task::Transfers& c) {
  json::Value args = json::Value::object();
  args.set("task_id", c.task_id);
  set_if(args, "machine_id", c.machine_id);
  call_tool_and_print("orvel_task_transfers", std::move(args), c.server_url);
}

// ---------------------------------------------------------------- requests of their own

// Every task id reaches a path percent-encoded, so that no id or branch name (such as
// "T/actions/close?" or "feature/x") can change which endpoint is hit.
std::string task_path(std::string_view id, std::string_view rest = {}) {
  return fmt::format("/v1/tasks/{}{}", percent_encode(id), rest);
}

std::vector<TaskRow> rows(const std::vector<TaskSummary>& summaries) {
  std::vector<TaskRow> out;
  for (const TaskSummary& s : summaries) out.push_back(task_row(s));
  return out;
}

void list(const task::List& c) {
  if (c.repo_id && c.all_repos) fail("--repo-id and --all-repos cannot be used together");
  std::string base = server_base_url(c.server_url);
  if (c.repo_id) {
    std::string path = fmt::format("/v1/repos/{}/tasks", percent_encode(*c.repo_id));
    print_record(rows(or_fail(get_api_record(base, path, &read_task_summaries))));
    return;
  }
  if (c.all_repos || c.all_machines || c.include_closed || c.limit) {
    std::string path = fmt::format("/v1/tasks/recent?allRepos={}&allMachines={}&includeClosed={}", c.all_repos,
                                   c.all_machines, c.include_closed);
    if (c.limit) path += fmt::format("&limit={}", *c.limit);
    or_fail(print_json(or_fail(send_api_request(base, path))));
    return;
  }
  print_record(rows(or_fail(get_api_record(base, "/v1/tasks/recent", &read_task_summaries))));
}

void search(const task::Search& c) {
  std::string base = server_base_url(c.server_url);
  std::string path = fmt::format("/v1/tasks/search?query={}", percent_encode(c.query));
  if (c.repo_id || c.all_repos || c.all_machines || c.include_closed) {
    path += fmt::format("&allRepos={}&allMachines={}&includeClosed={}", c.all_repos, c.all_machines, c.include_closed);
    if (c.repo_id) path += "&repoId=" + percent_encode(*c.repo_id);
    or_fail(print_json(or_fail(send_api_request(base, path))));
    return;
  }
  print_record(rows(or_fail(get_api_record(base, path, &read_task_summaries))));
}

void status(const task::Status& c) {
  print_record(task_row(or_fail(get_task_detail(server_base_url(c.server_url), c.task_id))));
}

void get(const task::Get& c) {
  std::string base = server_base_url(c.server_url);
  print_record(or_fail(get_api_record(base, task_detail_path(c.task_id, c.agent_view), &read_task_detail)));
}

void children(const task::Children& c) {
  std::string base = server_base_url(c.server_url);
  print_record(or_fail(get_api_record(base, task_path(c.task_id, "/children"), &read_record<std::vector<TaskChild>>)));
}

void dependent_tasks_exist(const task::DependentTasksExist& c) {
  std::string base = server_base_url(c.server_url);
  print_record(or_fail(get_api_record(base, task_path(c.task_id, "/dependent-tasks-exist"),
                                      &read_record<DependentTasksExistResponse>)));
}

void inputs(const task::Inputs& c) {
  std::string base = server_base_url(c.server_url);
  std::string rest = c.tail ? fmt::format("/inputs?tail={}", *c.tail) : std::string("/inputs");
  print_record(or_fail(get_api_record(base, task_path(c.task_id, rest), &read_record<TaskInputs>)));
}

void wait(const task::Wait& c) {
  auto until = tc::parse_wait_until(c.until);
  if (!until) fail(fmt::format("--until must be reconcile, finished or closed, got {}", c.until));
  using Clock = std::chrono::steady_clock;
  std::string base = server_base_url(c.server_url);
  const uint64_t timeout = tc::clamp_wait_seconds(c.timeout_secs);
  const auto deadline = Clock::now() + std::chrono::seconds(timeout);
  const auto poll = std::chrono::seconds(std::max<uint64_t>(c.poll_secs, 1));
  while (true) {
    TaskDetail detail = or_fail(get_task_detail(base, c.task_id));
    json::Value value = task_detail_to_value(detail);
    if (tc::wait_target_reached(value, *until)) {
      or_fail(print_json(tc::wait_resolved_result(std::move(value))));
      return;
    }
    auto now = Clock::now();
    if (now >= deadline) {
      or_fail(print_json(tc::wait_timeout_result(std::move(value), c.task_id, timeout)));
      return;
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(poll, deadline - now));
  }
}

template <class Answer, class Body>
void post_and_print(const std::optional<std::string>& server_url, const std::string& path, const Body& body,
                    http::Method method = http::Method::Post) {
  std::string base = server_base_url(server_url);
  print_record(or_fail(post_api_record(base, path, json::to_string(body), &read_record<Answer>, method)));
}

void create(const task::Create& c) {
  std::optional<json::Value> review;
  if (c.review_context) {
    auto v = json::Value::parse(*c.review_context);
    if (!v) fail_line(fmt::format("Invalid --review-context JSON: {}", v.error().text()));
    review = std::move(*v);
  }
  CreateTaskRequest body{c.repo_id,       c.prompt,        c.display_name, c.workflow_name,   c.base_ref,
                         c.diff_base_ref, std::move(review), c.agent,      c.agent_provider,  c.model,
                         c.effort,        c.permission_mode, c.allowed_tool, c.blocker_task_id, c.parent_task};
  post_and_print<CreateTaskResponse>(c.server_url, "/v1/tasks", body);
}

// ORVEL_COMPLETION_CONTEXT names the context file whenever it is set.
std::optional<std::string> revision_run_id(const std::optional<std::string>& origin) {
  if (origin == "human") return std::nullopt;
  if (const char* path = std::getenv("ORVEL_COMPLETION_CONTEXT")) return or_fail(tc::read_completion_context(path)).run_id;
  if (auto run = env_text("ORVEL_STAGE_RUN_ID"); run && !is_blank(*run)) return run;
  return std::nullopt;
}

void request_revision(const task::RequestRevision& c) {
  std::optional<json::Value> metadata;
  if (c.metadata) {
    auto v = json::Value::parse(*c.metadata);
    if (!v) fail(fmt::format("--metadata is not valid JSON: {}", v.error().text()));
    metadata = std::move(*v);
  }
  RequestRevisionRequest body{std::nullopt, c.target_stage, c.summary, c.prompt, c.origin, std::move(metadata)};
  body.run_id = revision_run_id(c.origin);
  post_and_print<TaskActionResponse>(c.server_url, task_path(c.task_id, "/actions/request-revision"), body);
}

void advance_stage(const task::AdvanceStage& c) {
  json::Value body = json::Value::object();
  if (c.expected_definition) {
    auto v = json::Value::parse(*c.expected_definition);
    if (!v) fail(fmt::format("--expected-definition must be a JSON object: {}", v.error().text()));
    body.set("expectedDefinition", std::move(*v));
  }
  set_if(body, "source", c.source);
  set_if(body, "nextStageAgentProvider", c.next_stage_agent_provider);
  set_if(body, "nextStageModel", c.next_stage_model);
  set_if(body, "nextStageEffort", c.next_stage_effort);
  set_if(body, "nextStageProviderSource", c.next_stage_provider_source);
  post_and_print<TaskActionResponse>(c.server_url, task_path(c.task_id, "/actions/advance-stage"), body);
}

void empty_action(const std::optional<std::string>& server_url, const std::string& task_id, std::string_view action) {
  post_and_print<TaskActionResponse>(server_url, task_path(task_id, fmt::format("/actions/{}", action)), json::Value::object());
}

void close(const task::Close& c) {
  std::string base = server_base_url(c.server_url);
  or_fail(send_checked(http::Method::Post, base, task_path(c.task_id, "/actions/close"), std::string("{}")));
  json::Value out = json::Value::object();
  out.set("closed", true);
  out.set("taskId", c.task_id);
  or_fail(print_json(out));
}

void block(const task::Block& c) {
  if (c.blocker_task_id.empty()) fail("at least one --blocker-task-id is required");
  post_and_print<TaskActionResponse>(c.server_url, task_path(c.task_id, "/actions/block"), BlockTaskRequest{c.blocker_task_id});
}

void send_input(const task::SendInput& c) {
  std::string base = server_base_url(c.server_url);
  SendTaskInputRequest body{c.message, c.source};
  or_fail(send_checked(http::Method::Post, base, task_path(c.task_id, "/input"), json::to_string(body)));
  print_record(SendInputResult{});
}

void send_raw_input(const task::SendRawInput& c) {
  std::string base = server_base_url(c.server_url);
  if (!c.bytes) {
    if (c.keys.empty()) fail("pass --keys (for example --keys down,enter) or --bytes (for example --bytes 1b5b42)");
    if (c.encoding) fail("--encoding applies to --bytes, not to --keys");
  } else if (!c.keys.empty()) {
    fail("--keys and --bytes are mutually exclusive: pass named keys, or explicit bytes, not both");
  }
  SendRawInputRequest body{c.bytes ? std::vector<std::string>() : c.keys, c.bytes, c.bytes ? c.encoding : std::nullopt,
                           c.source};
  http::Response answer = or_fail(send_checked(http::Method::Post, base, task_path(c.task_id, "/raw-input"), json::to_string(body)));
  auto value = decode_value(answer.body);
  if (!value) fail(detail::decode_failure(value.error()));
  or_fail(print_json(*value));
}

// ---------------------------------------------------------------- actions through tools

void queue_reviewed_pr(const task::QueueReviewedPr& c) {
  json::Value args = json::Value::object();
  args.set("task_id", c.task_id);
  args.set("review_context_version", c.review_context_version);
  args.set("head_sha", c.head_sha);
  args.set("instruction", c.instruction);
  set_if(args, "summary", c.summary);
  set_if(args, "machine_id", c.machine_id);
  call_tool_and_print("orvel_queue_reviewed_pr", std::move(args), c.server_url);
}

void push(const task::Push& c) {
  json::Value args = json::Value::object();
  args.set("task_id", c.task_id);
  args.set("to_machine", c.to_machine);
  set_if(args, "transport", c.transport);
  set_if(args, "intent_key", c.intent_key);
  set_if(args, "machine_id", c.machine_id);
  call_tool_and_print("orvel_push_task", std::move(args), c.server_url);
}

void pull(const task::Pull& c) {
  json::Value args = json::Value::object();
  args.set("source_task_id", c.source_task_id);
  args.set("from_machine", c.from_machine);
  set_if(args, "transport", c.transport);
  call_tool_and_print("orvel_pull_task", std::move(args), c.server_url);
}

void replace_workflow(const task::ReplaceWorkflow& c) {
  tool::Call call{"orvel_replace_task_workflow", std::nullopt,
                  {"task_id=" + c.task_id, "workflow_definition=" + c.workflow_definition,
                   "expected_definition=" + c.expected_definition},
                  c.machine_id, c.server_url};
  if (c.source) call.arg.push_back("source=" + *c.source);
  run_tool_command(ToolCommand(std::move(call)));
}

// ---------------------------------------------------------------- subscriptions

void subscribe_events(const task::SubscribeEvents& c) {
  json::Value args = json::Value::object();
  args.set("task_id", c.task_id);
  args.set("task_ids", string_array(c.task_ids));
  args.set("exclude_task_ids", string_array(c.exclude_task_ids));
  args.set("local_only", c.local_only);
  args.set("delivery", c.delivery);
  args.set("diagnostic", c.diagnostic);
  set_if(args, "repo_id", c.repo_id);
  set_if(args, "parent_task_id", c.parent_task_id);
  if (!c.event_types.empty()) args.set("event_types", string_array(c.event_types));
  if (!c.exclude_event_types.empty()) args.set("exclude_event_types", string_array(c.exclude_event_types));
  if (c.quiet_ms) args.set("quiet_ms", *c.quiet_ms);
  if (c.max_hold_ms) args.set("max_hold_ms", *c.max_hold_ms);
  if (c.min_admission_interval_ms) args.set("min_admission_interval_ms", *c.min_admission_interval_ms);
  call_tool_and_print("orvel_subscribe_events", std::move(args), c.server_url);
}

void read_event_subscription(const task::ReadEventSubscription& c) {
  json::Value args = json::Value::object();
  args.set("subscription_id", c.subscription_id);
  args.set("diagnostic", c.diagnostic);
  if (c.acknowledge_batch_id) args.set("acknowledge_batch_id", *c.acknowledge_batch_id);
  call_tool_and_print("orvel_read_event_subscription", std::move(args), c.server_url);
}

void unsubscribe_events(const task::UnsubscribeEvents& c) {
  json::Value args = json::Value::object();
  args.set("subscription_id", c.subscription_id);
  args.set("diagnostic", c.diagnostic);
  call_tool_and_print("orvel_unsubscribe_events", std::move(args), c.server_url);
}

// ---------------------------------------------------------------- event waits and watch

void wait_events(const task::WaitEvents& c) {
  std::string base = server_base_url(c.server_url);
  std::optional<std::string> session = session_task_id();
  bool scoped = !c.task_id.empty() || c.parent_task_id.has_value();
  TaskEventsQuery q;
  q.timeout_secs = c.timeout_secs;
  q.task_ids = c.task_id;
  q.parent_task_id = c.parent_task_id;
  q.repo_id = c.repo_id;
  q.repo_remote_url_hash = c.repo_remote_url_hash;
  q.exclude_task_ids = build_exclude_task_ids(c.exclude_task_id, scoped, c.include_self, session);
  q.exclude_event_types = c.exclude_event_type;
  q.event_types = c.event_type;
  q.exclude_own = c.exclude_own.value_or(session.has_value());
  q.local_only = c.local_only;
  q.include_current_activity = c.include_current_activity;
  q.from = c.from;
  q.cursor = c.cursor;
  q.limit = c.limit;
  q.min_events = c.min_events;
  q.debounce_ms = c.debounce_ms;
  q.min_interval_ms = c.min_interval_ms;
  or_fail(print_json(or_fail(send_api_request(base, task_events_query(q)))));
}

// One compact JSON line on standard output, written at once.
void write_watch_line(const json::Value& v) {
  std::string line = json::to_string(v);
  line.push_back('\n');
  if (!write_all(STDOUT_FILENO, line)) fail(fmt::format("failed to write watch output: {}", std::strerror(errno)));
}

void watch_cursor_record(const std::string& cursor, std::string_view outcome) {
  json::Value record = json::Value::object();
  record.set("cursor", cursor);
  record.set("type", "watch.cursor");
  record.set("watchOutcome", outcome);
  write_watch_line(record);
}

void watch(const task::Watch& c) {
  using Clock = std::chrono::steady_clock;
  std::string base = server_base_url(c.server_url);
  std::optional<std::string> session = session_task_id();
  const std::vector<std::string> excluded = build_exclude_task_ids(c.exclude_task_id, !c.task_id.empty(), c.include_self, session);
  std::optional<std::string> cursor = c.cursor;
  Clock::time_point quiet_since = Clock::now();
  bool first_poll = true;
  while (true) {
    uint64_t timeout = 240;
    if (c.budget_secs) {
      auto budget = std::chrono::seconds(*c.budget_secs);
      auto elapsed = Clock::now() - quiet_since;
      auto remaining = elapsed >= budget ? Clock::duration::zero() : std::chrono::duration_cast<Clock::duration>(budget) - elapsed;
      if (!first_poll && remaining == Clock::duration::zero()) {
        watch_cursor_record(cursor.value_or(""), "budget_expired");
        return;
      }
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(remaining).count();
      timeout = std::min<uint64_t>(uint64_t((ns + 999'999'999) / 1'000'000'000), 240);
    }
    TaskEventsQuery q;
    q.timeout_secs = timeout;
    q.task_ids = c.task_id;
    q.repo_id = c.repo_id;
    q.exclude_task_ids = excluded;
    if (first_poll && !cursor) q.from = "now";
    q.cursor = cursor;
    json::Value answer = or_fail(send_api_request(base, task_events_query(q)));
    const json::Value* next = answer.find("cursor");
    if (next == nullptr || !next->is_string()) fail("task event response did not include a cursor");
    cursor = next->as_string();
    const json::Value* events = answer.find("events");
    if (events == nullptr || !events->is_array()) fail("task event response did not include an events array");
    std::vector<const json::Value*> selected;
    for (const json::Value& e : events->as_array())
      if (c.all_events || tc::is_actionable_event(e)) selected.push_back(&e);
    first_poll = false;
    if (selected.empty()) continue;
    for (const json::Value* e : selected) write_watch_line(*e);
    if (!c.follow) {
      watch_cursor_record(*cursor, "actionable");
      return;
    }
    watch_cursor_record(*cursor, "following");
    quiet_since = Clock::now();
  }
}

// ---------------------------------------------------------------- raw input listing

struct NamedKey {
  std::string_view name;
  std::string_view bytes;
  bool submits;
};

constexpr NamedKey kNamedKeys[] = {
    {"escape", "\x1b", false}, {"enter", "\r", true}, {"tab", "\t", false}, {"backtab", "\x1b[Z", false},
    {"backspace", "\x7f", false}, {"delete", "\x1b[3~", false}, {"up", "\x1b[A", false}, {"down", "\x1b[B", false},
    {"right", "\x1b[C", false}, {"left", "\x1b[D", false}, {"home", "\x1b[H", false}, {"end", "\x1b[F", false},
    {"page-up", "\x1b[5~", false}, {"page-down", "\x1b[6~", false}, {"space", " ", false},
    {"ctrl-space", std::string_view("\0", 1), false}, {"ctrl-backslash", "\x1c", false},
    {"ctrl-right-bracket", "\x1d", false}, {"ctrl-caret", "\x1e", false}, {"ctrl-underscore", "\x1f", false},
    {"ctrl-a", "\x01", false}, {"ctrl-b", "\x02", false}, {"ctrl-c", "\x03", false}, {"ctrl-d", "\x04", false},
    {"ctrl-e", "\x05", false}, {"ctrl-f", "\x06", false}, {"ctrl-g", "\x07", false}, {"ctrl-h", "\x08", false},
    {"ctrl-j", "\x0a", false}, {"ctrl-k", "\x0b", false}, {"ctrl-l", "\x0c", false}, {"ctrl-n", "\x0e", false},
    {"ctrl-o", "\x0f", false}, {"ctrl-p", "\x10", false}, {"ctrl-q", "\x11", false}, {"ctrl-r", "\x12", false},
    {"ctrl-s", "\x13", false}, {"ctrl-t", "\x14", false}, {"ctrl-u", "\x15", false}, {"ctrl-v", "\x16", false},
    {"ctrl-w", "\x17", false}, {"ctrl-x", "\x18", false}, {"ctrl-y", "\x19", false}, {"ctrl-z", "\x1a", false},
};
static_assert(std::size(kNamedKeys) == 44);

}  // namespace

// ---------------------------------------------------------------- shared pieces

std::string task_events_query(const TaskEventsQuery& q) {
  std::vector<std::string> items;
  items.push_back(fmt::format("timeoutSecs={}", tc::clamp_wait_seconds(q.timeout_secs)));
  auto text = [&](std::string_view key, const std::optional<std::string>& v) {
    if (v) items.push_back(fmt::format("{}={}", key, percent_encode(*v)));
  };
  auto list = [&](std::string_view key, const std::vector<std::string>& v) {
    if (!v.empty()) items.push_back(fmt::format("{}={}", key, percent_encode(fmt::format("{}", fmt::join(v, ",")))));
  };
  list("taskIds", q.task_ids);
  text("parentTaskId", q.parent_task_id);
  text("repoId", q.repo_id);
  text("repoRemoteUrlHash", q.repo_remote_url_hash);
  list("excludeTaskIds", q.exclude_task_ids);
  list("excludeEventTypes", q.exclude_event_types);
  list("eventTypes", q.event_types);
  if (q.exclude_own) items.emplace_back("excludeOwn=true");
  if (q.local_only) items.emplace_back("localOnly=true");
  items.push_back(fmt::format("includeCurrentActivity={}", q.include_current_activity));
  items.emplace_back("shortCursor=true");
  text("from", q.from);
  text("cursor", q.cursor);
  if (q.limit) items.push_back(fmt::format("limit={}", *q.limit));
  if (q.min_events) items.push_back(fmt::format("minEvents={}", *q.min_events));
  if (q.debounce_ms) items.push_back(fmt::format("debounceMs={}", *q.debounce_ms));
  if (q.min_interval_ms) items.push_back(fmt::format("minIntervalMs={}", *q.min_interval_ms));
  return fmt::format("/v1/task-events?{}", fmt::join(items, "&"));
}

std::vector<std::string> build_exclude_task_ids(const std::vector<std::string>& given, bool scoped, bool include_self,
                                                const std::optional<std::string>& session_task_id) {
  std::vector<std::string> out;
  for (const std::string& id : given) {
    std::string trimmed(trim_unicode(id));
    if (trimmed.empty() || std::ranges::find(out, trimmed) != out.end()) continue;
    out.push_back(std::move(trimmed));
  }
  if (auto self = tc::self_exclusion_task_id(scoped, include_self, session_task_id)) {
    if (std::ranges::find(out, *self) == out.end()) out.push_back(std::move(*self));
  }
  return out;
}

std::vector<std::string> named_key_names() {
  std::vector<std::string> names;
  for (const NamedKey& k : kNamedKeys) names.emplace_back(k.name);
  return names;
}

std::string named_keys_listing() {
  std::string out = "Named keys accepted by `orvel-cli task send-raw-input --keys` (comma-separated, in order):\n\n";
  for (const NamedKey& k : kNamedKeys) out += fmt::format("  {}\n", k.name);
  out +=
      "\nOnly `enter` declares a submission boundary. `ctrl-i` and `ctrl-m` are absent: use `tab` and `enter`, which "
      "write the same bytes and declare the right composer meaning. Anything not listed goes through `--bytes` as hex, "
      "e.g. `--bytes 1b4f42` for the application-cursor form of Down.\n";
  return out;
}

void run_task_command(const TaskCommand& command) {
  std::visit(
      [](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, task::GetTasks>) get_tasks(c);
        else if constexpr (std::is_same_v<C, task::List>) list(c);
        else if constexpr (std::is_same_v<C, task::Search>) search(c);
        else if constexpr (std::is_same_v<C, task::Status>) status(c);
        else if constexpr (std::is_same_v<C, task::Get>) c.brief ? get_brief(c) : get(c);
        else if constexpr (std::is_same_v<C, task::Children>) children(c);
        else if constexpr (std::is_same_v<C, task::DependentTasksExist>) dependent_tasks_exist(c);
        else if constexpr (std::is_same_v<C, task::Wait>) wait(c);
        else if constexpr (std::is_same_v<C, task::Inputs>) inputs(c);
        else if constexpr (std::is_same_v<C, task::OpenView>) open_view(c);
        else if constexpr (std::is_same_v<C, task::Workspace>) workspace(c);
        else if constexpr (std::is_same_v<C, task::Logs>) logs(c);
        else if constexpr (std::is_same_v<C, task::Create>) create(c);
        else if constexpr (std::is_same_v<C, task::RequestRevision>) request_revision(c);
        else if constexpr (std::is_same_v<C, task::SendInput>) send_input(c);
        else if constexpr (std::is_same_v<C, task::SendRawInput>) {
          if (c.list_keys) {
            if (!write_all(STDOUT_FILENO, named_keys_listing())) fail(std::strerror(errno));
            return;
          }
          send_raw_input(c);
        } else if constexpr (std::is_same_v<C, task::SetAttention>)
          call_builtin_catalog_tool("orvel_set_task_attention", c.task_id, c.reason, c.machine_id, c.server_url);
        else if constexpr (std::is_same_v<C, task::ClearAttention>)
          call_builtin_catalog_tool("orvel_clear_task_attention", c.task_id, std::nullopt, c.machine_id, c.server_url);
        else if constexpr (std::is_same_v<C, task::Rename>)
          post_and_print<TaskActionResponse>(c.server_url, task_path(c.task_id), RenameTaskRequest{c.name}, http::Method::Patch);
        else if constexpr (std::is_same_v<C, task::AdvanceStage>) advance_stage(c);
        else if constexpr (std::is_same_v<C, task::SignalMerge>)
          post_and_print<SignalAgentResponse>(c.server_url, task_path(c.task_id, "/actions/signal-merge-handoff"),
                                              SignalMergeHandoffRequest{c.branch, c.target, c.pr_url, c.summary});
        else if constexpr (std::is_same_v<C, task::QueueReviewedPr>) queue_reviewed_pr(c);
        else if constexpr (std::is_same_v<C, task::Push>) push(c);
        else if constexpr (std::is_same_v<C, task::Pull>) pull(c);
        else if constexpr (std::is_same_v<C, task::Transfers>) transfers(c);
        else if constexpr (std::is_same_v<C, task::RerunStage>) empty_action(c.server_url, c.task_id, "rerun-stage");
        else if constexpr (std::is_same_v<C, task::Resume>) empty_action(c.server_url, c.task_id, "resume");
        else if constexpr (std::is_same_v<C, task::Block>) block(c);
        else if constexpr (std::is_same_v<C, task::Unblock>) empty_action(c.server_url, c.task_id, "unblock");
        else if constexpr (std::is_same_v<C, task::Close>) close(c);
        else if constexpr (std::is_same_v<C, task::SetParent>)
          post_and_print<TaskActionResponse>(c.server_url, task_path(c.task_id, "/actions/set-parent"),
                                             SetTaskParentRequest{c.parent_task});
        else if constexpr (std::is_same_v<C, task::NotifyMobile>)
          post_and_print<MobileNotificationResponse>(c.server_url, "/v1/mobile/notifications",
                                                     MobileNotificationRequest{c.title, c.body, c.task_id});
        else if constexpr (std::is_same_v<C, task::SetWorkflow>)
          post_and_print<SetTaskWorkflowResponse>(c.server_url, task_path(c.task_id, "/actions/set-workflow"),
                                                  SetTaskWorkflowRequest{c.workflow_name});
        else if constexpr (std::is_same_v<C, task::ReplaceWorkflow>) replace_workflow(c);
        else if constexpr (std::is_same_v<C, task::SubscribeEvents>) subscribe_events(c);
        else if constexpr (std::is_same_v<C, task::ReadEventSubscription>) read_event_subscription(c);
        else if constexpr (std::is_same_v<C, task::UnsubscribeEvents>) unsubscribe_events(c);
        else if constexpr (std::is_same_v<C, task::WaitEvents>) wait_events(c);
        else if constexpr (std::is_same_v<C, task::Watch>) watch(c);
        else static_assert(std::is_void_v<C>, "a task subcommand without its arm");
      },
      command);
}

}  // namespace orvel::cli
