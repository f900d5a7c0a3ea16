#include "task-transfer/protocol/base64.h"

#include <array>

#include <fmt/format.h>

namespace orvel::transfer_protocol {

namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<std::int8_t, 256> reverse(std::string_view alphabet) {
  std::array<std::int8_t, 256> t{};
  for (auto& x : t) x = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = std::int8_t(i);
  return t;
}
constexpr auto kStandardValues = reverse(kStandard);
constexpr auto kUrlSafeValues = reverse(kUrlSafe);

Base64Error invalid_symbol(std::size_t offset, unsigned char byte) {
  return Base64Error{fmt::format("invalid symbol {} at offset {}", byte, offset)};
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Form form) {
  const std::string_view alphabet = form == Base64Form::StandardPadded ? kStandard : kUrlSafe;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = std::uint32_t(bytes[i]) << 16 | std::uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
    out.push_back(alphabet[n >> 18 & 63]);
    out.push_back(alphabet[n >> 12 & 63]);
    out.push_back(alphabet[n >> 6 & 63]);
    out.push_back(alphabet[n & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest != 0) {
    std::uint32_t n = std::uint32_t(bytes[i]) << 16;
    if (rest == 2) n |= std::uint32_t(bytes[i + 1]) << 8;
    out.push_back(alphabet[n >> 18 & 63]);
    out.push_back(alphabet[n >> 12 & 63]);
    if (rest == 2) out.push_back(alphabet[n >> 6 & 63]);
    if (form == Base64Form::StandardPadded) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text, Base64Form form) {
  const auto& values = form == Base64Form::StandardPadded ? kStandardValues : kUrlSafeValues;
  std::size_t body = text.size();
  if (form == Base64Form::StandardPadded) {
    if (text.size() % 4 != 0) return std::unexpected(Base64Error{fmt::format("invalid input length {}", text.size())});
    std::size_t pad = 0;
    while (pad < 2 && body > 0 && text[body - 1] == '=') {
      --body;
      ++pad;
    }
  } else if (text.size() % 4 == 1) {
    return std::unexpected(Base64Error{fmt::format("invalid input length {}", text.size())});
  }
  std::vector<std::uint8_t> out;
  out.reserve(body / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < body; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const int v = values[c];
    if (v < 0) return std::unexpected(invalid_symbol(i, c));
    acc = acc << 6 | std::uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(std::uint8_t(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // A length with one symbol of a group left (padded texts: "x===") holds no byte.
  if (body % 4 == 1) return std::unexpected(Base64Error{fmt::format("invalid input length {}", text.size())});
  if (acc != 0) {
    return std::unexpected(Base64Error{fmt::format("invalid last symbol {} at offset {}",
                                                   static_cast<unsigned char>(text[body - 1]), body - 1)});
  }
  return out;
}

}  // namespace orvel::transfer_protocol
