#pragma once

// HKDF-SHA-256 (RFC 5869): extract with `salt`, expand with `info` to fill
// `out` (at most 255 * 32 bytes). Taken from OpenSSL 3's EVP_KDF "HKDF".

#include <cstdint>
#include <span>

namespace orvel::transfer_crypto {

// False when OpenSSL refuses (an output too long, an unusable provider); `out`
// is then wiped.
[[nodiscard]] bool hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                               std::span<const std::uint8_t> info, std::span<std::uint8_t> out);

}  // namespace orvel::transfer_crypto
