#pragma once

// Base64 in the two forms the transfer service uses: the standard alphabet with
// "=" padding (nonces, ciphertexts, companion assets) and the URL-safe alphabet
// without padding (public and secret keys).

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "task-transfer/protocol/errors.h"

namespace orvel::transfer_protocol {

enum class Base64Form : std::uint8_t { StandardPadded, UrlSafeUnpadded };

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Form form);
// Refuses symbols outside the form's alphabet (padding too, for the unpadded
// form), lengths no text of that form has, and set bits after the last byte.
std::expected<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text, Base64Form form);

}  // namespace orvel::transfer_protocol
