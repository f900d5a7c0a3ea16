#pragma once

// Writes of pieces kept elsewhere, gathered into as few calls as the kernel
// takes (writev, sendmsg), so that none is joined into one copy first.

#include <sys/uio.h>

#include <cstddef>
#include <expected>
#include <span>
#include <string_view>

#include "os/fd.h"

namespace orvel::os {

// Where gathering writes of `pieces` have got to.
class PieceCursor {
 public:
  explicit PieceCursor(std::span<const std::string_view> pieces) : pieces_(pieces) {}
  // Fills `room` with what is left, empty pieces skipped: the count filled,
  // 0 once everything is written.
  std::size_t fill(std::span<iovec> room) const;
  // One call took `n` bytes.
  void advance(std::size_t n);

 private:
  std::span<const std::string_view> pieces_;
  std::size_t next_ = 0;    // first piece not yet wholly written
  std::size_t offset_ = 0;  // bytes of pieces_[next_] already written
};

// write_all of the parts one after another (writev), retrying EINTR and
// partial writes.
std::expected<void, ShortWrite> write_all(int fd, std::span<const std::string_view> parts);

}  // namespace orvel::os
