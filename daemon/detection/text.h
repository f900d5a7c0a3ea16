#pragma once

// Small text helpers of the classifier: Unicode white space on UTF-8 text, ASCII
// case folding without copies. Texts here come from the emulator or the JSON reader
// and are valid UTF-8; a stray byte decodes as U+FFFD and never stops a scan.

#include <cstddef>
#include <string>
#include <string_view>

#include "os/utf8.h"

namespace orvel::daemon::detection {

// Decodes the code point at s[i] and advances i past it (os/utf8.h's policy:
// a maximal ill-formed subpart is one U+FFFD).
inline char32_t next_code_point(std::string_view s, std::size_t& i) {
  const os::Utf8Char c = os::decode_utf8(s, i);
  i += c.size;
  return c.cp;
}
// Number of bytes of the code point starting at s[i].
inline std::size_t code_point_length(std::string_view s, std::size_t i) { return os::decode_utf8(s, i).size; }
// The Unicode White_Space property and trimming by it (os/utf8.h).
using os::is_white_space;
inline std::string_view trim_start(std::string_view s) { return os::trim_white_space_start(s); }
inline std::string_view trim_end(std::string_view s) { return os::trim_white_space_end(s); }
inline std::string_view trim(std::string_view s) { return os::trim_white_space(s); }

// Splits at runs of white space and joins the words with one blank (also trims).
// Appends to out.
void append_collapsed(std::string& out, std::string_view s);

constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
std::string ascii_lowered(std::string_view s);
// Whether the ASCII-lowered haystack contains the needle (already lowered).
bool contains_lowered(std::string_view haystack, std::string_view lowered_needle);
// Position of the needle in the ASCII-lowered haystack, or npos.
std::size_t find_lowered(std::string_view haystack, std::string_view lowered_needle, std::size_t from = 0);

std::size_t count_code_points(std::string_view s);
// Byte length of the first n code points of s (all of s when it has fewer).
std::size_t prefix_bytes(std::string_view s, std::size_t n);

}  // namespace orvel::daemon::detection
