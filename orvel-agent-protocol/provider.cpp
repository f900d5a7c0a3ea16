#include "orvel-agent-protocol/provider.h"

namespace orvel::agent_protocol {

namespace {
constexpr std::array<std::string_view, 5> kWireNames = {"claude", "copilot", "codex", "opencode",
                                                         "antigravity"};
constexpr std::array<std::string_view, 5> kLogNames = {"Claude", "Copilot", "Codex", "Opencode",
                                                        "Antigravity"};
}  // namespace

std::string_view agent_provider_name(AgentProvider provider) {
  return kWireNames[static_cast<std::size_t>(provider)];
}

std::string_view agent_provider_log_name(AgentProvider provider) {
  return kLogNames[static_cast<std::size_t>(provider)];
}

std::span<const std::string_view> json_names(AgentProvider) { return kWireNames; }

std::optional<AgentProvider> agent_provider_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kWireNames.size(); ++i)
    if (kWireNames[i] == name) return static_cast<AgentProvider>(i);
  return std::nullopt;
}

}  // namespace orvel::agent_protocol
