#pragma once

#include <string>
#include <string_view>

namespace orvel::agent_protocol {

// True for the code points of the Unicode White_Space property.
bool is_unicode_white_space(char32_t cp);

// The text without Unicode white space at either end. Bytes that are not
// well-formed UTF-8 count as non-space.
std::string_view trim_unicode(std::string_view text);

// True when nothing is left after trim_unicode.
inline bool is_blank(std::string_view text) { return trim_unicode(text).empty(); }

// A float as the shortest decimal text that reads back as the same number,
// never with an exponent, and without a fraction part when it is whole
// (10 -> "10", 2.5 -> "2.5", 1e-7 -> "0.0000001").
std::string plain_decimal(double value);

}  // namespace orvel::agent_protocol
