#include "orvel-cli/commands/task.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <type_traits>

#include <fmt/format.h>

#include "orvel-cli/api.h"
#include "orvel-cli/commands/tool.h"
#include "orvel-cli/env.h"
#include "orvel-cli/output.h"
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

[[noreturn]] void not_available(std::string_view what) {
  fail(fmt::format("task {} is not available yet: its answer records are not built", what));
}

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
        else if constexpr (std::is_same_v<C, task::Get>) {
          if (c.brief) get_brief(c);
          else not_available("get");
        } else if constexpr (std::is_same_v<C, task::OpenView>) open_view(c);
        else if constexpr (std::is_same_v<C, task::Workspace>) workspace(c);
        else if constexpr (std::is_same_v<C, task::Logs>) logs(c);
        else if constexpr (std::is_same_v<C, task::Transfers>) transfers(c);
        else if constexpr (std::is_same_v<C, task::QueueReviewedPr>) queue_reviewed_pr(c);
        else if constexpr (std::is_same_v<C, task::Push>) push(c);
        else if constexpr (std::is_same_v<C, task::Pull>) pull(c);
        else if constexpr (std::is_same_v<C, task::SetAttention>)
          call_builtin_catalog_tool("orvel_set_task_attention", c.task_id, c.reason, c.machine_id, c.server_url);
        else if constexpr (std::is_same_v<C, task::ClearAttention>)
          call_builtin_catalog_tool("orvel_clear_task_attention", c.task_id, std::nullopt, c.machine_id, c.server_url);
        else if constexpr (std::is_same_v<C, task::ReplaceWorkflow>) replace_workflow(c);
        else if constexpr (std::is_same_v<C, task::SubscribeEvents>) subscribe_events(c);
        else if constexpr (std::is_same_v<C, task::ReadEventSubscription>) read_event_subscription(c);
        else if constexpr (std::is_same_v<C, task::UnsubscribeEvents>) unsubscribe_events(c);
        else if constexpr (std::is_same_v<C, task::WaitEvents>) wait_events(c);
        else if constexpr (std::is_same_v<C, task::Watch>) watch(c);
        else if constexpr (std::is_same_v<C, task::SendRawInput>) {
          if (c.list_keys) {
            if (!write_all(STDOUT_FILENO, named_keys_listing())) fail(std::strerror(errno));
            return;
          }
          not_available("send-raw-input");
        } else not_available("command");
      },
      command);
}

}  // namespace orvel::cli
