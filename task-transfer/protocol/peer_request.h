#pragma once

// Peer requests: what one node asks another over TCP, one compact JSON line
// answered by one PeerResponse line. 26 kinds tagged by "type"; every kind's
// first field is "request_id". Sealed payloads travel as opaque text: the codec
// checks shape and value types only, never who may ask what.
//
// Reading takes the object form ("type" anywhere) and the array form (tag
// first); errors of the line and its tag carry " at line {} column {}", errors
// of a kind's fields none. Writing: "type" first, the fields in declaration
// order, absent optional fields and false flags left out, never null.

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
#include "task-transfer/protocol/terminal.h"

namespace orvel::transfer_protocol {

namespace preq {
struct GetAuthenticatedRequestEpoch {
  static constexpr std::string_view json_name = "GetAuthenticatedRequestEpoch";
  std::string request_id;
  bool operator==(const GetAuthenticatedRequestEpoch&) const = default;
};
template <class V>
void fields(GetAuthenticatedRequestEpoch& x, V& v) {
  v("request_id", x.request_id);
}
struct StartPairing {
  static constexpr std::string_view json_name = "StartPairing";
  std::string request_id;
  std::string source_peer_id;
  std::string source_display_name;
  std::string source_public_key;
  std::string capabilities_json;  // a JSON object as text, not looked into here
  // Proof that the sender holds the key it names (newer senders): a document
  // sealed with it for the receiver. Older receivers ignore the member.
  std::optional<std::string> sealed_payload;
  bool operator==(const StartPairing&) const = default;
};
template <class V>
void fields(StartPairing& x, V& v) {
  v("request_id", x.request_id);
  v("source_peer_id", x.source_peer_id);
  v("source_display_name", x.source_display_name);
  v("source_public_key", x.source_public_key);
  v("capabilities_json", x.capabilities_json);
  v("sealed_payload", x.sealed_payload, json::trailing, json::omit_absent);
}
// Kinds whose subject travels only sealed, sent by a requester.
template <json::Name N>
struct RequesterSealed {
  static constexpr std::string_view json_name = N.view();
  std::string request_id;
  std::string requester_peer_id;
  std::string sealed_payload;
  bool operator==(const RequesterSealed&) const = default;
};
template <json::Name N, class V>
void fields(RequesterSealed<N>& x, V& v) {
  v("request_id", x.request_id);
  v("requester_peer_id", x.requester_peer_id);
  v("sealed_payload", x.sealed_payload);
}
// Kinds sent by the source of a transfer or the owner of a task.
template <json::Name N>
struct SourceSealed {
  static constexpr std::string_view json_name = N.view();
  std::string request_id;
  std::string source_peer_id;
  std::string sealed_payload;
  bool operator==(const SourceSealed&) const = default;
};
template <json::Name N, class V>
void fields(SourceSealed<N>& x, V& v) {
  v("request_id", x.request_id);
  v("source_peer_id", x.source_peer_id);
  v("sealed_payload", x.sealed_payload);
}
struct SubmitTransferPayload {
  static constexpr std::string_view json_name = "SubmitTransferPayload";
  std::string request_id;
  std::string transfer_id;
  std::string sealed_payload;
  bool operator==(const SubmitTransferPayload&) const = default;
};
template <class V>
void fields(SubmitTransferPayload& x, V& v) {
  v("request_id", x.request_id);
  v("transfer_id", x.transfer_id);
  v("sealed_payload", x.sealed_payload);
}
struct AbandonTransfer {
  static constexpr std::string_view json_name = "AbandonTransfer";
  std::string request_id;
  std::string transfer_id;
  std::string source_peer_id;
  std::string sealed_payload;
  bool operator==(const AbandonTransfer&) const = default;
};
template <class V>
void fields(AbandonTransfer& x, V& v) {
  v("request_id", x.request_id);
  v("transfer_id", x.transfer_id);
  v("source_peer_id", x.source_peer_id);
  v("sealed_payload", x.sealed_payload);
}
// The target of a transfer asking its source. Tag: when the kind's own differs
// from its name ("finalize_transfer_v2").
template <json::Name N, json::Name Tag = "">
struct TransferRequest {
  static constexpr std::string_view json_name = N.view();
  static constexpr std::string_view json_tag = Tag.view();
  std::string request_id;
  std::string transfer_id;
  std::string requester_peer_id;
  std::string sealed_payload;
  bool operator==(const TransferRequest&) const = default;
};
template <json::Name N, json::Name Tag, class V>
void fields(TransferRequest<N, Tag>& x, V& v) {
  v("request_id", x.request_id);
  v("transfer_id", x.transfer_id);
  v("requester_peer_id", x.requester_peer_id);
  v("sealed_payload", x.sealed_payload);
}
struct GetTaskSnapshot {
  static constexpr std::string_view json_name = "GetTaskSnapshot";
  std::string request_id;
  std::string requester_peer_id;
  std::optional<std::string> sealed_payload;
  bool operator==(const GetTaskSnapshot&) const = default;
};
template <class V>
void fields(GetTaskSnapshot& x, V& v) {
  v("request_id", x.request_id);
  v("requester_peer_id", x.requester_peer_id);
  v("sealed_payload", x.sealed_payload, json::trailing, json::omit_absent);
}
struct ObserveSession {
  static constexpr std::string_view json_name = "ObserveSession";
  std::string request_id;
  std::string requester_peer_id;
  std::string session_id;
  std::optional<std::string> sealed_payload;
  // The run the observer numbers its controls under; named, it asks the
  // owner to answer each numbered control with a receipt.
  std::optional<std::string> input_run;
  bool operator==(const ObserveSession&) const = default;
};
template <class V>
void fields(ObserveSession& x, V& v) {
  v("request_id", x.request_id);
  v("requester_peer_id", x.requester_peer_id);
  v("session_id", x.session_id);
  v("sealed_payload", x.sealed_payload, json::trailing, json::omit_absent);
  v("input_run", x.input_run, json::named_only);
}
struct SendSessionInput {
  static constexpr std::string_view json_name = "SendSessionInput";
  std::string request_id;
  std::string requester_peer_id;
  std::string session_id;
  Bytes data;
  bool submission_boundary = false;
  bool control_input = false;
  std::optional<std::string> sealed_payload;
  std::optional<InputOrder> input_order;  // also in the sealed payload
  bool operator==(const SendSessionInput&) const = default;
};
template <class V>
void fields(SendSessionInput& x, V& v) {
  v("request_id", x.request_id);
  v("requester_peer_id", x.requester_peer_id);
  v("session_id", x.session_id);
  v("data", x.data);
  v("submission_boundary", x.submission_boundary, json::defaulted, json::omit_false);
  v("control_input", x.control_input, json::defaulted, json::omit_false);
  v("sealed_payload", x.sealed_payload, json::trailing, json::omit_absent);
  v("input_order", x.input_order, json::named_only);
}
struct ResizeSession {
  static constexpr std::string_view json_name = "ResizeSession";
  std::string request_id;
  std::string requester_peer_id;
  std::string session_id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::optional<std::string> sealed_payload;
  std::optional<InputOrder> input_order;  // also in the sealed payload
  bool operator==(const ResizeSession&) const = default;
};
template <class V>
void fields(ResizeSession& x, V& v) {
  v("request_id", x.request_id);
  v("requester_peer_id", x.requester_peer_id);
  v("session_id", x.session_id);
  v("cols", x.cols);
  v("rows", x.rows);
  v("sealed_payload", x.sealed_payload, json::trailing, json::omit_absent);
  v("input_order", x.input_order, json::named_only);
}
// Kinds that name a task only.
template <json::Name N>
struct TaskRequest {
  static constexpr std::string_view json_name = N.view();
  std::string request_id;
  std::string requester_peer_id;
  std::string task_id;
  std::optional<std::string> sealed_payload;
  bool operator==(const TaskRequest&) const = default;
};
template <json::Name N, class V>
void fields(TaskRequest<N>& x, V& v) {
  v("request_id", x.request_id);
  v("requester_peer_id", x.requester_peer_id);
  v("task_id", x.task_id);
  v("sealed_payload", x.sealed_payload, json::trailing, json::omit_absent);
}
struct AdvanceTaskStage {
  static constexpr std::string_view json_name = "AdvanceTaskStage";
  std::string request_id;
  std::string requester_peer_id;
  std::string task_id;
  std::optional<std::string> expected_transition_revision;
  std::optional<std::string> sealed_payload;
  bool operator==(const AdvanceTaskStage&) const = default;
};
template <class V>
void fields(AdvanceTaskStage& x, V& v) {
  v("request_id", x.request_id);
  v("requester_peer_id", x.requester_peer_id);
  v("task_id", x.task_id);
  v("expected_transition_revision", x.expected_transition_revision, json::trailing, json::omit_absent);
  v("sealed_payload", x.sealed_payload, json::trailing, json::omit_absent);
}
struct ReadTaskFile {
  static constexpr std::string_view json_name = "ReadTaskFile";
  std::string request_id;
  std::string requester_peer_id;
  std::string task_id;
  std::string path;
  std::optional<std::string> sealed_payload;
  bool operator==(const ReadTaskFile&) const = default;
};
template <class V>
void fields(ReadTaskFile& x, V& v) {
  v("request_id", x.request_id);
  v("requester_peer_id", x.requester_peer_id);
  v("task_id", x.task_id);
  v("path", x.path);
  v("sealed_payload", x.sealed_payload, json::trailing, json::omit_absent);
}
struct ReadTaskDirectory {
  static constexpr std::string_view json_name = "ReadTaskDirectory";
  std::string request_id;
  std::string requester_peer_id;
  std::string task_id;
  std::string path;
  bool show_all_files = false;
  std::uint64_t offset = 0;
  std::uint64_t limit = 0;
  std::optional<std::string> sealed_payload;
  bool operator==(const ReadTaskDirectory&) const = default;
};
template <class V>
void fields(ReadTaskDirectory& x, V& v) {
  v("request_id", x.request_id);
  v("requester_peer_id", x.requester_peer_id);
  v("task_id", x.task_id);
  v("path", x.path);
  v("show_all_files", x.show_all_files);
  v("offset", x.offset, json::with<json::AsUsize>);
  v("limit", x.limit, json::with<json::AsUsize>);
  v("sealed_payload", x.sealed_payload, json::trailing, json::omit_absent);
}
struct ReadTaskDiff {
  static constexpr std::string_view json_name = "ReadTaskDiff";
  std::string request_id;
  std::string requester_peer_id;
  std::string task_id;
  std::string scope;
  std::string mode;
  std::optional<std::string> sealed_payload;
  bool operator==(const ReadTaskDiff&) const = default;
};
template <class V>
void fields(ReadTaskDiff& x, V& v) {
  v("request_id", x.request_id);
  v("requester_peer_id", x.requester_peer_id);
  v("task_id", x.task_id);
  v("scope", x.scope);
  v("mode", x.mode);
  v("sealed_payload", x.sealed_payload, json::trailing, json::omit_absent);
}
struct ReadTaskGraph {
  static constexpr std::string_view json_name = "ReadTaskGraph";
  std::string request_id;
  std::string requester_peer_id;
  std::string task_id;
  std::optional<std::string> from_ref;
  std::optional<std::string> sealed_payload;
  bool operator==(const ReadTaskGraph&) const = default;
};
template <class V>
void fields(ReadTaskGraph& x, V& v) {
  v("request_id", x.request_id);
  v("requester_peer_id", x.requester_peer_id);
  v("task_id", x.task_id);
  v("from_ref", x.from_ref, json::trailing, json::omit_absent);
  v("sealed_payload", x.sealed_payload, json::trailing, json::omit_absent);
}
struct ReadTaskTerminalArchive {
  static constexpr std::string_view json_name = "ReadTaskTerminalArchive";
  std::string request_id;
  std::string requester_peer_id;
  std::string task_id;
  std::string run_id;
  std::optional<std::string> sealed_payload;
  bool operator==(const ReadTaskTerminalArchive&) const = default;
};
template <class V>
void fields(ReadTaskTerminalArchive& x, V& v) {
  v("request_id", x.request_id);
  v("requester_peer_id", x.requester_peer_id);
  v("task_id", x.task_id);
  v("run_id", x.run_id);
  v("sealed_payload", x.sealed_payload, json::trailing, json::omit_absent);
}

}  // namespace preq

struct PeerRequest {
  static constexpr std::string_view json_name = "PeerRequest";
  static constexpr json::Tagging json_tagging{.key = "type", .names = json::Case::Snake};

  using TransferProtocol = preq::RequesterSealed<"TransferProtocol">;
  using GetAuthenticatedRequestEpoch = preq::GetAuthenticatedRequestEpoch;
  using StartPairing = preq::StartPairing;
  using PrepareTransfer = preq::SourceSealed<"PrepareTransfer">;
  using RequestTaskPull = preq::RequesterSealed<"RequestTaskPull">;
  using ReportTaskPullRefused = preq::SourceSealed<"ReportTaskPullRefused">;
  using SubmitTransferPayload = preq::SubmitTransferPayload;
  using AbandonTransfer = preq::AbandonTransfer;
  using FinalizeTransfer = preq::TransferRequest<"FinalizeTransfer", "finalize_transfer_v2">;
  using FetchTransferArtifact = preq::TransferRequest<"FetchTransferArtifact">;
  using ImportCommitted = preq::TransferRequest<"ImportCommitted">;
  using GetTaskSnapshot = preq::GetTaskSnapshot;
  using ObserveSession = preq::ObserveSession;
  using ObserveCompanion = preq::RequesterSealed<"ObserveCompanion">;
  using SendCompanionEvent = preq::RequesterSealed<"SendCompanionEvent">;
  using SendSessionInput = preq::SendSessionInput;
  using ResizeSession = preq::ResizeSession;
  using CloseTask = preq::TaskRequest<"CloseTask">;
  using AdvanceTaskStage = preq::AdvanceTaskStage;
  using ReadTaskFile = preq::ReadTaskFile;
  using ReadTaskDirectory = preq::ReadTaskDirectory;
  using ReadTaskDiff = preq::ReadTaskDiff;
  using ReadTaskGraph = preq::ReadTaskGraph;
  using ListTaskTerminalAttempts = preq::TaskRequest<"ListTaskTerminalAttempts">;
  using ReadTaskTerminalArchive = preq::ReadTaskTerminalArchive;
  using MarkTaskRead = preq::RequesterSealed<"MarkTaskRead">;

  // Alternatives in declaration order: the index is the kind's number.
  using Variant = std::variant<
      TransferProtocol, GetAuthenticatedRequestEpoch, StartPairing, PrepareTransfer, RequestTaskPull,
      ReportTaskPullRefused, SubmitTransferPayload, AbandonTransfer, FinalizeTransfer, FetchTransferArtifact,
      ImportCommitted, GetTaskSnapshot, ObserveSession, ObserveCompanion, SendCompanionEvent, SendSessionInput,
      ResizeSession, CloseTask, AdvanceTaskStage, ReadTaskFile, ReadTaskDirectory, ReadTaskDiff, ReadTaskGraph,
      ListTaskTerminalAttempts, ReadTaskTerminalArchive, MarkTaskRead>;
  Variant value;

  bool operator==(const PeerRequest&) const = default;
};

inline constexpr std::size_t kPeerRequestKinds = 26;

std::string_view tag_of(const PeerRequest& request);
const std::string& request_id_of(const PeerRequest& request);

// Reads one request line (without its line end); only white space may follow.
// Its values may take `values_limit` bytes to read (the listener gives the
// limit of the line's kind).
std::expected<PeerRequest, json::Error> parse_peer_request(
    std::string_view line, std::size_t values_limit = json::ReadOptions{}.values_limit);
// The compact text without a line end.
std::string peer_request_to_json(const PeerRequest& request);

}  // namespace orvel::transfer_protocol
