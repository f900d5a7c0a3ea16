// How many descriptors the process may hold open (RLIMIT_NOFILE).
#pragma once

#include <sys/resource.h>

#include <expected>

#include "os/error.h"

namespace orvel::os {

struct FdLimit {
  rlim_t soft = 0;
  rlim_t hard = 0;
  friend bool operator==(const FdLimit&, const FdLimit&) = default;
};

// The limit in force now.
std::expected<FdLimit, Error> fd_limit();

// For a long-running server of many clients, at its start: raises the soft
// limit to the hard one (to the kernel's most, fs.nr_open, when the hard one is
// unlimited). The usual soft limit of 1,024 is kept low for programs that use
// select(2), which these programs do not. The limit before and after, or the
// error (the limit then stays as it was).
struct RaisedFdLimit {
  FdLimit before;
  FdLimit now;
};
std::expected<RaisedFdLimit, Error> raise_fd_limit();

// In a child between fork and exec: the program it runs gets the soft limit
// this process had before raise_fd_limit (nothing changes when it was never
// raised). Async-signal-safe.
void restore_fd_limit_for_exec() noexcept;

}  // namespace orvel::os
