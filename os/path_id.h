// The id rule for every name that becomes part of a path.
#pragma once

#include <string_view>

namespace orvel::os {

// Whether an identifier (session id, attempt id, journal name ...) may be used
// as one file-name component: not empty, ASCII without NUL, "/", "\" or upper
// case letters (names must not differ by case alone on any file system), and
// not "." or "..". Spaces, punctuation and other control characters are allowed.
bool is_safe_path_id(std::string_view id);

}  // namespace orvel::os
