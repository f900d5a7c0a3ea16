#include "orvel-agent-protocol/codex_adapter.h"

#include <fmt/core.h>

#include "orvel-agent-protocol/json_access.h"
#include "orvel-agent-protocol/prompt.h"
#include "orvel-agent-protocol/text.h"
#include "os/utf8.h"

namespace orvel::agent_protocol {

std::vector<std::string> codex_mcp_overrides(const OrvelMcpServer& server) {
  std::vector<std::string> out;
  out.push_back(fmt::format("mcp_servers.orvel-mcp.command={}", jv::string_literal(server.command)));
  std::string args = "[";
  for (std::size_t i = 0; i < server.args.size(); ++i) {
    if (i) args += ',';
    args += jv::string_literal(server.args[i]);
  }
  args += ']';
  out.push_back(fmt::format("mcp_servers.orvel-mcp.args={}", args));
  for (const auto& [name, value] : server.env)
    out.push_back(fmt::format("mcp_servers.orvel-mcp.env.{}={}", name, jv::string_literal(value)));
  return out;
}

namespace {

void append_mcp_overrides(const AgentSpawnSettings& s, std::vector<std::string>& args) {
  if (!s.mcp_config_path) return;
  std::optional<OrvelMcpServer> server = load_orvel_mcp_server(*s.mcp_config_path);
  if (!server) return;
  for (std::string& o : codex_mcp_overrides(*server)) {
    args.emplace_back("-c");
    args.push_back(std::move(o));
  }
}

void append_turn_flags(const AgentSpawnSettings& s, std::vector<std::string>& args) {
  if (!s.permission_mode || *s.permission_mode == "default" || *s.permission_mode == "dontAsk")
    args.emplace_back("--dangerously-bypass-approvals-and-sandbox");
  if (s.model) args.insert(args.end(), {"-m", *s.model});
  if (s.effort)
    args.insert(args.end(),
                {"-c", fmt::format("model_reasoning_effort={}", jv::string_literal(*s.effort))});
  args.emplace_back("--json");
}

// The prompt is the last positional argument; one that starts with "-"
// would be read as an option, so it goes after "--".
void append_positional_text(std::string text, std::vector<std::string>& args) {
  if (!text.empty() && text.front() == '-') args.emplace_back("--");
  args.push_back(std::move(text));
}

}  // namespace

AgentChildCommand codex_spawn_command(const AgentSpawnSettings& s) {
  AgentChildCommand cmd{"codex", {"exec"}, {}, std::nullopt};
  append_mcp_overrides(s, cmd.args);
  append_turn_flags(s, cmd.args);
  append_positional_text(compose_agent_prompt(s.system_prompt, s.prompt), cmd.args);
  return cmd;
}

AgentChildCommand codex_resume_command(const AgentSpawnSettings& s, std::string_view thread_id,
                                       std::string_view message) {
  AgentChildCommand cmd{"codex", {"exec"}, {}, std::nullopt};
  append_mcp_overrides(s, cmd.args);
  cmd.args.emplace_back("resume");
  // The thread id comes from the tool's output: one that starts with "-" goes
  // after "--" with the message, both positional there.
  const bool dash_id = !thread_id.empty() && thread_id.front() == '-';
  if (!dash_id) cmd.args.emplace_back(thread_id);
  append_turn_flags(s, cmd.args);
  if (dash_id) {
    cmd.args.insert(cmd.args.end(), {"--", std::string(thread_id), std::string(message)});
  } else {
    append_positional_text(std::string(message), cmd.args);
  }
  return cmd;
}

CodexAdapter::CodexAdapter(Clock clock) : clock_(std::move(clock)) {}

namespace {

std::string string_or(const JsonValue* obj, std::string_view key, std::string_view fallback) {
  std::optional<std::string> s = jv::as_string(jv::member(obj, key));
  return s ? *s : std::string(fallback);
}

bool has_non_raw(const std::vector<AgentEvent>& events) {
  for (const AgentEvent& e : events)
    if (!e.get_if<AgentEvent::Raw>()) return true;
  return false;
}

}  // namespace

std::vector<AgentEvent> CodexAdapter::item_events(const JsonValue& item, bool completed,
                                                  std::string_view trimmed_line) {
  std::vector<AgentEvent> events;
  const std::string id = string_or(&item, "id", "");
  const std::string type = string_or(&item, "type", "");

  if (type == "command_execution" || type == "mcp_tool_call") {
    const bool is_command = type == "command_execution";
    AgentEvent::ToolCall call;
    call.call_id = id;
    if (is_command) {
      call.tool_name = "shell";
      call.input = jv::object_value({{"command", jv::string_value(string_or(&item, "command", ""))}});
    } else {
      call.tool_name = fmt::format("{}.{}", string_or(&item, "server", "mcp"),
                                   string_or(&item, "tool", "tool"));
      const JsonValue* arguments = jv::member(item, "arguments");
      call.input = arguments ? *arguments : jv::null_value();
    }
    if (!completed) {
      open_call_ids_.insert(id);
      events.emplace_back(std::move(call));
      return events;
    }
    if (open_call_ids_.erase(id) == 0) events.emplace_back(call);
    if (is_command) {
      std::optional<std::string> status = jv::as_string(jv::member(item, "status"));
      std::optional<std::int64_t> exit_code = jv::as_i64(jv::member(item, "exit_code"));
      CappedText out = cap_event_text(string_or(&item, "aggregated_output", ""));
      bool is_error = (status && *status == "failed") || (exit_code && *exit_code != 0);
      events.emplace_back(AgentEvent::ToolResult{id, std::move(out.text), out.truncated, is_error});
    } else {
      std::string status = string_or(&item, "status", "completed");
      bool is_error = status == "failed";
      events.emplace_back(AgentEvent::ToolResult{id, std::move(status), false, is_error});
    }
    return events;
  }
  if (type == "file_change") {
    if (!completed) return events;
    const JsonValue* changes = jv::member(item, "changes");
    events.emplace_back(
        AgentEvent::ToolCall{id, "file_change", changes ? *changes : jv::null_value()});
    std::string status = string_or(&item, "status", "completed");
    bool is_error = status == "failed";
    events.emplace_back(AgentEvent::ToolResult{id, std::move(status), false, is_error});
    return events;
  }
  if (type == "web_search") {
    if (!completed) return events;
    events.emplace_back(AgentEvent::ToolCall{
        id, "web_search", jv::object_value({{"query", jv::string_value(string_or(&item, "query", ""))}})});
    events.emplace_back(AgentEvent::ToolResult{id, "completed", false, false});
    return events;
  }
  if (type == "agent_message" || type == "reasoning") {
    if (!completed) return events;
    std::string text = string_or(&item, "text", "");
    if (text.empty()) return events;
    CappedText c = cap_event_text(text);
    if (type == "agent_message")
      events.emplace_back(AgentEvent::AssistantText{std::move(c.text), c.truncated});
    else
      events.emplace_back(AgentEvent::Thinking{std::move(c.text), c.truncated});
    return events;
  }
  if (type == "error") {
    events.emplace_back(AgentEvent::Diagnostic{string_or(&item, "message", "codex error item")});
    return events;
  }
  events.push_back(raw_event(trimmed_line));
  return events;
}

std::vector<AgentEvent> CodexAdapter::parse_output_line(std::string_view line) {
  std::vector<AgentEvent> events;
  // Events hold UTF-8 text: bytes that are not are replaced, so that no
  // event (and no journal line) carries them.
  std::string repaired;
  std::string_view trimmed = trim_unicode(os::valid_utf8(line, repaired));
  if (trimmed.empty()) return events;
  std::optional<JsonValue> parsed = jv::parse(trimmed);
  std::optional<std::string> type = parsed ? jv::as_string(jv::member(*parsed, "type")) : std::nullopt;
  if (!type) {
    events.push_back(raw_event(trimmed));
    return events;
  }
  const JsonValue& value = *parsed;

  if (*type == "thread.started") {
    if (std::optional<std::string> id = jv::as_string(jv::member(value, "thread_id"))) thread_id_ = *id;
  } else if (*type == "turn.started") {
    turn_started_at_ = clock_();
    completed_items_ = 0;
    events.emplace_back(AgentEvent::TurnStarted{});
  } else if (*type == "turn.completed") {
    std::uint64_t duration_ms = 0;
    if (turn_started_at_) {
      auto elapsed = clock_() - *turn_started_at_;
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
      duration_ms = ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
    }
    turn_started_at_.reset();
    TurnStats stats;
    stats.duration_ms = duration_ms;
    stats.num_turns = completed_items_;
    completed_items_ = 0;
    const JsonValue* usage = jv::member(value, "usage");
    stats.input_tokens = jv::as_u64(jv::member(usage, "input_tokens"));
    stats.output_tokens = jv::as_u64(jv::member(usage, "output_tokens"));
    events.emplace_back(AgentEvent::TurnCompleted{TurnStatus::Success, stats});
  } else if (*type == "turn.failed") {
    const JsonValue* error = jv::member(value, "error");
    std::string message;
    if (std::optional<std::string> m = jv::as_string(jv::member(error, "message")))
      message = *m;
    else if (error)
      message = jv::compact(*error);
    else
      message = "turn failed";
    events.emplace_back(AgentEvent::Diagnostic{std::move(message)});
    events.emplace_back(AgentEvent::TurnCompleted{TurnStatus::Error, TurnStats{}});
  } else if (*type == "error") {
    events.emplace_back(AgentEvent::Diagnostic{string_or(&value, "message", "codex error")});
  } else if (*type == "item.updated") {
    // Interim item states carry nothing that the final one doesn't.
  } else if (*type == "item.started" || *type == "item.completed") {
    const JsonValue* item = jv::member(value, "item");
    if (!jv::is_object(item)) {
      events.push_back(raw_event(trimmed));
      return events;
    }
    bool completed = *type == "item.completed";
    events = item_events(*item, completed, trimmed);
    if (completed && has_non_raw(events) && completed_items_ < UINT32_MAX) ++completed_items_;
  } else {
    events.push_back(raw_event(trimmed));
  }
  return events;
}

std::unique_ptr<ProviderAdapter> new_codex_adapter() { return std::make_unique<CodexAdapter>(); }

}  // namespace orvel::agent_protocol
