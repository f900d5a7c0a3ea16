#pragma once

// SHA-256 of a byte string (file names of records, name suffixes, the pairing code).

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace orvel::transfer_crypto {

using Sha256 = std::array<std::uint8_t, 32>;

Sha256 sha256(std::span<const std::uint8_t> bytes);
Sha256 sha256(std::string_view text);
// 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view text);

}  // namespace orvel::transfer_crypto
