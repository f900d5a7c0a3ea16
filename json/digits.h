#pragma once
// Small steps both readers of JSON text share: hexadecimal digits of \u escapes, and
// the leading digits of a little-endian word of text (byte arrays, small integers).

#include <bit>
#include <cstdint>

namespace orvel::json::detail {

inline int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The digits a word of four text bytes starts with: how many (4 when all are digits),
// their value when there are at most three, the byte after them, and whether a longer
// number starts with a zero.
struct LeadingDigits {
  uint32_t len;
  uint32_t value;
  uint32_t next;
  bool leading_zero;
};

inline LeadingDigits leading_digits(uint32_t word32) {
  static_assert(std::endian::native == std::endian::little);
  const uint64_t word = word32;
  // A byte 0x30-0x39 has a zero high nibble once 0x30 is taken off and stays below
  // 0x10 with 6 added (a carry only runs into later bytes).
  const uint64_t x = word ^ 0x30303030u;
  const uint64_t other = ((x | (x + 0x06060606u)) & 0xF0F0F0F0u) | (uint64_t(1) << 32);
  const uint32_t len = uint32_t(std::countr_zero(other)) >> 3;
  const uint64_t digits = (x << (8 * (4 - len))) & 0xFFFFFFFFu;
  return {len, uint32_t(((digits >> 8) & 0xFF) * 100 + ((digits >> 16) & 0xFF) * 10 + (digits >> 24)),
          uint32_t(word >> (8 * len)) & 0xFF, (x & 0xFF) == 0 && len > 1};
}

}  // namespace orvel::json::detail
