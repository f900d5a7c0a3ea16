#pragma once
// The tool command: the active catalog as MCP tools/list JSON, and catalog tool calls.

#include <expected>
#include <string>

#include "orvel-cli/command.h"
#include "orvel-tool-catalog/catalog.h"

namespace orvel::cli {

// The active catalog for the process's working directory; an unusable override is
// a warning on standard error and the built-in catalog is used.
std::expected<tool_catalog::Catalog, std::string> load_catalog_for_current_dir();

void run_tool_command(const ToolCommand& command);

}  // namespace orvel::cli
