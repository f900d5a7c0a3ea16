#include "orvel-tool-catalog/rules.h"

#include <fmt/format.h>

#include "orvel-agent-protocol/text.h"

namespace orvel::tool_catalog {

namespace {

const json::Value* path_of(const json::Value& v, std::initializer_list<std::string_view> keys) {
  const json::Value* at = &v;
  for (std::string_view k : keys) {
    at = at->find(k);
    if (at == nullptr) return nullptr;
  }
  return at;
}

std::optional<std::string> string_at(const json::Value& v, std::initializer_list<std::string_view> keys) {
  const json::Value* s = path_of(v, keys);
  if (s == nullptr || !s->is_string()) return std::nullopt;
  return std::string(s->as_string());
}

json::Value as_object(json::Value detail) {
  if (detail.is_object()) return detail;
  json::Value out = json::Value::object();
  out.set("task", std::move(detail));
  return out;
}

}  // namespace

// ---------------------------------------------------------------- waits

WaitState read_wait_state(const json::Value& d) {
  WaitState s;
  if (!d.is_object()) return s;
  const json::Value* closed = d.find("closedAt");
  s.closed = closed != nullptr && !closed->is_null();
  s.runtime_state = string_at(d, {"runtimeState"});
  const json::Value* settled = d.find("runtimeSettled");
  s.runtime_settled = settled != nullptr && settled->is_bool() && settled->as_bool();
  s.latest_run_status = string_at(d, {"latestRun", "status"});
  return s;
}

bool wait_condition_met(const WaitState& s, WaitUntil until) {
  bool finished = s.closed || s.latest_run_status == "succeeded" || s.latest_run_status == "failed" ||
                  s.runtime_state == "exited";
  switch (until) {
    case WaitUntil::Closed: return s.closed;
    case WaitUntil::Finished: return finished;
    case WaitUntil::Reconcile:
      return finished || (s.runtime_settled &&
                          (s.runtime_state == "waiting" || s.runtime_state == "exited" || s.runtime_state == "idle"));
  }
  return false;
}

bool wait_target_reached(const json::Value& d, WaitUntil until) { return wait_condition_met(read_wait_state(d), until); }

json::Value wait_resolved_result(json::Value detail) {
  json::Value out = as_object(std::move(detail));
  out.set("waitOutcome", "resolved");
  return out;
}

json::Value wait_timeout_result(json::Value detail, std::string_view task_id, uint64_t timeout_secs) {
  json::Value out = as_object(std::move(detail));
  out.set("waitOutcome", "timeout");
  out.set("waitTimeoutSecs", timeout_secs);
  out.set("waitHint", fmt::format("task {} has not reached the requested state within {}s. This is not an error and "
                                  "the task is untouched — call orvel_wait_task again with the same arguments to keep "
                                  "waiting.",
                                  task_id, timeout_secs));
  return out;
}

uint64_t clamp_wait_seconds(uint64_t seconds) { return seconds < 240 ? seconds : 240; }

// ---------------------------------------------------------------- stage completion

std::expected<CompletionContext, std::string> read_completion_context(const std::string& path) {
  auto text = read_text_file(path);
  if (!text) return std::unexpected(fmt::format("failed to read completion context {}: {}", path, text.error()));
  auto context = json::from_text<CompletionContext>(*text);
  if (!context) return std::unexpected(fmt::format("invalid completion context {}: {}", path, context.error().text()));
  return std::move(*context);
}

std::expected<std::string, std::string> completion_attempt_key(const json::Value& body) {
  if (!body.is_object()) return std::unexpected("complete-stage request body must be an object");
  json::Value copy = body;
  copy.erase("runId");
  copy.erase("completionAttemptKey");
  // The compact writer keeps object members in key order at every depth.
  return json::to_string(copy);
}

std::optional<std::string> completion_run_for_attempt(const CompletionContext& context, std::string_view key) {
  for (auto it = context.completed_attempts.rbegin(); it != context.completed_attempts.rend(); ++it) {
    if (it->attempt_key == key) return it->run_id;
  }
  if (context.completed_attempt_key == key) return context.completed_run_id.value_or(context.run_id);
  return std::nullopt;
}

// ---------------------------------------------------------------- task events

bool is_actionable_event(const json::Value& event) {
  auto type = string_at(event, {"type"});
  if (!type) return true;
  static constexpr std::string_view kQuiet[] = {"run.started", "task.created", "stage.changed",
                                                "task.input_delivered", "task.runtime_settled", "task.activity_changed"};
  for (std::string_view q : kQuiet)
    if (*type == q) return false;
  if (*type == "run.finished") {
    auto status = string_at(event, {"payload", "currentTask", "latestRun", "status"});
    if (status != "running") return true;
    auto run = string_at(event, {"payload", "runId"});
    auto latest = string_at(event, {"payload", "currentTask", "latestRun", "id"});
    bool superseded = !run || !latest || *run != *latest;
    return !superseded;
  }
  if (*type == "task.runtime_changed") return string_at(event, {"payload", "runtimeState"}) != "busy";
  return true;
}

std::optional<std::string> self_exclusion_task_id(bool explicit_scope, bool include_self,
                                                  const std::optional<std::string>& current_task_id) {
  if (explicit_scope || include_self || !current_task_id) return std::nullopt;
  std::string_view id = agent_protocol::trim_unicode(*current_task_id);
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

}  // namespace orvel::tool_catalog
