#pragma once

// A member missing from a peer request, a peer answer or a sealed payload
// becomes a Protocol error with one fixed text, the same on both nodes. Each
// takes the optional member: present, it is passed through; absent, the error.
//
//   auto commitment = error_v2_finalization_requires_selection_commitment(payload.selection_commitment);
//   if (!commitment) return std::unexpected(commitment.error());  // "protocol error: V2 finalization ..."

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "task-transfer/protocol/errors.h"

namespace orvel::transfer_protocol {

template <class T>
std::expected<T, TransferError> present_or_protocol_error(std::optional<T> value, std::string text) {
  if (value) return std::move(*value);
  return std::unexpected(TransferError(TransferError::Protocol{std::move(text)}));
}

template <class T>
auto error_companion_event_session_missing(std::optional<T> v) {
  return present_or_protocol_error(std::move(v), "companion event session is missing");
}
template <class T>
auto error_v2_finalization_requires_selection_commitment(std::optional<T> v) {
  return present_or_protocol_error(std::move(v), "V2 finalization requires a selection commitment");
}
template <class T>
auto error_finalize_response_missing_finalized_cleanly(std::optional<T> v) {
  return present_or_protocol_error(std::move(v), "finalize response missing finalized_cleanly");
}
template <class T>
auto error_refusal_missing_transfer_id(std::optional<T> v) {
  return present_or_protocol_error(std::move(v), "refusal missing transfer id");
}
template <class T>
auto error_companion_observation_challenge_missing(std::optional<T> v) {
  return present_or_protocol_error(std::move(v), "companion observation challenge is missing");
}
template <class T>
auto error_finalize_response_missing_payload(std::optional<T> v) {
  return present_or_protocol_error(std::move(v), "finalize response missing payload");
}
template <class T>
auto error_companion_event_result_frame_missing(std::optional<T> v) {
  return present_or_protocol_error(std::move(v), "companion event result frame is missing");
}
template <class T>
auto error_missing_import_ack_target_peer(std::optional<T> v, std::string_view transfer_id) {
  return present_or_protocol_error(std::move(v),
                                   fmt::format("missing target peer for import acknowledgment {}", transfer_id));
}
template <class T>
auto error_import_ack_missing_destination_local_task_id(std::optional<T> v) {
  return present_or_protocol_error(std::move(v), "import acknowledgment payload missing destination_local_task_id");
}
template <class T>
auto error_import_ack_missing_source_task_id(std::optional<T> v) {
  return present_or_protocol_error(std::move(v), "import acknowledgment payload missing source_task_id");
}
template <class T>
auto error_unknown_transfer_id(std::optional<T> v, std::string_view transfer_id) {
  return present_or_protocol_error(std::move(v), fmt::format("unknown transfer id {}", transfer_id));
}
template <class T>
auto error_companion_event_revision_missing(std::optional<T> v) {
  return present_or_protocol_error(std::move(v), "companion event revision is missing");
}
template <class T>
auto error_artifact_fetch_missing_artifact_id(std::optional<T> v) {
  return present_or_protocol_error(std::move(v), "artifact fetch request missing artifact_id");
}
template <class T>
auto error_authenticated_arguments_not_object(std::optional<T> v) {
  return present_or_protocol_error(std::move(v), "authenticated request arguments must be an object");
}
template <class T>
auto error_companion_event_missing(std::optional<T> v) {
  return present_or_protocol_error(std::move(v), "companion event is missing");
}
template <class T>
auto error_companion_generation_missing(std::optional<T> v) {
  return present_or_protocol_error(std::move(v), "companion generation is missing");
}
template <class T>
auto error_companion_event_generation_missing(std::optional<T> v) {
  return present_or_protocol_error(std::move(v), "companion event generation is missing");
}

// What the requester of a request without its sealed payload is told. When it
// is known to send authenticated requests (`requester_authenticates`), or its
// trusted record announces them, the request itself is at fault ("{} request
// is missing authenticated payload"); otherwise the other machine must be
// upgraded ("peer {} uses protocol v{} without authenticated task requests;
// upgrade and re-pair the peer"). `record_capabilities_json` is the trusted
// record's capability document, when there is a record.
struct AuthenticatedPayloadRequester {
  bool authenticates = false;
  std::optional<std::string> record_capabilities_json;
  std::string peer_id;
  std::uint32_t protocol_version = 0;
};
TransferError missing_authenticated_payload_text(std::string_view operation,
                                                 const AuthenticatedPayloadRequester& requester);
template <class T>
std::expected<T, TransferError> missing_authenticated_payload_error(std::optional<T> payload,
                                                                     std::string_view operation,
                                                                     const AuthenticatedPayloadRequester& requester) {
  if (payload) return std::move(*payload);
  return std::unexpected(missing_authenticated_payload_text(operation, requester));
}

}  // namespace orvel::transfer_protocol
