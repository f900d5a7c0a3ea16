#pragma once

// Records of the stream-json tool's output lines and of its control channel.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "orvel-agent-protocol/event.h"

namespace orvel::agent_protocol {

// Token counters; a missing counter is 0.
struct Usage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_read_input_tokens = 0;
  std::uint64_t cache_creation_input_tokens = 0;
};

struct ContentBlock {
  struct Text { std::string text; };
  struct ToolUse { std::string id; std::string name; JsonValue input; };
  struct ToolResult { std::string tool_use_id; JsonValue content; };
  struct Thinking { std::string thinking; };
  std::variant<Text, ToolUse, ToolResult, Thinking> value;
};

struct AssistantMessage {
  std::vector<ContentBlock> content;
  std::optional<std::string> model;
  std::optional<std::string> stop_reason;
  std::optional<Usage> usage;
};

struct UserMessage {
  JsonValue content;
};

// Keys that a status record does not name, in byte order.
using ExtraMembers = std::vector<std::pair<std::string, JsonValue>>;

struct ResultMessage {
  enum class Subtype { Success, ErrorDuringExecution, ErrorMaxTurns, ErrorMaxBudget };
  Subtype subtype = Subtype::Success;
  std::string result;               // Success only
  std::vector<std::string> errors;  // ErrorDuringExecution only
  std::uint64_t duration_ms = 0;
  std::uint64_t duration_api_ms = 0;
  std::uint32_t num_turns = 0;
  double total_cost_usd = 0.0;
  Usage usage;
  std::string session_id;
  std::string uuid;  // Success only
};

struct SystemMessage {
  std::optional<std::string> message;
  ExtraMembers extra;
};
struct StreamEventMessage {
  std::optional<std::string> event;
  ExtraMembers extra;
};
struct ToolProgressMessage {
  std::optional<std::string> tool_use_id;
  std::optional<std::string> content;
  ExtraMembers extra;
};
struct AuthStatusMessage {
  bool authenticated = false;
  ExtraMembers extra;
};
struct RateLimitInfo {
  std::optional<std::string> status;
  std::optional<std::int64_t> resets_at;
  std::optional<std::string> rate_limit_type;
  std::optional<std::string> model;
  std::optional<std::string> overage_status;
  std::optional<bool> is_using_overage;
  ExtraMembers extra;
};
struct RateLimitMessage {
  std::optional<double> retry_after_seconds;
  std::optional<RateLimitInfo> rate_limit_info;
  ExtraMembers extra;
};
struct PromptSuggestionMessage {
  std::optional<std::string> suggestion;
  ExtraMembers extra;
};

struct Message {
  std::variant<AssistantMessage, UserMessage, ResultMessage, SystemMessage, StreamEventMessage,
               ToolProgressMessage, AuthStatusMessage, RateLimitMessage, PromptSuggestionMessage>
      value;
};

// Reads one output line's value as a Message; nothing when any part of it
// fails to read (the array forms are refused).
std::optional<Message> read_message(const JsonValue& value);

// The user input line: {"type":"user","message":{"role":"user","content":...}}.
std::string make_user_input_line(std::string_view text);

// The text of a tool result's content: strings as they are, arrays joined
// with "\n" (an item's "text" or its compact JSON), anything else as JSON.
std::string flatten_tool_result_content(const JsonValue& content);

// Control channel.
struct ControlRequest {
  struct Interrupt {};
  struct SetModel { std::string model; };
  struct SetPermissionMode { std::string permission_mode; };
  struct CanUseTool { std::string tool_name; JsonValue input; };
  std::variant<Interrupt, SetModel, SetPermissionMode, CanUseTool> value;
};

struct ControlRequestEnvelope {
  std::string type;
  std::string request_id;
  ControlRequest request;
};

// Increases `next_request_id`, then writes the request line carrying
// "orvel-req-<counter>".
std::string make_control_request_line(std::uint64_t& next_request_id,
                                      const ControlRequest& request);

// The control response answering a can_use_tool request.
std::string make_permission_answer_line(std::string_view request_id,
                                        const PermissionDecision& decision);

std::optional<ControlRequestEnvelope> read_control_request_envelope(const JsonValue& value);

}  // namespace orvel::agent_protocol
