#include "orvel-agent-protocol/adapter.h"

#include "orvel-agent-protocol/claude_adapter.h"
#include "orvel-agent-protocol/codex_adapter.h"
#include "orvel-agent-protocol/opencode_adapter.h"

namespace orvel::agent_protocol {

std::unique_ptr<ProviderAdapter> headless_adapter_for_provider(AgentProvider provider) {
  switch (provider) {
    case AgentProvider::Claude: return new_claude_adapter();
    case AgentProvider::Codex: return new_codex_adapter();
    case AgentProvider::Opencode: return new_opencode_adapter();
    case AgentProvider::Copilot:
    case AgentProvider::Antigravity: return nullptr;
  }
  return nullptr;
}

}  // namespace orvel::agent_protocol
