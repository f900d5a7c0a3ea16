#pragma once

// Peer responses: the one answer line to each peer request. Kinds 0 to 25
// answer the request kind of the same number ("authenticated_request_epoch"
// answers "get_authenticated_request_epoch", "task_snapshot" answers
// "get_task_snapshot"); kind 26, "error", answers any request that failed.
// Writing leaves out only an absent "refusal_reason" and "stream_header".
//
// The requester takes an answer only when its tag and request id are the ones
// it expects; anything else fails with "unexpected response while handling
// {operation}: {debug form}" (take_answer below).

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
#include "task-transfer/protocol/peers.h"
#include "task-transfer/protocol/sealed.h"

namespace orvel::transfer_protocol {

namespace pres {
// Answers whose content travels sealed.
template <json::Name N>
struct SealedAnswer {
  static constexpr std::string_view json_name = N.view();
  std::string request_id;
  std::string sealed_payload;  // sealed for the requester
  bool operator==(const SealedAnswer&) const = default;
};
template <json::Name N, class V>
void fields(SealedAnswer<N>& x, V& v) {
  v("request_id", x.request_id);
  v("sealed_payload", x.sealed_payload);
}
struct AuthenticatedRequestEpoch {
  static constexpr std::string_view json_name = "AuthenticatedRequestEpoch";
  std::string request_id;
  std::string epoch;  // an opaque label, never a number
  bool operator==(const AuthenticatedRequestEpoch&) const = default;
};
template <class V>
void fields(AuthenticatedRequestEpoch& x, V& v) {
  v("request_id", x.request_id);
  v("epoch", x.epoch);
}
struct StartPairing {
  static constexpr std::string_view json_name = "StartPairing";
  std::string request_id;
  PairingPeer peer;
  std::string verification_code;
  bool operator==(const StartPairing&) const = default;
};
template <class V>
void fields(StartPairing& x, V& v) {
  v("request_id", x.request_id);
  v("peer", x.peer);
  v("verification_code", x.verification_code);
}
struct PrepareTransfer {
  static constexpr std::string_view json_name = "PrepareTransfer";
  std::string request_id;
  std::string transfer_id;
  std::string source_peer_id;
  bool target_has_repo = false;
  bool operator==(const PrepareTransfer&) const = default;
};
template <class V>
void fields(PrepareTransfer& x, V& v) {
  v("request_id", x.request_id);
  v("transfer_id", x.transfer_id);
  v("source_peer_id", x.source_peer_id);
  v("target_has_repo", x.target_has_repo);
}
struct SubmitTransferPayload {
  static constexpr std::string_view json_name = "SubmitTransferPayload";
  std::string request_id;
  std::string transfer_id;
  bool admitted = false;  // absent: false; null is refused
  std::optional<std::string> refusal_reason;
  bool operator==(const SubmitTransferPayload&) const = default;
};
template <class V>
void fields(SubmitTransferPayload& x, V& v) {
  v("request_id", x.request_id);
  v("transfer_id", x.transfer_id);
  v("admitted", x.admitted, json::defaulted);
  v("refusal_reason", x.refusal_reason, json::trailing, json::omit_absent);
}
struct FinalizeTransfer {
  static constexpr std::string_view json_name = "FinalizeTransfer";
  static constexpr std::string_view json_tag = "finalize_transfer_v2";
  std::string request_id;
  std::string transfer_id;
  std::string sealed_payload;
  bool operator==(const FinalizeTransfer&) const = default;
};
template <class V>
void fields(FinalizeTransfer& x, V& v) {
  v("request_id", x.request_id);
  v("transfer_id", x.transfer_id);
  v("sealed_payload", x.sealed_payload);
}
struct FetchTransferArtifact {
  static constexpr std::string_view json_name = "FetchTransferArtifact";
  std::string request_id;
  std::string transfer_id;
  std::string sealed_payload;
  std::optional<SealedStreamHeader> stream_header;  // the encrypted stream follows the line
  bool operator==(const FetchTransferArtifact&) const = default;
};
template <class V>
void fields(FetchTransferArtifact& x, V& v) {
  v("request_id", x.request_id);
  v("transfer_id", x.transfer_id);
  v("sealed_payload", x.sealed_payload);
  v("stream_header", x.stream_header, json::trailing, json::omit_absent);
}
struct TaskSnapshot {
  static constexpr std::string_view json_name = "TaskSnapshot";
  std::string request_id;
  std::string peer_id;
  std::string display_name;
  json::Value snapshot;  // any value, null included
  bool operator==(const TaskSnapshot&) const = default;
};
template <class V>
void fields(TaskSnapshot& x, V& v) {
  v("request_id", x.request_id);
  v("peer_id", x.peer_id);
  v("display_name", x.display_name);
  v("snapshot", x.snapshot);
}
struct ObserveSession {
  static constexpr std::string_view json_name = "ObserveSession";
  std::string request_id;
  std::string session_id;
  // True: the owner answers each numbered control with a receipt (the
  // observer asked by naming its input run).
  std::optional<bool> acknowledges_input;
  bool operator==(const ObserveSession&) const = default;
};
template <class V>
void fields(ObserveSession& x, V& v) {
  v("request_id", x.request_id);
  v("session_id", x.session_id);
  v("acknowledges_input", x.acknowledges_input, json::named_only);
}
struct ReadTaskFile {
  static constexpr std::string_view json_name = "ReadTaskFile";
  std::string request_id;
  std::string path;
  std::string content;
  bool operator==(const ReadTaskFile&) const = default;
};
template <class V>
void fields(ReadTaskFile& x, V& v) {
  v("request_id", x.request_id);
  v("path", x.path);
  v("content", x.content);
}
struct Error {
  static constexpr std::string_view json_name = "Error";
  std::string request_id;
  std::string message;
  bool operator==(const Error&) const = default;
};
template <class V>
void fields(Error& x, V& v) {
  v("request_id", x.request_id);
  v("message", x.message);
}

}  // namespace pres

struct PeerResponse {
  static constexpr std::string_view json_name = "PeerResponse";
  static constexpr json::Tagging json_tagging{.key = "type", .names = json::Case::Snake};

  using TransferProtocol = pres::SealedAnswer<"TransferProtocol">;
  using AuthenticatedRequestEpoch = pres::AuthenticatedRequestEpoch;
  using StartPairing = pres::StartPairing;
  using PrepareTransfer = pres::PrepareTransfer;
  using RequestTaskPull = RequestIdOnly<"RequestTaskPull">;
  using ReportTaskPullRefused = RequestIdOnly<"ReportTaskPullRefused">;
  using SubmitTransferPayload = pres::SubmitTransferPayload;
  using AbandonTransfer = TransferRef<"AbandonTransfer">;
  using FinalizeTransfer = pres::FinalizeTransfer;
  using FetchTransferArtifact = pres::FetchTransferArtifact;
  using ImportCommitted = TransferRef<"ImportCommitted">;
  using TaskSnapshot = pres::TaskSnapshot;
  using ObserveSession = pres::ObserveSession;
  using ObserveCompanion = pres::SealedAnswer<"ObserveCompanion">;
  using SendCompanionEvent = pres::SealedAnswer<"SendCompanionEvent">;
  using SendSessionInput = RequestIdOnly<"SendSessionInput">;
  using ResizeSession = RequestIdOnly<"ResizeSession">;
  using CloseTask = RequestIdOnly<"CloseTask">;
  using AdvanceTaskStage = RequestIdOnly<"AdvanceTaskStage">;
  using ReadTaskFile = pres::ReadTaskFile;
  using ReadTaskDirectory = ValueAnswer<"ReadTaskDirectory", "listing">;
  using ReadTaskDiff = ValueAnswer<"ReadTaskDiff", "diff">;
  using ReadTaskGraph = ValueAnswer<"ReadTaskGraph", "graph">;
  using ListTaskTerminalAttempts = ValueAnswer<"ListTaskTerminalAttempts", "attempts">;
  using ReadTaskTerminalArchive = ValueAnswer<"ReadTaskTerminalArchive", "archive">;
  using MarkTaskRead = RequestIdOnly<"MarkTaskRead">;
  using Error = pres::Error;

  using Variant = std::variant<
      TransferProtocol, AuthenticatedRequestEpoch, StartPairing, PrepareTransfer, RequestTaskPull,
      ReportTaskPullRefused, SubmitTransferPayload, AbandonTransfer, FinalizeTransfer, FetchTransferArtifact,
      ImportCommitted, TaskSnapshot, ObserveSession, ObserveCompanion, SendCompanionEvent, SendSessionInput,
      ResizeSession, CloseTask, AdvanceTaskStage, ReadTaskFile, ReadTaskDirectory, ReadTaskDiff, ReadTaskGraph,
      ListTaskTerminalAttempts, ReadTaskTerminalArchive, MarkTaskRead, Error>;
  Variant value;

  bool operator==(const PeerResponse&) const = default;
};

inline constexpr std::size_t kPeerResponseKinds = 27;

std::string_view tag_of(const PeerResponse& response);
const std::string& request_id_of(const PeerResponse& response);

// Reads one answer line, already trimmed by the caller.
std::expected<PeerResponse, json::Error> parse_peer_response(std::string_view line);
// The compact text without a line end.
std::string peer_response_to_json(const PeerResponse& response, std::size_t reserve = 128);
// The length of its text, counted without making it.
std::uint64_t peer_response_json_size(const PeerResponse& response);
// "SubmitTransferPayload { request_id: \"r1\", transfer_id: \"t1\", admitted: false, refusal_reason: None }"
std::string debug_text(const PeerResponse& response);

// ---------------------------------------------------------------- taking an answer

// "unexpected response while handling {operation}: {debug form}"
std::string unexpected_response_error(std::string_view operation, const PeerResponse& response);

// The requester's judgement of the answer to a request it sent, by the
// operation's label ("read-task-file", "close-task", ...): an "error" answer
// fails with its message; an answer of the expected kind whose request id is
// the one sent is taken (the two task-pull answers on their kind alone);
// anything else fails as unexpected.
template <class Kind>
std::expected<Kind, std::string> take_answer(PeerResponse response, std::string_view request_id,
                                             std::string_view operation) {
  if (auto* error = std::get_if<PeerResponse::Error>(&response.value)) return std::unexpected(std::move(error->message));
  if (auto* kind = std::get_if<Kind>(&response.value)) {
    constexpr bool by_kind_alone = std::is_same_v<Kind, PeerResponse::RequestTaskPull> ||
                                   std::is_same_v<Kind, PeerResponse::ReportTaskPullRefused>;
    if (by_kind_alone || kind->request_id == request_id) return std::move(*kind);
  }
  return std::unexpected(unexpected_response_error(operation, response));
}

// "get_task_snapshot" answers: besides the rules above, the answer must come
// from the peer that was asked.
std::expected<PeerResponse::TaskSnapshot, std::string> take_task_snapshot(PeerResponse response,
                                                                          std::string_view asked_peer_id,
                                                                          std::string_view request_id);
// "observe_session" answers must name the session asked for.
std::expected<void, std::string> take_observe_session(const PeerResponse& response, std::string_view request_id,
                                                      std::string_view session_id);

}  // namespace orvel::transfer_protocol
