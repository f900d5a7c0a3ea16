#pragma once

// The daemon protocol's small enumerations: wire names (declaration order),
// debug names, writers and readers.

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

// Wire names in declaration order.
template <typename E>
struct EnumNames;

#define ORVEL_DAEMON_ENUM_NAMES(Type, ...)                            \
  template <>                                                         \
  struct EnumNames<Type> {                                            \
    static constexpr std::string_view wire[] = {__VA_ARGS__};         \
    static constexpr std::span<const std::string_view> list() { return wire; } \
  };

ORVEL_DAEMON_ENUM_NAMES(SessionKind, "pty", "agent")
ORVEL_DAEMON_ENUM_NAMES(ComposerAttestation, "typed", "not-typed", "unknown")
ORVEL_DAEMON_ENUM_NAMES(InputClass, "draft", "submission", "control")
ORVEL_DAEMON_ENUM_NAMES(ViewerRole, "local", "remote")
ORVEL_DAEMON_ENUM_NAMES(AgentStatus, "busy", "waiting", "idle")
ORVEL_DAEMON_ENUM_NAMES(NoticeKind, "quota-rejection")
ORVEL_DAEMON_ENUM_NAMES(ErrorCode, "session_not_found", "session_incarnation_mismatch",
                        "session_already_exists", "handoff_lost", "handoff_unauthorized",
                        "handoff_version_mismatch", "pty_spawn_failed", "pty_clone_failed",
                        "headless_terminal_init_failed", "write_failed", "unknown_signal",
                        "agent_spawn_failed", "not_agent_session", "unknown_permission_request",
                        "retry_on_successor", "input_unauthorized",
                        "protected_input_protocol_required")
ORVEL_DAEMON_ENUM_NAMES(AgentProvider, "claude", "copilot", "codex", "opencode", "antigravity")
#undef ORVEL_DAEMON_ENUM_NAMES

template <typename E>
std::string_view wire_name(E value) {
  return EnumNames<E>::wire[static_cast<std::size_t>(value)];
}

// Debug (and log) spelling: PascalCase.
std::string_view debug_name(SessionKind v);
std::string_view debug_name(ComposerAttestation v);
std::string_view debug_name(InputClass v);
std::string_view debug_name(ViewerRole v);
std::string_view debug_name(AgentStatus v);
std::string_view debug_name(NoticeKind v);
std::string_view debug_name(ErrorCode v);
std::string_view debug_name(AgentProvider v);

// Writes the wire name as a JSON string.
template <typename E>
void write_enum(json::Writer& w, E value) {
  w.string(wire_name(value));
}

// Reads from a buffered value: the name in a string, or {"name":null} / {"name":{}}.
template <typename E>
json::Status decode_enum(json::Content c, E& out) {
  auto idx = json::read_unit_enum(c, EnumNames<E>::list());
  if (!idx) return json::fail(std::move(idx.error()));
  out = static_cast<E>(*idx);
  return {};
}

// Buffered-value readers found by the JSON library for fields of these types.
inline json::Status decode(json::Content c, SessionKind& out) { return decode_enum(c, out); }
inline json::Status decode(json::Content c, ComposerAttestation& out) { return decode_enum(c, out); }
inline json::Status decode(json::Content c, InputClass& out) { return decode_enum(c, out); }
inline json::Status decode(json::Content c, ViewerRole& out) { return decode_enum(c, out); }
inline json::Status decode(json::Content c, AgentStatus& out) { return decode_enum(c, out); }
inline json::Status decode(json::Content c, NoticeKind& out) { return decode_enum(c, out); }
inline json::Status decode(json::Content c, ErrorCode& out) { return decode_enum(c, out); }
// Writer hooks of the JSON library, so these can be fields of records.
inline void encode(json::Writer& w, SessionKind v) { write_enum(w, v); }
inline void encode(json::Writer& w, ComposerAttestation v) { write_enum(w, v); }
inline void encode(json::Writer& w, InputClass v) { write_enum(w, v); }
inline void encode(json::Writer& w, ViewerRole v) { write_enum(w, v); }
inline void encode(json::Writer& w, AgentStatus v) { write_enum(w, v); }
inline void encode(json::Writer& w, NoticeKind v) { write_enum(w, v); }
inline void encode(json::Writer& w, ErrorCode v) { write_enum(w, v); }

json::Status decode_agent_provider(json::Content c, AgentProvider& out);
json::Status decode_opt_agent_provider(json::Content c, std::optional<AgentProvider>& out);
void serialize_agent_provider(json::Writer& w, AgentProvider provider);
void serialize_error_code(json::Writer& w, ErrorCode code);

// Reading an enumeration straight from the text of a file (the detection rule
// file): the name in a string, or a one-entry object {"name":null}; any other
// JSON value is "expected value". Needs a document read with positions.
json::Status decode_text_enum(json::Content c, std::span<const std::string_view> names,
                              std::size_t& index);
// `json_read_agent_provider`, the AgentStatus and NoticeKind readers of the rule file.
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

void serialize_session_state(json::Writer& w, const SessionState& state);
inline void encode(json::Writer& w, const SessionState& state) { serialize_session_state(w, state); }
json::Status decode(json::Content c, SessionState& out);
std::string debug_text(const SessionState& state);

}  // namespace orvel::daemon
