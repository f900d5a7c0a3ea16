// An owning file descriptor and the loops that read and write through one.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "os/error.h"

namespace orvel::os {

// Holds one descriptor and closes it exactly once: on destruction, on reset()
// or through close(). Move-only; release() gives the descriptor up unclosed.
class Fd {
 public:
  Fd() noexcept = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }

  // The descriptor, no longer owned.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the held descriptor (its error is lost) and holds `fd` instead.
  void reset(int fd = -1) noexcept;
  // Closes now and reports the error. The descriptor is gone either way: a
  // close interrupted by a signal is not retried, as Linux has freed it.
  std::expected<void, Error> close() noexcept;

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC added, retried when a signal interrupts it.
std::expected<Fd, Error> open(const std::string& path, int flags, mode_t mode = 0);

// A pipe, both ends close-on-exec (plus `flags`, e.g. O_NONBLOCK).
struct Pipe {
  Fd read;
  Fd write;
};
std::expected<Pipe, Error> make_pipe(int flags = 0);

// One read(2), retried on EINTR. 0 is end of input.
std::expected<std::size_t, Error> read_some(int fd, std::span<char> buffer);

// Everything up to end of input. More than `limit` bytes is EFBIG.
std::expected<std::string, Error> read_all(int fd, std::size_t limit = std::numeric_limits<std::size_t>::max());

// A write that stopped before the end: why, and how many bytes went out.
struct ShortWrite {
  Error error;
  std::size_t written = 0;
  std::string text() const { return error.text(); }
};

// Writes every byte, retrying EINTR and partial writes. On a non-blocking
// descriptor EAGAIN stops it like any error, with the count written so far.
std::expected<void, ShortWrite> write_all(int fd, std::string_view bytes);

// Reads every descriptor to its end at once, so that a child writing to two
// pipes never stalls on the one not being read: what comes from fds[i] is
// appended to *sinks[i], at most `max_bytes` of it (the rest is read and
// dropped). A descriptor whose read fails counts as ended; the first such error
// is returned once all have ended (a failed poll returns at once).
std::expected<void, Error> read_to_end(std::span<const int> fds, std::span<std::string* const> sinks,
                                       std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

// write_all for a socket: send(2) with MSG_NOSIGNAL, so that a peer gone away is
// EPIPE in the result, never a SIGPIPE for the process.
std::expected<void, ShortWrite> send_all(int fd, std::string_view bytes);

// poll(2), resumed with the time left when a signal interrupts it (-1: no
// time-out): the number of descriptors ready, 0 when the time ran out.
std::expected<int, Error> poll(std::span<pollfd> fds, int timeout_ms);

}  // namespace orvel::os
