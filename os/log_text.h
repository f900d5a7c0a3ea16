#pragma once

// Texts that go into a diagnostic line (a log record, a line on standard
// error) from elsewhere: a peer's error text or request id, a client's value.
// Such a text must not start a line of its own nor make the line grow without
// bound: control characters become escapes ("\n", "\x1b", "\u{9b}") and a text
// longer than kLogValueCap bytes is cut there and followed by "… (N bytes)".
//
//   std::fprintf(stderr, "[x] peer said: %s\n", os::log_safe(message).c_str());

#include <cstddef>
#include <string>
#include <string_view>

namespace orvel::os {

// The longest text a diagnostic line keeps of one value (bytes).
inline constexpr std::size_t kLogValueCap = 4096;

// The text cut to kLogValueCap bytes (at a character boundary) followed by
// "… (N bytes)", or the text itself when it is short enough.
std::string cap_log_value(std::string_view text);

// The text with every control character (C0, DEL, C1) written as an escape:
// "\n", "\r", "\t", else "\x1b" or "\u{9b}". Other bytes are kept.
std::string escape_control_chars(std::string_view text);

// Both: a foreign value as it may stand in a diagnostic line.
std::string log_safe(std::string_view text);

}  // namespace orvel::os
