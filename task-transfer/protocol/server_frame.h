#pragma once

// Server frames: the frames of the stream that carries a task's visual
// companion (and, in general, session state) from the node that owns the task
// to a node that observes it. 19 kinds tagged by "type". The owner seals each
// frame inside a companion owner payload; the observer reads it from the
// opened payload and hands it to the desktop application inside a
// "companion_event" control event.
//
// Two written forms of one frame: streamed (control events) with "type" first
// and the members in declaration order; as an untyped value (owner payloads),
// whose objects list their members by name. Both leave out the same members:
// every absent optional one, and the lists "stream_kinds", "capabilities" and
// "assets" when empty.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/json.h"
#include "json/record.h"
#include "orvel-agent-protocol/codec.h"
#include "orvel-agent-protocol/event.h"
#include "orvel-agent-protocol/provider.h"

namespace orvel::transfer_protocol {

using AgentProvider = orvel::agent_protocol::AgentProvider;
using AgentEvent = orvel::agent_protocol::AgentEvent;

enum class StreamKind : std::uint8_t { Agent, Terminal, Companion, TaskSummary };
inline constexpr std::string_view kStreamKindNames[] = {"agent", "terminal", "companion", "task_summary"};

// Unknown capability names read as Unknown (and are written back as "unknown").
enum class OspCapability : std::uint8_t {
  CompanionAttachmentEpoch,
  CompanionEventEpoch,
  TermInputBoundary,
  TermScrollbackWindow,
  AgentHistoryWindow,
  TerminalGeometry,
  TerminalActiveView,
  Unknown,
};
inline constexpr std::string_view kOspCapabilityNames[] = {
    "companion_attachment_epoch", "companion_event_epoch", "term_input_boundary",
    "term_scrollback_window",     "agent_history_window",  "terminal_geometry",
    "terminal_active_view",       "unknown"};

enum class DocumentKind : std::uint8_t { Fragment, FullDocument };
inline constexpr std::string_view kDocumentKindNames[] = {"fragment", "full_document"};

enum class StateScope : std::uint8_t { Tasks, Repos, Blockers, Settings };
inline constexpr std::string_view kStateScopeNames[] = {"tasks", "repos", "blockers", "settings"};

inline json::NameList json_names(StreamKind) { return kStreamKindNames; }
inline json::NameList json_names(OspCapability) { return kOspCapabilityNames; }
inline json::NameList json_names(DocumentKind) { return kDocumentKindNames; }
inline json::NameList json_names(StateScope) { return kStateScopeNames; }
// A capability name outside the set reads as Unknown instead of failing.
json::Status decode(json::Content c, OspCapability& out);

// One agent event of an agent frame, with its sequence number.
struct FrameAgentEvent {
  static constexpr std::string_view json_name = "FrameAgentEvent";
  std::uint64_t seq = 0;
  AgentEvent event;
  bool operator==(const FrameAgentEvent&) const = default;
};
template <class V>
void fields(FrameAgentEvent& x, V& v) {
  v("seq", x.seq);
  v("event", x.event);
}

// One file that a companion document uses, with its content.
struct CompanionAsset {
  static constexpr std::string_view json_name = "CompanionAsset";
  std::string name;
  std::string content_type;
  std::string digest;
  std::string data_b64;
  bool operator==(const CompanionAsset&) const = default;
};
template <class V>
void fields(CompanionAsset& x, V& v) {
  v("name", x.name);
  v("content_type", x.content_type);
  v("digest", x.digest);
  v("data_b64", x.data_b64);
}

// The state of one task. Its absent optional strings are written as null.
struct TaskStateChange {
  static constexpr std::string_view json_name = "TaskStateChange";
  std::uint8_t version = 0;
  std::string task_id;
  std::string activity;
  std::int64_t activity_revision = 0;
  std::optional<std::string> activity_changed_at;
  std::optional<std::string> unread_at;
  std::optional<std::string> runtime_state;
  std::string read_state;
  std::optional<std::string> last_output_preview;
  bool operator==(const TaskStateChange&) const = default;
};
template <class V>
void fields(TaskStateChange& x, V& v) {
  v("version", x.version);
  v("task_id", x.task_id);
  v("activity", x.activity);
  v("activity_revision", x.activity_revision);
  v("activity_changed_at", x.activity_changed_at);
  v("unread_at", x.unread_at);
  v("runtime_state", x.runtime_state);
  v("read_state", x.read_state);
  v("last_output_preview", x.last_output_preview);
}

namespace frame {
struct AuthOk {
  static constexpr std::string_view json_name = "AuthOk";
  std::vector<StreamKind> stream_kinds;
  std::vector<OspCapability> capabilities;
  bool operator==(const AuthOk&) const = default;
};
struct AgentSnapshot {
  static constexpr std::string_view json_name = "AgentSnapshot";
  std::string task_id;
  std::uint64_t next_seq = 0;
  std::vector<FrameAgentEvent> events;
  std::optional<std::uint64_t> history_start_seq;
  std::optional<std::uint64_t> history_from_seq;
  std::optional<bool> resumed;
  bool operator==(const AgentSnapshot&) const = default;
};
struct AgentHistoryChunk {
  static constexpr std::string_view json_name = "AgentHistoryChunk";
  std::string task_id;
  std::uint64_t request_id = 0;
  std::uint64_t start_seq = 0;
  std::uint64_t end_seq = 0;
  std::uint64_t after_seq = 0;
  std::vector<FrameAgentEvent> events;
  bool operator==(const AgentHistoryChunk&) const = default;
};
struct AgentEvent {
  static constexpr std::string_view json_name = "AgentEvent";
  std::string task_id;
  std::uint64_t seq = 0;
  transfer_protocol::AgentEvent event;
  bool operator==(const AgentEvent&) const = default;
};
struct TermSnapshot {
  static constexpr std::string_view json_name = "TermSnapshot";
  std::string task_id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::string data_b64;
  std::optional<AgentProvider> agent_provider;
  std::optional<std::uint64_t> stream_id;
  std::optional<std::uint64_t> stream_offset;
  std::optional<std::uint64_t> history_id;
  std::optional<std::uint32_t> scrollback_lines;
  bool operator==(const TermSnapshot&) const = default;
};
struct TermResumed {
  static constexpr std::string_view json_name = "TermResumed";
  std::string task_id;
  std::uint64_t stream_id = 0;
  std::uint64_t offset = 0;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::optional<AgentProvider> agent_provider;
  std::optional<std::uint64_t> history_id;
  std::optional<std::uint32_t> scrollback_lines;
  bool operator==(const TermResumed&) const = default;
};
struct TermScrollbackChunk {
  static constexpr std::string_view json_name = "TermScrollbackChunk";
  std::string task_id;
  std::uint64_t request_id = 0;
  std::uint64_t history_id = 0;
  std::uint32_t start_line = 0;
  std::uint32_t end_line = 0;
  std::string data_b64;
  std::uint32_t remaining_lines = 0;
  bool operator==(const TermScrollbackChunk&) const = default;
};
struct TermOutput {
  static constexpr std::string_view json_name = "TermOutput";
  std::string task_id;
  std::string data_b64;
  bool operator==(const TermOutput&) const = default;
};
struct TaskSummary {
  static constexpr std::string_view json_name = "TaskSummary";
  std::string task_id;
  std::optional<std::string> snippet;
  std::string activity;
  std::string runtime_state;
  std::uint64_t revision = 0;
  bool operator==(const TaskSummary&) const = default;
};
struct CompanionSnapshot {
  static constexpr std::string_view json_name = "CompanionSnapshot";
  std::string task_id;
  std::string session_id;
  std::string revision;
  DocumentKind document_kind = DocumentKind::Fragment;
  std::string html;
  std::optional<std::string> source_origin;
  std::vector<CompanionAsset> assets;
  std::optional<std::uint64_t> attachment_epoch;
  bool operator==(const CompanionSnapshot&) const = default;
};
struct CompanionSnapshotChunk {
  static constexpr std::string_view json_name = "CompanionSnapshotChunk";
  std::string task_id;
  std::string transfer_id;
  std::uint32_t index = 0;
  std::uint32_t count = 0;
  std::string data;
  std::optional<std::uint64_t> attachment_epoch;
  bool operator==(const CompanionSnapshotChunk&) const = default;
};
struct CompanionUnavailable {
  static constexpr std::string_view json_name = "CompanionUnavailable";
  std::string task_id;
  std::optional<std::uint64_t> attachment_epoch;
  bool operator==(const CompanionUnavailable&) const = default;
};
struct CompanionEventResult {
  static constexpr std::string_view json_name = "CompanionEventResult";
  std::string task_id;
  std::optional<std::string> session_id;
  std::optional<std::string> revision;
  std::string event_id;
  bool accepted = false;
  std::optional<std::string> code;
  std::optional<std::string> message;
  std::optional<std::uint64_t> attachment_epoch;
  bool operator==(const CompanionEventResult&) const = default;
};
struct CompanionError {
  static constexpr std::string_view json_name = "CompanionError";
  std::string task_id;
  std::string code;
  std::string message;
  std::optional<std::uint64_t> attachment_epoch;
  bool operator==(const CompanionError&) const = default;
};
struct StatusChanged {
  static constexpr std::string_view json_name = "StatusChanged";
  std::string task_id;
  std::string status;
  bool operator==(const StatusChanged&) const = default;
};
struct StateChanged {
  static constexpr std::string_view json_name = "StateChanged";
  StateScope scope = StateScope::Tasks;
  std::optional<TaskStateChange> task_state;
  bool operator==(const StateChanged&) const = default;
};
struct SessionExit {
  static constexpr std::string_view json_name = "SessionExit";
  std::string task_id;
  std::int32_t code = 0;
  bool operator==(const SessionExit&) const = default;
};
struct Response {
  static constexpr std::string_view json_name = "Response";
  std::uint64_t id = 0;
  std::uint16_t status = 0;
  std::optional<json::Value> body;  // null reads as absent
  bool operator==(const Response&) const = default;
};
struct Error {
  static constexpr std::string_view json_name = "Error";
  std::optional<std::string> task_id;
  std::string code;
  std::string message;
  bool operator==(const Error&) const = default;
};

// Field tables: declaration order.
template <class V>
void fields(AuthOk& x, V& v) {
  v("stream_kinds", x.stream_kinds, json::defaulted, json::omit_absent);
  v("capabilities", x.capabilities, json::defaulted, json::omit_absent);
}
template <class V>
void fields(AgentSnapshot& x, V& v) {
  v("task_id", x.task_id);
  v("next_seq", x.next_seq);
  v("events", x.events);
  v("history_start_seq", x.history_start_seq, json::trailing, json::omit_absent);
  v("history_from_seq", x.history_from_seq, json::trailing, json::omit_absent);
  v("resumed", x.resumed, json::trailing, json::omit_absent);
}
template <class V>
void fields(AgentHistoryChunk& x, V& v) {
  v("task_id", x.task_id);
  v("request_id", x.request_id);
  v("start_seq", x.start_seq);
  v("end_seq", x.end_seq);
  v("after_seq", x.after_seq);
  v("events", x.events);
}
template <class V>
void fields(AgentEvent& x, V& v) {
  v("task_id", x.task_id);
  v("seq", x.seq);
  v("event", x.event);
}
template <class V>
void fields(TermSnapshot& x, V& v) {
  v("task_id", x.task_id);
  v("cols", x.cols);
  v("rows", x.rows);
  v("data_b64", x.data_b64);
  v("agent_provider", x.agent_provider, json::trailing, json::omit_absent);
  v("stream_id", x.stream_id, json::trailing, json::omit_absent);
  v("stream_offset", x.stream_offset, json::trailing, json::omit_absent);
  v("history_id", x.history_id, json::trailing, json::omit_absent);
  v("scrollback_lines", x.scrollback_lines, json::trailing, json::omit_absent);
}
template <class V>
void fields(TermResumed& x, V& v) {
  v("task_id", x.task_id);
  v("stream_id", x.stream_id);
  v("offset", x.offset);
  v("cols", x.cols);
  v("rows", x.rows);
  v("agent_provider", x.agent_provider, json::trailing, json::omit_absent);
  v("history_id", x.history_id, json::trailing, json::omit_absent);
  v("scrollback_lines", x.scrollback_lines, json::trailing, json::omit_absent);
}
template <class V>
void fields(TermScrollbackChunk& x, V& v) {
  v("task_id", x.task_id);
  v("request_id", x.request_id);
  v("history_id", x.history_id);
  v("start_line", x.start_line);
  v("end_line", x.end_line);
  v("data_b64", x.data_b64);
  v("remaining_lines", x.remaining_lines);
}
template <class V>
void fields(TermOutput& x, V& v) {
  v("task_id", x.task_id);
  v("data_b64", x.data_b64);
}
template <class V>
void fields(TaskSummary& x, V& v) {
  v("task_id", x.task_id);
  v("snippet", x.snippet, json::trailing, json::omit_absent);
  v("activity", x.activity);
  v("runtime_state", x.runtime_state);
  v("revision", x.revision);
}
template <class V>
void fields(CompanionSnapshot& x, V& v) {
  v("task_id", x.task_id);
  v("session_id", x.session_id);
  v("revision", x.revision);
  v("document_kind", x.document_kind);
  v("html", x.html);
  v("source_origin", x.source_origin, json::trailing, json::omit_absent);
  v("assets", x.assets, json::defaulted, json::omit_absent);
  v("attachment_epoch", x.attachment_epoch, json::trailing, json::omit_absent);
}
template <class V>
void fields(CompanionSnapshotChunk& x, V& v) {
  v("task_id", x.task_id);
  v("transfer_id", x.transfer_id);
  v("index", x.index);
  v("count", x.count);
  v("data", x.data);
  v("attachment_epoch", x.attachment_epoch, json::trailing, json::omit_absent);
}
template <class V>
void fields(CompanionUnavailable& x, V& v) {
  v("task_id", x.task_id);
  v("attachment_epoch", x.attachment_epoch, json::trailing, json::omit_absent);
}
template <class V>
void fields(CompanionEventResult& x, V& v) {
  v("task_id", x.task_id);
  v("session_id", x.session_id, json::trailing, json::omit_absent);
  v("revision", x.revision, json::trailing, json::omit_absent);
  v("event_id", x.event_id);
  v("accepted", x.accepted);
  v("code", x.code, json::trailing, json::omit_absent);
  v("message", x.message, json::trailing, json::omit_absent);
  v("attachment_epoch", x.attachment_epoch, json::trailing, json::omit_absent);
}
template <class V>
void fields(CompanionError& x, V& v) {
  v("task_id", x.task_id);
  v("code", x.code);
  v("message", x.message);
  v("attachment_epoch", x.attachment_epoch, json::trailing, json::omit_absent);
}
template <class V>
void fields(StatusChanged& x, V& v) {
  v("task_id", x.task_id);
  v("status", x.status);
}
template <class V>
void fields(StateChanged& x, V& v) {
  v("scope", x.scope);
  v("task_state", x.task_state, json::trailing, json::omit_absent);
}
template <class V>
void fields(SessionExit& x, V& v) {
  v("task_id", x.task_id);
  v("code", x.code);
}
template <class V>
void fields(Response& x, V& v) {
  v("id", x.id);
  v("status", x.status);
  v("body", x.body, json::trailing, json::omit_absent);
}
template <class V>
void fields(Error& x, V& v) {
  v("task_id", x.task_id, json::trailing, json::omit_absent);
  v("code", x.code);
  v("message", x.message);
}
}  // namespace frame

struct ServerFrame {
  static constexpr std::string_view json_name = "ServerFrame";
  static constexpr json::Tagging json_tagging{.key = "type", .names = json::Case::Snake};
  using AuthOk = frame::AuthOk;
  using AgentSnapshot = frame::AgentSnapshot;
  using AgentHistoryChunk = frame::AgentHistoryChunk;
  using AgentEvent = frame::AgentEvent;
  using TermSnapshot = frame::TermSnapshot;
  using TermResumed = frame::TermResumed;
  using TermScrollbackChunk = frame::TermScrollbackChunk;
  using TermOutput = frame::TermOutput;
  using TaskSummary = frame::TaskSummary;
  using CompanionSnapshot = frame::CompanionSnapshot;
  using CompanionSnapshotChunk = frame::CompanionSnapshotChunk;
  using CompanionUnavailable = frame::CompanionUnavailable;
  using CompanionEventResult = frame::CompanionEventResult;
  using CompanionError = frame::CompanionError;
  using StatusChanged = frame::StatusChanged;
  using StateChanged = frame::StateChanged;
  using SessionExit = frame::SessionExit;
  using Response = frame::Response;
  using Error = frame::Error;

  using Variant = std::variant<AuthOk, AgentSnapshot, AgentHistoryChunk, AgentEvent, TermSnapshot,
                               TermResumed, TermScrollbackChunk, TermOutput, TaskSummary,
                               CompanionSnapshot, CompanionSnapshotChunk, CompanionUnavailable,
                               CompanionEventResult, CompanionError, StatusChanged, StateChanged,
                               SessionExit, Response, Error>;
  Variant value;

  // The same kind with equal members; lists element by element (so two
  // snapshots whose assets differ only in order are unequal).
  bool operator==(const ServerFrame&) const = default;
};

inline constexpr std::size_t kServerFrameKinds = 19;

// The streamed form: "type" first, members in declaration order.
std::string server_frame_to_json(const ServerFrame& frame);

// Whether the companion channel carries this kind (the four companion kinds).
bool is_companion_frame(const ServerFrame& frame);

// Reads a frame out of an opened owner payload (an untyped value, so members
// are met in byte order of their names and errors carry no position). The tag
// must be a string naming one of the 19 kinds; agent events inside may name
// theirs by index.
std::expected<ServerFrame, json::Error> server_frame_from_json(const json::Value& value);
json::Status decode_server_frame(json::Content c, ServerFrame& out);
// The frame as the owner seals it: an untyped value, members in byte order,
// the same members left out as in the streamed form.
json::Value serialize_server_frame(const ServerFrame& frame);

// The companion scan worker's comparisons: same length, then pairwise.
bool companion_assets_equal(const std::vector<CompanionAsset>& a, const std::vector<CompanionAsset>& b);
bool frame_agent_events_eq(const std::vector<FrameAgentEvent>& a, const std::vector<FrameAgentEvent>& b);

// ---------------------------------------------------------------- companion owner payloads

// What the owner of a task seals for an observer of its visual companion: the
// answer to an observation ("observe_companion_ack", no frame), a frame line
// ("companion_frame") or the result of a companion event.
struct CompanionOwnerPayload {
  static constexpr std::string_view json_name = "CompanionOwnerPayload";
  static constexpr json::RecordOptions json_options{.short_array = json::ShortArray::Elements,
                                                    .long_array = json::LongArray::FewerElements};
  std::string operation;
  std::string request_id;
  std::string task_id;
  std::string generation;
  std::string stream_nonce;
  std::string observation_challenge;
  std::uint64_t sequence = 0;
  std::optional<ServerFrame> frame;
  bool operator==(const CompanionOwnerPayload&) const = default;
};
// The frame's tag must be a string here too.
struct FrameCodec {
  static json::Status read(json::Content c, ServerFrame& out) { return decode_server_frame(c, out); }
  static void write(json::Writer& w, const ServerFrame& frame) { encode(w, frame); }
};
template <class V>
void fields(CompanionOwnerPayload& x, V& v) {
  v("operation", x.operation);
  v("request_id", x.request_id);
  v("task_id", x.task_id);
  v("generation", x.generation);
  v("stream_nonce", x.stream_nonce);
  v("observation_challenge", x.observation_challenge);
  v("sequence", x.sequence);
  v("frame", x.frame, json::with<FrameCodec>);
}
// Reads the opened payload (an untyped value; a long array fails with "fewer
// elements in array").
std::expected<CompanionOwnerPayload, json::Error> companion_owner_payload_from_json(const json::Value& value);
// The payload as an untyped value (a frame, or null when there is none).
json::Value companion_owner_payload_to_json(const CompanionOwnerPayload& payload);

}  // namespace orvel::transfer_protocol
