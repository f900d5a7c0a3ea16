#pragma once

// A member missing from a peer request, a peer answer or a sealed payload
// becomes a Protocol error with one fixed text, the same on both nodes; these
// are the one home of those texts. Each takes the optional member: present, it
// is passed through; absent, the error. Given the member's address instead, it
// leaves the member where it is and passes its address through.
//
//   auto commitment = error_v2_finalization_requires_selection_commitment(payload.selection_commitment);
//   if (!commitment) return std::unexpected(commitment.error());  // "protocol error: V2 finalization ..."
//   auto event = error_companion_event_missing(&proof.event);     // const CompanionEvent*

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
std::expected<const T*, TransferError> present_or_protocol_error(const std::optional<T>* value, std::string text) {
  if (*value) return &**value;
  return std::unexpected(TransferError(TransferError::Protocol{std::move(text)}));
}

template <class O>
auto error_companion_event_session_missing(O&& v) {
  return present_or_protocol_error(std::forward<O>(v), "companion event session is missing");
}
template <class O>
auto error_v2_finalization_requires_selection_commitment(O&& v) {
  return present_or_protocol_error(std::forward<O>(v), "V2 finalization requires a selection commitment");
}
template <class O>
auto error_finalize_response_missing_finalized_cleanly(O&& v) {
  return present_or_protocol_error(std::forward<O>(v), "finalize response missing finalized_cleanly");
}
template <class O>
auto error_refusal_missing_transfer_id(O&& v) {
  return present_or_protocol_error(std::forward<O>(v), "refusal missing transfer id");
}
template <class O>
auto error_companion_observation_challenge_missing(O&& v) {
  return present_or_protocol_error(std::forward<O>(v), "companion observation challenge is missing");
}
template <class O>
auto error_finalize_response_missing_payload(O&& v) {
  return present_or_protocol_error(std::forward<O>(v), "finalize response missing payload");
}
template <class O>
auto error_companion_event_result_frame_missing(O&& v) {
  return present_or_protocol_error(std::forward<O>(v), "companion event result frame is missing");
}
template <class O>
auto error_missing_import_ack_target_peer(O&& v, std::string_view transfer_id) {
  return present_or_protocol_error(std::forward<O>(v),
                                   fmt::format("missing target peer for import acknowledgment {}", transfer_id));
}
template <class O>
auto error_import_ack_missing_destination_local_task_id(O&& v) {
  return present_or_protocol_error(std::forward<O>(v), "import acknowledgment payload missing destination_local_task_id");
}
template <class O>
auto error_import_ack_missing_source_task_id(O&& v) {
  return present_or_protocol_error(std::forward<O>(v), "import acknowledgment payload missing source_task_id");
}
template <class O>
auto error_unknown_transfer_id(O&& v, std::string_view transfer_id) {
  return present_or_protocol_error(std::forward<O>(v), fmt::format("unknown transfer id {}", transfer_id));
}
template <class O>
auto error_companion_event_revision_missing(O&& v) {
  return present_or_protocol_error(std::forward<O>(v), "companion event revision is missing");
}
template <class O>
auto error_artifact_fetch_missing_artifact_id(O&& v) {
  return present_or_protocol_error(std::forward<O>(v), "artifact fetch request missing artifact_id");
}
template <class O>
auto error_authenticated_arguments_not_object(O&& v) {
  return present_or_protocol_error(std::forward<O>(v), "authenticated request arguments must be an object");
}
template <class O>
auto error_companion_event_missing(O&& v) {
  return present_or_protocol_error(std::forward<O>(v), "companion event is missing");
}
template <class O>
auto error_companion_generation_missing(O&& v) {
  return present_or_protocol_error(std::forward<O>(v), "companion generation is missing");
}
template <class O>
auto error_companion_event_generation_missing(O&& v) {
  return present_or_protocol_error(std::forward<O>(v), "companion event generation is missing");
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
template <class T>
std::expected<const T*, TransferError> missing_authenticated_payload_error(
    const std::optional<T>* payload, std::string_view operation, const AuthenticatedPayloadRequester& requester) {
  if (*payload) return &**payload;
  return std::unexpected(missing_authenticated_payload_text(operation, requester));
}

// "peer {} uses protocol v{} without authenticated task requests; upgrade and
// re-pair the peer": also what a node tells its own user before asking such a
// peer at all.
TransferError authenticated_requests_upgrade_error(std::string_view peer_id, std::uint32_t protocol_version);

}  // namespace orvel::transfer_protocol
