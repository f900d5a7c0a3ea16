#pragma once

// The visual companion's records as the transfer service carries them: the
// proof an observing node seals into "observe_companion" and
// "send_companion_event", and the lines of a companion stream.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"
#include "json/record.h"
#include "task-transfer/protocol/common.h"

namespace orvel::transfer_protocol {

// What an observing node proves to the owner with a companion request.
struct CompanionProof {
  static constexpr std::string_view json_name = "CompanionProof";
  static constexpr json::RecordOptions json_options{.long_array = json::LongArray::FewerElements};
  std::string operation;
  std::string request_id;
  std::string requester_peer_id;
  std::string task_id;
  std::optional<std::string> generation;
  std::optional<std::string> session_id;
  std::optional<std::string> revision;
  std::optional<CompanionEvent> event;
  std::string stream_nonce;
  std::optional<std::string> observation_challenge;
  std::uint64_t sequence = 0;
  std::string nonce;
  std::uint64_t issued_at_ms = 0;
  bool operator==(const CompanionProof&) const = default;
};
template <class V>
void fields(CompanionProof& x, V& v) {
  v("operation", x.operation);
  v("request_id", x.request_id);
  v("requester_peer_id", x.requester_peer_id);
  v("task_id", x.task_id);
  v("generation", x.generation);
  v("session_id", x.session_id);
  v("revision", x.revision);
  v("event", x.event);
  v("stream_nonce", x.stream_nonce);
  v("observation_challenge", x.observation_challenge);
  v("sequence", x.sequence);
  v("nonce", x.nonce);
  v("issued_at_ms", x.issued_at_ms);
}
// From the opened (already parsed) payload: errors carry no position, a long
// array fails with "fewer elements in array".
std::expected<CompanionProof, json::Error> companion_proof_from_json(const json::Value& value);
// All thirteen keys, absent values as null (the form the observer seals).
json::Value companion_proof_to_json(const CompanionProof& proof);

// One line of a companion stream: {"sealed":{"sealed_payload":"…"}}.
struct PeerCompanionEvent {
  std::string sealed_payload;
  bool operator==(const PeerCompanionEvent&) const = default;
};
std::expected<PeerCompanionEvent, json::Error> parse_peer_companion_event(std::string_view line);
std::string peer_companion_event_to_json(const PeerCompanionEvent& event);

}  // namespace orvel::transfer_protocol
