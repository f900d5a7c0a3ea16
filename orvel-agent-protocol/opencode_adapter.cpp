#include "orvel-agent-protocol/opencode_adapter.h"

#include <fmt/core.h>

#include "orvel-agent-protocol/json_access.h"
#include "orvel-agent-protocol/prompt.h"
#include "orvel-agent-protocol/text.h"
#include "os/utf8.h"

namespace orvel::agent_protocol {

std::optional<std::string> build_opencode_config(const std::optional<OrvelMcpServer>& server,
                                                 const std::optional<std::string>& model,
                                                 const std::optional<std::string>& effort) {
  // Objects built here are untyped values, so members come out sorted.
  std::vector<std::pair<std::string, JsonValue>> root;
  std::vector<std::pair<std::string, JsonValue>> mcp;
  std::vector<std::pair<std::string, JsonValue>> agent;
  if (server) {
    std::vector<JsonValue> command{jv::string_value(server->command)};
    for (const std::string& a : server->args) command.push_back(jv::string_value(a));
    std::vector<std::pair<std::string, JsonValue>> environment;
    for (const auto& [k, v] : server->env) environment.emplace_back(k, jv::string_value(v));
    mcp.emplace_back("orvel-mcp", jv::object_value({{"type", jv::string_value("local")},
                                                    {"command", jv::array_value(std::move(command))},
                                                    {"enabled", jv::bool_value(true)},
                                                    {"environment", jv::object_value(std::move(environment))}}));
  }
  if (effort && !effort->empty()) {
    std::vector<std::pair<std::string, JsonValue>> build{{"variant", jv::string_value(*effort)}};
    if (model) build.emplace_back("model", jv::string_value(*model));
    agent.emplace_back("build", jv::object_value(std::move(build)));
  }
  if (!mcp.empty() || !agent.empty()) {
    root.emplace_back("$schema", jv::string_value(std::string(kOpencodeConfigSchema)));
    if (!mcp.empty()) root.emplace_back("mcp", jv::object_value(std::move(mcp)));
    if (!agent.empty()) root.emplace_back("agent", jv::object_value(std::move(agent)));
  }
  if (model && !model->empty()) {
    root.emplace_back("model", jv::string_value(*model));
    root.emplace_back("small_model", jv::string_value(*model));
    if (std::size_t slash = model->find('/'); slash != std::string::npos)
      root.emplace_back("enabled_providers",
                        jv::array_value({jv::string_value(model->substr(0, slash))}));
  }
  if (root.empty()) return std::nullopt;
  return jv::compact(jv::object_value(std::move(root)));
}

std::vector<std::pair<std::string, std::string>> opencode_config_env(const AgentSpawnSettings& s) {
  std::optional<OrvelMcpServer> server;
  if (s.mcp_config_path) server = load_orvel_mcp_server(*s.mcp_config_path);
  std::optional<std::string> config = build_opencode_config(server, s.model, s.effort);
  if (!config) return {};
  return {{"OPENCODE_CONFIG_CONTENT", std::move(*config)}};
}

std::vector<std::string> opencode_args(const AgentSpawnSettings& s,
                                       std::optional<std::string_view> session_id) {
  std::vector<std::string> args = {"run", "--format", "json"};
  if (session_id) args.insert(args.end(), {"--session", std::string(*session_id)});
  if (!is_blank(s.cwd)) args.insert(args.end(), {"--dir", s.cwd});
  if (s.model) args.insert(args.end(), {"-m", *s.model});
  if (s.effort) args.insert(args.end(), {"--variant", *s.effort});
  return args;
}

namespace {

// The prompt is the last positional argument; one that starts with "-"
// would be read as an option, so it goes after "--".
void append_positional_text(std::string text, std::vector<std::string>& args) {
  if (!text.empty() && text.front() == '-') args.emplace_back("--");
  args.push_back(std::move(text));
}

}  // namespace

AgentChildCommand opencode_spawn_command(const AgentSpawnSettings& s) {
  AgentChildCommand cmd{"opencode", opencode_args(s, std::nullopt), opencode_config_env(s),
                        std::nullopt};
  append_positional_text(compose_agent_prompt(s.system_prompt, s.prompt), cmd.args);
  return cmd;
}

AgentChildCommand opencode_resume_command(const AgentSpawnSettings& s, std::string_view session_id,
                                          std::string_view message) {
  AgentChildCommand cmd{"opencode", opencode_args(s, session_id), opencode_config_env(s),
                        std::nullopt};
  append_positional_text(std::string(message), cmd.args);
  return cmd;
}

namespace {

std::string error_text(const JsonValue& line) {
  const JsonValue* error = jv::member(line, "error");
  std::optional<std::string> name = jv::as_string(jv::member(error, "name"));
  std::optional<std::string> message;
  if (error) {
    message = jv::as_string(jv::member(jv::member(error, "data"), "message"));
    if (!message) message = jv::as_string(jv::member(error, "message"));
  }
  if (!message) message = jv::as_string(jv::member(line, "message"));
  bool has_name = name && !name->empty();
  bool has_message = message && !message->empty();
  if (has_name && has_message) return fmt::format("{}: {}", *name, *message);
  if (has_name) return *name;
  if (has_message) return *message;
  return "opencode error";
}

}  // namespace

std::vector<AgentEvent> OpencodeAdapter::tool_use_events(const JsonValue& part,
                                                         std::string_view trimmed_line) {
  std::vector<AgentEvent> events;
  std::optional<std::string> call_id = jv::as_string(jv::member(part, "callID"));
  if (!call_id) call_id = jv::as_string(jv::member(part, "id"));
  if (!call_id || call_id->empty()) {
    events.push_back(raw_event(trimmed_line));
    return events;
  }
  std::optional<std::string> tool = jv::as_string(jv::member(part, "tool"));
  const JsonValue* state = jv::member(part, "state");
  std::optional<std::string> status_p = jv::as_string(jv::member(state, "status"));
  const std::string status = status_p ? *status_p : std::string();
  const JsonValue* input = jv::member(state, "input");
  AgentEvent::ToolCall call{*call_id, tool ? *tool : std::string("tool"),
                            input ? *input : jv::null_value()};

  if (status != "completed" && status != "error" && status != "failed") {
    open_call_ids_.insert(*call_id);
    events.emplace_back(std::move(call));
    return events;
  }
  if (open_call_ids_.erase(*call_id) == 0) events.emplace_back(call);
  const JsonValue* metadata = jv::member(state, "metadata");
  const JsonValue* output = jv::member(state, "output");
  if (!output) output = jv::member(metadata, "output");
  std::string text;
  if (!output || jv::is_null(output))
    text.clear();
  else if (std::optional<std::string> s = jv::as_string(output))
    text = *s;
  else
    text = jv::compact(*output);
  CappedText capped = cap_event_text(text);
  std::optional<std::int64_t> exit_code = jv::as_i64(jv::member(metadata, "exit"));
  bool is_error = status == "error" || status == "failed" || (exit_code && *exit_code != 0);
  events.emplace_back(
      AgentEvent::ToolResult{*call_id, std::move(capped.text), capped.truncated, is_error});
  if (completed_items_ < UINT32_MAX) ++completed_items_;
  return events;
}

std::vector<AgentEvent> OpencodeAdapter::parse_output_line(std::string_view line) {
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
  const JsonValue* part = jv::member(value, "part");
  if (!jv::is_object(part)) part = nullptr;

  // The session id of any line, before anything else.
  std::optional<std::string> sid = jv::as_string(jv::member(value, "sessionID"));
  if (!sid) sid = jv::as_string(jv::member(part, "sessionID"));
  if (sid && !sid->empty()) observed_session_id_ = *sid;

  std::optional<std::string> type = jv::as_string(jv::member(value, "type"));
  if (!type) {
    events.push_back(raw_event(trimmed));
    return events;
  }
  if (*type == "step_start") {
    turn_started_timestamp_ = jv::as_u64(jv::member(value, "timestamp"));
    completed_items_ = 0;
    events.emplace_back(AgentEvent::TurnStarted{});
  } else if (*type == "text" || *type == "reasoning") {
    if (!part) {
      events.push_back(raw_event(trimmed));
      return events;
    }
    std::optional<std::string> text = jv::as_string(jv::member(part, "text"));
    if (text && !text->empty()) {
      if (completed_items_ < UINT32_MAX) ++completed_items_;
      CappedText c = cap_event_text(*text);
      if (*type == "text")
        events.emplace_back(AgentEvent::AssistantText{std::move(c.text), c.truncated});
      else
        events.emplace_back(AgentEvent::Thinking{std::move(c.text), c.truncated});
    }
  } else if (*type == "tool_use") {
    if (!part) {
      events.push_back(raw_event(trimmed));
      return events;
    }
    return tool_use_events(*part, trimmed);
  } else if (*type == "step_finish") {
    if (!part) {
      events.push_back(raw_event(trimmed));
      return events;
    }
    std::optional<std::string> reason = jv::as_string(jv::member(part, "reason"));
    if (reason && *reason == "tool-calls") return events;
    std::optional<std::uint64_t> started = turn_started_timestamp_;
    turn_started_timestamp_.reset();
    std::optional<std::uint64_t> finished = jv::as_u64(jv::member(value, "timestamp"));
    TurnStats stats;
    if (started && finished && *finished > *started) stats.duration_ms = *finished - *started;
    stats.num_turns = completed_items_;
    completed_items_ = 0;
    stats.total_cost_usd = jv::as_f64(jv::member(part, "cost"));
    const JsonValue* tokens = jv::member(part, "tokens");
    stats.input_tokens = jv::as_u64(jv::member(tokens, "input"));
    stats.output_tokens = jv::as_u64(jv::member(tokens, "output"));
    events.emplace_back(AgentEvent::TurnCompleted{TurnStatus::Success, stats});
  } else if (*type == "error") {
    std::string text = error_text(value);
    turn_started_timestamp_.reset();
    completed_items_ = 0;
    events.emplace_back(AgentEvent::Diagnostic{std::move(text)});
    events.emplace_back(AgentEvent::TurnCompleted{TurnStatus::Error, TurnStats{}});
  } else {
    events.push_back(raw_event(trimmed));
  }
  return events;
}

std::unique_ptr<ProviderAdapter> new_opencode_adapter() {
  return std::make_unique<OpencodeAdapter>();
}

}  // namespace orvel::agent_protocol
