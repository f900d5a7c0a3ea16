#include "task-transfer/crypto/stream.h"

#include <sodium.h>

#include <limits>

#include "task-transfer/crypto/labels.h"
#include "task-transfer/protocol/base64.h"

namespace orvel::transfer_crypto {

namespace tp = transfer_protocol;

namespace {

constexpr std::uint64_t kLastSequence = std::numeric_limits<std::uint64_t>::max();

void put_u64(Bytes& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(std::uint8_t(v >> shift));
}
void put_u64_at(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = std::uint8_t(v >> (56 - 8 * i));
}
void put_text(Bytes& out, std::string_view s) {
  out.insert(out.end(), reinterpret_cast<const std::uint8_t*>(s.data()),
             reinterpret_cast<const std::uint8_t*>(s.data()) + s.size());
}

// The associated-data prefix, with 9 bytes of room at its end for the
// sequence and the final flag of each chunk.
Bytes associated_data(const PublicKey& server, const PublicKey& requester, const PublicKey& ephemeral,
                      std::span<const std::uint8_t> binding) {
  Bytes ad = sealed_json_transcript(server, requester, ephemeral);
  ad.reserve(ad.size() + kArtifactStreamLabel.size() + 8 + binding.size() + 9);
  put_text(ad, kArtifactStreamLabel);
  put_u64(ad, binding.size());
  ad.insert(ad.end(), binding.begin(), binding.end());
  ad.resize(ad.size() + 9);
  return ad;
}

// The nonce of chunk `n`, and its sequence and flag written into the end of `ad`.
std::array<std::uint8_t, kNonceBytes> chunk_nonce(const std::array<std::uint8_t, kStreamNoncePrefixBytes>& prefix,
                                                  Bytes& ad, std::uint64_t n, bool final) {
  std::array<std::uint8_t, kNonceBytes> nonce;
  std::copy(prefix.begin(), prefix.end(), nonce.begin());
  put_u64_at(nonce.data() + kStreamNoncePrefixBytes, n);
  put_u64_at(ad.data() + ad.size() - 9, n);
  ad.back() = final ? 1 : 0;
  return nonce;
}

// Steps past a chunk just processed into `out`. The last sequence number is
// never used, on either side: its successor would repeat the first nonce.
std::expected<void, CryptoError> advance(std::uint64_t& next, Bytes& out) {
  if (next == kLastSequence) {
    sodium_memzero(out.data(), out.size());
    out.clear();
    return std::unexpected(CryptoError(CryptoError::Kind::StreamSequenceExhausted));
  }
  ++next;
  return {};
}

}  // namespace

Bytes artifact_stream_binding(std::string_view request_id, std::string_view transfer_id,
                              std::string_view artifact_id, std::uint64_t plaintext_size) {
  Bytes out;
  out.reserve(kArtifactMetadataLabel.size() + 32 + request_id.size() + transfer_id.size() + artifact_id.size());
  put_text(out, kArtifactMetadataLabel);
  for (std::string_view s : {request_id, transfer_id, artifact_id}) {
    put_u64(out, s.size());
    put_text(out, s);
  }
  put_u64(out, plaintext_size);
  return out;
}

std::expected<ArtifactStreamEncryptor, CryptoError> encrypt_artifact_stream(const NodeKeyPair& local,
                                                                            const PublicKey& requester,
                                                                            std::span<const std::uint8_t> binding) {
  const NodeKeyPair ephemeral = random_key_pair();
  auto key = sender_shared_key(local, requester, ephemeral);
  if (!key) return std::unexpected(std::move(key.error()));
  ArtifactStreamEncryptor e;
  e.key_ = *key;
  random_bytes(e.prefix_);
  e.ad_ = associated_data(local.public_key, requester, ephemeral.public_key, binding);
  e.header_ = SealedStreamHeader{kStreamVersion, encode_public_key(ephemeral.public_key),
                                 tp::base64_encode(e.prefix_, tp::Base64Form::StandardPadded)};
  return e;
}

std::expected<void, CryptoError> ArtifactStreamEncryptor::encrypt_chunk(std::span<const std::uint8_t> plaintext,
                                                                        bool final, Bytes& out) {
  const auto nonce = chunk_nonce(prefix_, ad_, next_, final);
  out.resize(plaintext.size() + kTagBytes);
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &written, plaintext.data(), plaintext.size(),
                                                 ad_.data(), ad_.size(), nullptr, nonce.data(), key_.data()) != 0) {
    out.clear();
    return std::unexpected(CryptoError(CryptoError::Kind::Encrypt));
  }
  return advance(next_, out);
}

std::expected<Bytes, CryptoError> ArtifactStreamEncryptor::encrypt_chunk(std::span<const std::uint8_t> plaintext,
                                                                         bool final) {
  Bytes out;
  if (auto s = encrypt_chunk(plaintext, final, out); !s) return std::unexpected(std::move(s.error()));
  return out;
}

std::expected<ArtifactStreamDecryptor, CryptoError> decrypt_artifact_stream(const NodeKeyPair& local,
                                                                            const PublicKey& server,
                                                                            const SealedStreamHeader& header,
                                                                            std::span<const std::uint8_t> binding) {
  if (header.version != kStreamVersion) return std::unexpected(CryptoError::unsupported_stream_version(header.version));
  auto ephemeral = decode_public_key(header.ephemeral_public_key);
  if (!ephemeral) return std::unexpected(std::move(ephemeral.error()));
  auto prefix = tp::base64_decode(header.nonce_prefix_b64, tp::Base64Form::StandardPadded);
  if (!prefix) return std::unexpected(CryptoError::base64(std::move(prefix.error())));
  if (prefix->size() != kStreamNoncePrefixBytes) {
    return std::unexpected(CryptoError::invalid_stream_nonce_prefix_length(prefix->size()));
  }
  auto key = recipient_shared_key(local, server, *ephemeral);
  if (!key) return std::unexpected(std::move(key.error()));
  ArtifactStreamDecryptor d;
  d.key_ = *key;
  std::copy(prefix->begin(), prefix->end(), d.prefix_.begin());
  d.ad_ = associated_data(server, local.public_key, *ephemeral, binding);
  return d;
}

std::expected<void, CryptoError> ArtifactStreamDecryptor::decrypt_chunk(std::uint64_t sequence,
                                                                        std::span<const std::uint8_t> ciphertext,
                                                                        bool final, Bytes& out) {
  if (sequence != next_) return std::unexpected(CryptoError::unexpected_stream_sequence(next_, sequence));
  if (ciphertext.size() < kTagBytes) return std::unexpected(CryptoError(CryptoError::Kind::Decrypt));
  const auto nonce = chunk_nonce(prefix_, ad_, sequence, final);
  const std::size_t plain_len = ciphertext.size() - kTagBytes;
  out.resize(plain_len);
  if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(out.data(), nullptr, ciphertext.data(), plain_len,
                                                          ciphertext.data() + plain_len, ad_.data(), ad_.size(),
                                                          nonce.data(), key_.data()) != 0) {
    out.clear();
    return std::unexpected(CryptoError(CryptoError::Kind::Decrypt));
  }
  return advance(next_, out);
}

std::expected<Bytes, CryptoError> ArtifactStreamDecryptor::decrypt_chunk(std::uint64_t sequence,
                                                                         std::span<const std::uint8_t> ciphertext,
                                                                         bool final) {
  Bytes out;
  if (auto s = decrypt_chunk(sequence, ciphertext, final, out); !s) return std::unexpected(std::move(s.error()));
  return out;
}

}  // namespace orvel::transfer_crypto
