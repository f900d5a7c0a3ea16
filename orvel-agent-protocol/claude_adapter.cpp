#include "orvel-agent-protocol/claude_adapter.h"

#include <fmt/core.h>

#include "orvel-agent-protocol/json_access.h"
#include "orvel-agent-protocol/stream_json.h"
#include "orvel-agent-protocol/text.h"
#include "os/utf8.h"

namespace orvel::agent_protocol {

namespace {

std::string join_commas(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += items[i];
  }
  return out;
}

}  // namespace

std::vector<std::string> build_claude_args(const AgentSpawnSettings& s,
                                           std::optional<std::string_view> resume_session_id) {
  const bool accept_edits = s.permission_mode && *s.permission_mode == "acceptEdits";
  std::vector<std::string> args = {"-p", "--output-format", "stream-json", "--verbose"};
  // Whether "--input-format" is already among the flags we added; client
  // values (a model or system prompt that reads "--input-format") don't count.
  bool input_format_added = false;
  if (resume_session_id) {
    args.insert(args.end(), {"--input-format", "stream-json"});
    input_format_added = true;
  }
  if (s.model) args.insert(args.end(), {"--model", *s.model});
  if (accept_edits)
    args.insert(args.end(), {"--permission-mode", "acceptEdits"});
  else
    args.emplace_back("--dangerously-skip-permissions");
  if (!s.allowed_tools.empty())
    args.insert(args.end(), {"--allowedTools", join_commas(s.allowed_tools)});
  if (!s.disallowed_tools.empty())
    args.insert(args.end(), {"--disallowedTools", join_commas(s.disallowed_tools)});
  if (s.max_turns) args.insert(args.end(), {"--max-turns", std::to_string(*s.max_turns)});
  if (s.max_budget_usd)
    args.insert(args.end(), {"--max-budget-usd", plain_decimal(*s.max_budget_usd)});
  if (resume_session_id) args.insert(args.end(), {"--resume", std::string(*resume_session_id)});
  if (s.system_prompt) args.insert(args.end(), {"--system-prompt", *s.system_prompt});
  if (s.effort) args.insert(args.end(), {"--effort", *s.effort});
  if (accept_edits) args.insert(args.end(), {"--permission-prompt-tool", "stdio"});
  if (!input_format_added) args.insert(args.end(), {"--input-format", "stream-json"});
  if (s.mcp_config_path && !is_blank(*s.mcp_config_path))
    args.insert(args.end(), {"--mcp-config", *s.mcp_config_path});
  return args;
}

AgentChildCommand build_claude_command(const AgentSpawnSettings& settings,
                                       std::optional<std::string_view> resume_session_id,
                                       std::string_view input_text) {
  return AgentChildCommand{"claude", build_claude_args(settings, resume_session_id), {},
                           make_user_input_line(input_text)};
}

AgentChildCommand claude_spawn_command(const AgentSpawnSettings& settings) {
  return build_claude_command(settings, std::nullopt, settings.prompt);
}

AgentChildCommand claude_resume_command(const AgentSpawnSettings& settings,
                                        std::string_view session_id, std::string_view text) {
  return build_claude_command(settings, session_id, text);
}

AgentChildCommand ClaudeAdapter::spawn_command(const AgentSpawnSettings& settings) const {
  return claude_spawn_command(settings);
}

AgentChildCommand ClaudeAdapter::resume_command(const AgentSpawnSettings& settings,
                                                std::string_view session_id,
                                                std::string_view text) const {
  return claude_resume_command(settings, session_id, text);
}

std::optional<std::string> ClaudeAdapter::user_input_line(std::string_view text) const {
  return make_user_input_line(text);
}

std::optional<std::string> ClaudeAdapter::interrupt_line() {
  return make_control_request_line(next_request_id_, ControlRequest{ControlRequest::Interrupt{}});
}

std::optional<std::string> ClaudeAdapter::set_model_line(std::string_view model) {
  return make_control_request_line(next_request_id_,
                                   ControlRequest{ControlRequest::SetModel{std::string(model)}});
}

std::optional<std::string> ClaudeAdapter::permission_answer_line(
    std::string_view request_id, const PermissionDecision& decision) const {
  return make_permission_answer_line(request_id, decision);
}

namespace {

std::vector<AgentEvent> claude_assistant_events(const AssistantMessage& msg) {
  std::vector<AgentEvent> events;
  for (const ContentBlock& block : msg.content) {
    if (const auto* t = std::get_if<ContentBlock::Text>(&block.value)) {
      if (t->text.empty()) continue;
      CappedText c = cap_event_text(t->text);
      events.emplace_back(AgentEvent::AssistantText{std::move(c.text), c.truncated});
    } else if (const auto* u = std::get_if<ContentBlock::ToolUse>(&block.value)) {
      events.emplace_back(AgentEvent::ToolCall{u->id, u->name, u->input});
    } else if (const auto* r = std::get_if<ContentBlock::ToolResult>(&block.value)) {
      CappedText c = cap_event_text(flatten_tool_result_content(r->content));
      events.emplace_back(
          AgentEvent::ToolResult{r->tool_use_id, std::move(c.text), c.truncated, false});
    } else if (const auto* th = std::get_if<ContentBlock::Thinking>(&block.value)) {
      if (th->thinking.empty()) continue;
      CappedText c = cap_event_text(th->thinking);
      events.emplace_back(AgentEvent::Thinking{std::move(c.text), c.truncated});
    }
  }
  return events;
}

std::vector<AgentEvent> claude_user_events(const JsonValue& value) {
  const JsonValue* content = nullptr;
  if (const JsonValue* message = jv::member(value, "message"))
    content = jv::member(message, "content");
  if (!content) content = jv::member(value, "content");

  std::vector<AgentEvent> events;
  if (std::optional<std::string> text = jv::as_string(content)) {
    events.emplace_back(AgentEvent::UserMessage{*text});
    return events;
  }
  if (!jv::is_array(content)) {
    events.push_back(raw_event(jv::compact(value)));
    return events;
  }
  for (std::size_t i = 0; i < jv::array_size(content); ++i) {
    const JsonValue* item = jv::array_at(content, i);
    std::optional<std::string> type = jv::as_string(jv::member(item, "type"));
    if (type && *type == "text") {
      if (std::optional<std::string> text = jv::as_string(jv::member(item, "text")))
        events.emplace_back(AgentEvent::UserMessage{*text});
    } else if (type && *type == "tool_result") {
      std::optional<std::string> id = jv::as_string(jv::member(item, "tool_use_id"));
      const JsonValue* item_content = jv::member(item, "content");
      JsonValue null = jv::null_value();
      CappedText c = cap_event_text(flatten_tool_result_content(item_content ? *item_content : null));
      events.emplace_back(AgentEvent::ToolResult{id ? *id : std::string(), std::move(c.text),
                                                 c.truncated,
                                                 jv::as_bool(jv::member(item, "is_error")).value_or(false)});
    } else {
      events.push_back(raw_event(jv::compact(*item)));
    }
  }
  return events;
}

std::vector<AgentEvent> claude_rate_limit_events(const RateLimitMessage& msg) {
  std::vector<AgentEvent> events;
  if (!msg.rate_limit_info) {
    events.emplace_back(AgentEvent::Diagnostic{"rate limit event without rate_limit_info"});
    return events;
  }
  const RateLimitInfo& info = *msg.rate_limit_info;
  if (!info.status || *info.status != "rejected") {
    std::string resets = info.resets_at ? fmt::format(", resets at {}", *info.resets_at) : "";
    events.emplace_back(AgentEvent::Diagnostic{fmt::format(
        "rate limit {} ({}{})", info.status ? *info.status : std::string("status unstated"),
        info.rate_limit_type ? *info.rate_limit_type : std::string("window unstated"), resets)});
    return events;
  }
  std::optional<std::string> scope;
  if (info.model) {
    if (!info.model->empty()) scope = *info.model;
  } else if (info.rate_limit_type && !info.rate_limit_type->empty()) {
    scope = *info.rate_limit_type;
  }
  std::string detail = fmt::format("the provider reported rate_limit_info.status=rejected for {}",
                                   scope ? *scope : std::string("an unstated scope"));
  events.emplace_back(AgentEvent::QuotaRejected{scope, info.resets_at, std::move(detail)});
  return events;
}

std::vector<AgentEvent> claude_result_events(ResultMessage r,
                                             std::optional<std::string>& provider_session_id) {
  std::vector<AgentEvent> events;
  if (!r.session_id.empty()) provider_session_id = r.session_id;
  if (r.subtype == ResultMessage::Subtype::ErrorDuringExecution)
    for (std::string& e : r.errors) events.emplace_back(AgentEvent::Diagnostic{std::move(e)});
  TurnStatus status = TurnStatus::Success;
  switch (r.subtype) {
    case ResultMessage::Subtype::Success: status = TurnStatus::Success; break;
    case ResultMessage::Subtype::ErrorDuringExecution: status = TurnStatus::Error; break;
    case ResultMessage::Subtype::ErrorMaxTurns: status = TurnStatus::MaxTurns; break;
    case ResultMessage::Subtype::ErrorMaxBudget: status = TurnStatus::MaxBudget; break;
  }
  TurnStats stats;
  stats.duration_ms = r.duration_ms;
  stats.duration_api_ms = r.duration_api_ms;
  stats.num_turns = r.num_turns;
  stats.total_cost_usd = r.total_cost_usd;
  stats.input_tokens = r.usage.input_tokens;
  stats.output_tokens = r.usage.output_tokens;
  events.emplace_back(AgentEvent::TurnCompleted{status, stats});
  return events;
}

std::vector<AgentEvent> claude_tool_progress_events(ToolProgressMessage p) {
  std::vector<AgentEvent> events;
  if (p.content && !p.content->empty())
    events.emplace_back(AgentEvent::ToolProgress{std::move(p.tool_use_id), std::move(*p.content)});
  return events;
}

}  // namespace

std::vector<AgentEvent> ClaudeAdapter::parse_output_line(std::string_view line) {
  std::vector<AgentEvent> events;
  // Events hold UTF-8 text: bytes that are not are replaced, so that no
  // event (and no journal line) carries them.
  std::string repaired;
  std::string_view trimmed = trim_unicode(os::valid_utf8(line, repaired));
  if (trimmed.empty()) return events;
  std::optional<JsonValue> parsed = jv::parse(trimmed);
  if (!parsed) {
    events.push_back(raw_event(trimmed));
    return events;
  }
  const JsonValue& value = *parsed;
  if (std::optional<std::string> type = jv::as_string(jv::member(value, "type"))) {
    if (*type == "control_request") {
      std::optional<ControlRequestEnvelope> env = read_control_request_envelope(value);
      if (!env) {
        events.push_back(raw_event(trimmed));
      } else if (auto* can_use = std::get_if<ControlRequest::CanUseTool>(&env->request.value)) {
        events.emplace_back(
            AgentEvent::PermissionRequest{env->request_id, can_use->tool_name, can_use->input});
      } else {
        events.emplace_back(AgentEvent::Diagnostic{
            fmt::format("unexpected control request from CLI: {}", trimmed)});
      }
      return events;
    }
    if (*type == "control_response" || *type == "control_cancel_request") return events;
    if (*type == "user") return claude_user_events(value);
    if (*type == "system") {
      if (std::optional<std::string> sid = jv::as_string(jv::member(value, "session_id"));
          sid && !sid->empty())
        provider_session_id_ = *sid;
      std::optional<std::string> subtype = jv::as_string(jv::member(value, "subtype"));
      if (!subtype) {
        events.emplace_back(AgentEvent::Diagnostic{"system message without subtype"});
      } else if (*subtype == "init") {
        std::optional<std::string> model = jv::as_string(jv::member(value, "model"));
        events.emplace_back(AgentEvent::TurnStarted{
            model ? std::optional<std::string>(*model) : std::nullopt});
      } else if (*subtype != "hook_started" && *subtype != "hook_response") {
        std::optional<std::string> message = jv::as_string(jv::member(value, "message"));
        events.emplace_back(AgentEvent::Diagnostic{
            fmt::format("system:{} {}", *subtype, message ? *message : *subtype)});
      }
      return events;
    }
  }

  std::optional<Message> message = read_message(value);
  if (!message) {
    events.push_back(raw_event(trimmed));
    return events;
  }
  if (const auto* a = std::get_if<AssistantMessage>(&message->value)) return claude_assistant_events(*a);
  if (auto* r = std::get_if<ResultMessage>(&message->value))
    return claude_result_events(std::move(*r), provider_session_id_);
  if (auto* p = std::get_if<ToolProgressMessage>(&message->value))
    return claude_tool_progress_events(std::move(*p));
  if (const auto* auth = std::get_if<AuthStatusMessage>(&message->value)) {
    events.emplace_back(AgentEvent::Diagnostic{
        fmt::format("auth_status authenticated={}", auth->authenticated ? "true" : "false")});
    return events;
  }
  if (const auto* rl = std::get_if<RateLimitMessage>(&message->value)) return claude_rate_limit_events(*rl);
  // stream_event and prompt_suggestion: nothing to show.
  return events;
}

std::unique_ptr<ProviderAdapter> new_claude_adapter() { return std::make_unique<ClaudeAdapter>(); }

}  // namespace orvel::agent_protocol
