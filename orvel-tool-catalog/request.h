#pragma once
// One catalog tool call becomes one local-API request: argument checks against the
// tool's parameters, placement by location (path, query, body, routing, client), the
// wait spec of the wait tool and the local answer of the guide tool. Pure functions;
// nothing here sends a request.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"
#include "orvel-tool-catalog/catalog.h"

namespace orvel::tool_catalog {

enum class WaitUntil : uint8_t { Reconcile, Finished, Closed };
std::string_view wire_name(WaitUntil u);
// "reconcile", "finished", "closed" exactly.
std::optional<WaitUntil> parse_wait_until(std::string_view text);

struct WaitSpec {
  std::string task_id;
  uint64_t timeout_secs = 240;
  uint64_t poll_secs = 3;
  WaitUntil until = WaitUntil::Reconcile;
};

struct ToolRequest {
  std::string path;                     // begins with "/v1/", or empty for the guide tool
  std::optional<WaitSpec> wait;         // the wait tool only
  std::optional<std::string> machine_id;  // the routing target, untrimmed
  json::Value body = json::Value::object();
  std::optional<json::Value> local_answer;  // the guide tool only
  HttpMethod method = HttpMethod::Get;
  ResponseKind response = ResponseKind::Json;
};

// Every byte but ASCII letters, digits, "-", ".", "_" and "~" as "%XX" (upper case).
std::string percent_encode(std::string_view text);

// "{name}/{version} pid={pid}", with " task={id}" when ORVEL_TASK_ID (trimmed) is a
// non-empty run of ASCII letters, digits and "-".
std::string client_identity(std::string_view name, std::string_view version);
std::string client_identity(std::string_view name, std::string_view version, uint64_t pid,
                            const std::optional<std::string>& task_id_env);

std::expected<ToolRequest, std::string> build_tool_request(const Catalog& catalog, std::string_view tool,
                                                            const json::Value& arguments);

// As build_tool_request, with the calling task's detail supplying a missing repo_id.
std::expected<ToolRequest, std::string> build_tool_request_with_task_repo(const Catalog& catalog, std::string_view tool,
                                                                          json::Value arguments,
                                                                          const std::optional<json::Value>& task_detail);

// Nothing to do (nullopt), the task id whose detail supplies the repository, or an
// error text.
std::expected<std::optional<std::string>, std::string> resolve_repo_scope(
    std::string_view tool, const json::Value& arguments, const std::optional<std::string>& current_task_id,
    const std::optional<std::string>& target_machine_id);

// The arguments of orvel_wait_events with self-exclusion applied and include_self
// consumed; other tools unchanged.
std::expected<json::Value, std::string> apply_include_self(std::string_view tool, json::Value arguments,
                                                           const std::optional<std::string>& current_task_id);

// A brief task detail request must be answered with view "brief" and briefVersion 1.
std::expected<void, std::string> check_brief_task_detail(std::string_view path, const json::Value& answer);

// The value text of one --arg converted by the parameter's type.
std::expected<json::Value, std::string> parse_arg_value(const ParamDef& param, std::string_view text);

}  // namespace orvel::tool_catalog
