#include "task-transfer/crypto/keys.h"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "task-transfer/protocol/base64.h"

namespace orvel::transfer_crypto {

namespace tp = transfer_protocol;

void ensure_sodium() {
  static const bool ready = [] { return sodium_init() >= 0; }();
  if (!ready) std::abort();  // no usable random source: nothing can be sealed safely
}

void detail::wipe(void* p, std::size_t n) { sodium_memzero(p, n); }
bool detail::equal(const void* a, const void* b, std::size_t n) { return sodium_memcmp(a, b, n) == 0; }

NodeKeyPair NodeKeyPair::from_secret(const SecretKey& secret) { return NodeKeyPair{secret, public_key_of(secret)}; }

void random_bytes(std::span<std::uint8_t> out) {
  ensure_sodium();
  randombytes_buf(out.data(), out.size());
}

SecretKey random_secret_key() {
  SecretKey key;
  random_bytes(key.span());
  return key;
}

NodeKeyPair random_key_pair() { return NodeKeyPair::from_secret(random_secret_key()); }

PublicKey public_key_of(const SecretKey& secret) {
  ensure_sodium();
  PublicKey out;
  crypto_scalarmult_base(out.data(), secret.data());
  return out;
}

std::expected<SharedSecret, CryptoError> x25519(const SecretKey& secret, const PublicKey& other) {
  ensure_sodium();
  SharedSecret out;
  // libsodium refuses (-1) an all-zero result itself; the output is wiped either way.
  if (crypto_scalarmult(out.data(), secret.data(), other.data()) != 0) {
    return std::unexpected(CryptoError(CryptoError::Kind::KeyDerivation));
  }
  return out;
}

std::string encode_public_key(const PublicKey& key) {
  return tp::base64_encode(key, tp::Base64Form::UrlSafeUnpadded);
}

std::expected<PublicKey, CryptoError> decode_public_key(std::string_view text) {
  auto bytes = tp::base64_decode(text, tp::Base64Form::UrlSafeUnpadded);
  if (!bytes) return std::unexpected(CryptoError::base64(std::move(bytes.error())));
  if (bytes->size() != kKeyBytes) return std::unexpected(CryptoError::invalid_public_key_length(bytes->size()));
  PublicKey key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

std::string encode_secret_key(const SecretKey& key) {
  return tp::base64_encode(key.span(), tp::Base64Form::UrlSafeUnpadded);
}

std::expected<SecretKey, CryptoError> decode_secret_key(std::string_view text) {
  std::vector<std::uint8_t> bytes(tp::base64_decoded_size(text, tp::Base64Form::UrlSafeUnpadded));
  auto n = tp::base64_decode_into(text, tp::Base64Form::UrlSafeUnpadded, bytes);
  std::expected<SecretKey, CryptoError> out{std::in_place};
  if (!n) {
    out = std::unexpected(CryptoError::base64(std::move(n.error())));
  } else if (*n != kKeyBytes) {
    out = std::unexpected(CryptoError::invalid_secret_key_length(*n));
  } else {
    std::copy_n(bytes.begin(), kKeyBytes, out->data());
  }
  sodium_memzero(bytes.data(), bytes.size());
  return out;
}

}  // namespace orvel::transfer_crypto
