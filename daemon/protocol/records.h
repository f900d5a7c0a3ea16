#pragma once

// The daemon's session records: writers (field order and omission rules) and
// readers (object and array forms).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/protocol/enums.h"

namespace orvel::daemon {

struct SessionInfo {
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

struct TerminalSnapshot {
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

struct TerminalAttemptBinding {
  std::string task_id;
  std::string spawned_run_id;
  bool operator==(const TerminalAttemptBinding&) const = default;
};

struct TerminalAttemptArchive {
  TerminalAttemptBinding binding;
  std::string session_id;
  std::string cwd;
  std::optional<TerminalSnapshot> snapshot;
  std::optional<std::string> unavailable_reason;
  std::optional<std::int32_t> observed_exit_code;
  bool operator==(const TerminalAttemptArchive&) const = default;
};

struct AgentSpawnParams {
  AgentProvider agent_provider = AgentProvider::Claude;
  std::string prompt;
  std::string cwd;
  std::map<std::string, std::string> env;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::string> permission_mode;
  std::vector<std::string> allowed_tools;
  std::vector<std::string> disallowed_tools;
  std::optional<std::uint32_t> max_turns;
  std::optional<double> max_budget_usd;
  std::optional<std::string> system_prompt;
  std::optional<std::string> mcp_config_path;
  std::optional<std::string> executable;
  bool operator==(const AgentSpawnParams&) const = default;
};

inline constexpr std::string_view kHandoffArchiveUnavailable =
    "Handoff archive retention provenance unavailable";

struct HandoffSession {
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

// Writers: one compact object each.
void serialize_session_info(json::Writer& w, const SessionInfo& info);
void serialize_terminal_snapshot(json::Writer& w, const TerminalSnapshot& snapshot);
void serialize_attempt_binding(json::Writer& w, const TerminalAttemptBinding& binding);
void serialize_attempt_archive(json::Writer& w, const TerminalAttemptArchive& archive);
void serialize_agent_spawn_params(json::Writer& w, const AgentSpawnParams& params);
void serialize_handoff_session(json::Writer& w, const HandoffSession& session);

// The JSON library's writer hooks, so records can be fields and list elements.
inline void encode(json::Writer& w, const SessionInfo& v) { serialize_session_info(w, v); }
inline void encode(json::Writer& w, const TerminalSnapshot& v) { serialize_terminal_snapshot(w, v); }
inline void encode(json::Writer& w, const TerminalAttemptBinding& v) { serialize_attempt_binding(w, v); }
inline void encode(json::Writer& w, const TerminalAttemptArchive& v) { serialize_attempt_archive(w, v); }
inline void encode(json::Writer& w, const AgentSpawnParams& v) { serialize_agent_spawn_params(w, v); }
inline void encode(json::Writer& w, const HandoffSession& v) { serialize_handoff_session(w, v); }

// Readers, object and array forms. From buffered entries their errors carry no
// position; read from a document with positions (a file) they do.
json::Status decode(json::Content c, SessionInfo& out);
json::Status decode(json::Content c, TerminalSnapshot& out);
json::Status decode(json::Content c, TerminalAttemptBinding& out);
json::Status decode(json::Content c, TerminalAttemptArchive& out);
json::Status decode(json::Content c, AgentSpawnParams& out);
json::Status decode(json::Content c, HandoffSession& out);

// Debug texts ("TerminalSnapshot { version: 1, ... }").
std::string debug_text(const SessionInfo& v);
std::string debug_text(const TerminalSnapshot& v);
std::string debug_text(const TerminalAttemptBinding& v);
std::string debug_text(const TerminalAttemptArchive& v);
std::string debug_text(const AgentSpawnParams& v);
std::string debug_text(const HandoffSession& v);

}  // namespace orvel::daemon
