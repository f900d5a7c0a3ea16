#pragma once

// Sealed JSON envelopes: one JSON value encrypted for one recipient node and
// bound to one sender node. The text, byte for byte:
//
//   {"version":1,"ephemeral_public_key":"E","nonce_b64":"N","ciphertext_b64":"C"}
//
// E: a fresh X25519 public key (URL-safe, unpadded); N: the 24-byte nonce
// (standard base64); C: XChaCha20-Poly1305 ciphertext and tag (standard, padded).
// The key is HKDF-SHA-256 of both Diffie-Hellman outputs (ephemeral, then the
// sender's static key), so only a recipient that names the right sender opens it.
//
//   auto text = seal_json(me, their_public_key, value);          // on this node
//   auto value = open_sealed_json(them, my_public_key, *text);   // on theirs
//
// All calls are synchronous, keep no state and may run on any thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "json/json.h"
#include "task-transfer/crypto/keys.h"
#include "task-transfer/protocol/common.h"
#include "task-transfer/protocol/reading.h"

namespace orvel::transfer_crypto {

using transfer_protocol::Bytes;

inline constexpr std::uint32_t kSealedEnvelopeVersion = 1;
inline constexpr std::size_t kNonceBytes = 24;
inline constexpr std::size_t kTagBytes = 16;

// The payload label, the sender's static public key, the recipient's and the
// ephemeral one: the key derivation's info and the associated data.
Bytes sealed_json_transcript(const PublicKey& sender, const PublicKey& recipient, const PublicKey& ephemeral);

// HKDF-SHA-256 of (ephemeral output || static output), salted with the key
// derivation label, expanded with the transcript; KeyDerivation on failure.
std::expected<SecretKey, CryptoError> derive_sealed_json_key(const SharedSecret& ephemeral_dh,
                                                             const SharedSecret& static_dh, const PublicKey& sender,
                                                             const PublicKey& recipient, const PublicKey& ephemeral);

// The key of one envelope or stream on each side: the sender's from its one-time
// key pair, the recipient's from the ephemeral public key it received. Both
// Diffie-Hellman outputs are wiped before these return.
std::expected<SecretKey, CryptoError> sender_shared_key(const NodeKeyPair& sender, const PublicKey& recipient,
                                                        const NodeKeyPair& ephemeral);
std::expected<SecretKey, CryptoError> recipient_shared_key(const NodeKeyPair& local, const PublicKey& sender,
                                                           const PublicKey& ephemeral);

// Seals the compact text of `value` from `sender` to `recipient`.
std::expected<std::string, CryptoError> seal_json(const NodeKeyPair& sender, const PublicKey& recipient,
                                                  const json::Value& value);
// Seals a compact JSON text the caller wrote itself (a record written straight
// into its buffer): the same envelope seal_json gives for the same text. The
// buffer is encrypted in place.
std::expected<std::string, CryptoError> seal_json_text(const NodeKeyPair& sender, const PublicKey& recipient,
                                                       std::string plaintext);
// The same envelope written into `envelope` (replacing its text): a caller
// that seals large texts again and again keeps both buffers and their room,
// instead of faulting in fresh pages for each. `plaintext` is encrypted in
// place, growing by the tag (room reserved for it avoids a copy).
std::expected<void, CryptoError> seal_json_text_into(const NodeKeyPair& sender, const PublicKey& recipient,
                                                     std::string& plaintext, std::string& envelope);
template <class Record>
std::expected<std::string, CryptoError> seal_record(const NodeKeyPair& sender, const PublicKey& recipient,
                                                    const Record& record) {
  return seal_json_text(sender, recipient, transfer_protocol::compact_text(record));
}

// The plaintext of an envelope sealed by `sender` for `local`. Checks, in order:
// the envelope's form (Json), version 1, the ephemeral key (Base64, 32 bytes),
// the nonce (Base64, 24 bytes), a non-empty ciphertext, then decryption
// (Decrypt: wrong sender, wrong recipient or altered text).
std::expected<Bytes, CryptoError> open_sealed_json_envelope(const NodeKeyPair& local, const PublicKey& sender,
                                                            std::string_view envelope);
// The plaintext read as one JSON value (Json when it is not one).
std::expected<json::Value, CryptoError> open_sealed_json(const NodeKeyPair& local, const PublicKey& sender,
                                                         std::string_view envelope);

// The plaintext read as a record: the opening's CryptoError, or the record
// reader's error.
using OpenRecordError = std::variant<CryptoError, json::Error>;
template <class Record>
std::expected<Record, OpenRecordError> open_sealed_record(const NodeKeyPair& local, const PublicKey& sender,
                                                          std::string_view envelope) {
  auto plain = open_sealed_json_envelope(local, sender, envelope);
  if (!plain) return std::unexpected(OpenRecordError(std::move(plain.error())));
  auto record = transfer_protocol::read_text<Record>(
      std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
  if (!record) return std::unexpected(OpenRecordError(std::move(record.error())));
  return std::move(*record);
}

// Opening within a memory budget, for payloads that may be large (a legacy
// sealed artifact). Every length is checked from the text before anything is
// allocated; the ciphertext is decoded into one buffer of its exact size and
// decrypted there.
struct OpenBounds {
  std::size_t max_ciphertext_b64_len = 0;
  std::size_t max_plaintext_len = 0;
  std::uint64_t retained_bytes = 0;  // already held by the caller's operation
  std::uint64_t memory_budget = 0;
};
struct BoundedPlaintext {
  Bytes buffer;  // the decoded ciphertext's size; the plaintext is its front
  std::size_t plaintext_len = 0;
  std::span<const std::uint8_t> plaintext() const { return {buffer.data(), plaintext_len}; }
};
std::expected<BoundedPlaintext, CryptoError> open_sealed_json_bounded(const NodeKeyPair& local,
                                                                      const PublicKey& sender,
                                                                      std::string_view envelope,
                                                                      const OpenBounds& bounds);

// The byte count a padded base64 text decodes to, from its length and padding
// alone (InvalidPaddedBase64Length when the length is not a multiple of 4).
std::expected<std::size_t, CryptoError> padded_base64_decoded_len(std::string_view text);

}  // namespace orvel::transfer_crypto
