// An operating-system failure as a value.
#pragma once

#include <string>

namespace orvel::os {

struct Error {
  // An errno value, or one of the negative codes below for failures the
  // system has no errno for.
  int code = 0;

  static constexpr int kNotRegularFile = -1;  // a file that had to be a regular one was not
  static constexpr int kWriteZero = -2;        // a descriptor took no bytes of a write
  static constexpr int kForeignOwner = -3;     // a file that had to be this user's was not

  // The errno of the call that just failed.
  static Error last();

  // "<strerror> (os error <n>)", or the text of a negative code.
  std::string text() const;

  friend bool operator==(const Error&, const Error&) = default;
};

// Error{code}.text().
std::string error_text(int code);

}  // namespace orvel::os
