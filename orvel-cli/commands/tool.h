#pragma once
// The tool command and the road of one catalog tool call: argument checks, request
// building, routing to this machine or relaying to another, and execution by the
// tool's response kind (JSON, text, wait, runtime info, guide).

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"
#include "orvel-cli/command.h"
#include "orvel-tool-catalog/catalog.h"
#include "orvel-tool-catalog/request.h"

namespace orvel::cli {

// The active catalog for the process's working directory; an unusable override is
// a warning on standard error and the built-in catalog is used.
std::expected<tool_catalog::Catalog, std::string> load_catalog_for_current_dir();

// --json and --arg texts as one arguments object.
std::expected<json::Value, std::string> parse_tool_call_arguments(const tool_catalog::Catalog& catalog,
                                                                  std::string_view tool,
                                                                  const std::optional<std::string>& json_text,
                                                                  const std::vector<std::string>& args);

struct ToolResult {
  tool_catalog::ResponseKind kind;
  json::Value value;
};

std::expected<ToolResult, std::string> call_catalog_tool(const std::string& base_url, const tool_catalog::Catalog& catalog,
                                                         std::string_view tool, json::Value arguments);

// GET of a JSON value on this machine, or relayed to the target machine.
std::expected<json::Value, std::string> get_json_on_target(const std::string& base_url, std::string_view path,
                                                           const std::optional<std::string>& target);

// Loads the active catalog, calls the tool and prints its result as JSON.
void call_tool_and_print(std::string_view tool, json::Value arguments, const std::optional<std::string>& server_url);

void run_tool_command(const ToolCommand& command);

}  // namespace orvel::cli
