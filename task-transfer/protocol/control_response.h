#pragma once

// Control responses: the one answer line that every control request gets on
// standard output. Kinds 0 to 41 answer the request kind of the same number and
// tag; kind 42 ("error") replaces the answer of any kind. Every kind writes
// "type" first and "request_id" second; nothing is ever written as null.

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
#include "task-transfer/protocol/common.h"

namespace orvel::transfer_protocol {

// One known peer as the control channel shows it (all nine keys, always).
struct PeerListEntry {
  static constexpr std::string_view json_name = "PeerListEntry";
  bool lan_discovered = false;
  std::string peer_id;
  std::string display_name;
  std::string endpoint;
  std::uint32_t pid = 0;
  std::string public_key;
  std::uint32_t protocol_version = 0;
  bool accepting_transfers = false;
  bool trusted = false;
  bool operator==(const PeerListEntry&) const = default;
};
template <class V>
void fields(PeerListEntry& x, V& v) {
  v("lan_discovered", x.lan_discovered);
  v("peer_id", x.peer_id);
  v("display_name", x.display_name);
  v("endpoint", x.endpoint);
  v("pid", x.pid);
  v("public_key", x.public_key);
  v("protocol_version", x.protocol_version);
  v("accepting_transfers", x.accepting_transfers);
  v("trusted", x.trusted);
}

// A peer's task snapshot, passed on unchanged.
struct PeerTaskSnapshotEntry {
  static constexpr std::string_view json_name = "PeerTaskSnapshotEntry";
  std::string peer_id;
  std::string display_name;
  json::Value snapshot;
  bool operator==(const PeerTaskSnapshotEntry&) const = default;
};
template <class V>
void fields(PeerTaskSnapshotEntry& x, V& v) {
  v("peer_id", x.peer_id);
  v("display_name", x.display_name);
  v("snapshot", x.snapshot);
}

// A peer whose task snapshot could not be fetched, with the failure's text.
struct PeerSnapshotIssue {
  static constexpr std::string_view json_name = "PeerSnapshotIssue";
  std::string peer_id;
  std::string display_name;
  std::string message;
  bool operator==(const PeerSnapshotIssue&) const = default;
};
template <class V>
void fields(PeerSnapshotIssue& x, V& v) {
  v("peer_id", x.peer_id);
  v("display_name", x.display_name);
  v("message", x.message);
}

namespace cres {
template <json::Name N>
struct PairingAnswer {
  static constexpr std::string_view json_name = N.view();
  std::string request_id;
  std::string pairing_request_id;
  bool operator==(const PairingAnswer&) const = default;
};
struct GetLocalIdentity {
  static constexpr std::string_view json_name = "GetLocalIdentity";
  std::string request_id;
  std::string peer_id;
  std::string display_name;
  std::string public_key;
  std::uint16_t protocol_version = 0;
  bool accepting_transfers = false;
  std::optional<std::string> transfer_protocol;
  bool operator==(const GetLocalIdentity&) const = default;
};
struct ListPeers {
  static constexpr std::string_view json_name = "ListPeers";
  std::string request_id;
  std::vector<PeerListEntry> peers;
  bool operator==(const ListPeers&) const = default;
};
struct ListPeerTaskSnapshots {
  static constexpr std::string_view json_name = "ListPeerTaskSnapshots";
  std::string request_id;
  std::vector<PeerTaskSnapshotEntry> snapshots;
  std::vector<PeerSnapshotIssue> issues;  // left out when empty
  bool operator==(const ListPeerTaskSnapshots&) const = default;
};
struct ReadPeerTaskFile {
  static constexpr std::string_view json_name = "ReadPeerTaskFile";
  std::string request_id;
  std::string path;
  std::string content;
  bool operator==(const ReadPeerTaskFile&) const = default;
};
struct StartPairing {
  static constexpr std::string_view json_name = "StartPairing";
  std::string request_id;
  PeerListEntry peer;
  std::string verification_code;
  bool operator==(const StartPairing&) const = default;
};
struct StageTransferArtifact {
  static constexpr std::string_view json_name = "StageTransferArtifact";
  std::string request_id;
  std::string transfer_id;
  std::string artifact_id;
  bool operator==(const StageTransferArtifact&) const = default;
};
struct FetchTransferArtifact {
  static constexpr std::string_view json_name = "FetchTransferArtifact";
  std::string request_id;
  std::string transfer_id;
  std::string artifact_id;
  std::string path;
  bool operator==(const FetchTransferArtifact&) const = default;
};
struct PrepareTransferPreflight {
  static constexpr std::string_view json_name = "PrepareTransferPreflight";
  std::string request_id;
  std::string transfer_id;
  std::string source_peer_id;
  bool target_has_repo = false;
  bool operator==(const PrepareTransferPreflight&) const = default;
};
struct RequestTaskPull {
  static constexpr std::string_view json_name = "RequestTaskPull";
  std::string request_id;
  std::string pull_request_id;
  bool operator==(const RequestTaskPull&) const = default;
};
struct PrepareTransferCommit {
  static constexpr std::string_view json_name = "PrepareTransferCommit";
  std::string request_id;
  std::string transfer_id;
  bool admitted = false;
  std::optional<std::string> refusal_reason;
  bool operator==(const PrepareTransferCommit&) const = default;
};
struct FinalizeOutgoingTransfer {
  static constexpr std::string_view json_name = "FinalizeOutgoingTransfer";
  static constexpr std::string_view json_tag = "finalize_outgoing_transfer_v2";
  std::string request_id;
  std::string transfer_id;
  json::Value payload;
  bool finalized_cleanly = false;
  bool operator==(const FinalizeOutgoingTransfer&) const = default;
};
struct Error {
  static constexpr std::string_view json_name = "Error";
  std::string request_id;
  std::string message;
  bool operator==(const Error&) const = default;
};

// Field tables: the written order.
template <json::Name N, class V>
void fields(PairingAnswer<N>& x, V& v) {
  v("request_id", x.request_id);
  v("pairing_request_id", x.pairing_request_id);
}
template <class V>
void fields(GetLocalIdentity& x, V& v) {
  v("request_id", x.request_id);
  v("peer_id", x.peer_id);
  v("display_name", x.display_name);
  v("public_key", x.public_key);
  v("protocol_version", x.protocol_version);
  v("accepting_transfers", x.accepting_transfers);
  v("transfer_protocol", x.transfer_protocol, json::trailing, json::omit_absent);
}
template <class V>
void fields(ListPeers& x, V& v) {
  v("request_id", x.request_id);
  v("peers", x.peers);
}
template <class V>
void fields(ListPeerTaskSnapshots& x, V& v) {
  v("request_id", x.request_id);
  v("snapshots", x.snapshots);
  v("issues", x.issues, json::defaulted, json::omit_absent);
}
template <class V>
void fields(ReadPeerTaskFile& x, V& v) {
  v("request_id", x.request_id);
  v("path", x.path);
  v("content", x.content);
}
template <class V>
void fields(StartPairing& x, V& v) {
  v("request_id", x.request_id);
  v("peer", x.peer);
  v("verification_code", x.verification_code);
}
template <class V>
void fields(StageTransferArtifact& x, V& v) {
  v("request_id", x.request_id);
  v("transfer_id", x.transfer_id);
  v("artifact_id", x.artifact_id);
}
template <class V>
void fields(FetchTransferArtifact& x, V& v) {
  v("request_id", x.request_id);
  v("transfer_id", x.transfer_id);
  v("artifact_id", x.artifact_id);
  v("path", x.path);
}
template <class V>
void fields(PrepareTransferPreflight& x, V& v) {
  v("request_id", x.request_id);
  v("transfer_id", x.transfer_id);
  v("source_peer_id", x.source_peer_id);
  v("target_has_repo", x.target_has_repo);
}
template <class V>
void fields(RequestTaskPull& x, V& v) {
  v("request_id", x.request_id);
  v("pull_request_id", x.pull_request_id);
}
template <class V>
void fields(PrepareTransferCommit& x, V& v) {
  v("request_id", x.request_id);
  v("transfer_id", x.transfer_id);
  v("admitted", x.admitted);
  v("refusal_reason", x.refusal_reason, json::trailing, json::omit_absent);
}
template <class V>
void fields(FinalizeOutgoingTransfer& x, V& v) {
  v("request_id", x.request_id);
  v("transfer_id", x.transfer_id);
  v("payload", x.payload);
  v("finalized_cleanly", x.finalized_cleanly);
}
template <class V>
void fields(Error& x, V& v) {
  v("request_id", x.request_id);
  v("message", x.message);
}

}  // namespace cres

struct ControlResponse {
  static constexpr std::string_view json_name = "ControlResponse";
  static constexpr json::Tagging json_tagging{.key = "type", .names = json::Case::Snake};

  using NotifyTransferRefused = RequestIdOnly<"NotifyTransferRefused">;
  using GetLocalIdentity = cres::GetLocalIdentity;
  using ListPeers = cres::ListPeers;
  using UpsertExternalPeer = RequestIdOnly<"UpsertExternalPeer">;
  using RemoveExternalPeer = RequestIdOnly<"RemoveExternalPeer">;
  using ClearExternalPeers = RequestIdOnly<"ClearExternalPeers">;
  using SetTaskSnapshot = RequestIdOnly<"SetTaskSnapshot">;
  using ListPeerTaskSnapshots = cres::ListPeerTaskSnapshots;
  using ObservePeerSession = RequestIdOnly<"ObservePeerSession">;
  using ObservePeerCompanion = RequestIdOnly<"ObservePeerCompanion">;
  using SendPeerCompanionEvent = RequestIdOnly<"SendPeerCompanionEvent">;
  using SendPeerSessionInput = RequestIdOnly<"SendPeerSessionInput">;
  using ResizePeerSession = RequestIdOnly<"ResizePeerSession">;
  using ClosePeerTask = RequestIdOnly<"ClosePeerTask">;
  using AdvancePeerTaskStage = RequestIdOnly<"AdvancePeerTaskStage">;
  using ReadPeerTaskFile = cres::ReadPeerTaskFile;
  using ReadPeerTaskDirectory = ValueAnswer<"ReadPeerTaskDirectory", "listing">;
  using ReadPeerTaskDiff = ValueAnswer<"ReadPeerTaskDiff", "diff">;
  using ReadPeerTaskGraph = ValueAnswer<"ReadPeerTaskGraph", "graph">;
  using ListPeerTaskTerminalAttempts = ValueAnswer<"ListPeerTaskTerminalAttempts", "attempts">;
  using ReadPeerTaskTerminalArchive = ValueAnswer<"ReadPeerTaskTerminalArchive", "archive">;
  using MarkPeerTaskRead = RequestIdOnly<"MarkPeerTaskRead">;
  using UnobservePeerSession = RequestIdOnly<"UnobservePeerSession">;
  using UnobservePeerCompanion = RequestIdOnly<"UnobservePeerCompanion">;
  using StartPairing = cres::StartPairing;
  using AcceptPairing = cres::PairingAnswer<"AcceptPairing">;
  using RejectPairing = cres::PairingAnswer<"RejectPairing">;
  using StageTransferArtifact = cres::StageTransferArtifact;
  using FetchTransferArtifact = cres::FetchTransferArtifact;
  using PrepareTransferPreflight = cres::PrepareTransferPreflight;
  using RequestTaskPull = cres::RequestTaskPull;
  using ReportTaskPullRefusal = RequestIdOnly<"ReportTaskPullRefusal">;
  using PrepareTransferCommit = cres::PrepareTransferCommit;
  using AbandonOutgoingTransfer = TransferRef<"AbandonOutgoingTransfer">;
  using FinalizeOutgoingTransfer = cres::FinalizeOutgoingTransfer;
  using CompleteOutgoingTransferFinalization = TransferRef<"CompleteOutgoingTransferFinalization">;
  using AcknowledgeImportCommitted = TransferRef<"AcknowledgeImportCommitted">;
  using MarkIncomingEventRecorded = TransferRef<"MarkIncomingEventRecorded">;
  using MarkIncomingTransferRefused = TransferRef<"MarkIncomingTransferRefused">;
  using MarkImportCommitApplied = TransferRef<"MarkImportCommitApplied">;
  using NackImportCommit = TransferRef<"NackImportCommit">;
  using MarkImportAckCompleted = TransferRef<"MarkImportAckCompleted">;
  using Error = cres::Error;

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
      MarkIncomingTransferRefused, MarkImportCommitApplied, NackImportCommit, MarkImportAckCompleted,
      Error>;
  Variant value;

  bool operator==(const ControlResponse&) const = default;
};

inline constexpr std::size_t kControlResponseKinds = 43;

// The error answer to a line or request that failed.
inline ControlResponse error_response(std::string request_id, std::string message) {
  return {ControlResponse::Error{std::move(request_id), std::move(message)}};
}

// The compact answer without its line end.
std::string control_response_to_json(const ControlResponse& response);

// Reads an answer line back (test harnesses and tools drive the service with it;
// the service never reads its own answers). Unknown keys are skipped.
std::expected<ControlResponse, json::Error> parse_control_response(std::string_view line);

}  // namespace orvel::transfer_protocol
