#pragma once

// The daemon socket's client protocol: `Command` lines in, `Event` lines out,
// one compact JSON object per line, tagged by "type".

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <utility>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "daemon/protocol/enums.h"
#include "daemon/protocol/errors.h"
#include "daemon/protocol/records.h"
#include "json/json.h"
#include "orvel-agent-protocol/codec.h"
#include "orvel-agent-protocol/debug.h"
#include "orvel-agent-protocol/event.h"

namespace orvel::daemon {

using Bytes = std::vector<std::uint8_t>;
using SeqAgentEvent = orvel::agent_protocol::SeqAgentEvent;
using PermissionDecision = orvel::agent_protocol::PermissionDecision;

// ---------------------------------------------------------------- Command variants
// Variants with the same fields share a shape; the name tells them apart.

namespace cmd {
template <json::Name N>
struct AttemptRequest {
  static constexpr std::string_view json_name = N.view();
  std::string attempt_id;
  bool operator==(const AttemptRequest&) const = default;
};
template <json::Name N, class V>
void fields(AttemptRequest<N>& x, V& v) {
  v("attempt_id", x.attempt_id);
}

template <json::Name N>
struct Version {
  static constexpr std::string_view json_name = N.view();
  std::uint32_t version = 0;
  bool operator==(const Version&) const = default;
};
template <json::Name N, class V>
void fields(Version<N>& x, V& v) {
  v("version", x.version);
}

struct Spawn {
  static constexpr std::string_view json_name = "Spawn";
  std::string session_id;
  std::string executable;
  std::vector<std::string> args;
  std::string cwd;
  std::map<std::string, std::string> env;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::optional<AgentProvider> agent_provider;
  std::optional<std::string> agent_executable;
  std::optional<Bytes> terminal_prelude;
  bool operator_input_only = false;
  bool operator==(const Spawn&) const = default;
};
template <class V>
void fields(Spawn& x, V& v) {
  v("session_id", x.session_id);
  v("executable", x.executable);
  v("args", x.args);
  v("cwd", x.cwd);
  v("env", x.env);
  v("cols", x.cols);
  v("rows", x.rows);
  v("agent_provider", x.agent_provider, json::trailing);
  v("agent_executable", x.agent_executable, json::trailing, json::omit_absent);
  v("terminal_prelude", x.terminal_prelude, json::trailing, json::omit_absent);
  v("operator_input_only", x.operator_input_only, json::defaulted);
}

struct AttachSnapshot {
  static constexpr std::string_view json_name = "AttachSnapshot";
  std::string session_id;
  bool emulate_terminal = false;
  bool operator==(const AttachSnapshot&) const = default;
};
template <class V>
void fields(AttachSnapshot& x, V& v) {
  v("session_id", x.session_id);
  v("emulate_terminal", x.emulate_terminal, json::defaulted);
}

template <json::Name N>
struct SessionRequest {
  static constexpr std::string_view json_name = N.view();
  std::string session_id;
  bool operator==(const SessionRequest&) const = default;
};
template <json::Name N, class V>
void fields(SessionRequest<N>& x, V& v) {
  v("session_id", x.session_id);
}

template <json::Name N>
struct SessionInput {
  static constexpr std::string_view json_name = N.view();
  std::string session_id;
  Bytes data;
  bool operator==(const SessionInput&) const = default;
};
template <json::Name N, class V>
void fields(SessionInput<N>& x, V& v) {
  v("session_id", x.session_id);
  v("data", x.data);
}

template <json::Name N>
struct GuardedInput {
  static constexpr std::string_view json_name = N.view();
  std::string session_id;
  std::uint32_t expected_pid = 0;
  Bytes data;
  bool operator==(const GuardedInput&) const = default;
};
template <json::Name N, class V>
void fields(GuardedInput<N>& x, V& v) {
  v("session_id", x.session_id);
  v("expected_pid", x.expected_pid);
  v("data", x.data);
}

struct RawInputIfSession {
  static constexpr std::string_view json_name = "RawInputIfSession";
  std::string session_id;
  std::uint32_t expected_pid = 0;
  Bytes data;
  InputClass input_class = InputClass::Draft;  // "class"
  bool operator==(const RawInputIfSession&) const = default;
};
template <class V>
void fields(RawInputIfSession& x, V& v) {
  v("session_id", x.session_id);
  v("expected_pid", x.expected_pid);
  v("data", x.data);
  v("class", x.input_class);
}

struct AuthorizeServer {
  static constexpr std::string_view json_name = "AuthorizeServer";
  std::uint32_t pid = 0;
  bool operator==(const AuthorizeServer&) const = default;
};
template <class V>
void fields(AuthorizeServer& x, V& v) {
  v("pid", x.pid);
}

struct ClassifyInput {
  static constexpr std::string_view json_name = "ClassifyInput";
  std::string session_id;
  bool operator_input_only = false;
  bool operator==(const ClassifyInput&) const = default;
};
template <class V>
void fields(ClassifyInput& x, V& v) {
  v("session_id", x.session_id);
  v("operator_input_only", x.operator_input_only);
}

template <json::Name N>
struct Resize {
  static constexpr std::string_view json_name = N.view();
  std::string session_id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  bool operator==(const Resize&) const = default;
};
template <json::Name N, class V>
void fields(Resize<N>& x, V& v) {
  v("session_id", x.session_id);
  v("cols", x.cols);
  v("rows", x.rows);
}

struct RegisterViewer {
  static constexpr std::string_view json_name = "RegisterViewer";
  std::string session_id;
  std::string viewer_id;
  ViewerRole role = ViewerRole::Local;
  std::uint64_t generation = 0;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  bool visible = true;
  bool operator==(const RegisterViewer&) const = default;
};
template <class V>
void fields(RegisterViewer& x, V& v) {
  v("session_id", x.session_id);
  v("viewer_id", x.viewer_id);
  v("role", x.role);
  v("generation", x.generation);
  v("cols", x.cols);
  v("rows", x.rows);
  v("visible", x.visible, json::defaulted);
}

struct Signal {
  static constexpr std::string_view json_name = "Signal";
  std::string session_id;
  std::string signal;
  bool operator==(const Signal&) const = default;
};
template <class V>
void fields(Signal& x, V& v) {
  v("session_id", x.session_id);
  v("signal", x.signal);
}

struct SeedSnapshot {
  static constexpr std::string_view json_name = "SeedSnapshot";
  std::string session_id;
  TerminalSnapshot snapshot;
  bool operator==(const SeedSnapshot&) const = default;
};
template <class V>
void fields(SeedSnapshot& x, V& v) {
  v("session_id", x.session_id);
  v("snapshot", x.snapshot);
}

struct SpawnAgent {
  static constexpr std::string_view json_name = "SpawnAgent";
  std::string session_id;
  AgentSpawnParams params;
  bool operator==(const SpawnAgent&) const = default;
};
template <class V>
void fields(SpawnAgent& x, V& v) {
  v("session_id", x.session_id);
  v("params", x.params);
}

struct AttachAgent {
  static constexpr std::string_view json_name = "AttachAgent";
  std::string session_id;
  std::uint64_t from_seq = 0;
  bool operator==(const AttachAgent&) const = default;
};
template <class V>
void fields(AttachAgent& x, V& v) {
  v("session_id", x.session_id);
  v("from_seq", x.from_seq, json::defaulted);
}

struct AgentInput {
  static constexpr std::string_view json_name = "AgentInput";
  std::string session_id;
  std::string text;
  bool operator==(const AgentInput&) const = default;
};
template <class V>
void fields(AgentInput& x, V& v) {
  v("session_id", x.session_id);
  v("text", x.text);
}

struct AgentPermission {
  static constexpr std::string_view json_name = "AgentPermission";
  std::string session_id;
  std::string request_id;
  PermissionDecision decision;
  bool operator==(const AgentPermission&) const = default;
};
template <class V>
void fields(AgentPermission& x, V& v) {
  v("session_id", x.session_id);
  v("request_id", x.request_id);
  v("decision", x.decision);
}

struct AgentSetModel {
  static constexpr std::string_view json_name = "AgentSetModel";
  std::string session_id;
  std::string model;
  bool operator==(const AgentSetModel&) const = default;
};
template <class V>
void fields(AgentSetModel& x, V& v) {
  v("session_id", x.session_id);
  v("model", x.model);
}
}  // namespace cmd

struct Command {
  static constexpr std::string_view json_name = "Command";
  static constexpr json::Tagging json_tagging{};

  using ReadAttemptArchive = cmd::AttemptRequest<"ReadAttemptArchive">;
  using ReleaseAttemptArchive = cmd::AttemptRequest<"ReleaseAttemptArchive">;
  using NegotiateProtectedInput = cmd::Version<"NegotiateProtectedInput">;
  using NegotiateRawInput = cmd::Version<"NegotiateRawInput">;
  using NegotiateTerminalGeometry = cmd::Version<"NegotiateTerminalGeometry">;
  using Spawn = cmd::Spawn;
  using AttachSnapshot = cmd::AttachSnapshot;
  using Detach = cmd::SessionRequest<"Detach">;
  using Input = cmd::SessionInput<"Input">;
  using InputBoundary = cmd::SessionInput<"InputBoundary">;
  using InputControl = cmd::SessionInput<"InputControl">;
  using InputIfSession = cmd::GuardedInput<"InputIfSession">;
  using RawInputIfSession = cmd::RawInputIfSession;
  using SubmitInput = cmd::SessionInput<"SubmitInput">;
  using SubmitInputIfSession = cmd::GuardedInput<"SubmitInputIfSession">;
  using InputNoReply = cmd::SessionInput<"InputNoReply">;
  using InputBoundaryNoReply = cmd::SessionInput<"InputBoundaryNoReply">;
  using InputControlNoReply = cmd::SessionInput<"InputControlNoReply">;
  using OperatorInput = cmd::SessionInput<"OperatorInput">;
  using SystemInput = cmd::SessionInput<"SystemInput">;
  using AdoptOperator = json::Unit<"AdoptOperator">;
  using AuthorizeServer = cmd::AuthorizeServer;
  using ClassifyInput = cmd::ClassifyInput;
  using Resize = cmd::Resize<"Resize">;
  using ResizeNoReply = cmd::Resize<"ResizeNoReply">;
  using RegisterViewer = cmd::RegisterViewer;
  using ActiveViewer = cmd::SessionRequest<"ActiveViewer">;
  using TakeoverViewer = cmd::SessionRequest<"TakeoverViewer">;
  using ReleaseViewer = cmd::SessionRequest<"ReleaseViewer">;
  using Signal = cmd::Signal;
  using Kill = cmd::SessionRequest<"Kill">;
  using List = json::Unit<"List">;
  using Subscribe = json::Unit<"Subscribe">;
  using Observe = cmd::SessionRequest<"Observe">;
  using ObserveSnapshot = cmd::SessionRequest<"ObserveSnapshot">;
  using Unobserve = cmd::SessionRequest<"Unobserve">;
  using Snapshot = cmd::SessionRequest<"Snapshot">;
  using SeedSnapshot = cmd::SeedSnapshot;
  using Handoff = cmd::Version<"Handoff">;
  using HandoffAdopted = cmd::Version<"HandoffAdopted">;
  using SpawnAgent = cmd::SpawnAgent;
  using AttachAgent = cmd::AttachAgent;
  using AgentInput = cmd::AgentInput;
  using AgentPermission = cmd::AgentPermission;
  using AgentInterrupt = cmd::SessionRequest<"AgentInterrupt">;
  using AgentSetModel = cmd::AgentSetModel;

  // Alternatives in declaration order: the position is the variant index, and the
  // order of the names in "unknown variant" texts.
  using Variant = std::variant<
      ReadAttemptArchive, ReleaseAttemptArchive, NegotiateProtectedInput, NegotiateRawInput,
      NegotiateTerminalGeometry, Spawn, AttachSnapshot, Detach, Input, InputBoundary, InputControl,
      InputIfSession, RawInputIfSession, SubmitInput, SubmitInputIfSession, InputNoReply,
      InputBoundaryNoReply, InputControlNoReply, OperatorInput, SystemInput, AdoptOperator,
      AuthorizeServer, ClassifyInput, Resize, ResizeNoReply, RegisterViewer, ActiveViewer,
      TakeoverViewer, ReleaseViewer, Signal, Kill, List, Subscribe, Observe, ObserveSnapshot,
      Unobserve, Snapshot, SeedSnapshot, Handoff, HandoffAdopted, SpawnAgent, AttachAgent, AgentInput,
      AgentPermission, AgentInterrupt, AgentSetModel>;
  Variant value;

  bool operator==(const Command&) const = default;
};

inline constexpr std::size_t kCommandVariantCount = std::variant_size_v<Command::Variant>;
static_assert(kCommandVariantCount == 46);

// ---------------------------------------------------------------- Event variants

namespace ev {
struct AttemptArchive {
  static constexpr std::string_view json_name = "AttemptArchive";
  std::optional<TerminalAttemptArchive> archive;
  bool operator==(const AttemptArchive&) const = default;
};
template <class V>
void fields(AttemptArchive& x, V& v) {
  v("archive", x.archive);
}

template <json::Name N>
struct Version {
  static constexpr std::string_view json_name = N.view();
  std::uint32_t version = 0;
  bool operator==(const Version&) const = default;
};
template <json::Name N, class V>
void fields(Version<N>& x, V& v) {
  v("version", x.version);
}

struct Output {
  static constexpr std::string_view json_name = "Output";
  std::string session_id;
  Bytes data;
  bool operator==(const Output&) const = default;
};
template <class V>
void fields(Output& x, V& v) {
  v("session_id", x.session_id);
  v("data", x.data);
}

struct Exit {
  static constexpr std::string_view json_name = "Exit";
  std::string session_id;
  std::int32_t code = 0;
  std::optional<std::string> resume_session_id;
  bool killed = false;
  bool operator==(const Exit&) const = default;
};
template <class V>
void fields(Exit& x, V& v) {
  v("session_id", x.session_id);
  v("code", x.code);
  v("resume_session_id", x.resume_session_id, json::omit_absent);
  v("killed", x.killed, json::defaulted, json::omit_false);
}

struct StatusChanged {
  static constexpr std::string_view json_name = "StatusChanged";
  std::string session_id;
  AgentStatus status = AgentStatus::Idle;
  std::optional<std::string> waiting_prompt_snippet;
  bool operator==(const StatusChanged&) const = default;
};
template <class V>
void fields(StatusChanged& x, V& v) {
  v("session_id", x.session_id);
  v("status", x.status);
  v("waiting_prompt_snippet", x.waiting_prompt_snippet, json::trailing, json::omit_absent);
}

struct SessionCreated {
  static constexpr std::string_view json_name = "SessionCreated";
  std::string session_id;
  bool operator==(const SessionCreated&) const = default;
};
template <class V>
void fields(SessionCreated& x, V& v) {
  v("session_id", x.session_id);
}

struct ComposerChanged {
  static constexpr std::string_view json_name = "ComposerChanged";
  std::string session_id;
  std::optional<std::string> composer_text;
  ComposerAttestation composer_attestation = ComposerAttestation::Unknown;
  bool operator==(const ComposerChanged&) const = default;
};
template <class V>
void fields(ComposerChanged& x, V& v) {
  v("session_id", x.session_id);
  // "optional": the positional form may stop before it, so a short array names the
  // attestation's position.
  v("composer_text", x.composer_text, json::trailing, json::omit_absent);
  v("composer_attestation", x.composer_attestation);
}

struct ProviderNotice {
  static constexpr std::string_view json_name = "ProviderNotice";
  std::string session_id;
  NoticeKind kind = NoticeKind::QuotaRejection;
  SessionKind session_kind = SessionKind::Pty;
  std::optional<AgentProvider> agent_provider;
  std::string rule_id;
  std::optional<std::string> scope;
  std::string text;
  std::optional<std::string> cli_version;
  bool operator==(const ProviderNotice&) const = default;
};
template <class V>
void fields(ProviderNotice& x, V& v) {
  v("session_id", x.session_id);
  v("kind", x.kind);
  v("session_kind", x.session_kind, json::defaulted);
  v("agent_provider", x.agent_provider, json::trailing, json::omit_absent);
  v("rule_id", x.rule_id);
  v("scope", x.scope, json::trailing, json::omit_absent);
  v("text", x.text);
  v("cli_version", x.cli_version, json::trailing, json::omit_absent);
}

struct SessionList {
  static constexpr std::string_view json_name = "SessionList";
  std::vector<SessionInfo> sessions;
  bool operator==(const SessionList&) const = default;
};
template <class V>
void fields(SessionList& x, V& v) {
  v("sessions", x.sessions);
}

struct Error {
  static constexpr std::string_view json_name = "Error";
  std::optional<ErrorCode> code;
  std::string message;
  bool operator==(const Error&) const = default;
};
template <class V>
void fields(Error& x, V& v) {
  v("code", x.code, json::omit_absent);
  v("message", x.message);
}

struct Snapshot {
  static constexpr std::string_view json_name = "Snapshot";
  std::string session_id;
  TerminalSnapshot snapshot;
  std::optional<AgentProvider> agent_provider;
  bool operator==(const Snapshot&) const = default;
};
template <class V>
void fields(Snapshot& x, V& v) {
  v("session_id", x.session_id);
  v("snapshot", x.snapshot);
  v("agent_provider", x.agent_provider, json::trailing, json::omit_absent);
}

struct HandoffReady {
  static constexpr std::string_view json_name = "HandoffReady";
  std::vector<HandoffSession> sessions;
  bool operator==(const HandoffReady&) const = default;
};
template <class V>
void fields(HandoffReady& x, V& v) {
  v("sessions", x.sessions);
}

struct AgentSnapshot {
  static constexpr std::string_view json_name = "AgentSnapshot";
  std::string session_id;
  std::uint64_t next_seq = 0;
  std::vector<SeqAgentEvent> events;
  bool operator==(const AgentSnapshot&) const = default;
};
template <class V>
void fields(AgentSnapshot& x, V& v) {
  v("session_id", x.session_id);
  v("next_seq", x.next_seq);
  v("events", x.events);
}

struct AgentEvent {
  static constexpr std::string_view json_name = "AgentEvent";
  std::string session_id;
  std::uint64_t seq = 0;
  orvel::agent_protocol::AgentEvent event = orvel::agent_protocol::AgentEvent::TurnStarted{};
  bool operator==(const AgentEvent&) const = default;
};
template <class V>
void fields(AgentEvent& x, V& v) {
  v("session_id", x.session_id);
  v("seq", x.seq);
  v("event", x.event);
}
}  // namespace ev

struct Event {
  static constexpr std::string_view json_name = "Event";
  static constexpr json::Tagging json_tagging{};

  using AttemptArchive = ev::AttemptArchive;
  using ProtectedInputReady = ev::Version<"ProtectedInputReady">;
  using RawInputReady = ev::Version<"RawInputReady">;
  using TerminalGeometryReady = ev::Version<"TerminalGeometryReady">;
  using Output = ev::Output;
  using Exit = ev::Exit;
  using StatusChanged = ev::StatusChanged;
  using SessionCreated = ev::SessionCreated;
  using ComposerChanged = ev::ComposerChanged;
  using ProviderNotice = ev::ProviderNotice;
  using SessionList = ev::SessionList;
  using Ok = json::Unit<"Ok">;
  using Error = ev::Error;
  using Snapshot = ev::Snapshot;
  using HandoffReady = ev::HandoffReady;
  using HandoffUnsupported = json::Unit<"HandoffUnsupported">;
  using ShuttingDown = json::Unit<"ShuttingDown">;
  using AgentSnapshot = ev::AgentSnapshot;
  using AgentEvent = ev::AgentEvent;

  using Variant = std::variant<AttemptArchive, ProtectedInputReady, RawInputReady,
                               TerminalGeometryReady, Output, Exit, StatusChanged, SessionCreated,
                               ComposerChanged, ProviderNotice, SessionList, Ok, Error, Snapshot,
                               HandoffReady, HandoffUnsupported, ShuttingDown, AgentSnapshot,
                               AgentEvent>;
  Variant value;

  bool operator==(const Event&) const = default;
};

inline constexpr std::size_t kEventVariantCount = std::variant_size_v<Event::Variant>;
static_assert(kEventVariantCount == 19);

// An Error event: its fixed message and, where the failure has one, its code.
Event error_event(std::optional<ErrorCode> code, std::string message);

// ---------------------------------------------------------------- writing

// Commands and events are written by encode(json::Writer&, const T&) (field tables
// above): the compact object, "type" first, the fields in declaration order.
std::string command_to_json_string(const Command& command);
// The Event's text, built once for every subscriber (starts from 128 bytes).
std::string event_to_json_string(const Event& event);
// A HandoffReady line from its records' texts (json::to_string of each, made
// side by side where the records are collected): joined, the pieces are
// event_to_json_string of the event and "\n". They view `records`.
std::vector<std::string_view> handoff_ready_line(std::span<const std::string> records);
// Writes the Event's text and "\n" to a blocking descriptor, whole.
std::expected<void, std::string> write_event_line(int fd, const Event& event);

// ---------------------------------------------------------------- reading

// Reads one line (only blanks may follow the value). Errors of the tag stage
// carry a position, errors of the variant's fields do not.
std::expected<Command, json::Error> json_deserialize_command(std::string_view line);
// The same with a caller's document, kept warm across lines. After a line whose
// buffers outgrew json::kKeptReaderBytes the document gives them back.
std::expected<Command, json::Error> json_deserialize_command(json::Document& doc, std::string_view line);
// Reads one Event; `depth_budget` bounds the nesting (128: 127 open at once).
std::expected<Event, json::Error> json_deserialize_event(std::string_view text,
                                                         std::uint32_t depth_budget = 128);

// The successor's reading of the old daemon's answer to its handoff request.
std::expected<std::vector<HandoffSession>, HandoffResponseError> read_handoff_response(
    std::string_view line);

// The same, while the line arrives: each record of a HandoffReady line as this
// daemon writes it is read on threads of the reader's own as soon as its last
// byte is there, so that little is left to read once the line has come whole.
class HandoffResponseReader {
 public:
  HandoffResponseReader();
  ~HandoffResponseReader();
  HandoffResponseReader(const HandoffResponseReader&) = delete;
  HandoffResponseReader& operator=(const HandoffResponseReader&) = delete;

  // `line`: the line so far. The bytes given stay where they are, unchanged,
  // until finish() has returned or the reader has gone.
  void feed(std::string_view line);
  // The whole line (without its end), as read_handoff_response reads it.
  std::expected<std::vector<HandoffSession>, HandoffResponseError> finish(std::string_view line);
  // After finish() gave records: for each, the characters of its snapshot's
  // `vt` string as the line holds them (escapes unresolved); empty when the
  // record has no snapshot or its text was not kept (read at the end).
  const std::vector<std::string_view>& written_vts() const { return written_vts_; }

 private:
  enum class Expect : std::uint8_t { Head, FirstRecord, Record, CommaOrEnd, Close, Done, Other };
  struct Work;
  // Finds the records complete in `line`, from where the last call stopped.
  void scan(std::string_view line);

  Expect expect_ = Expect::Head;
  std::size_t at_ = 0;
  // Inside a record: where it began, its nesting, and inside one of its
  // strings where the string (or its text after an escaped quote) began.
  bool in_record_ = false;
  bool in_string_ = false;
  std::size_t record_start_ = 0;
  std::size_t depth_ = 0;
  std::size_t string_from_ = 0;
  // Complete records not handed to the readers yet (offsets into the line).
  std::vector<std::pair<std::size_t, std::size_t>> pending_;
  std::vector<std::string_view> written_vts_;
  std::unique_ptr<Work> work_;
};

// Debug texts come from json::debug_text: "Resize { session_id: \"s1\", cols: 80, rows: 24 }", "List".

}  // namespace orvel::daemon
