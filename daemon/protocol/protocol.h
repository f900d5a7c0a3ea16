#pragma once

// The daemon socket's client protocol: `Command` lines in, `Event` lines out,
// one compact JSON object per line, tagged by "type".

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "daemon/protocol/enums.h"
#include "daemon/protocol/errors.h"
#include "daemon/protocol/records.h"
#include "json/json.h"
#include "orvel-agent-protocol/codec.h"
#include "orvel-agent-protocol/event.h"

namespace orvel::daemon {

using Bytes = std::vector<std::uint8_t>;
using SeqAgentEvent = orvel::agent_protocol::SeqAgentEvent;
using PermissionDecision = orvel::agent_protocol::PermissionDecision;

// ---------------------------------------------------------------- Command variants
// Variants with the same fields share a shape; the index keeps them apart.

namespace cmd {
template <std::size_t I>
struct AttemptRequest {
  std::string attempt_id;
  bool operator==(const AttemptRequest&) const = default;
};
template <std::size_t I>
struct Version {
  std::uint32_t version = 0;
  bool operator==(const Version&) const = default;
};
struct Spawn {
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
struct AttachSnapshot {
  std::string session_id;
  bool emulate_terminal = false;
  bool operator==(const AttachSnapshot&) const = default;
};
template <std::size_t I>
struct SessionRequest {
  std::string session_id;
  bool operator==(const SessionRequest&) const = default;
};
template <std::size_t I>
struct SessionInput {
  std::string session_id;
  Bytes data;
  bool operator==(const SessionInput&) const = default;
};
template <std::size_t I>
struct GuardedInput {
  std::string session_id;
  std::uint32_t expected_pid = 0;
  Bytes data;
  bool operator==(const GuardedInput&) const = default;
};
struct RawInputIfSession {
  std::string session_id;
  std::uint32_t expected_pid = 0;
  Bytes data;
  InputClass input_class = InputClass::Draft;  // "class"
  bool operator==(const RawInputIfSession&) const = default;
};
template <std::size_t I>
struct Unit {
  bool operator==(const Unit&) const = default;
};
struct AuthorizeServer {
  std::uint32_t pid = 0;
  bool operator==(const AuthorizeServer&) const = default;
};
struct ClassifyInput {
  std::string session_id;
  bool operator_input_only = false;
  bool operator==(const ClassifyInput&) const = default;
};
template <std::size_t I>
struct Resize {
  std::string session_id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  bool operator==(const Resize&) const = default;
};
struct RegisterViewer {
  std::string session_id;
  std::string viewer_id;
  ViewerRole role = ViewerRole::Local;
  std::uint64_t generation = 0;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  bool visible = true;
  bool operator==(const RegisterViewer&) const = default;
};
struct Signal {
  std::string session_id;
  std::string signal;
  bool operator==(const Signal&) const = default;
};
struct SeedSnapshot {
  std::string session_id;
  TerminalSnapshot snapshot;
  bool operator==(const SeedSnapshot&) const = default;
};
struct SpawnAgent {
  std::string session_id;
  AgentSpawnParams params;
  bool operator==(const SpawnAgent&) const = default;
};
struct AttachAgent {
  std::string session_id;
  std::uint64_t from_seq = 0;
  bool operator==(const AttachAgent&) const = default;
};
struct AgentInput {
  std::string session_id;
  std::string text;
  bool operator==(const AgentInput&) const = default;
};
struct AgentPermission {
  std::string session_id;
  std::string request_id;
  PermissionDecision decision;
  bool operator==(const AgentPermission&) const = default;
};
struct AgentSetModel {
  std::string session_id;
  std::string model;
  bool operator==(const AgentSetModel&) const = default;
};
}  // namespace cmd

struct Command {
  using ReadAttemptArchive = cmd::AttemptRequest<0>;
  using ReleaseAttemptArchive = cmd::AttemptRequest<1>;
  using NegotiateProtectedInput = cmd::Version<2>;
  using NegotiateRawInput = cmd::Version<3>;
  using NegotiateTerminalGeometry = cmd::Version<4>;
  using Spawn = cmd::Spawn;
  using AttachSnapshot = cmd::AttachSnapshot;
  using Detach = cmd::SessionRequest<7>;
  using Input = cmd::SessionInput<8>;
  using InputBoundary = cmd::SessionInput<9>;
  using InputControl = cmd::SessionInput<10>;
  using InputIfSession = cmd::GuardedInput<11>;
  using RawInputIfSession = cmd::RawInputIfSession;
  using SubmitInput = cmd::SessionInput<13>;
  using SubmitInputIfSession = cmd::GuardedInput<14>;
  using InputNoReply = cmd::SessionInput<15>;
  using InputBoundaryNoReply = cmd::SessionInput<16>;
  using InputControlNoReply = cmd::SessionInput<17>;
  using OperatorInput = cmd::SessionInput<18>;
  using SystemInput = cmd::SessionInput<19>;
  using AdoptOperator = cmd::Unit<20>;
  using AuthorizeServer = cmd::AuthorizeServer;
  using ClassifyInput = cmd::ClassifyInput;
  using Resize = cmd::Resize<23>;
  using ResizeNoReply = cmd::Resize<24>;
  using RegisterViewer = cmd::RegisterViewer;
  using ActiveViewer = cmd::SessionRequest<26>;
  using TakeoverViewer = cmd::SessionRequest<27>;
  using ReleaseViewer = cmd::SessionRequest<28>;
  using Signal = cmd::Signal;
  using Kill = cmd::SessionRequest<30>;
  using List = cmd::Unit<31>;
  using Subscribe = cmd::Unit<32>;
  using Observe = cmd::SessionRequest<33>;
  using ObserveSnapshot = cmd::SessionRequest<34>;
  using Unobserve = cmd::SessionRequest<35>;
  using Snapshot = cmd::SessionRequest<36>;
  using SeedSnapshot = cmd::SeedSnapshot;
  using Handoff = cmd::Version<38>;
  using HandoffAdopted = cmd::Version<39>;
  using SpawnAgent = cmd::SpawnAgent;
  using AttachAgent = cmd::AttachAgent;
  using AgentInput = cmd::AgentInput;
  using AgentPermission = cmd::AgentPermission;
  using AgentInterrupt = cmd::SessionRequest<44>;
  using AgentSetModel = cmd::AgentSetModel;

  // Alternatives in declaration order: the index is the variant index.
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

inline constexpr std::size_t kCommandVariantCount = 46;
extern const std::string_view kCommandNames[kCommandVariantCount];

// ---------------------------------------------------------------- Event variants

namespace ev {
struct AttemptArchive {
  std::optional<TerminalAttemptArchive> archive;
  bool operator==(const AttemptArchive&) const = default;
};
template <std::size_t I>
struct Version {
  std::uint32_t version = 0;
  bool operator==(const Version&) const = default;
};
struct Output {
  std::string session_id;
  Bytes data;
  bool operator==(const Output&) const = default;
};
struct Exit {
  std::string session_id;
  std::int32_t code = 0;
  std::optional<std::string> resume_session_id;
  bool killed = false;
  bool operator==(const Exit&) const = default;
};
struct StatusChanged {
  std::string session_id;
  AgentStatus status = AgentStatus::Idle;
  std::optional<std::string> waiting_prompt_snippet;
  bool operator==(const StatusChanged&) const = default;
};
struct SessionCreated {
  std::string session_id;
  bool operator==(const SessionCreated&) const = default;
};
struct ComposerChanged {
  std::string session_id;
  std::optional<std::string> composer_text;
  ComposerAttestation composer_attestation = ComposerAttestation::Unknown;
  bool operator==(const ComposerChanged&) const = default;
};
struct ProviderNotice {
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
struct SessionList {
  std::vector<SessionInfo> sessions;
  bool operator==(const SessionList&) const = default;
};
template <std::size_t I>
struct Unit {
  bool operator==(const Unit&) const = default;
};
struct Error {
  std::optional<ErrorCode> code;
  std::string message;
  bool operator==(const Error&) const = default;
};
struct Snapshot {
  std::string session_id;
  TerminalSnapshot snapshot;
  std::optional<AgentProvider> agent_provider;
  bool operator==(const Snapshot&) const = default;
};
struct HandoffReady {
  std::vector<HandoffSession> sessions;
  bool operator==(const HandoffReady&) const = default;
};
struct AgentSnapshot {
  std::string session_id;
  std::uint64_t next_seq = 0;
  std::vector<SeqAgentEvent> events;
  bool operator==(const AgentSnapshot&) const = default;
};
struct AgentEvent {
  std::string session_id;
  std::uint64_t seq = 0;
  orvel::agent_protocol::AgentEvent event = orvel::agent_protocol::AgentEvent::TurnStarted{};
  bool operator==(const AgentEvent&) const = default;
};
}  // namespace ev

struct Event {
  using AttemptArchive = ev::AttemptArchive;
  using ProtectedInputReady = ev::Version<1>;
  using RawInputReady = ev::Version<2>;
  using TerminalGeometryReady = ev::Version<3>;
  using Output = ev::Output;
  using Exit = ev::Exit;
  using StatusChanged = ev::StatusChanged;
  using SessionCreated = ev::SessionCreated;
  using ComposerChanged = ev::ComposerChanged;
  using ProviderNotice = ev::ProviderNotice;
  using SessionList = ev::SessionList;
  using Ok = ev::Unit<11>;
  using Error = ev::Error;
  using Snapshot = ev::Snapshot;
  using HandoffReady = ev::HandoffReady;
  using HandoffUnsupported = ev::Unit<15>;
  using ShuttingDown = ev::Unit<16>;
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

inline constexpr std::size_t kEventVariantCount = 19;
extern const std::string_view kEventNames[kEventVariantCount];

// ---------------------------------------------------------------- writing

// Appends the compact object: "type" first, then the fields in declaration order.
void serialize_command(json::Writer& w, const Command& command);
void serialize_event(json::Writer& w, const Event& event);
std::string command_to_json_string(const Command& command);
// The Event's text, built once for every subscriber (starts from 128 bytes).
std::string event_to_json_string(const Event& event);
// Writes the Event's text and "\n" to a blocking descriptor, whole.
std::expected<void, std::string> write_event_line(int fd, const Event& event);

// ---------------------------------------------------------------- reading

// Reads one line (only blanks may follow the value). Errors of the tag stage
// carry a position, errors of the variant's fields do not.
std::expected<Command, json::Error> json_deserialize_command(std::string_view line);
// The same with a caller's document, kept warm across lines.
std::expected<Command, json::Error> json_deserialize_command(json::Document& doc, std::string_view line);
// Reads one Event; `depth_budget` bounds the nesting (128: 127 open at once).
std::expected<Event, json::Error> json_deserialize_event(std::string_view text,
                                                         std::uint32_t depth_budget = 128);

// The successor's reading of the old daemon's answer to its handoff request.
std::expected<std::vector<HandoffSession>, HandoffResponseError> read_handoff_response(
    std::string_view line);

// Debug texts: "Resize { session_id: \"s1\", cols: 80, rows: 24 }", "List".
std::string debug_text(const Command& command);
std::string debug_text(const Event& event);

}  // namespace orvel::daemon
