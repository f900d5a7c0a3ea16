#pragma once

// Node keys: X25519 key pairs, the key agreement, the text forms of keys, the
// system's random source, and the wiping of secrets.
//
// Every secret (a secret key, a Diffie-Hellman output, a derived key) lives in
// a Secret, which overwrites its bytes with zeros when it goes, on every path,
// exceptions included. Copies wipe themselves the same way.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "task-transfer/protocol/errors.h"

namespace orvel::transfer_crypto {

using transfer_protocol::CryptoError;

inline constexpr std::size_t kKeyBytes = 32;

// Sodium must be set up before any other call of it; safe to call from any
// thread, any number of times. Aborts when the system's random source is unusable.
void ensure_sodium();

namespace detail {
void wipe(void* p, std::size_t n);                          // sodium_memzero
bool equal(const void* a, const void* b, std::size_t n);  // constant time
}  // namespace detail

// Bytes wiped when they go.
template <std::size_t N>
class Secret {
 public:
  Secret() = default;
  Secret(const Secret&) = default;
  Secret& operator=(const Secret&) = default;
  ~Secret() { detail::wipe(bytes_.data(), N); }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return N; }
  std::span<std::uint8_t, N> span() { return bytes_; }
  std::span<const std::uint8_t, N> span() const { return bytes_; }

  // Compared in constant time.
  bool operator==(const Secret& other) const { return detail::equal(bytes_.data(), other.bytes_.data(), N); }

 private:
  std::array<std::uint8_t, N> bytes_{};
};

using SecretKey = Secret<kKeyBytes>;
using PublicKey = std::array<std::uint8_t, kKeyBytes>;
// The output of one X25519 agreement.
using SharedSecret = Secret<kKeyBytes>;

// The node's long-term key pair (or a one-time one): the secret key and its
// public key by base-point multiplication.
struct NodeKeyPair {
  SecretKey secret_key;
  PublicKey public_key{};
  static NodeKeyPair from_secret(const SecretKey& secret);
};

// Bytes from the operating system's random source.
void random_bytes(std::span<std::uint8_t> out);
SecretKey random_secret_key();
NodeKeyPair random_key_pair();

PublicKey public_key_of(const SecretKey& secret);

// X25519(secret, other). An all-zero output (the other key is of low order, so
// the result does not depend on our secret) is refused: KeyDerivation.
std::expected<SharedSecret, CryptoError> x25519(const SecretKey& secret, const PublicKey& other);

// URL-safe base64 without padding: always 43 characters.
std::string encode_public_key(const PublicKey& key);
// The same form read back: padding, symbols of the other alphabet and set bits
// after the last byte are Base64 errors; another length InvalidPublicKeyLength.
std::expected<PublicKey, CryptoError> decode_public_key(std::string_view text);

// The secret key as the identity file holds it (the public key's form).
std::string encode_secret_key(const SecretKey& key);
// Another length than 32 bytes: InvalidSecretKeyLength.
std::expected<SecretKey, CryptoError> decode_secret_key(std::string_view text);

}  // namespace orvel::transfer_crypto
