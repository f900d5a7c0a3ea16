#include "task-transfer/companion/proof.h"

#include <array>
#include <functional>

#include <fmt/format.h>

#include "task-transfer/crypto/sealed.h"
#include "task-transfer/protocol/base64.h"
#include "task-transfer/protocol/missing.h"

namespace orvel::transfer_companion {
namespace {

using transfer_protocol::Base64Form;

std::unexpected<TransferError> protocol(std::string text) {
  return std::unexpected(TransferError(TransferError::Protocol{std::move(text)}));
}

constexpr std::size_t kNonceBytes = 24;

}  // namespace

Checked<void> validate_companion_identifier(std::string_view text, std::string_view label) {
  bool valid = !text.empty() && text.size() <= 256;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) valid = false;
  }
  if (!valid) return protocol(fmt::format("companion {} identifier is invalid", label));
  return {};
}

Checked<void> validate_companion_nonce(std::string_view text, std::string_view label) {
  auto bytes = transfer_protocol::base64_decode(text, Base64Form::UrlSafeUnpadded);
  // The decoder refuses padding and stray bits, so a decoded text re-encodes to itself.
  if (!bytes || bytes->size() != kNonceBytes || transfer_protocol::base64_encode(*bytes, Base64Form::UrlSafeUnpadded) != text) {
    return protocol(fmt::format("companion {} is invalid", label));
  }
  return {};
}

std::string new_companion_nonce() {
  std::array<std::uint8_t, kNonceBytes> bytes;
  transfer_crypto::random_bytes(bytes);
  return transfer_protocol::base64_encode(bytes, Base64Form::UrlSafeUnpadded);
}

Checked<std::uint64_t> current_unix_time_ms(const os::Clock& clock) {
  const auto since = clock.wall().time_since_epoch();
  if (since < std::chrono::nanoseconds::zero()) return protocol("system clock is before Unix epoch");
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

Checked<void> check_companion_request_ids(std::string_view request_id, std::string_view requester_peer_id) {
  if (auto ok = validate_companion_identifier(request_id, "request"); !ok) return ok;
  return validate_companion_identifier(requester_peer_id, "requester peer");
}

Checked<void> check_observe_companion_proof(const CompanionProof& proof, std::string_view request_id,
                                            std::string_view requester_peer_id) {
  if (auto ok = check_companion_request_ids(proof.request_id, proof.requester_peer_id); !ok) return ok;
  const bool matches = proof.operation == "observe_companion" && proof.request_id == request_id &&
                       proof.requester_peer_id == requester_peer_id && !proof.session_id && !proof.revision &&
                       !proof.event && !proof.observation_challenge && proof.sequence == 0;
  if (!matches) return protocol("companion observation proof does not match request");
  if (auto ok = validate_companion_identifier(proof.task_id, "task"); !ok) return ok;
  auto generation = transfer_protocol::error_companion_generation_missing(&proof.generation);
  if (!generation) return std::unexpected(std::move(generation.error()));
  if (auto ok = validate_companion_identifier(**generation, "generation"); !ok) return ok;
  if (auto ok = validate_companion_nonce(proof.stream_nonce, "stream nonce"); !ok) return ok;
  return validate_companion_nonce(proof.nonce, "proof nonce");
}

Checked<void> check_send_companion_event_proof(const CompanionProof& proof, std::string_view request_id,
                                               std::string_view requester_peer_id) {
  if (auto ok = check_companion_request_ids(proof.request_id, proof.requester_peer_id); !ok) return ok;
  if (proof.operation != "send_companion_event" || proof.request_id != request_id ||
      proof.requester_peer_id != requester_peer_id) {
    return protocol("companion event proof does not match request");
  }
  if (auto ok = validate_companion_identifier(proof.task_id, "task"); !ok) return ok;
  auto session = transfer_protocol::error_companion_event_session_missing(&proof.session_id);
  if (!session) return std::unexpected(std::move(session.error()));
  if (auto ok = validate_companion_identifier(**session, "session"); !ok) return ok;
  auto revision = transfer_protocol::error_companion_event_revision_missing(&proof.revision);
  if (!revision) return std::unexpected(std::move(revision.error()));
  if (auto ok = validate_companion_identifier(**revision, "revision"); !ok) return ok;
  auto generation = transfer_protocol::error_companion_event_generation_missing(&proof.generation);
  if (!generation) return std::unexpected(std::move(generation.error()));
  if (auto ok = validate_companion_identifier(**generation, "generation"); !ok) return ok;
  if (auto ok = validate_companion_nonce(proof.stream_nonce, "stream nonce"); !ok) return ok;
  if (auto ok = validate_companion_nonce(proof.nonce, "proof nonce"); !ok) return ok;
  auto challenge = transfer_protocol::error_companion_observation_challenge_missing(&proof.observation_challenge);
  if (!challenge) return std::unexpected(std::move(challenge.error()));
  if (auto ok = validate_observation_challenge(**challenge); !ok) return ok;
  auto event = transfer_protocol::error_companion_event_missing(&proof.event);
  if (!event) return std::unexpected(std::move(event.error()));
  return {};
}

std::size_t CompanionProofReplayCache::KeyHash::operator()(const std::pair<std::string, std::string>& k) const {
  const std::size_t a = std::hash<std::string>{}(k.first);
  return a ^ (std::hash<std::string>{}(k.second) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

Checked<void> CompanionProofReplayCache::check(std::string_view requester_peer_id, std::string_view nonce,
                                               std::uint64_t issued_at_ms, std::uint64_t now_ms,
                                               std::chrono::steady_clock::time_point now) {
  if (auto ok = validate_companion_identifier(requester_peer_id, "requester peer"); !ok) return ok;
  if (auto ok = validate_companion_nonce(nonce, "proof nonce"); !ok) return ok;
  const std::uint64_t skew = issued_at_ms > now_ms ? issued_at_ms - now_ms : now_ms - issued_at_ms;
  if (skew > kMaxSkewMs) return protocol("companion proof expired");
  std::erase_if(admitted_, [&](const auto& entry) { return now - entry.second > kWindow; });
  std::pair<std::string, std::string> key{std::string(requester_peer_id), std::string(nonce)};
  if (admitted_.contains(key)) return protocol("companion proof has already been used");
  if (admitted_.size() >= kCapacity) return protocol("companion proof replay cache is full");
  admitted_.emplace(std::move(key), now);
  return {};
}

Checked<void> admit_companion_proof(CompanionProofReplayCache& cache, std::string_view requester_peer_id,
                                    const CompanionProof& proof, const os::Clock& clock) {
  auto now_ms = current_unix_time_ms(clock);
  if (!now_ms) return std::unexpected(now_ms.error());
  return cache.check(requester_peer_id, proof.nonce, proof.issued_at_ms, *now_ms, clock.steady());
}

Checked<CompanionProof> open_companion_proof(const NodeKeyPair& local, const PublicKey& requester,
                                             std::string_view sealed_payload) {
  auto value = transfer_crypto::open_sealed_json(local, requester, sealed_payload);
  if (!value) return protocol("invalid companion proof: " + value.error().message());
  auto proof = transfer_protocol::companion_proof_from_json(*value);
  if (!proof) return protocol("invalid companion proof: " + transfer_protocol::CryptoError::json(proof.error()).message());
  return std::move(*proof);
}

Checked<std::string> seal_owner_payload_for_peer(const NodeKeyPair& local, const PublicKey& requester,
                                                 const CompanionOwnerPayload& payload) {
  auto sealed = transfer_crypto::seal_json(local, requester, transfer_protocol::companion_owner_payload_to_json(payload));
  if (!sealed) return std::unexpected(TransferError(std::move(sealed.error())));
  return std::move(*sealed);
}

Checked<CompanionOwnerPayload> open_companion_owner_payload(const NodeKeyPair& local, const PublicKey& owner,
                                                            std::string_view sealed_payload) {
  auto value = transfer_crypto::open_sealed_json(local, owner, sealed_payload);
  if (!value) return protocol("invalid owner companion payload: " + value.error().message());
  auto payload = transfer_protocol::companion_owner_payload_from_json(*value);
  if (!payload) {
    return protocol("invalid owner companion payload: " +
                    transfer_protocol::CryptoError::json(payload.error()).message());
  }
  return std::move(*payload);
}

namespace {

Checked<std::string> seal_proof(const NodeKeyPair& local, const PublicKey& owner, const CompanionProof& proof) {
  auto sealed = transfer_crypto::seal_json(local, owner, transfer_protocol::companion_proof_to_json(proof));
  if (!sealed) return std::unexpected(TransferError(std::move(sealed.error())));
  return std::move(*sealed);
}

}  // namespace

Checked<SealedObserveProof> seal_observe_companion_proof(const NodeKeyPair& local, const PublicKey& owner,
                                                         std::string_view request_id,
                                                         std::string_view requester_peer_id,
                                                         std::string_view task_id, std::string_view generation,
                                                         const os::Clock& clock) {
  SealedObserveProof out{{}, new_companion_nonce()};
  const std::string proof_nonce = new_companion_nonce();
  auto now = current_unix_time_ms(clock);
  if (!now) return std::unexpected(now.error());
  const CompanionProof proof{"observe_companion",   std::string(request_id), std::string(requester_peer_id),
                             std::string(task_id),  std::string(generation), std::nullopt,
                             std::nullopt,          std::nullopt,            out.stream_nonce,
                             std::nullopt,          0,                       proof_nonce,
                             *now};
  auto sealed = seal_proof(local, owner, proof);
  if (!sealed) return std::unexpected(sealed.error());
  out.sealed_payload = std::move(*sealed);
  return out;
}

Checked<std::string> seal_companion_event_proof(const NodeKeyPair& local, const PublicKey& owner,
                                                const CompanionEventAddress& address,
                                                const transfer_protocol::CompanionEvent& event,
                                                const os::Clock& clock) {
  const std::string proof_nonce = new_companion_nonce();
  auto now = current_unix_time_ms(clock);
  if (!now) return std::unexpected(now.error());
  const CompanionProof proof{"send_companion_event",
                             address.request_id,
                             address.requester_peer_id,
                             address.task_id,
                             address.generation,
                             address.session_id,
                             address.revision,
                             event,
                             address.stream_nonce,
                             address.observation_challenge,
                             address.sequence,
                             proof_nonce,
                             *now};
  return seal_proof(local, owner, proof);
}

Checked<BoundPayload> check_companion_payload_binding(CompanionOwnerPayload payload, std::string_view operation,
                                                      const CompanionBinding& binding,
                                                      std::optional<std::string_view> expected_challenge,
                                                      std::uint64_t expected_sequence) {
  const bool bound = payload.operation == operation && payload.request_id == binding.request_id &&
                     payload.task_id == binding.task_id && payload.generation == binding.generation &&
                     payload.stream_nonce == binding.stream_nonce &&
                     (!expected_challenge || payload.observation_challenge == *expected_challenge) &&
                     payload.sequence == expected_sequence;
  if (!bound) return protocol("companion payload sequence or binding is invalid");
  if (auto ok = validate_observation_challenge(payload.observation_challenge); !ok) return std::unexpected(ok.error());
  return BoundPayload{std::move(payload.observation_challenge), std::move(payload.frame)};
}

}  // namespace orvel::transfer_companion
