#include "os/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace orvel::os {

void Fd::reset(int fd) noexcept {
  if (fd_ >= 0 && fd_ != fd) (void)::close(fd_);
  fd_ = fd;
}

std::expected<void, Error> Fd::close() noexcept {
  if (fd_ < 0) return {};
  const int rc = ::close(std::exchange(fd_, -1));
  if (rc != 0 && errno != EINTR) return std::unexpected(Error::last());
  return {};
}

std::expected<Fd, Error> open(const std::string& path, int flags, mode_t mode) {
  for (;;) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return Fd(fd);
    if (errno != EINTR) return std::unexpected(Error::last());
  }
}

std::expected<Pipe, Error> make_pipe(int flags) {
  int fds[2];
  if (::pipe2(fds, flags | O_CLOEXEC) != 0) return std::unexpected(Error::last());
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

std::expected<std::size_t, Error> read_some(int fd, std::span<char> buffer) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(Error::last());
  }
}

std::expected<std::string, Error> read_all(int fd, std::size_t limit) {
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = read_some(fd, buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    if (*n > limit - out.size()) return std::unexpected(Error{EFBIG});
    out.append(buf, *n);
  }
}

std::expected<void, ShortWrite> write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ShortWrite{Error::last(), done});
    }
    if (n == 0) return std::unexpected(ShortWrite{Error{Error::kWriteZero}, done});
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace orvel::os
