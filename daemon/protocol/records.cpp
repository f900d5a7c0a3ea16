#include "daemon/protocol/records.h"

#include <fmt/format.h>

#include "daemon/protocol/record_util.h"

namespace orvel::daemon {

using json::Presence;

// ---------------------------------------------------------------- SessionInfo

void serialize_session_info(json::Writer& w, const SessionInfo& info) {
  w.begin_object();
  w.serialize_field_str("session_id", info.session_id);
  w.serialize_field_u32("pid", info.pid);
  w.serialize_field_str("cwd", info.cwd);
  w.key("state");
  serialize_session_state(w, info.state);
  w.serialize_field_u64("idle_seconds", info.idle_seconds);
  w.key("status");
  write_enum(w, info.status);
  w.serialize_field_bool("status_observed", info.status_observed);
  w.key("kind");
  write_enum(w, info.kind);
  if (info.composer_text) w.serialize_field_str("composer_text", *info.composer_text);
  w.key("composer_attestation");
  write_enum(w, info.composer_attestation);
  w.end_object();
}

json::Status decode(json::Content c, SessionInfo& out) {
  out = SessionInfo{};
  return json::StructReader("struct SessionInfo")
      .required("session_id", out.session_id)
      .required("pid", out.pid)
      .required("cwd", out.cwd)
      .required("state", out.state)
      .required("idle_seconds", out.idle_seconds)
      .required("status", out.status)
      .defaulted("status_observed", out.status_observed)
      .defaulted("kind", out.kind)
      .optional_trailing("composer_text", out.composer_text)
      .defaulted("composer_attestation", out.composer_attestation)
      .read(c);
}

// ---------------------------------------------------------------- TerminalSnapshot

void serialize_terminal_snapshot(json::Writer& w, const TerminalSnapshot& s) {
  w.begin_object();
  w.serialize_field_u32("version", s.version);
  w.serialize_field_u16("rows", s.rows);
  w.serialize_field_u16("cols", s.cols);
  w.serialize_field_u16("cursor_row", s.cursor_row);
  w.serialize_field_u16("cursor_col", s.cursor_col);
  w.serialize_field_bool("cursor_visible", s.cursor_visible);
  w.serialize_field_u64("saved_at", s.saved_at);
  w.serialize_field_u64("sequence", s.sequence);
  w.serialize_field_str("vt", s.vt);
  w.end_object();
}

json::Status decode(json::Content c, TerminalSnapshot& out) {
  out = TerminalSnapshot{};
  return json::StructReader("struct TerminalSnapshot")
      .required("version", out.version)
      .required("rows", out.rows)
      .required("cols", out.cols)
      .required("cursor_row", out.cursor_row)
      .required("cursor_col", out.cursor_col)
      .defaulted("cursor_visible", out.cursor_visible)
      .defaulted("saved_at", out.saved_at)
      .defaulted("sequence", out.sequence)
      .required("vt", out.vt)
      .read(c);
}

// ---------------------------------------------------------------- attempt records

void serialize_attempt_binding(json::Writer& w, const TerminalAttemptBinding& b) {
  w.begin_object();
  w.serialize_field_str("task_id", b.task_id);
  w.serialize_field_str("spawned_run_id", b.spawned_run_id);
  w.end_object();
}

void serialize_attempt_archive(json::Writer& w, const TerminalAttemptArchive& a) {
  w.begin_object();
  w.field("binding", a.binding);
  w.serialize_field_str("session_id", a.session_id);
  w.serialize_field_str("cwd", a.cwd);
  w.field("snapshot", a.snapshot);
  w.serialize_field_optional_str("unavailable_reason", a.unavailable_reason);
  w.serialize_field_optional_i32("observed_exit_code", a.observed_exit_code);
  w.end_object();
}

json::Status decode(json::Content c, TerminalAttemptBinding& out) {
  out = TerminalAttemptBinding{};
  return json::StructReader("struct TerminalAttemptBinding")
      .required("task_id", out.task_id)
      .required("spawned_run_id", out.spawned_run_id)
      .read(c);
}

json::Status decode(json::Content c, TerminalAttemptArchive& out) {
  out = TerminalAttemptArchive{};
  return json::StructReader("struct TerminalAttemptArchive")
      .required("binding", out.binding)
      .required("session_id", out.session_id)
      .required("cwd", out.cwd)
      .optional("snapshot", out.snapshot)
      .optional("unavailable_reason", out.unavailable_reason)
      .optional("observed_exit_code", out.observed_exit_code)
      .read(c);
}

// ---------------------------------------------------------------- AgentSpawnParams

void serialize_agent_spawn_params(json::Writer& w, const AgentSpawnParams& p) {
  w.begin_object();
  w.key("agent_provider");
  serialize_agent_provider(w, p.agent_provider);
  w.serialize_field_str("prompt", p.prompt);
  w.serialize_field_str("cwd", p.cwd);
  w.serialize_field_string_map("env", p.env);
  w.serialize_field_optional_str("model", p.model);
  w.serialize_field_optional_str("effort", p.effort);
  w.serialize_field_optional_str("permission_mode", p.permission_mode);
  w.serialize_field_strings("allowed_tools", p.allowed_tools);
  w.serialize_field_strings("disallowed_tools", p.disallowed_tools);
  w.serialize_field_optional_u32("max_turns", p.max_turns);
  w.serialize_field_optional_f64("max_budget_usd", p.max_budget_usd);
  w.serialize_field_optional_str("system_prompt", p.system_prompt);
  w.serialize_field_optional_str("mcp_config_path", p.mcp_config_path);
  w.serialize_field_optional_str("executable", p.executable);
  w.end_object();
}

json::Status decode(json::Content c, AgentSpawnParams& out) {
  out = AgentSpawnParams{};
  return json::StructReader("struct AgentSpawnParams")
      .field("agent_provider", Presence::Required, out.agent_provider, &decode_agent_provider)
      .required("prompt", out.prompt)
      .required("cwd", out.cwd)
      .defaulted("env", out.env)
      .optional_trailing("model", out.model)
      .optional_trailing("effort", out.effort)
      .optional_trailing("permission_mode", out.permission_mode)
      .defaulted("allowed_tools", out.allowed_tools)
      .defaulted("disallowed_tools", out.disallowed_tools)
      .optional_trailing("max_turns", out.max_turns)
      .optional_trailing("max_budget_usd", out.max_budget_usd)
      .optional_trailing("system_prompt", out.system_prompt)
      .optional_trailing("mcp_config_path", out.mcp_config_path)
      .optional_trailing("executable", out.executable)
      .read(c);
}

// ---------------------------------------------------------------- HandoffSession

void serialize_handoff_session(json::Writer& w, const HandoffSession& s) {
  w.begin_object();
  w.serialize_field_optional_str("archive_unavailable_reason", s.archive_unavailable_reason);
  if (s.archive_binding) w.field("archive_binding", *s.archive_binding);
  w.serialize_field_str("session_id", s.session_id);
  w.serialize_field_u32("pid", s.pid);
  if (s.child_start) w.field("child_start", *s.child_start);
  w.serialize_field_str("cwd", s.cwd);
  w.serialize_field_u16("rows", s.rows);
  w.serialize_field_u16("cols", s.cols);
  w.field("snapshot", s.snapshot);
  if (s.notice_snapshot) w.field("notice_snapshot", *s.notice_snapshot);
  w.key("agent_provider");
  if (s.agent_provider) {
    serialize_agent_provider(w, *s.agent_provider);
  } else {
    w.null();
  }
  if (s.cli_version) w.serialize_field_str("cli_version", *s.cli_version);
  w.key("status");
  write_enum(w, s.status);
  w.serialize_field_bool("status_observed", s.status_observed);
  w.key("kind");
  write_enum(w, s.kind);
  if (s.provider_session_id) w.serialize_field_str("provider_session_id", *s.provider_session_id);
  w.serialize_field_u8("agent_fd_count", s.agent_fd_count);
  if (s.agent_spawn) w.field("agent_spawn", *s.agent_spawn);
  w.serialize_field_bool("operator_input_only", s.operator_input_only);
  w.serialize_field_bool("input_policy_classified", s.input_policy_classified);
  w.serialize_field_bool("raw_input_draft_active", s.raw_input_draft_active);
  w.serialize_field_bool("raw_input_draft_state_known", s.raw_input_draft_state_known);
  if (s.typed_draft_bytes) w.serialize_field_u64("typed_draft_bytes", *s.typed_draft_bytes);
  if (!s.pending_logical_inputs.empty()) {
    w.serialize_field_byte_buffers("pending_logical_inputs", s.pending_logical_inputs);
  }
  w.end_object();
}

namespace {
// A missing key keeps the preset fixed text; null means no reason.
json::Status decode_archive_reason(json::Content c, std::optional<std::string>& out) {
  return json::decode(c, out);
}
}  // namespace

json::Status decode(json::Content c, HandoffSession& out) {
  out = HandoffSession{};
  out.archive_unavailable_reason = std::string(kHandoffArchiveUnavailable);
  return json::StructReader("struct HandoffSession")
      .field("archive_unavailable_reason", Presence::Defaulted, out.archive_unavailable_reason,
             &decode_archive_reason)
      .optional_trailing("archive_binding", out.archive_binding)
      .required("session_id", out.session_id)
      .required("pid", out.pid)
      .optional_trailing("child_start", out.child_start)
      .required("cwd", out.cwd)
      .required("rows", out.rows)
      .required("cols", out.cols)
      .optional("snapshot", out.snapshot)
      .optional_trailing("notice_snapshot", out.notice_snapshot)
      .field("agent_provider", Presence::OptionalTrailing, out.agent_provider,
             &decode_opt_agent_provider)
      .optional_trailing("cli_version", out.cli_version)
      .defaulted("status", out.status)
      .defaulted("status_observed", out.status_observed)
      .defaulted("kind", out.kind)
      .optional_trailing("provider_session_id", out.provider_session_id)
      .defaulted("agent_fd_count", out.agent_fd_count)
      .optional_trailing("agent_spawn", out.agent_spawn)
      .defaulted("operator_input_only", out.operator_input_only)
      .defaulted("input_policy_classified", out.input_policy_classified)
      .defaulted("raw_input_draft_active", out.raw_input_draft_active)
      .defaulted("raw_input_draft_state_known", out.raw_input_draft_state_known)
      .optional_trailing("typed_draft_bytes", out.typed_draft_bytes)
      .defaulted("pending_logical_inputs", out.pending_logical_inputs)
      .read(c);
}

// ---------------------------------------------------------------- debug texts

std::string debug_text(const SessionInfo& v) {
  return fmt::format(
      "SessionInfo {{ session_id: {}, pid: {}, cwd: {}, state: {}, idle_seconds: {}, status: {}, "
      "status_observed: {}, kind: {}, composer_text: {}, composer_attestation: {} }}",
      json::debug_quote(v.session_id), v.pid, json::debug_quote(v.cwd), debug_text(v.state), v.idle_seconds,
      debug_name(v.status), v.status_observed, debug_name(v.kind),
      debug_opt(v.composer_text, [](const std::string& s) { return json::debug_quote(s); }),
      debug_name(v.composer_attestation));
}

std::string debug_text(const TerminalSnapshot& v) {
  return fmt::format(
      "TerminalSnapshot {{ version: {}, rows: {}, cols: {}, cursor_row: {}, cursor_col: {}, "
      "cursor_visible: {}, saved_at: {}, sequence: {}, vt: {} }}",
      v.version, v.rows, v.cols, v.cursor_row, v.cursor_col, v.cursor_visible, v.saved_at,
      v.sequence, json::debug_quote(v.vt));
}

std::string debug_text(const TerminalAttemptBinding& v) {
  return fmt::format("TerminalAttemptBinding {{ task_id: {}, spawned_run_id: {} }}",
                     json::debug_quote(v.task_id), json::debug_quote(v.spawned_run_id));
}

std::string debug_text(const TerminalAttemptArchive& v) {
  return fmt::format(
      "TerminalAttemptArchive {{ binding: {}, session_id: {}, cwd: {}, snapshot: {}, "
      "unavailable_reason: {}, observed_exit_code: {} }}",
      debug_text(v.binding), json::debug_quote(v.session_id), json::debug_quote(v.cwd),
      debug_opt(v.snapshot, [](const TerminalSnapshot& s) { return debug_text(s); }),
      debug_opt(v.unavailable_reason, [](const std::string& s) { return json::debug_quote(s); }),
      debug_opt(v.observed_exit_code, [](std::int32_t c) { return std::to_string(c); }));
}

std::string debug_text(const AgentSpawnParams& v) {
  std::string env = "{";
  bool first = true;
  for (const auto& [k, val] : v.env) {
    if (!first) env.append(", ");
    first = false;
    env.append(json::debug_quote(k));
    env.append(": ");
    env.append(json::debug_quote(val));
  }
  env.push_back('}');
  auto q = [](const std::string& s) { return json::debug_quote(s); };
  return fmt::format(
      "AgentSpawnParams {{ agent_provider: {}, prompt: {}, cwd: {}, env: {}, model: {}, effort: {}, "
      "permission_mode: {}, allowed_tools: {}, disallowed_tools: {}, max_turns: {}, "
      "max_budget_usd: {}, system_prompt: {}, mcp_config_path: {}, executable: {} }}",
      debug_name(v.agent_provider), json::debug_quote(v.prompt), json::debug_quote(v.cwd), env,
      debug_opt(v.model, q), debug_opt(v.effort, q), debug_opt(v.permission_mode, q),
      debug_list(v.allowed_tools, q), debug_list(v.disallowed_tools, q),
      debug_opt(v.max_turns, [](std::uint32_t n) { return std::to_string(n); }),
      debug_opt(v.max_budget_usd, [](double d) { return json::format_float_description(d); }),
      debug_opt(v.system_prompt, q), debug_opt(v.mcp_config_path, q), debug_opt(v.executable, q));
}

std::string debug_text(const HandoffSession& v) {
  auto q = [](const std::string& s) { return json::debug_quote(s); };
  auto snap = [](const TerminalSnapshot& s) { return debug_text(s); };
  return fmt::format(
      "HandoffSession {{ archive_unavailable_reason: {}, archive_binding: {}, session_id: {}, "
      "pid: {}, child_start: {}, cwd: {}, rows: {}, cols: {}, snapshot: {}, notice_snapshot: {}, "
      "agent_provider: {}, cli_version: {}, status: {}, status_observed: {}, kind: {}, "
      "provider_session_id: {}, agent_fd_count: {}, agent_spawn: {}, operator_input_only: {}, "
      "input_policy_classified: {}, raw_input_draft_active: {}, raw_input_draft_state_known: {}, "
      "typed_draft_bytes: {}, pending_logical_inputs: {} }}",
      debug_opt(v.archive_unavailable_reason, q),
      debug_opt(v.archive_binding, [](const TerminalAttemptBinding& b) { return debug_text(b); }),
      json::debug_quote(v.session_id), v.pid,
      debug_opt(v.child_start,
                [](const std::pair<std::uint64_t, std::uint64_t>& p) {
                  return fmt::format("({}, {})", p.first, p.second);
                }),
      json::debug_quote(v.cwd), v.rows, v.cols, debug_opt(v.snapshot, snap),
      debug_opt(v.notice_snapshot, snap),
      debug_opt(v.agent_provider, [](AgentProvider p) { return std::string(debug_name(p)); }),
      debug_opt(v.cli_version, q), debug_name(v.status), v.status_observed, debug_name(v.kind),
      debug_opt(v.provider_session_id, q), v.agent_fd_count,
      debug_opt(v.agent_spawn, [](const AgentSpawnParams& p) { return debug_text(p); }),
      v.operator_input_only, v.input_policy_classified, v.raw_input_draft_active,
      v.raw_input_draft_state_known,
      debug_opt(v.typed_draft_bytes, [](std::uint64_t n) { return std::to_string(n); }),
      debug_list(v.pending_logical_inputs, [](const std::vector<std::uint8_t>& b) {
        return debug_list(b, [](std::uint8_t x) { return std::to_string(x); });
      }));
}

}  // namespace orvel::daemon
