#include "os/error.h"

#include <cerrno>
#include <cstring>

#include <fmt/core.h>

namespace orvel::os {

Error Error::last() { return Error{errno}; }

std::string Error::text() const {
  switch (code) {
    case kNotRegularFile: return "not a regular file";
    case kWriteZero: return "failed to write whole buffer";
    case kForeignOwner: return "belongs to another user";
    default: return fmt::format("{} (os error {})", std::strerror(code), code);
  }
}

std::string error_text(int code) { return Error{code}.text(); }

}  // namespace orvel::os
