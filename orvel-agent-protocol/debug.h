#pragma once

// Diagnostic renderings of agent events and their records, as the daemon
// writes them into log and error messages: Name { field: value, ... }.

#include <string>

#include "orvel-agent-protocol/codec.h"
#include "orvel-agent-protocol/provider.h"

namespace orvel::agent_protocol {

std::string debug_string(const AgentEvent& event);
std::string debug_string(const SeqAgentEvent& record);
std::string debug_string(const TurnStats& stats);
std::string debug_string(const PermissionDecision& decision);
// Success, MaxTurns, ...; Completed, Crashed, ...; Claude, Opencode, ...
std::string debug_string(TurnStatus status);
std::string debug_string(SessionEndReason reason);
std::string debug_string(AgentProvider provider);

}  // namespace orvel::agent_protocol
