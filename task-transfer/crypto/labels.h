#pragma once

// The fixed texts mixed into every key and associated data of the transfer
// service's cryptography. Every node must use exactly these bytes: changing one
// makes this node unable to open anything another node seals. Never change them.

#include <string_view>

namespace orvel::transfer_crypto {

// First part of the transcript of a sealed JSON payload (its associated data,
// and the key derivation's info).
inline constexpr std::string_view kSealedPayloadLabel = "orvel-task-transfer sealed-json v1";
// The HKDF-SHA-256 salt of every payload and stream key.
inline constexpr std::string_view kKeyDerivationLabel = "orvel-task-transfer key-derivation v1";
// Mixed into the associated data of every artifact stream chunk.
inline constexpr std::string_view kArtifactStreamLabel = "orvel-task-transfer artifact-stream v1";
// First part of the binding block that ties a stream to one artifact.
inline constexpr std::string_view kArtifactMetadataLabel = "orvel-task-transfer artifact-metadata v1";

// Hashed before the two peers' ids and keys into the six-digit pairing code.
inline constexpr std::string_view kPairingCodeLabel = "orvel-task-transfer pairing-code v1";

}  // namespace orvel::transfer_crypto
