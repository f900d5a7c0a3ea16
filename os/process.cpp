#include "os/process.h"

#include <sys/wait.h>

#include <cerrno>

namespace orvel::os {

std::expected<int, Error> wait_pid(pid_t pid, int options) {
  int status = 0;
  for (;;) {
    const pid_t got = ::waitpid(pid, &status, options);
    if (got >= 0) return got == 0 ? 0 : status;
    if (errno != EINTR) return std::unexpected(Error::last());
  }
}

}  // namespace orvel::os
