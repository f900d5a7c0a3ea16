#pragma once
// The guide command: one manual topic of the built-in catalog, or the generated task
// manual with the live state of the calling task.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"
#include "orvel-cli/command.h"
#include "orvel-cli/records.h"
#include "orvel-tool-catalog/catalog.h"

namespace orvel::cli {

struct GuideContext {
  const tool_catalog::Catalog* catalog;
  std::string task_id;                 // ORVEL_TASK_ID, or "unknown"
  std::optional<TaskDetail> live_task;
  std::optional<std::string> live_error;
};

json::Value guide_json(const GuideContext& ctx);
// Lines joined with "\n", no newline at the end.
std::string guide_markdown(const GuideContext& ctx);
// The bodies of the config sections that explain the whole schema or its "$schema".
std::vector<std::string> config_schema_guidance(const std::vector<tool_catalog::GuideSection>& sections);

// One topic as Markdown, or as {topic, title, summary, sections: [{title, body}]}.
std::expected<void, std::string> write_guide(const tool_catalog::Catalog& catalog, std::string_view topic, bool json);

void run_guide(const Guide& command);

}  // namespace orvel::cli
