#include "orvel-agent-protocol/event.h"

#include <array>

namespace orvel::agent_protocol {

namespace {
constexpr std::array<std::string_view, kAgentEventVariantCount> kTags = {
    "turn_started",        "user_message",   "assistant_text", "thinking",   "tool_call",
    "tool_result",         "tool_progress",  "permission_request",
    "permission_resolved", "turn_completed", "session_ended",  "quota_rejected",
    "diagnostic",          "raw"};
constexpr std::array<std::string_view, 4> kTurnStatus = {"success", "error", "max_turns",
                                                         "max_budget"};
constexpr std::array<std::string_view, 4> kEndReason = {"completed", "error", "interrupted",
                                                        "crashed"};
}  // namespace

std::string_view agent_event_tag(std::size_t index) { return kTags.at(index); }

std::string_view turn_status_name(TurnStatus status) {
  return kTurnStatus[static_cast<std::size_t>(status)];
}

std::string_view session_end_reason_name(SessionEndReason reason) {
  return kEndReason[static_cast<std::size_t>(reason)];
}

CappedText cap_event_text(std::string_view text) {
  if (text.size() <= EVENT_TEXT_LIMIT_BYTES) return {std::string(text), false};
  std::size_t keep = 0;
  for (std::size_t off = EVENT_TEXT_LIMIT_BYTES; off >= 1; --off) {
    auto byte = static_cast<unsigned char>(text[off]);
    if (byte < 0x80 || byte > 0xBF) {
      keep = off;
      break;
    }
  }
  return {std::string(text.substr(0, keep)), true};
}

AgentEvent raw_event(std::string_view line) {
  CappedText capped = cap_event_text(line);
  return AgentEvent::Raw{std::move(capped.text), capped.truncated};
}

}  // namespace orvel::agent_protocol
