// UTF-8 helpers shared by the emulator and the programs that read it.
#pragma once

#include <string>
#include <string_view>

namespace orvel::vt {

// Appends one code point (callers pass valid scalar values).
void append_utf8(std::string& out, char32_t cp);

// Strict check: no overlong forms, surrogates or values past U+10FFFF.
bool is_valid_utf8(std::string_view s);

}  // namespace orvel::vt
