#pragma once
// Text checks the command line and the environment need.

#include <string_view>

#include "orvel-agent-protocol/text.h"
#include "os/utf8.h"

namespace orvel::cli {

using os::is_valid_utf8;
// White space at both ends removed (the Unicode White_Space property).
using agent_protocol::trim_unicode;
inline bool is_blank(std::string_view s) { return trim_unicode(s).empty(); }

}  // namespace orvel::cli
