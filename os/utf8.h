// UTF-8: the one encoder, validator and decoder of every program.
//
// Replacement policy, wherever bytes that are not UTF-8 must become text: each
// maximal ill-formed subsequence becomes one U+FFFD (the practice the Unicode
// standard recommends, chapter 3, "U+FFFD Substitution of Maximal Subparts").
// A maximal subpart is the longest prefix of a well-formed sequence that the
// bytes start, or else one byte: "a\xE2\x82z" gives "a", U+FFFD, "z"; "\xC0\x80"
// gives two U+FFFD (C0 starts no sequence); "\xF0\x9F" at the end gives one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvel::os {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// Writes one code point's 1 to 4 bytes at `out` and says how many. Callers
// pass Unicode scalar values.
inline std::size_t encode_utf8(char32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// Appends one code point (encode_utf8).
inline void append_utf8(std::string& out, char32_t cp) {
  char bytes[4];
  out.append(bytes, encode_utf8(cp, bytes));
}

// Strictly well-formed: no overlong forms, surrogates or values past U+10FFFF.
bool is_valid_utf8(std::string_view text);

namespace utf8_detail {
// What a lead byte starts: how many continuation bytes follow, the range the
// first of them must fall in, and the lead's payload bits. need 0: no sequence.
struct Lead {
  std::uint8_t need = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;
  char32_t bits = 0;
};
constexpr Lead lead_of(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return {1, 0x80, 0xBF, char32_t(b & 0x1F)};
  if (b == 0xE0) return {2, 0xA0, 0xBF, 0};
  if (b == 0xED) return {2, 0x80, 0x9F, 0xD};
  if (b >= 0xE1 && b <= 0xEF) return {2, 0x80, 0xBF, char32_t(b & 0x0F)};
  if (b == 0xF0) return {3, 0x90, 0xBF, 0};
  if (b >= 0xF1 && b <= 0xF3) return {3, 0x80, 0xBF, char32_t(b & 0x07)};
  if (b == 0xF4) return {3, 0x80, 0x8F, 4};
  return {};
}
}  // namespace utf8_detail

// One decoded character of a text.
struct Utf8Char {
  char32_t cp = 0;       // U+FFFD when !valid
  std::uint8_t size = 0;  // bytes taken: the sequence, or the maximal ill-formed subpart (at least 1)
  bool valid = false;
};

// The character starting at text[at] (at < text.size()).
inline Utf8Char decode_utf8(std::string_view text, std::size_t at) {
  const auto b = static_cast<unsigned char>(text[at]);
  if (b < 0x80) return {b, 1, true};
  const utf8_detail::Lead lead = utf8_detail::lead_of(b);
  if (lead.need == 0) return {kReplacementCharacter, 1, false};
  char32_t cp = lead.bits;
  unsigned char lo = lead.lo, hi = lead.hi;
  std::uint8_t k = 1;
  for (; k <= lead.need; ++k) {
    if (at + k >= text.size()) return {kReplacementCharacter, k, false};
    const auto c = static_cast<unsigned char>(text[at + k]);
    if (c < lo || c > hi) return {kReplacementCharacter, k, false};
    cp = (cp << 6) | (c & 0x3F);
    lo = 0x80, hi = 0xBF;
  }
  return {cp, k, true};
}

// The character that ends `text` (not empty), `size` bytes from its end. Bytes
// that do not end a well-formed sequence leave the last byte alone, read as
// decode_utf8 reads it (U+FFFD unless ASCII).
inline Utf8Char decode_last_utf8(std::string_view text) {
  const std::size_t end = text.size();
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  const Utf8Char c = decode_utf8(text, start);
  if (c.valid && c.size == end - start) return c;
  return decode_utf8(text, end - 1);
}

// The Unicode White_Space property.
constexpr bool is_white_space(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// The text without white space at its start, at its end, or at both. Bytes
// that are not well-formed UTF-8 are no white space.
std::string_view trim_white_space_start(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);
inline std::string_view trim_white_space(std::string_view text) {
  return trim_white_space_end(trim_white_space_start(text));
}

// The text with the replacement policy applied. Returns `text` itself when it
// is well-formed; otherwise fills and returns `storage`.
std::string_view valid_utf8(std::string_view text, std::string& storage);
std::string to_valid_utf8(std::string_view text);

// The longest prefix of at most `max_bytes` bytes that does not cut a sequence.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// The decoder for bytes that arrive in pieces, with the same policy: feed each
// byte; emit(cp) is called for every character completed, U+FFFD for each
// maximal ill-formed subpart. An unfinished sequence stays pending across
// calls; finish() turns it into U+FFFD at the end of the input.
class Utf8Decoder {
 public:
  template <class Emit>
  void feed(unsigned char b, Emit&& emit) {
    if (need_ != 0) {
      if (b >= lo_ && b <= hi_) {
        cp_ = (cp_ << 6) | (b & 0x3F);
        lo_ = 0x80, hi_ = 0xBF;
        if (--need_ == 0) emit(cp_);
        return;
      }
      // The bytes so far are one ill-formed subpart; this byte starts afresh.
      need_ = 0;
      emit(kReplacementCharacter);
    }
    if (b < 0x80) {
      emit(char32_t(b));
      return;
    }
    const utf8_detail::Lead lead = utf8_detail::lead_of(b);
    if (lead.need == 0) {
      emit(kReplacementCharacter);
      return;
    }
    need_ = lead.need, lo_ = lead.lo, hi_ = lead.hi, cp_ = lead.bits;
  }

  template <class Emit>
  void finish(Emit&& emit) {
    if (need_ != 0) emit(kReplacementCharacter);
    need_ = 0;
  }

  // Inside a sequence (bytes taken, character not yet complete).
  bool pending() const { return need_ != 0; }
  // Drops a pending sequence without a replacement.
  void reset() { need_ = 0; }

 private:
  std::uint8_t need_ = 0;
  unsigned char lo_ = 0x80, hi_ = 0xBF;
  char32_t cp_ = 0;
};

}  // namespace orvel::os
