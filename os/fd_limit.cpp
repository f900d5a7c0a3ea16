#include "os/fd_limit.h"

#include <atomic>
#include <fstream>

namespace orvel::os {

namespace {

// The soft limit before raise_fd_limit, read by children between fork and exec.
std::atomic<rlim_t> started_soft{RLIM_INFINITY};
std::atomic<bool> raised{false};

rlim_t kernel_most() {
  std::ifstream in("/proc/sys/fs/nr_open");
  rlim_t most = 0;
  if (in >> most && most > 0) return most;
  return 1 << 20;  // the kernel's default
}

}  // namespace

std::expected<FdLimit, Error> fd_limit() {
  struct rlimit now {};
  if (::getrlimit(RLIMIT_NOFILE, &now) != 0) return std::unexpected(Error::last());
  return FdLimit{now.rlim_cur, now.rlim_max};
}

std::expected<RaisedFdLimit, Error> raise_fd_limit() {
  auto before = fd_limit();
  if (!before) return std::unexpected(before.error());
  FdLimit wanted = *before;
  wanted.soft = before->hard == RLIM_INFINITY ? kernel_most() : before->hard;
  if (wanted.soft != before->soft) {
    const struct rlimit next {wanted.soft, wanted.hard};
    if (::setrlimit(RLIMIT_NOFILE, &next) != 0) return std::unexpected(Error::last());
    if (!raised.exchange(true)) started_soft.store(before->soft);
  }
  return RaisedFdLimit{*before, wanted};
}

void restore_fd_limit_for_exec() noexcept {
  if (!raised.load(std::memory_order_relaxed)) return;
  struct rlimit now {};
  if (::getrlimit(RLIMIT_NOFILE, &now) != 0) return;
  now.rlim_cur = started_soft.load(std::memory_order_relaxed);
  (void)::setrlimit(RLIMIT_NOFILE, &now);
}

}  // namespace orvel::os
