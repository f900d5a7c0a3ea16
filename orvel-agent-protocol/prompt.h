#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvel::agent_protocol {

// Joins an optional system prompt and the task prompt into the one prompt
// argument of the codex and opencode tools.
std::string compose_agent_prompt(const std::optional<std::string>& system_prompt,
                                 std::string_view prompt);

}  // namespace orvel::agent_protocol
