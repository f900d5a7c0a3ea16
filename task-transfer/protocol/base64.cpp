#include "task-transfer/protocol/base64.h"

#include <array>
#include <cstdlib>
#include <cstring>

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

// The two symbols of every 12 bits: a group of three bytes is two lookups.
using SymbolPairs = std::array<std::array<char, 2>, 4096>;
constexpr SymbolPairs symbol_pairs(std::string_view alphabet) {
  SymbolPairs t{};
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = {alphabet[i >> 6], alphabet[i & 63]};
  return t;
}
constexpr SymbolPairs kStandardPairs = symbol_pairs(kStandard);
constexpr SymbolPairs kUrlSafePairs = symbol_pairs(kUrlSafe);

void encode_into(char* p, std::span<const std::uint8_t> bytes, Base64Form form) {
  const std::string_view alphabet = form == Base64Form::StandardPadded ? kStandard : kUrlSafe;
  const SymbolPairs& pairs = form == Base64Form::StandardPadded ? kStandardPairs : kUrlSafePairs;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = std::uint32_t(bytes[i]) << 16 | std::uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
    std::memcpy(p, pairs[n >> 12].data(), 2);
    std::memcpy(p + 2, pairs[n & 4095].data(), 2);
    p += 4;
  }
  const std::size_t rest = bytes.size() - i;
  if (rest != 0) {
    std::uint32_t n = std::uint32_t(bytes[i]) << 16;
    if (rest == 2) n |= std::uint32_t(bytes[i + 1]) << 8;
    *p++ = alphabet[n >> 18 & 63];
    *p++ = alphabet[n >> 12 & 63];
    if (rest == 2) *p++ = alphabet[n >> 6 & 63];
    if (form == Base64Form::StandardPadded) {
      *p++ = '=';
      if (rest == 1) *p++ = '=';
    }
  }
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Form form) {
  std::string out;
  out.reserve(base64_encoded_length(bytes.size(), form));
  base64_encode_append(out, bytes, form);
  return out;
}

void base64_encode_append(std::string& out, std::span<const std::uint8_t> bytes, Base64Form form) {
  // Written through a pointer into room made once: a megabyte of ciphertext is
  // encoded at memory speed, not one push_back at a time.
  // (The length returned is the one computed: g++ 12's library hands the
  // operation the grown capacity, not the size asked for.)
  const std::size_t start = out.size();
  const std::size_t end = start + base64_encoded_length(bytes.size(), form);
  out.resize_and_overwrite(end, [&](char* text, std::size_t) {
    encode_into(text + start, bytes, form);
    return end;
  });
}

namespace {
// The symbols that carry bits: the text without its padding.
std::size_t body_length(std::string_view text, Base64Form form) {
  std::size_t body = text.size();
  if (form == Base64Form::StandardPadded) {
    for (int pad = 0; pad < 2 && body > 0 && text[body - 1] == '='; ++pad) --body;
  }
  return body;
}
}  // namespace

std::size_t base64_decoded_size(std::string_view text, Base64Form form) {
  const std::size_t body = body_length(text, form);
  return body / 4 * 3 + (body % 4 == 0 ? 0 : body % 4 - 1);
}

std::expected<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text, Base64Form form) {
  std::vector<std::uint8_t> out(base64_decoded_size(text, form));
  auto n = base64_decode_into(text, form, out);
  if (!n) return std::unexpected(std::move(n.error()));
  out.resize(*n);
  return out;
}

std::expected<std::size_t, Base64Error> base64_decode_into(std::string_view text, Base64Form form,
                                                           std::span<std::uint8_t> out) {
  const auto& values = form == Base64Form::StandardPadded ? kStandardValues : kUrlSafeValues;
  const std::size_t body = body_length(text, form);
  if (form == Base64Form::StandardPadded ? text.size() % 4 != 0 : text.size() % 4 == 1) {
    return std::unexpected(Base64Error{fmt::format("invalid input length {}", text.size())});
  }
  // A length with one symbol of a group left (padded texts: "x===") holds no byte.
  if (body % 4 == 1) return std::unexpected(Base64Error{fmt::format("invalid input length {}", text.size())});
  if (out.size() < base64_decoded_size(text, form)) std::abort();  // the caller's buffer is too small
  // Whole groups of four symbols first, three bytes each; a group with a
  // symbol outside the alphabet is left to the loop below, which names it.
  std::size_t i = 0;
  std::uint8_t* o = out.data();
  for (; i + 4 <= body; i += 4) {
    const auto* g = reinterpret_cast<const unsigned char*>(text.data() + i);
    const std::int32_t a = values[g[0]], b = values[g[1]], c = values[g[2]], d = values[g[3]];
    if ((a | b | c | d) < 0) break;
    const std::uint32_t n = std::uint32_t(a) << 18 | std::uint32_t(b) << 12 | std::uint32_t(c) << 6 | std::uint32_t(d);
    o[0] = std::uint8_t(n >> 16);
    o[1] = std::uint8_t(n >> 8);
    o[2] = std::uint8_t(n);
    o += 3;
  }
  std::size_t written = static_cast<std::size_t>(o - out.data());
  std::uint32_t acc = 0;
  int bits = 0;
  for (; i < body; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const int v = values[c];
    if (v < 0) return std::unexpected(invalid_symbol(i, c));
    acc = acc << 6 | std::uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[written++] = std::uint8_t(acc >> bits);
      acc &= (1u << bits) - 1;
    }
  }
  if (acc != 0) {
    return std::unexpected(Base64Error{fmt::format("invalid last symbol {} at offset {}",
                                                   static_cast<unsigned char>(text[body - 1]), body - 1)});
  }
  return written;
}

}  // namespace orvel::transfer_protocol
