#include "orvel-agent-protocol/prompt.h"

#include <fmt/core.h>

#include "orvel-agent-protocol/text.h"

namespace orvel::agent_protocol {

namespace {

// True when the first non-blank line of the prompt is one of the two headings
// under which a system prompt may be joined without adding its own heading.
bool starts_with_task_heading(std::string_view prompt) {
  std::size_t pos = 0;
  while (true) {
    std::size_t nl = prompt.find('\n', pos);
    std::string_view piece =
        prompt.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    std::string_view trimmed = trim_unicode(piece);
    if (!trimmed.empty()) return trimmed == "## Your Task" || trimmed == "## Agent Instructions";
    if (nl == std::string_view::npos) return false;
    pos = nl + 1;
  }
}

}  // namespace

std::string compose_agent_prompt(const std::optional<std::string>& system_prompt,
                                 std::string_view prompt) {
  if (!system_prompt || is_blank(*system_prompt)) return std::string(prompt);
  if (is_blank(prompt)) return *system_prompt;
  if (starts_with_task_heading(prompt)) return fmt::format("{}\n\n{}", *system_prompt, prompt);
  return fmt::format("{}\n\n## Your Task\n\n{}", *system_prompt, prompt);
}

}  // namespace orvel::agent_protocol
