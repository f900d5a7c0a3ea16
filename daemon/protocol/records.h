#pragma once

// The daemon's session records, each described once by its field table: the
// writer (field order, omission rules), the readers (object and array forms) and
// the debug text all follow from it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/protocol/enums.h"
#include "orvel-agent-protocol/adapter.h"

namespace orvel::daemon {

struct SessionInfo {
  static constexpr std::string_view json_name = "SessionInfo";
  std::string session_id;
  std::uint32_t pid = 0;
  std::string cwd;
  SessionState state;
  std::uint64_t idle_seconds = 0;
  AgentStatus status = AgentStatus::Idle;
  bool status_observed = false;
  SessionKind kind = SessionKind::Pty;
  std::optional<std::string> composer_text;
  ComposerAttestation composer_attestation = ComposerAttestation::Unknown;
  bool operator==(const SessionInfo&) const = default;
};
template <class V>
void fields(SessionInfo& x, V& v) {
  v("session_id", x.session_id);
  v("pid", x.pid);
  v("cwd", x.cwd);
  v("state", x.state);
  v("idle_seconds", x.idle_seconds);
  v("status", x.status);
  v("status_observed", x.status_observed, json::defaulted);
  v("kind", x.kind, json::defaulted);
  v("composer_text", x.composer_text, json::trailing, json::omit_absent);
  v("composer_attestation", x.composer_attestation, json::defaulted);
}

struct TerminalSnapshot {
  static constexpr std::string_view json_name = "TerminalSnapshot";
  std::uint32_t version = 1;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  std::uint16_t cursor_row = 0;
  std::uint16_t cursor_col = 0;
  bool cursor_visible = true;
  std::uint64_t saved_at = 0;
  std::uint64_t sequence = 0;
  std::string vt;
  bool operator==(const TerminalSnapshot&) const = default;
};
template <class V>
void fields(TerminalSnapshot& x, V& v) {
  v("version", x.version);
  v("rows", x.rows);
  v("cols", x.cols);
  v("cursor_row", x.cursor_row);
  v("cursor_col", x.cursor_col);
  v("cursor_visible", x.cursor_visible, json::defaulted);
  v("saved_at", x.saved_at, json::defaulted);
  v("sequence", x.sequence, json::defaulted);
  v("vt", x.vt);
}

struct TerminalAttemptBinding {
  static constexpr std::string_view json_name = "TerminalAttemptBinding";
  std::string task_id;
  std::string spawned_run_id;
  bool operator==(const TerminalAttemptBinding&) const = default;
};
template <class V>
void fields(TerminalAttemptBinding& x, V& v) {
  v("task_id", x.task_id);
  v("spawned_run_id", x.spawned_run_id);
}

struct TerminalAttemptArchive {
  static constexpr std::string_view json_name = "TerminalAttemptArchive";
  TerminalAttemptBinding binding;
  std::string session_id;
  std::string cwd;
  std::optional<TerminalSnapshot> snapshot;
  std::optional<std::string> unavailable_reason;
  std::optional<std::int32_t> observed_exit_code;
  bool operator==(const TerminalAttemptArchive&) const = default;
};
template <class V>
void fields(TerminalAttemptArchive& x, V& v) {
  v("binding", x.binding);
  v("session_id", x.session_id);
  v("cwd", x.cwd);
  v("snapshot", x.snapshot);
  v("unavailable_reason", x.unavailable_reason);
  v("observed_exit_code", x.observed_exit_code);
}

// The record of Command::SpawnAgent and HandoffSession::agent_spawn. What the
// provider adapter takes is held as the adapter's own settings, so the runtime hands
// `settings` over as it stands; the wire order interleaves the two.
struct AgentSpawnParams {
  static constexpr std::string_view json_name = "AgentSpawnParams";
  AgentProvider agent_provider = AgentProvider::Claude;
  orvel::agent_protocol::AgentSpawnSettings settings;
  std::map<std::string, std::string> env;
  std::optional<std::string> executable;
  bool operator==(const AgentSpawnParams&) const = default;
};
template <class V>
void fields(AgentSpawnParams& x, V& v) {
  auto& s = x.settings;
  v("agent_provider", x.agent_provider);
  v("prompt", s.prompt);
  v("cwd", s.cwd);
  v("env", x.env, json::defaulted);
  v("model", s.model, json::trailing);
  v("effort", s.effort, json::trailing);
  v("permission_mode", s.permission_mode, json::trailing);
  v("allowed_tools", s.allowed_tools, json::defaulted);
  v("disallowed_tools", s.disallowed_tools, json::defaulted);
  v("max_turns", s.max_turns, json::trailing);
  v("max_budget_usd", s.max_budget_usd, json::trailing);
  v("system_prompt", s.system_prompt, json::trailing);
  v("mcp_config_path", s.mcp_config_path, json::trailing);
  v("executable", x.executable, json::trailing);
}

inline constexpr std::string_view kHandoffArchiveUnavailable =
    "Handoff archive retention provenance unavailable";

struct HandoffSession {
  static constexpr std::string_view json_name = "HandoffSession";
  std::optional<std::string> archive_unavailable_reason;
  std::optional<TerminalAttemptBinding> archive_binding;
  std::string session_id;
  std::uint32_t pid = 0;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> child_start;
  std::string cwd;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  std::optional<TerminalSnapshot> snapshot;
  std::optional<TerminalSnapshot> notice_snapshot;
  std::optional<AgentProvider> agent_provider;
  std::optional<std::string> cli_version;
  AgentStatus status = AgentStatus::Idle;
  bool status_observed = false;
  SessionKind kind = SessionKind::Pty;
  std::optional<std::string> provider_session_id;
  std::uint8_t agent_fd_count = 0;
  std::optional<AgentSpawnParams> agent_spawn;
  bool operator_input_only = false;
  bool input_policy_classified = false;
  bool raw_input_draft_active = false;
  bool raw_input_draft_state_known = false;
  std::optional<std::uint64_t> typed_draft_bytes;
  std::vector<std::vector<std::uint8_t>> pending_logical_inputs;
  bool operator==(const HandoffSession&) const = default;
};
template <class V>
void fields(HandoffSession& x, V& v) {
  // A missing key reads as the fixed text; null means no reason.
  v("archive_unavailable_reason", x.archive_unavailable_reason, json::defaulted,
    json::preset(+[](std::optional<std::string>& r) { r = std::string(kHandoffArchiveUnavailable); }));
  v("archive_binding", x.archive_binding, json::trailing, json::omit_absent);
  v("session_id", x.session_id);
  v("pid", x.pid);
  v("child_start", x.child_start, json::trailing, json::omit_absent);
  v("cwd", x.cwd);
  v("rows", x.rows);
  v("cols", x.cols);
  v("snapshot", x.snapshot);
  v("notice_snapshot", x.notice_snapshot, json::trailing, json::omit_absent);
  v("agent_provider", x.agent_provider, json::trailing);
  v("cli_version", x.cli_version, json::trailing, json::omit_absent);
  v("status", x.status, json::defaulted);
  v("status_observed", x.status_observed, json::defaulted);
  v("kind", x.kind, json::defaulted);
  v("provider_session_id", x.provider_session_id, json::trailing, json::omit_absent);
  v("agent_fd_count", x.agent_fd_count, json::defaulted);
  v("agent_spawn", x.agent_spawn, json::trailing, json::omit_absent);
  v("operator_input_only", x.operator_input_only, json::defaulted);
  v("input_policy_classified", x.input_policy_classified, json::defaulted);
  v("raw_input_draft_active", x.raw_input_draft_active, json::defaulted);
  v("raw_input_draft_state_known", x.raw_input_draft_state_known, json::defaulted);
  v("typed_draft_bytes", x.typed_draft_bytes, json::trailing, json::omit_absent);
  v("pending_logical_inputs", x.pending_logical_inputs, json::defaulted, json::omit_absent);
}

}  // namespace orvel::daemon
