#include "orvel-cli/commands/stage_complete.h"

#include <cstdlib>

#include <fmt/format.h>

#include "orvel-cli/api.h"
#include "orvel-cli/env.h"
#include "orvel-cli/output.h"
#include "orvel-cli/records.h"
#include "orvel-cli/text.h"
#include "orvel-tool-catalog/request.h"
#include "orvel-tool-catalog/rules.h"

namespace orvel::cli {

namespace tc = tool_catalog;

namespace {

// The text of a JSON-valued flag; invalid JSON ends the run.
std::optional<json::Value> parse_json_object_flag(const std::optional<std::string>& value, std::string_view flag) {
  if (!value) return std::nullopt;
  auto v = json::Value::parse(*value);
  if (!v) fail_line(fmt::format("Error: {} must be a JSON object: {}", flag, v.error().text()));
  return std::move(*v);
}

}  // namespace

void run_stage_complete(const StageComplete& c) {
  if (c.status != "success" && c.status != "failure") {
    fail_line(fmt::format("Error: --status must be \"success\" or \"failure\", got \"{}\"", c.status));
  }
  std::optional<json::Value> metadata;
  if (c.metadata) {
    auto v = json::Value::parse(*c.metadata);
    if (!v) fail(fmt::format("--metadata is not valid JSON: {}", v.error().text()));
    metadata = std::move(*v);
  }
  if (c.workflow_definition.has_value() != c.expected_definition.has_value()) {
    fail_line("Error: --workflow-definition and --expected-definition must be passed together");
  }
  auto workflow = parse_json_object_flag(c.workflow_definition, "--workflow-definition");
  auto expected = parse_json_object_flag(c.expected_definition, "--expected-definition");

  EnvView env = environment_view();
  std::string base = select_server_base_url(env, c.server_url);
  CompleteStageRequest request{std::nullopt, std::nullopt, c.status, c.summary, std::move(metadata), std::move(workflow),
                               std::move(expected)};
  std::string key = or_fail(tc::completion_attempt_key(complete_stage_request_to_value(request)));

  if (const char* context_path = std::getenv("ORVEL_COMPLETION_CONTEXT")) {
    tc::CompletionContext context = or_fail(tc::read_completion_context(context_path));
    request.run_id = tc::completion_run_for_attempt(context, key).value_or(context.run_id);
  } else if (auto run = find_env_value(env, "ORVEL_STAGE_RUN_ID"); run && !is_blank(*run)) {
    request.run_id = std::move(*run);
  }
  request.completion_attempt_key = key;

  // The task id travels percent-encoded, so that no id can reach another endpoint.
  std::string path = fmt::format("/v1/tasks/{}/actions/complete-stage", tc::percent_encode(c.task_id));
  TaskActionResponse answer = or_fail(post_api_record(base, path, json::to_string(request), &read_record<TaskActionResponse>));

  if (answer.task_id == c.task_id) {
    print_line(fmt::format("Stage completion recorded for task {} (status: {}).", c.task_id, c.status));
  } else {
    print_line(fmt::format("Stage completion recorded for task {} (status: {}); advanced to task {}.", c.task_id, c.status,
                           answer.task_id));
  }
  if (request.workflow_definition) {
    if (answer.workflow_extended == true) {
      print_line("The task's remaining stages were published with this plan.");
    } else {
      fail_line(
          "Error: this server did not confirm the workflow extension (no workflowExtended in its response); the "
          "remaining stages were NOT published.");
    }
  }
}

}  // namespace orvel::cli
