#include "os/fd.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <vector>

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

std::expected<void, Error> read_to_end(std::span<const int> fds, std::span<std::string* const> sinks,
                                       std::size_t max_bytes) {
  std::vector<pollfd> polled;
  for (const int fd : fds) polled.push_back(pollfd{fd, POLLIN, 0});
  std::optional<Error> error;
  std::size_t open_streams = polled.size();
  char buf[65536];
  while (open_streams > 0) {
    if (auto ready = poll(polled, -1); !ready) return std::unexpected(ready.error());
    for (std::size_t i = 0; i < polled.size(); ++i) {
      if (polled[i].fd < 0 || polled[i].revents == 0) continue;
      const auto n = read_some(polled[i].fd, buf);
      if (!n || *n == 0) {
        if (!n && !error) error = n.error();
        polled[i].fd = -1;
        --open_streams;
        continue;
      }
      std::string& sink = *sinks[i];
      sink.append(buf, std::min(*n, max_bytes - std::min(max_bytes, sink.size())));
    }
  }
  if (error) return std::unexpected(*error);
  return {};
}

namespace {

// The loop of write_all and send_all: `put` is one write(2)-like call.
template <class Put>
std::expected<void, ShortWrite> put_all(std::string_view bytes, Put put) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = put(bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ShortWrite{Error::last(), done});
    }
    if (n == 0) return std::unexpected(ShortWrite{Error{Error::kWriteZero}, done});
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

std::expected<void, ShortWrite> write_all(int fd, std::string_view bytes) {
  return put_all(bytes, [fd](const char* data, std::size_t size) { return ::write(fd, data, size); });
}

std::expected<void, ShortWrite> send_all(int fd, std::string_view bytes) {
  return put_all(bytes, [fd](const char* data, std::size_t size) { return ::send(fd, data, size, MSG_NOSIGNAL); });
}

std::expected<int, Error> poll(std::span<pollfd> fds, int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (int left = timeout_ms;;) {
    const int n = ::poll(fds.data(), fds.size(), left);
    if (n >= 0) return n;
    if (errno != EINTR) return std::unexpected(Error::last());
    if (timeout_ms >= 0) {
      const auto rest = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      left = rest > 0 ? static_cast<int>(rest) : 0;
    }
  }
}

}  // namespace orvel::os
