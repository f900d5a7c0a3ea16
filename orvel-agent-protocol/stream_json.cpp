#include "orvel-agent-protocol/stream_json.h"

#include <fmt/core.h>

#include "orvel-agent-protocol/json_access.h"

namespace orvel::agent_protocol {

namespace {

// Field readers in the style of the record rules: nullopt means the line
// fails. `v` is the member's value, never null here unless said so.


bool read_usage(const JsonValue* v, Usage& out) {
  if (!jv::is_object(v)) return false;
  struct Field { std::string_view key; std::uint64_t Usage::*ptr; };
  static constexpr Field kFields[] = {
      {"input_tokens", &Usage::input_tokens},
      {"output_tokens", &Usage::output_tokens},
      {"cache_read_input_tokens", &Usage::cache_read_input_tokens},
      {"cache_creation_input_tokens", &Usage::cache_creation_input_tokens}};
  for (const Field& f : kFields) {
    const JsonValue* m = jv::member(v, f.key);
    if (!m) continue;
    std::optional<std::uint64_t> n = jv::as_u64(m);
    if (!n) return false;
    out.*(f.ptr) = *n;
  }
  return true;
}

// An optional string member: absent or null is no value; another kind fails.
bool read_opt_string(const JsonValue* obj, std::string_view key, std::optional<std::string>& out) {
  const JsonValue* m = jv::member(obj, key);
  if (!m || jv::is_null(m)) return true;
  std::optional<std::string> s = jv::as_string(m);
  if (!s) return false;
  out = *s;
  return true;
}

bool read_req_string(const JsonValue* obj, std::string_view key, std::string& out) {
  std::optional<std::string> s = jv::as_string(jv::member(obj, key));
  if (!s) return false;
  out = *s;
  return true;
}

std::optional<ContentBlock> read_block(const JsonValue* v) {
  if (!jv::is_object(v)) return std::nullopt;
  std::optional<std::string> type = jv::as_string(jv::member(v, "type"));
  if (!type) return std::nullopt;
  if (*type == "text") {
    ContentBlock::Text t;
    if (!read_req_string(v, "text", t.text)) return std::nullopt;
    return ContentBlock{std::move(t)};
  }
  if (*type == "tool_use") {
    ContentBlock::ToolUse u;
    const JsonValue* input = jv::member(v, "input");
    if (!read_req_string(v, "id", u.id) || !read_req_string(v, "name", u.name) || !input)
      return std::nullopt;
    u.input = *input;
    return ContentBlock{std::move(u)};
  }
  if (*type == "tool_result") {
    ContentBlock::ToolResult r;
    const JsonValue* content = jv::member(v, "content");
    if (!read_req_string(v, "tool_use_id", r.tool_use_id) || !content) return std::nullopt;
    r.content = *content;
    return ContentBlock{std::move(r)};
  }
  if (*type == "thinking") {
    ContentBlock::Thinking t;
    if (!read_req_string(v, "thinking", t.thinking)) return std::nullopt;
    return ContentBlock{std::move(t)};
  }
  return std::nullopt;
}

std::optional<AssistantMessage> read_assistant(const JsonValue& line) {
  const JsonValue* inner = jv::member(line, "message");
  if (!jv::is_object(inner)) return std::nullopt;
  const JsonValue* content = jv::member(inner, "content");
  if (!jv::is_array(content)) return std::nullopt;
  AssistantMessage msg;
  for (std::size_t i = 0; i < jv::array_size(content); ++i) {
    std::optional<ContentBlock> block = read_block(jv::array_at(content, i));
    if (!block) return std::nullopt;
    msg.content.push_back(std::move(*block));
  }
  if (!read_opt_string(inner, "model", msg.model) ||
      !read_opt_string(inner, "stop_reason", msg.stop_reason))
    return std::nullopt;
  if (const JsonValue* usage = jv::member(inner, "usage"); usage && !jv::is_null(usage)) {
    Usage u;
    if (!read_usage(usage, u)) return std::nullopt;
    msg.usage = u;
  }
  return msg;
}

std::optional<ResultMessage> read_result(const JsonValue& line) {
  std::optional<std::string> subtype = jv::as_string(jv::member(line, "subtype"));
  if (!subtype) return std::nullopt;
  ResultMessage r;
  using S = ResultMessage::Subtype;
  if (*subtype == "success") r.subtype = S::Success;
  else if (*subtype == "error_during_execution") r.subtype = S::ErrorDuringExecution;
  else if (*subtype == "error_max_turns") r.subtype = S::ErrorMaxTurns;
  else if (*subtype == "error_max_budget_usd") r.subtype = S::ErrorMaxBudget;
  else return std::nullopt;

  // Named keys: null or a wrong kind fails; absent keeps the default.
  auto str = [&](std::string_view key, std::string& out) {
    const JsonValue* m = jv::member(line, key);
    if (!m) return true;
    std::optional<std::string> s = jv::as_string(m);
    if (!s) return false;
    out = *s;
    return true;
  };
  auto u64 = [&](std::string_view key, std::uint64_t& out) {
    const JsonValue* m = jv::member(line, key);
    if (!m) return true;
    std::optional<std::uint64_t> n = jv::as_u64(m);
    if (!n) return false;
    out = *n;
    return true;
  };
  const JsonValue* m = nullptr;
  if (r.subtype == S::Success && !str("result", r.result)) return std::nullopt;
  if (r.subtype == S::Success && !str("uuid", r.uuid)) return std::nullopt;
  if (r.subtype == S::ErrorDuringExecution && (m = jv::member(line, "errors"))) {
    if (!jv::is_array(m)) return std::nullopt;
    for (std::size_t i = 0; i < jv::array_size(m); ++i) {
      std::optional<std::string> e = jv::as_string(jv::array_at(m, i));
      if (!e) return std::nullopt;
      r.errors.push_back(*e);
    }
  }
  if (!u64("duration_ms", r.duration_ms) || !u64("duration_api_ms", r.duration_api_ms))
    return std::nullopt;
  if ((m = jv::member(line, "num_turns"))) {
    std::optional<std::uint64_t> n = jv::as_u64(m);
    if (!n || *n > 0xFFFFFFFFull) return std::nullopt;
    r.num_turns = static_cast<std::uint32_t>(*n);
  }
  if ((m = jv::member(line, "total_cost_usd"))) {
    std::optional<double> f = jv::as_f64(m);
    if (!f) return std::nullopt;
    r.total_cost_usd = *f;
  }
  if ((m = jv::member(line, "usage")) && !read_usage(m, r.usage)) return std::nullopt;
  if (!str("session_id", r.session_id)) return std::nullopt;
  return r;
}

// Collects the members of a status record that it does not name.
ExtraMembers extra_members(const JsonValue& line, std::initializer_list<std::string_view> named) {
  ExtraMembers extra;
  for (auto [key, value] : jv::members(&line)) {
    if (key == "type") continue;
    bool is_named = false;
    for (std::string_view n : named) is_named = is_named || n == key;
    if (!is_named) extra.emplace_back(std::string(key), *value);
  }
  return extra;
}

std::optional<RateLimitInfo> read_rate_limit_info(const JsonValue* v) {
  if (!jv::is_object(v)) return std::nullopt;
  RateLimitInfo info;
  if (!read_opt_string(v, "status", info.status) ||
      !read_opt_string(v, "rateLimitType", info.rate_limit_type) ||
      !read_opt_string(v, "model", info.model) ||
      !read_opt_string(v, "overageStatus", info.overage_status))
    return std::nullopt;
  if (const JsonValue* m = jv::member(v, "resetsAt"); m && !jv::is_null(m)) {
    info.resets_at = jv::as_i64(m);
    if (!info.resets_at) return std::nullopt;
  }
  if (const JsonValue* m = jv::member(v, "isUsingOverage"); m && !jv::is_null(m)) {
    info.is_using_overage = jv::as_bool(m);
    if (!info.is_using_overage) return std::nullopt;
  }
  // The record's own "type" is not taken out here: keep every unnamed key.
  for (auto [key, value] : jv::members(v)) {
    if (key != "status" && key != "resetsAt" && key != "rateLimitType" && key != "model" &&
        key != "overageStatus" && key != "isUsingOverage")
      info.extra.emplace_back(std::string(key), *value);
  }
  return info;
}

}  // namespace

std::optional<Message> read_message(const JsonValue& value) {
  if (!jv::is_object(&value)) return std::nullopt;
  std::optional<std::string> type = jv::as_string(jv::member(value, "type"));
  if (!type) return std::nullopt;
  if (*type == "assistant") {
    std::optional<AssistantMessage> a = read_assistant(value);
    if (!a) return std::nullopt;
    return Message{std::move(*a)};
  }
  if (*type == "user") {
    const JsonValue* content = jv::member(value, "content");
    return Message{UserMessage{content ? *content : jv::null_value()}};
  }
  if (*type == "result") {
    std::optional<ResultMessage> r = read_result(value);
    if (!r) return std::nullopt;
    return Message{std::move(*r)};
  }
  if (*type == "system") {
    SystemMessage s;
    if (!read_opt_string(&value, "message", s.message)) return std::nullopt;
    s.extra = extra_members(value, {"message"});
    return Message{std::move(s)};
  }
  if (*type == "stream_event") {
    StreamEventMessage s;
    if (!read_opt_string(&value, "event", s.event)) return std::nullopt;
    s.extra = extra_members(value, {"event"});
    return Message{std::move(s)};
  }
  if (*type == "tool_progress") {
    ToolProgressMessage p;
    if (!read_opt_string(&value, "tool_use_id", p.tool_use_id) ||
        !read_opt_string(&value, "content", p.content))
      return std::nullopt;
    p.extra = extra_members(value, {"tool_use_id", "content"});
    return Message{std::move(p)};
  }
  if (*type == "auth_status") {
    AuthStatusMessage a;
    if (const JsonValue* m = jv::member(value, "authenticated")) {
      std::optional<bool> b = jv::as_bool(m);
      if (!b) return std::nullopt;
      a.authenticated = *b;
    }
    a.extra = extra_members(value, {"authenticated"});
    return Message{std::move(a)};
  }
  if (*type == "rate_limit_event") {
    RateLimitMessage r;
    if (const JsonValue* m = jv::member(value, "retry_after_seconds"); m && !jv::is_null(m)) {
      r.retry_after_seconds = jv::as_f64(m);
      if (!r.retry_after_seconds) return std::nullopt;
    }
    if (const JsonValue* m = jv::member(value, "rate_limit_info"); m && !jv::is_null(m)) {
      r.rate_limit_info = read_rate_limit_info(m);
      if (!r.rate_limit_info) return std::nullopt;
    }
    r.extra = extra_members(value, {"retry_after_seconds", "rate_limit_info"});
    return Message{std::move(r)};
  }
  if (*type == "prompt_suggestion") {
    PromptSuggestionMessage p;
    if (!read_opt_string(&value, "suggestion", p.suggestion)) return std::nullopt;
    p.extra = extra_members(value, {"suggestion"});
    return Message{std::move(p)};
  }
  return std::nullopt;
}

std::string make_user_input_line(std::string_view text) {
  return fmt::format(R"({{"type":"user","message":{{"role":"user","content":{}}}}})",
                     jv::string_literal(text));
}

std::string flatten_tool_result_content(const JsonValue& content) {
  if (jv::is_null(&content)) return {};
  if (std::optional<std::string> s = jv::as_string(&content)) return *s;
  if (!jv::is_array(&content)) return jv::compact(content);
  std::string out;
  for (std::size_t i = 0; i < jv::array_size(&content); ++i) {
    if (i) out += '\n';
    const JsonValue* item = jv::array_at(&content, i);
    if (std::optional<std::string> text = jv::as_string(jv::member(item, "text")))
      out += *text;
    else
      out += jv::compact(*item);
  }
  return out;
}

std::string make_control_request_line(std::uint64_t& next_request_id,
                                      const ControlRequest& request) {
  ++next_request_id;
  std::string body;
  if (std::holds_alternative<ControlRequest::Interrupt>(request.value)) {
    body = R"({"subtype":"interrupt"})";
  } else if (const auto* m = std::get_if<ControlRequest::SetModel>(&request.value)) {
    body = fmt::format(R"({{"subtype":"set_model","model":{}}})", jv::string_literal(m->model));
  } else if (const auto* p = std::get_if<ControlRequest::SetPermissionMode>(&request.value)) {
    body = fmt::format(R"({{"subtype":"set_permission_mode","permission_mode":{}}})",
                       jv::string_literal(p->permission_mode));
  } else if (const auto* c = std::get_if<ControlRequest::CanUseTool>(&request.value)) {
    body = fmt::format(R"({{"subtype":"can_use_tool","tool_name":{},"input":{}}})",
                       jv::string_literal(c->tool_name), jv::compact(c->input));
  }
  return fmt::format(R"({{"type":"control_request","request_id":{},"request":{}}})",
                     jv::string_literal(fmt::format("orvel-req-{}", next_request_id)), body);
}

std::string make_permission_answer_line(std::string_view request_id,
                                        const PermissionDecision& decision) {
  std::string result;
  switch (decision.kind) {
    case PermissionDecision::Kind::Allow:
    case PermissionDecision::Kind::AllowSession:
      result = R"({"allowed":true})";
      break;
    case PermissionDecision::Kind::Deny:
      result = fmt::format(R"({{"allowed":false,"reason":{}}})",
                           jv::string_literal(decision.reason ? *decision.reason
                                                              : std::string("denied by user")));
      break;
  }
  return fmt::format(
      R"({{"type":"control_response","response":{{"subtype":"success","request_id":{},"response":{}}}}})",
      jv::string_literal(request_id), result);
}

std::optional<ControlRequestEnvelope> read_control_request_envelope(const JsonValue& value) {
  if (!jv::is_object(&value)) return std::nullopt;
  ControlRequestEnvelope env;
  if (!read_req_string(&value, "type", env.type) ||
      !read_req_string(&value, "request_id", env.request_id))
    return std::nullopt;
  const JsonValue* req = jv::member(value, "request");
  if (!jv::is_object(req)) return std::nullopt;
  std::optional<std::string> subtype = jv::as_string(jv::member(req, "subtype"));
  if (!subtype) return std::nullopt;
  if (*subtype == "interrupt") {
    env.request.value = ControlRequest::Interrupt{};
  } else if (*subtype == "set_model") {
    ControlRequest::SetModel m;
    if (!read_req_string(req, "model", m.model)) return std::nullopt;
    env.request.value = std::move(m);
  } else if (*subtype == "set_permission_mode") {
    ControlRequest::SetPermissionMode p;
    if (!read_req_string(req, "permission_mode", p.permission_mode)) return std::nullopt;
    env.request.value = std::move(p);
  } else if (*subtype == "can_use_tool") {
    ControlRequest::CanUseTool c;
    const JsonValue* input = jv::member(req, "input");
    if (!read_req_string(req, "tool_name", c.tool_name) || !input) return std::nullopt;
    c.input = *input;
    env.request.value = std::move(c);
  } else {
    return std::nullopt;
  }
  return env;
}

}  // namespace orvel::agent_protocol
