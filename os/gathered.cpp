#include "os/gathered.h"

#include <climits>

#include <array>
#include <cerrno>

namespace orvel::os {

std::size_t PieceCursor::fill(std::span<iovec> room) const {
  std::size_t count = 0;
  for (std::size_t i = next_; i < pieces_.size() && count < room.size(); ++i) {
    const std::string_view piece = i == next_ ? pieces_[i].substr(offset_) : pieces_[i];
    if (!piece.empty()) room[count++] = iovec{const_cast<char*>(piece.data()), piece.size()};
  }
  return count;
}

void PieceCursor::advance(std::size_t n) {
  while (next_ < pieces_.size()) {
    const std::size_t rest = pieces_[next_].size() - offset_;
    if (n < rest) {
      offset_ += n;
      return;
    }
    n -= rest;
    ++next_;
    offset_ = 0;
  }
}

std::expected<void, ShortWrite> write_all(int fd, std::span<const std::string_view> parts) {
  std::array<iovec, IOV_MAX> iov;
  PieceCursor cursor(parts);
  std::size_t done = 0;
  for (;;) {
    const std::size_t count = cursor.fill(iov);
    if (count == 0) return {};
    const ssize_t n = ::writev(fd, iov.data(), static_cast<int>(count));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ShortWrite{Error::last(), done});
    }
    if (n == 0) return std::unexpected(ShortWrite{Error{Error::kWriteZero}, done});
    done += static_cast<std::size_t>(n);
    cursor.advance(static_cast<std::size_t>(n));
  }
}

}  // namespace orvel::os
