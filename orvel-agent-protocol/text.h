#pragma once

#include <string>
#include <string_view>

#include "os/utf8.h"

namespace orvel::agent_protocol {

// The Unicode White_Space property and trimming by it live in os/utf8.h; the
// adapters' names for them.
inline bool is_unicode_white_space(char32_t cp) { return os::is_white_space(cp); }
inline std::string_view trim_unicode(std::string_view text) { return os::trim_white_space(text); }

// True when nothing is left after trim_unicode.
inline bool is_blank(std::string_view text) { return trim_unicode(text).empty(); }

// A float as the shortest decimal text that reads back as the same number,
// never with an exponent, and without a fraction part when it is whole
// (10 -> "10", 2.5 -> "2.5", 1e-7 -> "0.0000001").
std::string plain_decimal(double value);

}  // namespace orvel::agent_protocol
