#pragma once
// The rules around three kinds of calls, as pure functions the callers drive:
// waiting on one task, completing a stage (completion context, attempt key, run id)
// and watching task events (actionable events, self-exclusion).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "json/record.h"
#include "orvel-tool-catalog/request.h"

namespace orvel::tool_catalog {

// ---- Waits

struct WaitState {
  bool closed = false;
  std::optional<std::string> runtime_state;
  bool runtime_settled = false;
  std::optional<std::string> latest_run_status;
};

WaitState read_wait_state(const json::Value& task_detail);
bool wait_condition_met(const WaitState& state, WaitUntil until);
bool wait_target_reached(const json::Value& task_detail, WaitUntil until);
// The detail (or {"task": detail}) with "waitOutcome": "resolved".
json::Value wait_resolved_result(json::Value task_detail);
// The same with "waitOutcome": "timeout", "waitTimeoutSecs" and "waitHint".
json::Value wait_timeout_result(json::Value task_detail, std::string_view task_id, uint64_t timeout_secs);
// Every wait and long-poll time-out is capped at 240 seconds.
uint64_t clamp_wait_seconds(uint64_t seconds);

// ---- Stage completion

struct CompletionAttempt {
  static constexpr std::string_view json_name = "CompletionAttempt";
  std::string run_id;
  std::string attempt_key;
};
template <class V>
void fields(CompletionAttempt& a, V& v) {
  v("runId", a.run_id);
  v("attemptKey", a.attempt_key);
}

struct CompletionContext {
  static constexpr std::string_view json_name = "CompletionContext";
  std::string run_id;
  std::optional<std::string> spawned_run_id = {};
  bool legacy_writer = false;
  std::optional<std::string> completed_attempt_key = {};
  std::optional<std::string> completed_run_id = {};
  std::vector<CompletionAttempt> completed_attempts = {};
};
template <class V>
void fields(CompletionContext& c, V& v) {
  v("runId", c.run_id);
  v("spawnedRunId", c.spawned_run_id);
  v("legacyWriter", c.legacy_writer, json::defaulted);
  v("completedAttemptKey", c.completed_attempt_key);
  v("completedRunId", c.completed_run_id);
  v("completedAttempts", c.completed_attempts, json::defaulted);
}

// "failed to read completion context {}: {}" / "invalid completion context {}: {}".
std::expected<CompletionContext, std::string> read_completion_context(const std::string& path);
// The compact JSON text of the body without "runId" and "completionAttemptKey".
std::expected<std::string, std::string> completion_attempt_key(const json::Value& body);
// The run recorded for the attempt, newest first; else the completedAttemptKey rule.
std::optional<std::string> completion_run_for_attempt(const CompletionContext& context, std::string_view attempt_key);

// ---- Task events

bool is_actionable_event(const json::Value& event);
// The id a watch issued from inside a task excludes: none for an explicit scope, for
// include_self, or without a (non-blank) current task id; else the trimmed id.
std::optional<std::string> self_exclusion_task_id(bool explicit_scope, bool include_self,
                                                  const std::optional<std::string>& current_task_id);

}  // namespace orvel::tool_catalog
