#pragma once

#include <array>
#include <optional>
#include <span>
#include <string_view>

namespace orvel::agent_protocol {

// The agent tool of a session, in declaration order. The daemon's records
// reuse this enumeration; the wire names are those of agent_provider_name.
enum class AgentProvider { Claude, Copilot, Codex, Opencode, Antigravity };

inline constexpr std::array<AgentProvider, 5> kAllAgentProviders = {
    AgentProvider::Claude, AgentProvider::Copilot, AgentProvider::Codex,
    AgentProvider::Opencode, AgentProvider::Antigravity};

// Wire name: "claude", "copilot", "codex", "opencode", "antigravity".
std::string_view agent_provider_name(AgentProvider provider);

// Log spelling: "Claude", "Copilot", "Codex", "Opencode", "Antigravity".
std::string_view agent_provider_log_name(AgentProvider provider);

// The wire names in declaration order, for the JSON library's enumeration codec.
std::span<const std::string_view> json_names(AgentProvider);

// Exact, case-sensitive lookup of a wire name.
std::optional<AgentProvider> agent_provider_from_name(std::string_view name);

}  // namespace orvel::agent_protocol
