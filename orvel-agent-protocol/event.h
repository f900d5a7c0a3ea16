#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/value.h"

namespace orvel::agent_protocol {

// Untyped JSON value: objects sorted by key, numbers as u64, i64 or f64.
using JsonValue = orvel::json::Value;

// How a turn ended.
enum class TurnStatus { Success, Error, MaxTurns, MaxBudget };

// Why an agent session ended.
enum class SessionEndReason { Completed, Error, Interrupted, Crashed };

std::string_view turn_status_name(TurnStatus status);
std::string_view session_end_reason_name(SessionEndReason reason);

// Statistics of one turn.
struct TurnStats {
  std::uint64_t duration_ms = 0;
  std::optional<std::uint64_t> duration_api_ms;
  std::uint32_t num_turns = 0;
  std::optional<double> total_cost_usd;
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;

  bool operator==(const TurnStats&) const = default;
};

// The answer to a permission request.
struct PermissionDecision {
  enum class Kind { Allow, AllowSession, Deny };
  Kind kind = Kind::Allow;
  std::optional<std::string> reason;  // Deny only

  static PermissionDecision allow() { return {Kind::Allow, std::nullopt}; }
  static PermissionDecision allow_session() { return {Kind::AllowSession, std::nullopt}; }
  static PermissionDecision deny(std::optional<std::string> reason = std::nullopt) {
    return {Kind::Deny, std::move(reason)};
  }
  bool operator==(const PermissionDecision&) const = default;
};

// The one event model of agent sessions.
struct AgentEvent {
  struct TurnStarted {
    std::optional<std::string> model;
    bool operator==(const TurnStarted&) const = default;
  };
  struct UserMessage {
    std::string text;
    bool operator==(const UserMessage&) const = default;
  };
  struct AssistantText {
    std::string text;
    bool truncated = false;
    bool operator==(const AssistantText&) const = default;
  };
  struct Thinking {
    std::string text;
    bool truncated = false;
    bool operator==(const Thinking&) const = default;
  };
  struct ToolCall {
    std::string call_id;
    std::string tool_name;
    JsonValue input;
    bool operator==(const ToolCall&) const = default;
  };
  struct ToolResult {
    std::string call_id;
    std::string output;
    bool truncated = false;
    bool is_error = false;
    bool operator==(const ToolResult&) const = default;
  };
  struct ToolProgress {
    std::optional<std::string> call_id;
    std::string message;
    bool operator==(const ToolProgress&) const = default;
  };
  struct PermissionRequest {
    std::string request_id;
    std::string tool_name;
    JsonValue input;
    bool operator==(const PermissionRequest&) const = default;
  };
  struct PermissionResolved {
    std::string request_id;
    PermissionDecision decision;
    bool operator==(const PermissionResolved&) const = default;
  };
  struct TurnCompleted {
    TurnStatus status = TurnStatus::Success;
    TurnStats stats;
    bool operator==(const TurnCompleted&) const = default;
  };
  struct SessionEnded {
    SessionEndReason reason = SessionEndReason::Completed;
    std::optional<std::int32_t> exit_code;
    std::optional<std::string> message;
    bool operator==(const SessionEnded&) const = default;
  };
  struct QuotaRejected {
    std::optional<std::string> scope;
    std::optional<std::int64_t> resets_at;
    std::string detail;
    bool operator==(const QuotaRejected&) const = default;
  };
  struct Diagnostic {
    std::string message;
    bool operator==(const Diagnostic&) const = default;
  };
  struct Raw {
    std::string line;
    bool truncated = false;
    bool operator==(const Raw&) const = default;
  };

  // Alternatives in declaration order; the index is the variant index.
  using Variant = std::variant<TurnStarted, UserMessage, AssistantText, Thinking, ToolCall,
                               ToolResult, ToolProgress, PermissionRequest, PermissionResolved,
                               TurnCompleted, SessionEnded, QuotaRejected, Diagnostic, Raw>;
  Variant value;

  // A turn start without model, so that events can be read into place.
  AgentEvent() : value(TurnStarted{}) {}
  template <typename T>
    requires std::is_constructible_v<Variant, T&&> &&
             (!std::is_same_v<std::remove_cvref_t<T>, AgentEvent>)
  AgentEvent(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit by design

  template <typename T>
  const T* get_if() const { return std::get_if<T>(&value); }
  bool operator==(const AgentEvent&) const = default;
};

// The "type" tags of the fourteen variants, in declaration order.
inline constexpr std::size_t kAgentEventVariantCount = 14;
std::string_view agent_event_tag(std::size_t index);
inline std::string_view agent_event_tag(const AgentEvent& event) {
  return agent_event_tag(event.value.index());
}

inline constexpr std::size_t EVENT_TEXT_LIMIT_BYTES = 65536;

struct CappedText {
  std::string text;
  bool truncated = false;
};

// Keeps the longest prefix of at most EVENT_TEXT_LIMIT_BYTES bytes that ends
// on a character boundary.
CappedText cap_event_text(std::string_view text);

// AgentEvent::Raw of one output line, capped.
AgentEvent raw_event(std::string_view line);

}  // namespace orvel::agent_protocol
