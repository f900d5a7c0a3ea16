#pragma once

// The owner's checks of a companion proof: what an observing node seals into
// "observe_companion" and "send_companion_event". Identifiers and nonces must
// have their exact forms, each field is checked in a fixed order with its own
// text, and a replay cache refuses a proof that is too old, too far ahead or
// used before. Every refusal is a Protocol error.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "os/clock.h"
#include "task-transfer/crypto/keys.h"
#include "task-transfer/protocol/companion.h"
#include "task-transfer/protocol/errors.h"
#include "task-transfer/protocol/server_frame.h"

namespace orvel::transfer_companion {

using transfer_protocol::CompanionOwnerPayload;
using transfer_protocol::CompanionProof;
using transfer_protocol::TransferError;
using transfer_crypto::NodeKeyPair;
using transfer_crypto::PublicKey;

template <class T>
using Checked = std::expected<T, TransferError>;

// 1 to 256 bytes, none below 0x20 and none 0x7F (other UTF-8 is allowed):
// "companion {label} identifier is invalid".
Checked<void> validate_companion_identifier(std::string_view text, std::string_view label);
// 24 bytes in canonical URL-safe base64 without padding (32 characters):
// "companion {label} is invalid".
Checked<void> validate_companion_nonce(std::string_view text, std::string_view label);
inline Checked<void> validate_observation_challenge(std::string_view text) {
  return validate_companion_nonce(text, "observation challenge");
}

// A fresh companion nonce: 24 random bytes, URL-safe base64 without padding.
std::string new_companion_nonce();

// Milliseconds since the Unix epoch; "system clock is before Unix epoch".
Checked<std::uint64_t> current_unix_time_ms(const os::Clock& clock = os::system_clock());

// The outer request's ids (before the proof is opened).
Checked<void> check_companion_request_ids(std::string_view request_id, std::string_view requester_peer_id);
// An opened "observe_companion" proof against its request.
Checked<void> check_observe_companion_proof(const CompanionProof& proof, std::string_view request_id,
                                            std::string_view requester_peer_id);
// An opened "send_companion_event" proof against its request. The event's own
// fields are the event log's to check.
Checked<void> check_send_companion_event_proof(const CompanionProof& proof, std::string_view request_id,
                                               std::string_view requester_peer_id);

// Proofs admitted in the last 60 seconds, by requester and nonce; at most
// 4096. Not synchronized: the node keeps it behind its own lock.
class CompanionProofReplayCache {
 public:
  static constexpr std::size_t kCapacity = 4096;
  static constexpr std::chrono::seconds kWindow{60};
  static constexpr std::uint64_t kMaxSkewMs = 60000;

  // Refuses a proof issued more than 60 s from `now_ms` either way, one seen
  // before, or any new one while the cache is full; otherwise records it.
  Checked<void> check(std::string_view requester_peer_id, std::string_view nonce, std::uint64_t issued_at_ms,
                      std::uint64_t now_ms, std::chrono::steady_clock::time_point now);

  std::size_t size() const { return admitted_.size(); }

 private:
  struct KeyHash {
    std::size_t operator()(const std::pair<std::string, std::string>& k) const;
  };
  std::unordered_map<std::pair<std::string, std::string>, std::chrono::steady_clock::time_point, KeyHash> admitted_;
};

// Admits a checked proof: the wall clock, then the cache (the caller holds
// the cache's lock).
Checked<void> admit_companion_proof(CompanionProofReplayCache& cache, std::string_view requester_peer_id,
                                    const CompanionProof& proof, const os::Clock& clock = os::system_clock());

// ---------------------------------------------------------------- sealing

// The proof an observer sealed for this node, opened with this node's keys and
// the requester's public key: "invalid companion proof: {}" with the opening's
// text when it does not open or is no CompanionProof.
Checked<CompanionProof> open_companion_proof(const NodeKeyPair& local, const PublicKey& requester,
                                             std::string_view sealed_payload);
// An owner payload sealed for the requester (Crypto on failure).
Checked<std::string> seal_owner_payload_for_peer(const NodeKeyPair& local, const PublicKey& requester,
                                                 const CompanionOwnerPayload& payload);
// An owner payload sealed by `owner` for this node: "invalid owner companion
// payload: {}" when it does not open or is no CompanionOwnerPayload.
Checked<CompanionOwnerPayload> open_companion_owner_payload(const NodeKeyPair& local, const PublicKey& owner,
                                                            std::string_view sealed_payload);

// The observer's "observe_companion" proof, sealed for the owner, with the
// stream nonce drawn for it.
struct SealedObserveProof {
  std::string sealed_payload;
  std::string stream_nonce;
};
Checked<SealedObserveProof> seal_observe_companion_proof(const NodeKeyPair& local, const PublicKey& owner,
                                                         std::string_view request_id,
                                                         std::string_view requester_peer_id,
                                                         std::string_view task_id, std::string_view generation,
                                                         const os::Clock& clock = os::system_clock());
// The observer's "send_companion_event" proof, sealed for the owner.
struct CompanionEventAddress {
  std::string request_id;
  std::string requester_peer_id;
  std::string task_id;
  std::string session_id;
  std::string revision;
  std::string generation;
  std::string stream_nonce;
  std::string observation_challenge;
  std::uint64_t sequence = 0;
};
Checked<std::string> seal_companion_event_proof(const NodeKeyPair& local, const PublicKey& owner,
                                                const CompanionEventAddress& address,
                                                const transfer_protocol::CompanionEvent& event,
                                                const os::Clock& clock = os::system_clock());

// What every owner payload of one observation must repeat.
struct CompanionBinding {
  std::string request_id;
  std::string task_id;
  std::string generation;
  std::string stream_nonce;
};
struct BoundPayload {
  std::string observation_challenge;
  std::optional<transfer_protocol::ServerFrame> frame;
};
// Checks an opened owner payload's operation, binding, challenge (when one
// is expected) and sequence: "companion payload sequence or binding is
// invalid"; then that its challenge is a companion nonce.
Checked<BoundPayload> check_companion_payload_binding(CompanionOwnerPayload payload, std::string_view operation,
                                                      const CompanionBinding& binding,
                                                      std::optional<std::string_view> expected_challenge,
                                                      std::uint64_t expected_sequence);

}  // namespace orvel::transfer_companion
