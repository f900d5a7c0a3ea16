#pragma once
// Small steps both readers of JSON text share: hexadecimal digits of \u escapes, the
// leading digits of a little-endian word of text (byte arrays, small integers), runs
// of digits eight at a time, and plain runs of string text.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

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

inline uint64_t load8(const unsigned char* s) {
  uint64_t w;
  std::memcpy(&w, s, 8);
  return w;
}

// How many of a word's eight text bytes are digits before the first other one.
inline uint32_t leading_digit_count(uint64_t word) {
  const uint64_t x = word ^ 0x3030303030303030u;
  const uint64_t other = (x | (x + 0x0606060606060606u)) & 0xF0F0F0F0F0F0F0F0u;
  return other == 0 ? 8 : uint32_t(std::countr_zero(other)) >> 3;
}

// The value of a word of eight digits, the first in the lowest byte (bytes 0x00 read
// as zeros, so digits shifted up to the top of the word read as a shorter number).
inline uint32_t eight_digits_value(uint64_t word) {
  word = ((word & 0x0F0F0F0F0F0F0F0Fu) * 2561) >> 8;
  word = ((word & 0x00FF00FF00FF00FFu) * 6553601) >> 16;
  return uint32_t(((word & 0x0000FFFF0000FFFFu) * 42949672960001u) >> 32);
}

// The digits at s, of which n bytes may be read: how many (at most 19 are taken) and
// their value, taken a word at a time while eight bytes can be read.
struct DigitRun {
  uint32_t len;
  uint64_t value;
};

inline DigitRun digit_run(const unsigned char* s, size_t n) {
  static_assert(std::endian::native == std::endian::little);
  uint64_t v = 0;
  uint32_t k = 0;
  while (k < 16 && n - k >= 8) {
    const uint64_t w = load8(s + k);
    const uint32_t len = leading_digit_count(w);
    if (len == 8) {
      v = v * 100000000u + eight_digits_value(w);
      k += 8;
      continue;
    }
    if (len == 0) return {k, v};
    constexpr uint64_t kPow10[8] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};
    return {k + len, v * kPow10[len] + eight_digits_value(w << (64 - 8 * len))};
  }
  while (k < 19 && k < n && s[k] - unsigned('0') < 10) v = v * 10 + (s[k++] - '0');
  return {k, v};
}

// A number's text (already checked against the grammar) whose digits fit in 19 and
// whose exponent is small, as the nearest double: the digits are exact in a double
// and so is the power of ten, so one multiplication or division rounds once. False
// for anything else (the caller then reads it the long way).
inline bool small_decimal(const unsigned char* s, size_t n, double& out) {
  const unsigned char* const end = s + n;
  const bool negative = n != 0 && *s == '-';
  s += negative;
  const DigitRun whole = digit_run(s, size_t(end - s));
  s += whole.len;
  uint64_t m = whole.value;
  int32_t e10 = 0;
  uint32_t digits = whole.len;
  if (s < end && *s == '.') {
    ++s;
    const DigitRun fraction = digit_run(s, size_t(end - s));
    s += fraction.len;
    digits += fraction.len;
    if (digits > 19) return false;
    constexpr uint64_t kPow10[20] = {1ull, 10ull, 100ull, 1000ull, 10000ull, 100000ull, 1000000ull, 10000000ull,
                                     100000000ull, 1000000000ull, 10000000000ull, 100000000000ull, 1000000000000ull,
                                     10000000000000ull, 100000000000000ull, 1000000000000000ull,
                                     10000000000000000ull, 100000000000000000ull, 1000000000000000000ull,
                                     10000000000000000000ull};
    m = m * kPow10[fraction.len] + fraction.value;
    e10 = -int32_t(fraction.len);
  }
  if (s < end && (*s == 'e' || *s == 'E')) {
    ++s;
    const bool minus = s < end && *s == '-';
    s += s < end && (*s == '-' || *s == '+');
    const DigitRun exp = digit_run(s, size_t(end - s));
    if (exp.len > 3) return false;
    s += exp.len;
    e10 += minus ? -int32_t(exp.value) : int32_t(exp.value);
  }
  if (s != end || digits > 19 || m > (uint64_t(1) << 53) || e10 < -22 || e10 > 22) return false;
  constexpr double kPow10[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const double d = double(m);
  const double v = e10 < 0 ? d / kPow10[-e10] : d * kPow10[e10];
  out = negative ? -v : v;
  return true;
}

// The length of the plain text at s (n bytes may be read) before the first '"', '\\'
// or control character, sixteen bytes a step; `high` is set when a byte above 0x7F
// stands among them (the text then needs a UTF-8 check).
inline size_t plain_run(const unsigned char* s, size_t n, bool& high) {
  size_t k = 0;
#ifdef __SSE2__
  while (n - k >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + k));
    const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F));
    const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
    const __m128i slash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
    const unsigned stop = unsigned(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(control, quote), slash)));
    const unsigned upper = unsigned(_mm_movemask_epi8(v));
    if (stop != 0) {
      const unsigned at = unsigned(std::countr_zero(stop));
      high |= (upper & ((1u << at) - 1)) != 0;
      return k + at;
    }
    high |= upper != 0;
    k += 16;
  }
#endif
  while (k < n && s[k] >= 0x20 && s[k] != '"' && s[k] != '\\') {
    high |= s[k] >= 0x80;
    ++k;
  }
  return k;
}

#ifdef __SSE2__
// A window of W text bytes at s (W a multiple of 16, at most 64) inside an array of
// small integers, s at the first byte of an element: the elements of up to three
// digits, each ended by a comma, before the first byte that is neither a digit nor a
// comma. The value of the number ending at every byte is worked out for all bytes at
// once; the commas then pick them. Plain elements (no leading zero, at most `max`)
// are handed to store(k, value) in order (k < W / 2) up to the first one that is
// not; `count` were, the bytes through the comma of the last are `taken`, and `whole`
// says that the window held only such elements, all plain, so that the next window
// may follow.
struct ElementWindow {
  uint32_t count;
  uint32_t taken;
  bool whole;
};

template <size_t W, class Store>
inline ElementWindow small_elements(const unsigned char* s, uint16_t max, Store&& store) {
  static_assert(W % 16 == 0 && W <= 64);
  uint64_t digits = 0, commas = 0, zeros = 0, over = 0;
  alignas(16) uint16_t values[W];
  const __m128i zero_char = _mm_set1_epi8('0');
  const __m128i nine = _mm_set1_epi8(9);
  const __m128i none = _mm_setzero_si128();
  const __m128i limit = _mm_set1_epi16(int16_t(max));
  for (size_t b = 0; b < W; b += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + b));
    // The bytes one and two places before: the text's own, or nothing before s.
    const __m128i v1 = b == 0 ? _mm_slli_si128(v, 1) : _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + b - 1));
    const __m128i v2 = b == 0 ? _mm_slli_si128(v, 2) : _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + b - 2));
    const __m128i d0 = _mm_sub_epi8(v, zero_char), d1 = _mm_sub_epi8(v1, zero_char), d2 = _mm_sub_epi8(v2, zero_char);
    const __m128i is0 = _mm_cmpeq_epi8(_mm_max_epu8(d0, nine), nine);
    const __m128i is1 = _mm_cmpeq_epi8(_mm_max_epu8(d1, nine), nine);
    const __m128i is2 = _mm_and_si128(is1, _mm_cmpeq_epi8(_mm_max_epu8(d2, nine), nine));
    const __m128i tens = _mm_and_si128(d1, is1);
    const __m128i hundreds = _mm_and_si128(d2, is2);
    // Units and tens in a byte (the shifts stay inside each byte: tens <= 9).
    const __m128i low = _mm_add_epi8(_mm_and_si128(d0, is0), _mm_add_epi8(_mm_slli_epi16(tens, 3), _mm_slli_epi16(tens, 1)));
    const __m128i hundred = _mm_set1_epi16(100);
    const __m128i a = _mm_add_epi16(_mm_unpacklo_epi8(low, none), _mm_mullo_epi16(_mm_unpacklo_epi8(hundreds, none), hundred));
    const __m128i z = _mm_add_epi16(_mm_unpackhi_epi8(low, none), _mm_mullo_epi16(_mm_unpackhi_epi8(hundreds, none), hundred));
    _mm_store_si128(reinterpret_cast<__m128i*>(values + b), a);
    _mm_store_si128(reinterpret_cast<__m128i*>(values + b + 8), z);
    over |= uint64_t(unsigned(_mm_movemask_epi8(_mm_packs_epi16(_mm_cmpgt_epi16(a, limit), _mm_cmpgt_epi16(z, limit))))) << b;
    digits |= uint64_t(unsigned(_mm_movemask_epi8(is0))) << b;
    commas |= uint64_t(unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(','))))) << b;
    zeros |= uint64_t(unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero_char)))) << b;
  }
  constexpr uint64_t kAll = W == 64 ? ~uint64_t(0) : (uint64_t(1) << W) - 1;
  const uint64_t others = ~(digits | commas) & kAll;
  const uint64_t all_ends = commas & ((others & (0 - others)) - 1);  // commas before the first other byte
  // Odd elements, marked at their comma (empty, four digits or more, above max) or at
  // their first byte (a zero with digits after it).
  const uint64_t after_digit = digits << 1;
  const uint64_t odd = (commas & ~after_digit) | (commas & after_digit & (digits << 2) & (digits << 3) & (digits << 4)) |
                       (zeros & ~after_digit & (digits >> 1)) | (commas & (over << 1));
  const uint64_t ends = odd == 0 ? all_ends : all_ends & ((odd & (0 - odd)) - 1);
  uint32_t count = 0, taken = 0;
  for (uint64_t e = ends; e != 0; e &= e - 1) {
    const uint32_t at = uint32_t(std::countr_zero(e));
    store(count++, values[at - 1]);
    taken = at + 1;
  }
  return {count, taken, ends == all_ends && ends != 0 && others == 0};
}
#endif

}  // namespace orvel::json::detail
