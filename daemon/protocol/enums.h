#pragma once

// The daemon protocol's small enumerations.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "json/json.h"
#include "orvel-agent-protocol/provider.h"

namespace orvel::daemon {

namespace json = orvel::json;

enum class SessionKind : std::uint8_t { Pty, Agent };
enum class ComposerAttestation : std::uint8_t { Typed, NotTyped, Unknown };
enum class InputClass : std::uint8_t { Draft, Submission, Control };
enum class ViewerRole : std::uint8_t { Local, Remote };
enum class AgentStatus : std::uint8_t { Busy, Waiting, Idle };
enum class NoticeKind : std::uint8_t { QuotaRejection };
enum class ErrorCode : std::uint8_t {
  SessionNotFound,
  SessionIncarnationMismatch,
  SessionAlreadyExists,
  HandoffLost,
  HandoffUnauthorized,
  HandoffVersionMismatch,
  PtySpawnFailed,
  PtyCloneFailed,
  HeadlessTerminalInitFailed,
  WriteFailed,
  UnknownSignal,
  AgentSpawnFailed,
  NotAgentSession,
  UnknownPermissionRequest,
  RetryOnSuccessor,
  InputUnauthorized,
  ProtectedInputProtocolRequired,
};
using AgentProvider = orvel::agent_protocol::AgentProvider;

// Wire names in declaration order; reading, writing and the PascalCase debug (and
// log) spelling come from json/record.h.
inline json::NameList json_names(SessionKind) {
  static constexpr std::string_view names[] = {"pty", "agent"};
  return names;
}
inline json::NameList json_names(ComposerAttestation) {
  static constexpr std::string_view names[] = {"typed", "not-typed", "unknown"};
  return names;
}
inline json::NameList json_names(InputClass) {
  static constexpr std::string_view names[] = {"draft", "submission", "control"};
  return names;
}
inline json::NameList json_names(ViewerRole) {
  static constexpr std::string_view names[] = {"local", "remote"};
  return names;
}
inline json::NameList json_names(AgentStatus) {
  static constexpr std::string_view names[] = {"busy", "waiting", "idle"};
  return names;
}
inline json::NameList json_names(NoticeKind) {
  static constexpr std::string_view names[] = {"quota-rejection"};
  return names;
}
inline json::NameList json_names(ErrorCode) {
  static constexpr std::string_view names[] = {
      "session_not_found",     "session_incarnation_mismatch", "session_already_exists",
      "handoff_lost",          "handoff_unauthorized",         "handoff_version_mismatch",
      "pty_spawn_failed",      "pty_clone_failed",             "headless_terminal_init_failed",
      "write_failed",          "unknown_signal",               "agent_spawn_failed",
      "not_agent_session",     "unknown_permission_request",   "retry_on_successor",
      "input_unauthorized",    "protected_input_protocol_required"};
  return names;
}

using json::debug_name;
using json::debug_text;
using json::wire_name;

// `json_read_agent_provider`, the AgentStatus and NoticeKind readers of the rule
// file: a whole text read straight (a string, or {"name":null}; anything else
// "expected value"), the first failure in text order.
std::expected<AgentProvider, json::Error> json_read_agent_provider(std::string_view text);
std::expected<AgentStatus, json::Error> json_read_agent_status(std::string_view text);
std::expected<NoticeKind, json::Error> json_read_notice_kind(std::string_view text);

// The state of a session's child.
struct SessionState {
  enum class Kind : std::uint8_t { Active, Suspended, Exited };
  Kind kind = Kind::Active;
  std::int32_t exit_code = 0;  // Exited only

  static SessionState active() { return {Kind::Active, 0}; }
  static SessionState suspended() { return {Kind::Suspended, 0}; }
  static SessionState exited(std::int32_t code) { return {Kind::Exited, code}; }
  bool operator==(const SessionState& o) const {
    return kind == o.kind && (kind != Kind::Exited || exit_code == o.exit_code);
  }
};

// "Active", "Suspended", {"Exited":code}.
void encode(json::Writer& w, const SessionState& state);
json::Status decode(json::Content c, SessionState& out);
std::string debug_text(const SessionState& state);

}  // namespace orvel::daemon
