#pragma once

// Control events: what the service tells the desktop application unasked, as
// a line on standard output or, for companion events, as one length-prefixed
// frame on the companion channel. "type" is written first; events have no
// common "request_id".

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/json.h"
#include "task-transfer/protocol/common.h"
#include "task-transfer/protocol/server_frame.h"
#include "task-transfer/protocol/stored.h"
#include "task-transfer/protocol/terminal.h"

namespace orvel::transfer_protocol {

namespace cevt {
// "pairing_started" (0) and "pairing_completed" (2).
template <json::Name N>
struct Pairing {
  static constexpr std::string_view json_name = N.view();
  std::string peer_id;
  std::string display_name;
  std::string verification_code;
  bool operator==(const Pairing&) const = default;
};
struct PairingRequested {
  static constexpr std::string_view json_name = "PairingRequested";
  std::string request_id;  // the pending pairing request's id
  std::string peer_id;
  std::string display_name;
  std::string verification_code;
  bool operator==(const PairingRequested&) const = default;
};
struct TaskPullRequested {
  static constexpr std::string_view json_name = "TaskPullRequested";
  std::string request_id;
  std::string requester_peer_id;
  std::string source_task_id;
  std::optional<TransferTransport> transport;  // left out when absent
  bool operator==(const TaskPullRequested&) const = default;
};
struct TaskPullRefused {
  static constexpr std::string_view json_name = "TaskPullRefused";
  std::string request_id;
  std::string source_peer_id;
  std::string source_task_id;
  std::string reason;
  bool operator==(const TaskPullRefused&) const = default;
};
struct OutgoingTransferCommitted {
  static constexpr std::string_view json_name = "OutgoingTransferCommitted";
  std::string transfer_id;
  std::string source_task_id;
  std::string destination_local_task_id;
  std::optional<std::string> content_commitment;   // left out when absent
  std::optional<std::string> destination_repo_id;  // left out when absent
  bool operator==(const OutgoingTransferCommitted&) const = default;
};
struct OutgoingTransferFinalizationRequested {
  static constexpr std::string_view json_name = "OutgoingTransferFinalizationRequested";
  static constexpr std::string_view json_tag = "outgoing_transfer_finalization_requested_v2";
  std::string transfer_id;
  std::string selection_commitment;
  bool operator==(const OutgoingTransferFinalizationRequested&) const = default;
};
struct TerminalEvent {
  static constexpr std::string_view json_name = "TerminalEvent";
  std::string peer_id;
  std::string session_id;
  std::string observer_lease_id;
  PeerTerminalEvent event;
  bool operator==(const TerminalEvent&) const = default;
};
struct CompanionFrame {
  static constexpr std::string_view json_name = "CompanionEvent";
  std::string peer_id;
  std::string task_id;
  std::string generation;
  std::uint64_t generation_order = 0;
  ServerFrame frame;
  bool operator==(const CompanionFrame&) const = default;
};

// Field tables: the written order.
template <json::Name N, class V>
void fields(Pairing<N>& x, V& v) {
  v("peer_id", x.peer_id);
  v("display_name", x.display_name);
  v("verification_code", x.verification_code);
}
template <class V>
void fields(PairingRequested& x, V& v) {
  v("request_id", x.request_id);
  v("peer_id", x.peer_id);
  v("display_name", x.display_name);
  v("verification_code", x.verification_code);
}
template <class V>
void fields(TaskPullRequested& x, V& v) {
  v("request_id", x.request_id);
  v("requester_peer_id", x.requester_peer_id);
  v("source_task_id", x.source_task_id);
  v("transport", x.transport, json::trailing, json::omit_absent);
}
template <class V>
void fields(TaskPullRefused& x, V& v) {
  v("request_id", x.request_id);
  v("source_peer_id", x.source_peer_id);
  v("source_task_id", x.source_task_id);
  v("reason", x.reason);
}
template <class V>
void fields(OutgoingTransferCommitted& x, V& v) {
  v("transfer_id", x.transfer_id);
  v("source_task_id", x.source_task_id);
  v("destination_local_task_id", x.destination_local_task_id);
  v("content_commitment", x.content_commitment, json::trailing, json::omit_absent);
  v("destination_repo_id", x.destination_repo_id, json::trailing, json::omit_absent);
}
template <class V>
void fields(OutgoingTransferFinalizationRequested& x, V& v) {
  v("transfer_id", x.transfer_id);
  v("selection_commitment", x.selection_commitment);
}
template <class V>
void fields(TerminalEvent& x, V& v) {
  v("peer_id", x.peer_id);
  v("session_id", x.session_id);
  v("observer_lease_id", x.observer_lease_id);
  v("event", x.event);
}
template <class V>
void fields(CompanionFrame& x, V& v) {
  v("peer_id", x.peer_id);
  v("task_id", x.task_id);
  v("generation", x.generation);
  v("generation_order", x.generation_order);
  v("frame", x.frame);
}

}  // namespace cevt

struct ControlEvent {
  static constexpr std::string_view json_name = "ControlEvent";
  static constexpr json::Tagging json_tagging{.key = "type", .names = json::Case::Snake};

  using PairingStarted = cevt::Pairing<"PairingStarted">;
  using PairingRequested = cevt::PairingRequested;
  using PairingCompleted = cevt::Pairing<"PairingCompleted">;
  // The five fields of the incoming transfer; "source_name" is written as null
  // when absent, the only optional key of an event that is.
  using IncomingTransferRequest = IncomingTransferEvent;
  using TaskPullRequested = cevt::TaskPullRequested;
  using TaskPullRefused = cevt::TaskPullRefused;
  using OutgoingTransferCommitted = cevt::OutgoingTransferCommitted;
  using OutgoingTransferFinalizationRequested = cevt::OutgoingTransferFinalizationRequested;
  using TerminalEvent = cevt::TerminalEvent;
  using CompanionEvent = cevt::CompanionFrame;

  using Variant = std::variant<PairingStarted, PairingRequested, PairingCompleted,
                               IncomingTransferRequest, TaskPullRequested, TaskPullRefused,
                               OutgoingTransferCommitted, OutgoingTransferFinalizationRequested,
                               TerminalEvent, CompanionEvent>;
  Variant value;

  bool operator==(const ControlEvent&) const = default;
};

inline constexpr std::size_t kControlEventKinds = 10;

// The compact event without a line end.
std::string control_event_to_json(const ControlEvent& event);

// The exact byte length of the event's text, without building it; saturates
// at 2^64 - 1.
std::uint64_t control_event_length(const ControlEvent& event);

// ---------------------------------------------------------------- companion frames

// A frame body may hold at most 40 MiB.
inline constexpr std::uint64_t kCompanionFrameLimit = 41943040;
// Bytes handed on at once by the frame writer.
inline constexpr std::size_t kCompanionChunkBytes = 65536;

inline constexpr std::string_view kFrameTooLarge = "companion IPC event exceeds its frame limit";
inline constexpr std::string_view kFrameSerializeFailed = "failed to serialize companion IPC event";
inline constexpr std::string_view kFrameWriterUnavailable = "companion IPC writer is unavailable";

// Receives the frame in pieces of at most kCompanionChunkBytes; a failure stops
// the frame at once.
using ChunkSink = std::function<json::Status(std::string_view chunk)>;

// Writes one frame: the body's length as 4 bytes big-endian, then the event's
// text, counted before the first byte is written and never held whole.
// Refusals: the frame limit (nothing is handed on); a failure while the body
// is written ("failed to serialize companion IPC event"); a failure to hand on
// the last piece ("companion IPC writer is unavailable").
std::expected<void, std::string> write_companion_frame(const ControlEvent& event, const ChunkSink& sink);

}  // namespace orvel::transfer_protocol
