#include "orvel-cli/commands/tool.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "orvel-cli/output.h"

namespace orvel::cli {

std::expected<tool_catalog::Catalog, std::string> load_catalog_for_current_dir() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::current_path(ec);
  if (ec) return std::unexpected(fmt::format("failed to read current directory: {}", ec.message()));
  tool_catalog::LoadedCatalog loaded = tool_catalog::load_active_catalog(dir);
  if (loaded.warning) warn(*loaded.warning);
  return std::move(loaded.catalog);
}

void run_tool_command(const ToolCommand& command) {
  if (std::holds_alternative<tool::List>(command)) {
    tool_catalog::Catalog catalog = or_fail(load_catalog_for_current_dir());
    or_fail(print_json(tool_catalog::list_tool_descriptors(catalog)));
    return;
  }
  fail("tool call is not available yet: this build of orvel-cli cannot reach the local API");
}

}  // namespace orvel::cli
