#include "os/process.h"

#include <sys/wait.h>

#include <cerrno>
#include <utility>

namespace orvel::os {

namespace {

// waitpid(2) retried on EINTR: the pid (0 with WNOHANG and no change) and status.
std::expected<std::pair<pid_t, int>, Error> wait_for(pid_t pid, int options) {
  int status = 0;
  for (;;) {
    const pid_t got = ::waitpid(pid, &status, options);
    if (got >= 0) return std::pair{got, status};
    if (errno != EINTR) return std::unexpected(Error::last());
  }
}

}  // namespace

std::expected<int, Error> wait_pid(pid_t pid) {
  auto got = wait_for(pid, 0);
  if (!got) return std::unexpected(got.error());
  return got->second;
}

std::expected<std::optional<int>, Error> try_wait_pid(pid_t pid) {
  auto got = wait_for(pid, WNOHANG);
  if (!got) return std::unexpected(got.error());
  std::optional<int> status;
  if (got->first != 0) status = got->second;
  return status;
}

std::expected<siginfo_t, Error> wait_pidfd(int pidfd, int options) {
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, options) == 0) return info;
    if (errno != EINTR) return std::unexpected(Error::last());
  }
}

}  // namespace orvel::os
