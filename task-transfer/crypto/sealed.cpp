#include "task-transfer/crypto/sealed.h"

#include <sodium.h>

#include <algorithm>
#include <limits>
#include <new>

#include "task-transfer/crypto/hkdf.h"
#include "task-transfer/crypto/labels.h"
#include "task-transfer/protocol/base64.h"
#include "task-transfer/protocol/sealed.h"

namespace orvel::transfer_crypto {

namespace tp = transfer_protocol;

namespace {

constexpr std::string_view kHead = "{\"version\":1,\"ephemeral_public_key\":\"";
constexpr std::string_view kAfterKey = "\",\"nonce_b64\":\"";
constexpr std::string_view kAfterNonce = "\",\"ciphertext_b64\":\"";
constexpr std::string_view kTail = "\"}";
static_assert(kHead.size() + kAfterKey.size() + kAfterNonce.size() + kTail.size() == 74);
constexpr std::size_t kEncodedKeyLen = 43;
constexpr std::size_t kEncodedNonceLen = 32;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

CryptoError kind(CryptoError::Kind k) { return CryptoError(k); }

// The envelope's fields, decoded and checked up to the ciphertext.
struct Opened {
  tp::BorrowedSealedJsonEnvelope envelope;
  PublicKey ephemeral{};
  std::array<std::uint8_t, kNonceBytes> nonce{};
};

std::expected<Opened, CryptoError> read_envelope(std::string_view text) {
  auto envelope = tp::read_sealed_envelope(text);
  if (!envelope) return std::unexpected(CryptoError::json(std::move(envelope.error())));
  if (envelope->version != kSealedEnvelopeVersion) {
    return std::unexpected(CryptoError::unsupported_version(envelope->version));
  }
  return Opened{*envelope, {}, {}};
}

std::expected<void, CryptoError> decode_key_and_nonce(Opened& o) {
  auto key = decode_public_key(o.envelope.ephemeral_public_key);
  if (!key) return std::unexpected(std::move(key.error()));
  o.ephemeral = *key;
  auto nonce = tp::base64_decode(o.envelope.nonce_b64, tp::Base64Form::StandardPadded);
  if (!nonce) return std::unexpected(CryptoError::base64(std::move(nonce.error())));
  if (nonce->size() != kNonceBytes) return std::unexpected(CryptoError::invalid_nonce_length(nonce->size()));
  std::copy(nonce->begin(), nonce->end(), o.nonce.begin());
  return {};
}

// Decrypts `sealed` (ciphertext then tag) in place; its front then holds the plaintext.
std::expected<void, CryptoError> decrypt_in_place(const NodeKeyPair& local, const PublicKey& sender,
                                                  const Opened& o, std::span<std::uint8_t> sealed) {
  auto key = recipient_shared_key(local, sender, o.ephemeral);
  if (!key) return std::unexpected(std::move(key.error()));
  if (sealed.size() < kTagBytes) return std::unexpected(kind(CryptoError::Kind::Decrypt));
  const Bytes transcript = sealed_json_transcript(sender, local.public_key, o.ephemeral);
  const std::size_t plain_len = sealed.size() - kTagBytes;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(sealed.data(), nullptr, sealed.data(), plain_len,
                                                          sealed.data() + plain_len, transcript.data(),
                                                          transcript.size(), o.nonce.data(), key->data()) != 0) {
    return std::unexpected(kind(CryptoError::Kind::Decrypt));
  }
  return {};
}

}  // namespace

Bytes sealed_json_transcript(const PublicKey& sender, const PublicKey& recipient, const PublicKey& ephemeral) {
  Bytes out;
  out.reserve(kSealedPayloadLabel.size() + 3 * kKeyBytes);
  const auto label = bytes_of(kSealedPayloadLabel);
  out.insert(out.end(), label.begin(), label.end());
  for (const PublicKey* k : {&sender, &recipient, &ephemeral}) out.insert(out.end(), k->begin(), k->end());
  return out;
}

std::expected<SecretKey, CryptoError> derive_sealed_json_key(const SharedSecret& ephemeral_dh,
                                                             const SharedSecret& static_dh, const PublicKey& sender,
                                                             const PublicKey& recipient, const PublicKey& ephemeral) {
  Secret<2 * kKeyBytes> ikm;
  std::copy_n(ephemeral_dh.data(), kKeyBytes, ikm.data());
  std::copy_n(static_dh.data(), kKeyBytes, ikm.data() + kKeyBytes);
  const Bytes info = sealed_json_transcript(sender, recipient, ephemeral);
  SecretKey key;
  if (!hkdf_sha256(bytes_of(kKeyDerivationLabel), ikm.span(), info, key.span())) {
    return std::unexpected(kind(CryptoError::Kind::KeyDerivation));
  }
  return key;
}

std::expected<SecretKey, CryptoError> sender_shared_key(const NodeKeyPair& sender, const PublicKey& recipient,
                                                        const NodeKeyPair& ephemeral) {
  auto ephemeral_dh = x25519(ephemeral.secret_key, recipient);
  if (!ephemeral_dh) return std::unexpected(std::move(ephemeral_dh.error()));
  auto static_dh = x25519(sender.secret_key, recipient);
  if (!static_dh) return std::unexpected(std::move(static_dh.error()));
  return derive_sealed_json_key(*ephemeral_dh, *static_dh, sender.public_key, recipient, ephemeral.public_key);
}

std::expected<SecretKey, CryptoError> recipient_shared_key(const NodeKeyPair& local, const PublicKey& sender,
                                                           const PublicKey& ephemeral) {
  auto ephemeral_dh = x25519(local.secret_key, ephemeral);
  if (!ephemeral_dh) return std::unexpected(std::move(ephemeral_dh.error()));
  auto static_dh = x25519(local.secret_key, sender);
  if (!static_dh) return std::unexpected(std::move(static_dh.error()));
  return derive_sealed_json_key(*ephemeral_dh, *static_dh, sender, local.public_key, ephemeral);
}

std::expected<std::string, CryptoError> seal_json(const NodeKeyPair& sender, const PublicKey& recipient,
                                                  const json::Value& value) {
  std::string plaintext;
  try {
    // Counted first, so the text and its tag fit one allocation made once.
    json::Writer counter{json::Writer::CountBytes{}};
    counter.value(value);
    if (counter.count() > std::numeric_limits<std::size_t>::max() - kTagBytes) {
      return std::unexpected(kind(CryptoError::Kind::AllocationFailed));
    }
    plaintext.reserve(std::max<std::size_t>(128, std::size_t(counter.count()) + kTagBytes));
    json::Writer w(plaintext);
    w.value(value);
  } catch (const std::bad_alloc&) {
    return std::unexpected(kind(CryptoError::Kind::AllocationFailed));
  }
  return seal_json_text(sender, recipient, std::move(plaintext));
}

std::expected<std::string, CryptoError> seal_json_text(const NodeKeyPair& sender, const PublicKey& recipient,
                                                       std::string plaintext) {
  std::string text;
  if (auto sealed = seal_json_text_into(sender, recipient, plaintext, text); !sealed) {
    return std::unexpected(std::move(sealed.error()));
  }
  return text;
}

std::expected<void, CryptoError> seal_json_text_into(const NodeKeyPair& sender, const PublicKey& recipient,
                                                     std::string& plaintext, std::string& text) {
  text.clear();
  const NodeKeyPair ephemeral = random_key_pair();
  auto key = sender_shared_key(sender, recipient, ephemeral);
  if (!key) return std::unexpected(std::move(key.error()));

  const std::size_t plain_len = plaintext.size();
  // The exact text length: 74 fixed bytes, the key, the nonce, the ciphertext.
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  if (plain_len > kMax - kTagBytes) return std::unexpected(kind(CryptoError::Kind::AllocationFailed));
  const std::size_t sealed_len = plain_len + kTagBytes;
  const std::size_t fixed = 74 + kEncodedKeyLen + kEncodedNonceLen;
  if (sealed_len / 3 + 1 > (kMax - fixed) / 4) return std::unexpected(kind(CryptoError::Kind::AllocationFailed));
  const std::size_t text_len = fixed + tp::base64_encoded_length(sealed_len, tp::Base64Form::StandardPadded);

  try {
    plaintext.resize(sealed_len);
    text.reserve(text_len);
  } catch (const std::bad_alloc&) {
    return std::unexpected(kind(CryptoError::Kind::AllocationFailed));
  }
  std::array<std::uint8_t, kNonceBytes> nonce;
  random_bytes(nonce);
  const Bytes transcript = sealed_json_transcript(sender.public_key, recipient, ephemeral.public_key);
  auto* buf = reinterpret_cast<std::uint8_t*>(plaintext.data());
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(buf, &written, buf, plain_len, transcript.data(),
                                                 transcript.size(), nullptr, nonce.data(), key->data()) != 0 ||
      written != sealed_len) {
    return std::unexpected(kind(CryptoError::Kind::Encrypt));
  }
  text.append(kHead);
  tp::base64_encode_append(text, ephemeral.public_key, tp::Base64Form::UrlSafeUnpadded);
  text.append(kAfterKey);
  tp::base64_encode_append(text, nonce, tp::Base64Form::StandardPadded);
  text.append(kAfterNonce);
  tp::base64_encode_append(text, {buf, sealed_len}, tp::Base64Form::StandardPadded);
  text.append(kTail);
  return {};
}

std::expected<Bytes, CryptoError> open_sealed_json_envelope(const NodeKeyPair& local, const PublicKey& sender,
                                                            std::string_view envelope) {
  auto opened = read_envelope(envelope);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (auto s = decode_key_and_nonce(*opened); !s) return std::unexpected(std::move(s.error()));
  auto sealed = tp::base64_decode(opened->envelope.ciphertext_b64, tp::Base64Form::StandardPadded);
  if (!sealed) return std::unexpected(CryptoError::base64(std::move(sealed.error())));
  if (sealed->empty()) return std::unexpected(CryptoError::invalid_ciphertext_length(0));
  if (auto s = decrypt_in_place(local, sender, *opened, *sealed); !s) return std::unexpected(std::move(s.error()));
  sealed->resize(sealed->size() - kTagBytes);
  return std::move(*sealed);
}

std::expected<json::Value, CryptoError> open_sealed_json(const NodeKeyPair& local, const PublicKey& sender,
                                                         std::string_view envelope) {
  auto plain = open_sealed_json_envelope(local, sender, envelope);
  if (!plain) return std::unexpected(std::move(plain.error()));
  auto value = json::Value::parse(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()),
                                  tp::kTextOptions);
  if (!value) return std::unexpected(CryptoError::json(std::move(value.error())));
  return std::move(*value);
}

std::expected<std::size_t, CryptoError> padded_base64_decoded_len(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected(CryptoError::invalid_padded_base64_length(text.size()));
  std::size_t n = text.size() / 4 * 3;
  if (text.ends_with("==")) n -= 2;
  else if (text.ends_with("=")) n -= 1;
  return n;
}

std::expected<BoundedPlaintext, CryptoError> open_sealed_json_bounded(const NodeKeyPair& local,
                                                                      const PublicKey& sender,
                                                                      std::string_view envelope,
                                                                      const OpenBounds& bounds) {
  auto opened = read_envelope(envelope);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const tp::BorrowedSealedJsonEnvelope& e = opened->envelope;
  if (e.ephemeral_public_key.size() != kEncodedKeyLen) {
    return std::unexpected(CryptoError::invalid_encoded_public_key_length(e.ephemeral_public_key.size()));
  }
  if (e.nonce_b64.size() != kEncodedNonceLen) {
    return std::unexpected(CryptoError::invalid_encoded_nonce_length(e.nonce_b64.size()));
  }
  if (e.ciphertext_b64.size() > bounds.max_ciphertext_b64_len) {
    return std::unexpected(
        CryptoError::ciphertext_encoding_too_large(e.ciphertext_b64.size(), bounds.max_ciphertext_b64_len));
  }
  if (auto s = decode_key_and_nonce(*opened); !s) return std::unexpected(std::move(s.error()));
  auto decoded_len = padded_base64_decoded_len(e.ciphertext_b64);
  if (!decoded_len) return std::unexpected(std::move(decoded_len.error()));
  if (*decoded_len < kTagBytes) return std::unexpected(CryptoError::invalid_ciphertext_length(*decoded_len));
  if (*decoded_len - kTagBytes > bounds.max_plaintext_len) {
    return std::unexpected(CryptoError::plaintext_too_large(*decoded_len - kTagBytes, bounds.max_plaintext_len));
  }
  // Charged before anything is allocated.
  if (bounds.retained_bytes > bounds.memory_budget || *decoded_len > bounds.memory_budget - bounds.retained_bytes) {
    return std::unexpected(CryptoError::allocation_budget_exceeded(bounds.memory_budget));
  }
  BoundedPlaintext out;
  try {
    out.buffer.resize(*decoded_len);
  } catch (const std::bad_alloc&) {
    return std::unexpected(kind(CryptoError::Kind::AllocationFailed));
  }
  auto written = tp::base64_decode_into(e.ciphertext_b64, tp::Base64Form::StandardPadded, out.buffer);
  if (!written) return std::unexpected(CryptoError::base64(std::move(written.error())));
  if (*written != *decoded_len) return std::unexpected(CryptoError::invalid_ciphertext_length(*written));
  if (auto s = decrypt_in_place(local, sender, *opened, out.buffer); !s) return std::unexpected(std::move(s.error()));
  out.plaintext_len = *decoded_len - kTagBytes;
  return out;
}

}  // namespace orvel::transfer_crypto
