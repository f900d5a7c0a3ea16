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
// The same text appended to `out` (which the caller may have sized beforehand).
void base64_encode_append(std::string& out, std::span<const std::uint8_t> bytes, Base64Form form);
// The length of the text of `n` bytes.
constexpr std::size_t base64_encoded_length(std::size_t n, Base64Form form) {
  return form == Base64Form::StandardPadded ? (n + 2) / 3 * 4 : n / 3 * 4 + (n % 3 == 0 ? 0 : n % 3 + 1);
}
// Refuses symbols outside the form's alphabet (padding too, for the unpadded
// form), lengths no text of that form has, and set bits after the last byte.
std::expected<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text, Base64Form form);
// The byte count a text of this form decodes to, when it decodes (from its
// length and padding alone).
std::size_t base64_decoded_size(std::string_view text, Base64Form form);
// Decodes into `out`, which must hold at least base64_decoded_size(text, form)
// bytes; returns the count written. The same checks as base64_decode.
std::expected<std::size_t, Base64Error> base64_decode_into(std::string_view text, Base64Form form,
                                                           std::span<std::uint8_t> out);

}  // namespace orvel::transfer_protocol
