#pragma once
// Text checks the command line and the environment need.

#include <string>
#include <string_view>

#include "orvel-agent-protocol/text.h"
#include "os/utf8.h"

namespace orvel::cli {

using os::is_valid_utf8;
// White space at both ends removed (the Unicode White_Space property).
using agent_protocol::trim_unicode;
inline bool is_blank(std::string_view s) { return trim_unicode(s).empty(); }
// ASCII letters in lower case, every other byte as it is (URL parts, header values).
inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
  return out;
}

}  // namespace orvel::cli
