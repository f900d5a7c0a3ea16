#pragma once

// Control requests: what the desktop application writes, one JSON line each,
// on the standard input of orvel-task-transfer. 42 kinds, tagged by "type";
// every kind's first field is "request_id".
//
// Reading takes the object form ("type" anywhere among the members) and the
// array form (tag first, then the fields in declaration order). Errors met
// while the line itself is read carry " at line {} column {}"; errors of a
// kind's fields carry none. The writer (tag first, fields in declaration
// order, absent optional fields left out) exists so that a read request can be
// written again; the service itself only reads them.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/json.h"
#include "json/record.h"
#include "task-transfer/protocol/common.h"

namespace orvel::transfer_protocol {

namespace creq {
// Kinds with the same fields share a shape; the name keeps them apart.
template <json::Name N>
struct SessionLease {
  static constexpr std::string_view json_name = N.view();
  std::string request_id;
  std::string target_peer_id;
  std::string session_id;
  std::string observer_lease_id;
  bool operator==(const SessionLease&) const = default;
};
template <json::Name N>
struct CompanionWatch {
  static constexpr std::string_view json_name = N.view();
  std::string request_id;
  std::string target_peer_id;
  std::string task_id;
  std::string generation;
  bool operator==(const CompanionWatch&) const = default;
};
template <json::Name N>
struct TaskRef {
  static constexpr std::string_view json_name = N.view();
  std::string request_id;
  std::string target_peer_id;
  std::string task_id;
  bool operator==(const TaskRef&) const = default;
};
struct NotifyTransferRefused {
  static constexpr std::string_view json_name = "NotifyTransferRefused";
  std::string request_id;
  std::string transfer_id;
  std::string source_peer_id;
  std::string source_task_id;
  std::string reason;
  bool operator==(const NotifyTransferRefused&) const = default;
};
struct UpsertExternalPeer {
  static constexpr std::string_view json_name = "UpsertExternalPeer";
  std::string request_id;
  ExternalPeer peer;
  bool operator==(const UpsertExternalPeer&) const = default;
};
struct RemoveExternalPeer {
  static constexpr std::string_view json_name = "RemoveExternalPeer";
  std::string request_id;
  std::string peer_id;
  bool operator==(const RemoveExternalPeer&) const = default;
};
struct SetTaskSnapshot {
  static constexpr std::string_view json_name = "SetTaskSnapshot";
  std::string request_id;
  json::Value snapshot;  // any value, null included
  bool operator==(const SetTaskSnapshot&) const = default;
};
struct SendPeerCompanionEvent {
  static constexpr std::string_view json_name = "SendPeerCompanionEvent";
  std::string request_id;
  std::string target_peer_id;
  std::string task_id;
  std::string session_id;
  std::string revision;
  std::string generation;
  CompanionEvent event;
  bool operator==(const SendPeerCompanionEvent&) const = default;
};
struct SendPeerSessionInput {
  static constexpr std::string_view json_name = "SendPeerSessionInput";
  std::string request_id;
  std::string target_peer_id;
  std::string session_id;
  Bytes data;
  bool submission_boundary = false;
  bool control_input = false;
  bool operator==(const SendPeerSessionInput&) const = default;
};
struct ResizePeerSession {
  static constexpr std::string_view json_name = "ResizePeerSession";
  std::string request_id;
  std::string target_peer_id;
  std::string session_id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  bool operator==(const ResizePeerSession&) const = default;
};
struct AdvancePeerTaskStage {
  static constexpr std::string_view json_name = "AdvancePeerTaskStage";
  std::string request_id;
  std::string target_peer_id;
  std::string task_id;
  std::optional<std::string> expected_transition_revision;
  bool operator==(const AdvancePeerTaskStage&) const = default;
};
struct ReadPeerTaskFile {
  static constexpr std::string_view json_name = "ReadPeerTaskFile";
  std::string request_id;
  std::string target_peer_id;
  std::string task_id;
  std::string path;
  bool operator==(const ReadPeerTaskFile&) const = default;
};
struct ReadPeerTaskDirectory {
  static constexpr std::string_view json_name = "ReadPeerTaskDirectory";
  std::string request_id;
  std::string target_peer_id;
  std::string task_id;
  std::string path;
  bool show_all_files = false;
  std::uint64_t offset = 0;  // read as "usize"
  std::uint64_t limit = 0;   // read as "usize"
  bool operator==(const ReadPeerTaskDirectory&) const = default;
};
struct ReadPeerTaskDiff {
  static constexpr std::string_view json_name = "ReadPeerTaskDiff";
  std::string request_id;
  std::string target_peer_id;
  std::string task_id;
  std::string scope;
  std::string mode;
  bool operator==(const ReadPeerTaskDiff&) const = default;
};
struct ReadPeerTaskGraph {
  static constexpr std::string_view json_name = "ReadPeerTaskGraph";
  std::string request_id;
  std::string target_peer_id;
  std::string task_id;
  std::optional<std::string> from_ref;
  bool operator==(const ReadPeerTaskGraph&) const = default;
};
struct ReadPeerTaskTerminalArchive {
  static constexpr std::string_view json_name = "ReadPeerTaskTerminalArchive";
  std::string request_id;
  std::string target_peer_id;
  std::string task_id;
  std::string run_id;
  bool operator==(const ReadPeerTaskTerminalArchive&) const = default;
};
struct MarkPeerTaskRead {
  static constexpr std::string_view json_name = "MarkPeerTaskRead";
  std::string request_id;
  std::string target_peer_id;
  std::string task_id;
  std::int64_t expected_activity_revision = 0;
  bool operator==(const MarkPeerTaskRead&) const = default;
};
struct StartPairing {
  static constexpr std::string_view json_name = "StartPairing";
  std::string request_id;
  std::string target_peer_id;
  bool operator==(const StartPairing&) const = default;
};
struct AcceptPairing {
  static constexpr std::string_view json_name = "AcceptPairing";
  std::string request_id;
  std::string pairing_request_id;
  std::string verification_code;
  bool operator==(const AcceptPairing&) const = default;
};
struct RejectPairing {
  static constexpr std::string_view json_name = "RejectPairing";
  std::string request_id;
  std::string pairing_request_id;
  bool operator==(const RejectPairing&) const = default;
};
struct StageTransferArtifact {
  static constexpr std::string_view json_name = "StageTransferArtifact";
  std::string request_id;
  std::string transfer_id;
  std::string artifact_id;
  std::string path;
  bool owned = false;
  bool operator==(const StageTransferArtifact&) const = default;
};
struct FetchTransferArtifact {
  static constexpr std::string_view json_name = "FetchTransferArtifact";
  std::string request_id;
  std::string transfer_id;
  std::string artifact_id;
  bool operator==(const FetchTransferArtifact&) const = default;
};
struct PrepareTransferPreflight {
  static constexpr std::string_view json_name = "PrepareTransferPreflight";
  std::string request_id;
  std::string source_task_id;
  std::string target_peer_id;
  TransferTransport transport = TransferTransport::Auto;
  bool operator==(const PrepareTransferPreflight&) const = default;
};
struct RequestTaskPull {
  static constexpr std::string_view json_name = "RequestTaskPull";
  std::string request_id;
  std::string target_peer_id;
  std::string source_task_id;
  TransferTransport transport = TransferTransport::Auto;
  bool operator==(const RequestTaskPull&) const = default;
};
struct ReportTaskPullRefusal {
  static constexpr std::string_view json_name = "ReportTaskPullRefusal";
  std::string request_id;
  std::string requester_peer_id;
  std::string source_task_id;
  std::string pull_request_id;
  std::string reason;
  TransferTransport transport = TransferTransport::Auto;
  bool operator==(const ReportTaskPullRefusal&) const = default;
};
struct PrepareTransferCommit {
  static constexpr std::string_view json_name = "PrepareTransferCommit";
  std::string request_id;
  std::string transfer_id;
  json::Value payload;  // any value; null is a value here
  bool operator==(const PrepareTransferCommit&) const = default;
};
struct FinalizeOutgoingTransfer {
  static constexpr std::string_view json_name = "FinalizeOutgoingTransfer";
  static constexpr std::string_view json_tag = "finalize_outgoing_transfer_v2";
  std::string request_id;
  std::string transfer_id;
  std::string selection_commitment;
  bool operator==(const FinalizeOutgoingTransfer&) const = default;
};
struct CompleteOutgoingTransferFinalization {
  static constexpr std::string_view json_name = "CompleteOutgoingTransferFinalization";
  std::string request_id;
  std::string transfer_id;
  std::optional<json::Value> payload;  // null is none here
  bool finalized_cleanly = false;
  std::optional<std::string> error;
  bool operator==(const CompleteOutgoingTransferFinalization&) const = default;
};
struct AcknowledgeImportCommitted {
  static constexpr std::string_view json_name = "AcknowledgeImportCommitted";
  std::string request_id;
  std::string transfer_id;
  std::string source_task_id;
  std::string destination_local_task_id;
  std::optional<std::string> content_commitment;
  std::optional<std::string> destination_repo_id;
  bool operator==(const AcknowledgeImportCommitted&) const = default;
};
struct MarkIncomingTransferRefused {
  static constexpr std::string_view json_name = "MarkIncomingTransferRefused";
  std::string request_id;
  std::string transfer_id;
  std::string reason;
  bool operator==(const MarkIncomingTransferRefused&) const = default;
};

// Field tables: declaration order, the order of the array form.
template <json::Name N, class V>
void fields(SessionLease<N>& x, V& v) {
  v("request_id", x.request_id);
  v("target_peer_id", x.target_peer_id);
  v("session_id", x.session_id);
  v("observer_lease_id", x.observer_lease_id);
}
template <json::Name N, class V>
void fields(CompanionWatch<N>& x, V& v) {
  v("request_id", x.request_id);
  v("target_peer_id", x.target_peer_id);
  v("task_id", x.task_id);
  v("generation", x.generation);
}
template <json::Name N, class V>
void fields(TaskRef<N>& x, V& v) {
  v("request_id", x.request_id);
  v("target_peer_id", x.target_peer_id);
  v("task_id", x.task_id);
}
template <class V>
void fields(NotifyTransferRefused& x, V& v) {
  v("request_id", x.request_id);
  v("transfer_id", x.transfer_id);
  v("source_peer_id", x.source_peer_id);
  v("source_task_id", x.source_task_id);
  v("reason", x.reason);
}
template <class V>
void fields(UpsertExternalPeer& x, V& v) {
  v("request_id", x.request_id);
  v("peer", x.peer);
}
template <class V>
void fields(RemoveExternalPeer& x, V& v) {
  v("request_id", x.request_id);
  v("peer_id", x.peer_id);
}
template <class V>
void fields(SetTaskSnapshot& x, V& v) {
  v("request_id", x.request_id);
  v("snapshot", x.snapshot);
}
template <class V>
void fields(SendPeerCompanionEvent& x, V& v) {
  v("request_id", x.request_id);
  v("target_peer_id", x.target_peer_id);
  v("task_id", x.task_id);
  v("session_id", x.session_id);
  v("revision", x.revision);
  v("generation", x.generation);
  v("event", x.event);
}
template <class V>
void fields(SendPeerSessionInput& x, V& v) {
  v("request_id", x.request_id);
  v("target_peer_id", x.target_peer_id);
  v("session_id", x.session_id);
  v("data", x.data);
  v("submission_boundary", x.submission_boundary, json::defaulted, json::omit_false);
  v("control_input", x.control_input, json::defaulted, json::omit_false);
}
template <class V>
void fields(ResizePeerSession& x, V& v) {
  v("request_id", x.request_id);
  v("target_peer_id", x.target_peer_id);
  v("session_id", x.session_id);
  v("cols", x.cols);
  v("rows", x.rows);
}
template <class V>
void fields(AdvancePeerTaskStage& x, V& v) {
  v("request_id", x.request_id);
  v("target_peer_id", x.target_peer_id);
  v("task_id", x.task_id);
  v("expected_transition_revision", x.expected_transition_revision, json::trailing, json::omit_absent);
}
template <class V>
void fields(ReadPeerTaskFile& x, V& v) {
  v("request_id", x.request_id);
  v("target_peer_id", x.target_peer_id);
  v("task_id", x.task_id);
  v("path", x.path);
}
template <class V>
void fields(ReadPeerTaskDirectory& x, V& v) {
  v("request_id", x.request_id);
  v("target_peer_id", x.target_peer_id);
  v("task_id", x.task_id);
  v("path", x.path);
  v("show_all_files", x.show_all_files);
  v("offset", x.offset, json::with<json::AsUsize>);
  v("limit", x.limit, json::with<json::AsUsize>);
}
template <class V>
void fields(ReadPeerTaskDiff& x, V& v) {
  v("request_id", x.request_id);
  v("target_peer_id", x.target_peer_id);
  v("task_id", x.task_id);
  v("scope", x.scope);
  v("mode", x.mode);
}
template <class V>
void fields(ReadPeerTaskGraph& x, V& v) {
  v("request_id", x.request_id);
  v("target_peer_id", x.target_peer_id);
  v("task_id", x.task_id);
  v("from_ref", x.from_ref, json::trailing, json::omit_absent);
}
template <class V>
void fields(ReadPeerTaskTerminalArchive& x, V& v) {
  v("request_id", x.request_id);
  v("target_peer_id", x.target_peer_id);
  v("task_id", x.task_id);
  v("run_id", x.run_id);
}
template <class V>
void fields(MarkPeerTaskRead& x, V& v) {
  v("request_id", x.request_id);
  v("target_peer_id", x.target_peer_id);
  v("task_id", x.task_id);
  v("expected_activity_revision", x.expected_activity_revision);
}
template <class V>
void fields(StartPairing& x, V& v) {
  v("request_id", x.request_id);
  v("target_peer_id", x.target_peer_id);
}
template <class V>
void fields(AcceptPairing& x, V& v) {
  v("request_id", x.request_id);
  v("pairing_request_id", x.pairing_request_id);
  v("verification_code", x.verification_code);
}
template <class V>
void fields(RejectPairing& x, V& v) {
  v("request_id", x.request_id);
  v("pairing_request_id", x.pairing_request_id);
}
template <class V>
void fields(StageTransferArtifact& x, V& v) {
  v("request_id", x.request_id);
  v("transfer_id", x.transfer_id);
  v("artifact_id", x.artifact_id);
  v("path", x.path);
  v("owned", x.owned, json::defaulted);
}
template <class V>
void fields(FetchTransferArtifact& x, V& v) {
  v("request_id", x.request_id);
  v("transfer_id", x.transfer_id);
  v("artifact_id", x.artifact_id);
}
template <class V>
void fields(PrepareTransferPreflight& x, V& v) {
  v("request_id", x.request_id);
  v("source_task_id", x.source_task_id);
  v("target_peer_id", x.target_peer_id);
  v("transport", x.transport, json::defaulted);
}
template <class V>
void fields(RequestTaskPull& x, V& v) {
  v("request_id", x.request_id);
  v("target_peer_id", x.target_peer_id);
  v("source_task_id", x.source_task_id);
  v("transport", x.transport, json::defaulted);
}
template <class V>
void fields(ReportTaskPullRefusal& x, V& v) {
  v("request_id", x.request_id);
  v("requester_peer_id", x.requester_peer_id);
  v("source_task_id", x.source_task_id);
  v("pull_request_id", x.pull_request_id);
  v("reason", x.reason);
  v("transport", x.transport, json::defaulted);
}
template <class V>
void fields(PrepareTransferCommit& x, V& v) {
  v("request_id", x.request_id);
  v("transfer_id", x.transfer_id);
  v("payload", x.payload);
}
template <class V>
void fields(FinalizeOutgoingTransfer& x, V& v) {
  v("request_id", x.request_id);
  v("transfer_id", x.transfer_id);
  v("selection_commitment", x.selection_commitment);
}
template <class V>
void fields(CompleteOutgoingTransferFinalization& x, V& v) {
  v("request_id", x.request_id);
  v("transfer_id", x.transfer_id);
  v("payload", x.payload, json::omit_absent);
  v("finalized_cleanly", x.finalized_cleanly);
  v("error", x.error, json::omit_absent);
}
template <class V>
void fields(AcknowledgeImportCommitted& x, V& v) {
  v("request_id", x.request_id);
  v("transfer_id", x.transfer_id);
  v("source_task_id", x.source_task_id);
  v("destination_local_task_id", x.destination_local_task_id);
  v("content_commitment", x.content_commitment, json::trailing, json::omit_absent);
  v("destination_repo_id", x.destination_repo_id, json::trailing, json::omit_absent);
}
template <class V>
void fields(MarkIncomingTransferRefused& x, V& v) {
  v("request_id", x.request_id);
  v("transfer_id", x.transfer_id);
  v("reason", x.reason);
}

}  // namespace creq

struct ControlRequest {
  static constexpr std::string_view json_name = "ControlRequest";
  static constexpr json::Tagging json_tagging{.key = "type", .names = json::Case::Snake};

  using NotifyTransferRefused = creq::NotifyTransferRefused;
  using GetLocalIdentity = RequestIdOnly<"GetLocalIdentity">;
  using ListPeers = RequestIdOnly<"ListPeers">;
  using UpsertExternalPeer = creq::UpsertExternalPeer;
  using RemoveExternalPeer = creq::RemoveExternalPeer;
  using ClearExternalPeers = RequestIdOnly<"ClearExternalPeers">;
  using SetTaskSnapshot = creq::SetTaskSnapshot;
  using ListPeerTaskSnapshots = RequestIdOnly<"ListPeerTaskSnapshots">;
  using ObservePeerSession = creq::SessionLease<"ObservePeerSession">;
  using ObservePeerCompanion = creq::CompanionWatch<"ObservePeerCompanion">;
  using SendPeerCompanionEvent = creq::SendPeerCompanionEvent;
  using SendPeerSessionInput = creq::SendPeerSessionInput;
  using ResizePeerSession = creq::ResizePeerSession;
  using ClosePeerTask = creq::TaskRef<"ClosePeerTask">;
  using AdvancePeerTaskStage = creq::AdvancePeerTaskStage;
  using ReadPeerTaskFile = creq::ReadPeerTaskFile;
  using ReadPeerTaskDirectory = creq::ReadPeerTaskDirectory;
  using ReadPeerTaskDiff = creq::ReadPeerTaskDiff;
  using ReadPeerTaskGraph = creq::ReadPeerTaskGraph;
  using ListPeerTaskTerminalAttempts = creq::TaskRef<"ListPeerTaskTerminalAttempts">;
  using ReadPeerTaskTerminalArchive = creq::ReadPeerTaskTerminalArchive;
  using MarkPeerTaskRead = creq::MarkPeerTaskRead;
  using UnobservePeerSession = creq::SessionLease<"UnobservePeerSession">;
  using UnobservePeerCompanion = creq::CompanionWatch<"UnobservePeerCompanion">;
  using StartPairing = creq::StartPairing;
  using AcceptPairing = creq::AcceptPairing;
  using RejectPairing = creq::RejectPairing;
  using StageTransferArtifact = creq::StageTransferArtifact;
  using FetchTransferArtifact = creq::FetchTransferArtifact;
  using PrepareTransferPreflight = creq::PrepareTransferPreflight;
  using RequestTaskPull = creq::RequestTaskPull;
  using ReportTaskPullRefusal = creq::ReportTaskPullRefusal;
  using PrepareTransferCommit = creq::PrepareTransferCommit;
  using AbandonOutgoingTransfer = TransferRef<"AbandonOutgoingTransfer">;
  using FinalizeOutgoingTransfer = creq::FinalizeOutgoingTransfer;
  using CompleteOutgoingTransferFinalization = creq::CompleteOutgoingTransferFinalization;
  using AcknowledgeImportCommitted = creq::AcknowledgeImportCommitted;
  using MarkIncomingEventRecorded = TransferRef<"MarkIncomingEventRecorded">;
  using MarkIncomingTransferRefused = creq::MarkIncomingTransferRefused;
  using MarkImportCommitApplied = TransferRef<"MarkImportCommitApplied">;
  using NackImportCommit = TransferRef<"NackImportCommit">;
  using MarkImportAckCompleted = TransferRef<"MarkImportAckCompleted">;

  // Alternatives in declaration order: the index is the kind's number.
  using Variant = std::variant<
      NotifyTransferRefused, GetLocalIdentity, ListPeers, UpsertExternalPeer, RemoveExternalPeer,
      ClearExternalPeers, SetTaskSnapshot, ListPeerTaskSnapshots, ObservePeerSession,
      ObservePeerCompanion, SendPeerCompanionEvent, SendPeerSessionInput, ResizePeerSession,
      ClosePeerTask, AdvancePeerTaskStage, ReadPeerTaskFile, ReadPeerTaskDirectory, ReadPeerTaskDiff,
      ReadPeerTaskGraph, ListPeerTaskTerminalAttempts, ReadPeerTaskTerminalArchive, MarkPeerTaskRead,
      UnobservePeerSession, UnobservePeerCompanion, StartPairing, AcceptPairing, RejectPairing,
      StageTransferArtifact, FetchTransferArtifact, PrepareTransferPreflight, RequestTaskPull,
      ReportTaskPullRefusal, PrepareTransferCommit, AbandonOutgoingTransfer, FinalizeOutgoingTransfer,
      CompleteOutgoingTransferFinalization, AcknowledgeImportCommitted, MarkIncomingEventRecorded,
      MarkIncomingTransferRefused, MarkImportCommitApplied, NackImportCommit, MarkImportAckCompleted>;
  Variant value;

  bool operator==(const ControlRequest&) const = default;
};

inline constexpr std::size_t kControlRequestKinds = 42;

// The tag of a request's kind, and its "request_id".
std::string_view tag_of(const ControlRequest& request);
const std::string& request_id_of(const ControlRequest& request);

// Reads one line (without its line end). Only white space may follow the value.
std::expected<ControlRequest, json::Error> parse_control_request(std::string_view line);

// The compact text: "type" first, fields in declaration order, absent optional
// fields and false flags left out (json::encode writes it into a writer).
std::string control_request_to_json(const ControlRequest& request);

}  // namespace orvel::transfer_protocol
