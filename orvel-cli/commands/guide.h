#pragma once
// The guide command: one manual topic of the built-in catalog, or the generated
// task manual.

#include <expected>
#include <string>

#include "orvel-cli/command.h"
#include "orvel-tool-catalog/catalog.h"

namespace orvel::cli {

// One topic as Markdown, or as {topic, title, summary, sections: [{title, body}]}.
std::expected<void, std::string> write_guide(const tool_catalog::Catalog& catalog, std::string_view topic, bool json);

void run_guide(const Guide& command);

}  // namespace orvel::cli
