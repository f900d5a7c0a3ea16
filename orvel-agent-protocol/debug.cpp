#include "orvel-agent-protocol/debug.h"

#include <fmt/core.h>

#include <array>
#include <optional>

#include "json/read.h"
#include "json/writer.h"

namespace orvel::agent_protocol {

namespace {

std::string quoted(const std::string& s) { return orvel::json::debug_quote(s); }

std::string f64_text(double v) {
  std::string out;
  orvel::json::write_f64(out, v);
  return out;
}

template <class T, class F>
std::string opt(const std::optional<T>& v, F render) {
  return v ? "Some(" + render(*v) + ")" : "None";
}

std::string opt_str(const std::optional<std::string>& v) { return opt(v, quoted); }

template <class T>
std::string opt_int(const std::optional<T>& v) {
  return opt(v, [](T n) { return std::to_string(n); });
}

const char* boolean(bool b) { return b ? "true" : "false"; }

}  // namespace

std::string debug_string(TurnStatus status) {
  static constexpr std::array<const char*, 4> kNames = {"Success", "Error", "MaxTurns",
                                                        "MaxBudget"};
  return kNames[static_cast<std::size_t>(status)];
}

std::string debug_string(SessionEndReason reason) {
  static constexpr std::array<const char*, 4> kNames = {"Completed", "Error", "Interrupted",
                                                        "Crashed"};
  return kNames[static_cast<std::size_t>(reason)];
}

std::string debug_string(AgentProvider provider) {
  return std::string(agent_provider_log_name(provider));
}

std::string debug_string(const TurnStats& s) {
  return fmt::format(
      "TurnStats {{ duration_ms: {}, duration_api_ms: {}, num_turns: {}, total_cost_usd: {}, "
      "input_tokens: {}, output_tokens: {} }}",
      s.duration_ms, opt_int(s.duration_api_ms), s.num_turns, opt(s.total_cost_usd, f64_text),
      opt_int(s.input_tokens), opt_int(s.output_tokens));
}

std::string debug_string(const PermissionDecision& d) {
  switch (d.kind) {
    case PermissionDecision::Kind::Allow: return "Allow";
    case PermissionDecision::Kind::AllowSession: return "AllowSession";
    case PermissionDecision::Kind::Deny: return fmt::format("Deny {{ reason: {} }}", opt_str(d.reason));
  }
  return "Allow";
}

std::string debug_string(const AgentEvent& event) {
  using E = AgentEvent;
  struct Visitor {
    std::string operator()(const E::TurnStarted& e) const {
      return fmt::format("TurnStarted {{ model: {} }}", opt_str(e.model));
    }
    std::string operator()(const E::UserMessage& e) const {
      return fmt::format("UserMessage {{ text: {} }}", quoted(e.text));
    }
    std::string operator()(const E::AssistantText& e) const {
      return fmt::format("AssistantText {{ text: {}, truncated: {} }}", quoted(e.text),
                         boolean(e.truncated));
    }
    std::string operator()(const E::Thinking& e) const {
      return fmt::format("Thinking {{ text: {}, truncated: {} }}", quoted(e.text),
                         boolean(e.truncated));
    }
    std::string operator()(const E::ToolCall& e) const {
      return fmt::format("ToolCall {{ call_id: {}, tool_name: {}, input: {} }}", quoted(e.call_id),
                         quoted(e.tool_name), orvel::json::to_string(e.input));
    }
    std::string operator()(const E::ToolResult& e) const {
      return fmt::format("ToolResult {{ call_id: {}, output: {}, truncated: {}, is_error: {} }}",
                         quoted(e.call_id), quoted(e.output), boolean(e.truncated),
                         boolean(e.is_error));
    }
    std::string operator()(const E::ToolProgress& e) const {
      return fmt::format("ToolProgress {{ call_id: {}, message: {} }}", opt_str(e.call_id),
                         quoted(e.message));
    }
    std::string operator()(const E::PermissionRequest& e) const {
      return fmt::format("PermissionRequest {{ request_id: {}, tool_name: {}, input: {} }}",
                         quoted(e.request_id), quoted(e.tool_name), orvel::json::to_string(e.input));
    }
    std::string operator()(const E::PermissionResolved& e) const {
      return fmt::format("PermissionResolved {{ request_id: {}, decision: {} }}",
                         quoted(e.request_id), debug_string(e.decision));
    }
    std::string operator()(const E::TurnCompleted& e) const {
      return fmt::format("TurnCompleted {{ status: {}, stats: {} }}", debug_string(e.status),
                         debug_string(e.stats));
    }
    std::string operator()(const E::SessionEnded& e) const {
      return fmt::format("SessionEnded {{ reason: {}, exit_code: {}, message: {} }}",
                         debug_string(e.reason), opt_int(e.exit_code), opt_str(e.message));
    }
    std::string operator()(const E::QuotaRejected& e) const {
      return fmt::format("QuotaRejected {{ scope: {}, resets_at: {}, detail: {} }}",
                         opt_str(e.scope), opt_int(e.resets_at), quoted(e.detail));
    }
    std::string operator()(const E::Diagnostic& e) const {
      return fmt::format("Diagnostic {{ message: {} }}", quoted(e.message));
    }
    std::string operator()(const E::Raw& e) const {
      return fmt::format("Raw {{ line: {}, truncated: {} }}", quoted(e.line), boolean(e.truncated));
    }
  };
  return std::visit(Visitor{}, event.value);
}

std::string debug_string(const SeqAgentEvent& record) {
  return fmt::format("SeqAgentEvent {{ seq: {}, event: {} }}", record.seq,
                     debug_string(record.event));
}

}  // namespace orvel::agent_protocol
