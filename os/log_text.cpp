#include "os/log_text.h"

#include <fmt/format.h>

namespace orvel::os {

std::string escape_control_chars(std::string_view text) {
  const auto is_c1 = [&](std::size_t i) {
    return static_cast<unsigned char>(text[i]) == 0xC2 && i + 1 < text.size() &&
           static_cast<unsigned char>(text[i + 1]) >= 0x80 && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
  };
  const auto needs_escape = [&](std::size_t i) {
    const auto c = static_cast<unsigned char>(text[i]);
    return c < 0x20 || c == 0x7F || is_c1(i);
  };
  std::size_t i = 0;
  while (i < text.size() && !needs_escape(i)) ++i;
  if (i == text.size()) return std::string(text);
  std::string out(text.substr(0, i));
  out.reserve(text.size() + 16);
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (is_c1(i)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[++i]));
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string cap_log_value(std::string_view text) {
  if (text.size() <= kLogValueCap) return std::string(text);
  std::size_t cut = kLogValueCap;
  // Never half a character.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}… ({} bytes)", text.substr(0, cut), text.size());
}

std::string log_safe(std::string_view text) {
  if (text.size() <= kLogValueCap) return escape_control_chars(text);
  return escape_control_chars(cap_log_value(text));
}

}  // namespace orvel::os
