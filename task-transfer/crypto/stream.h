#pragma once

// Artifact streams: a file sent as a sequence of XChaCha20-Poly1305 chunks
// under one key agreed like a sealed envelope's. The header (version, a fresh
// ephemeral public key, a 16-byte nonce prefix) travels in the artifact answer.
//
// Chunk n: nonce = prefix || n (64-bit big-endian); associated data = the
// stream's prefix (payload transcript, stream label, binding length, binding
// block) || n || final flag. The binding block ties the stream to one request,
// transfer, artifact and size. Every stream ends with one chunk flagged final
// (an empty plaintext after the file's data), so a reordered, dropped,
// duplicated, truncated or re-flagged stream fails.
//
//   auto enc = encrypt_artifact_stream(me, requester, binding);   // server
//   send(enc->header()); for each piece: enc->encrypt_chunk(piece, false, out);
//   enc->encrypt_chunk({}, true, out);
//   auto dec = decrypt_artifact_stream(me, server, header, binding);  // fetcher
//   dec->decrypt_chunk(n, ciphertext, final, plain);
//
// An encryptor or decryptor belongs to one task; after a failed chunk its
// sequence number is unchanged.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "task-transfer/crypto/keys.h"
#include "task-transfer/crypto/sealed.h"
#include "task-transfer/protocol/sealed.h"

namespace orvel::transfer_crypto {

using transfer_protocol::SealedStreamHeader;

inline constexpr std::uint32_t kStreamVersion = 1;
inline constexpr std::size_t kStreamNoncePrefixBytes = 16;
// How much of the file the server reads (and encrypts) at once.
inline constexpr std::size_t kArtifactChunkBytes = 65536;

// The metadata label, then the request id, transfer id and artifact id, each
// after its byte length (64-bit big-endian), then the plaintext size (64-bit
// big-endian).
Bytes artifact_stream_binding(std::string_view request_id, std::string_view transfer_id,
                              std::string_view artifact_id, std::uint64_t plaintext_size);

class ArtifactStreamEncryptor {
 public:
  const SealedStreamHeader& header() const { return header_; }
  std::uint64_t next_sequence() const { return next_; }

  // The ciphertext of one chunk into `out` (resized to plaintext + 16 bytes).
  // `out` must not overlap `plaintext`.
  std::expected<void, CryptoError> encrypt_chunk(std::span<const std::uint8_t> plaintext, bool final, Bytes& out);
  std::expected<Bytes, CryptoError> encrypt_chunk(std::span<const std::uint8_t> plaintext, bool final);

  // Tests only: continue as if `n` chunks had been sent.
  void skip_to_sequence_for_testing(std::uint64_t n) { next_ = n; }

 private:
  friend std::expected<ArtifactStreamEncryptor, CryptoError> encrypt_artifact_stream(
      const NodeKeyPair&, const PublicKey&, std::span<const std::uint8_t>);
  ArtifactStreamEncryptor() = default;
  SecretKey key_;
  std::array<std::uint8_t, kStreamNoncePrefixBytes> prefix_{};
  Bytes ad_;  // the associated-data prefix, then room for the sequence and flag
  std::uint64_t next_ = 0;
  SealedStreamHeader header_;
};

class ArtifactStreamDecryptor {
 public:
  std::uint64_t next_sequence() const { return next_; }

  // The plaintext of chunk `sequence` into `out`. A sequence other than the
  // next expected one is UnexpectedStreamSequence, before any decryption.
  std::expected<void, CryptoError> decrypt_chunk(std::uint64_t sequence, std::span<const std::uint8_t> ciphertext,
                                                 bool final, Bytes& out);
  std::expected<Bytes, CryptoError> decrypt_chunk(std::uint64_t sequence, std::span<const std::uint8_t> ciphertext,
                                                  bool final);

  void skip_to_sequence_for_testing(std::uint64_t n) { next_ = n; }

 private:
  friend std::expected<ArtifactStreamDecryptor, CryptoError> decrypt_artifact_stream(
      const NodeKeyPair&, const PublicKey&, const SealedStreamHeader&, std::span<const std::uint8_t>);
  ArtifactStreamDecryptor() = default;
  SecretKey key_;
  std::array<std::uint8_t, kStreamNoncePrefixBytes> prefix_{};
  Bytes ad_;
  std::uint64_t next_ = 0;
};

// The serving side: a fresh ephemeral key and nonce prefix for `requester`.
std::expected<ArtifactStreamEncryptor, CryptoError> encrypt_artifact_stream(const NodeKeyPair& local,
                                                                            const PublicKey& requester,
                                                                            std::span<const std::uint8_t> binding);
inline SealedStreamHeader stream_header_of(const ArtifactStreamEncryptor& e) { return e.header(); }

// The fetching side, from the header the server sent. Checks, in order: version
// 1 (UnsupportedStreamVersion), the ephemeral key (Base64, 32 bytes), the
// nonce prefix (Base64, 16 bytes), then the key agreement.
std::expected<ArtifactStreamDecryptor, CryptoError> decrypt_artifact_stream(const NodeKeyPair& local,
                                                                            const PublicKey& server,
                                                                            const SealedStreamHeader& header,
                                                                            std::span<const std::uint8_t> binding);

}  // namespace orvel::transfer_crypto
