#include "os/line_buffer.h"

#include <cstring>

namespace orvel::os {
namespace {

// Room kept once a long line has gone: ordinary lines reuse it, a huge one's
// goes back.
constexpr std::size_t kKeptRoom = std::size_t{1} << 20;

}  // namespace

void LineBuffer::feed(std::string_view bytes) {
  if (failed_) return;
  if (discarding_) {
    const std::size_t nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      dropped_ += bytes.size();
      return;
    }
    too_long_ = dropped_ + nl;
    discarding_ = false;
    dropped_ = 0;
    bytes.remove_prefix(nl + 1);
  }
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = tail_ = 0;
  }
  const std::size_t old = buffer_.size();
  buffer_.append(bytes);
  if (const void* last = ::memrchr(buffer_.data() + old, '\n', bytes.size())) {
    tail_ = static_cast<std::size_t>(static_cast<const char*>(last) - buffer_.data()) + 1;
  }
  if (overlong_ == Overlong::Drop && buffer_.size() - tail_ > max_line_) {
    dropped_ = buffer_.size() - tail_;
    buffer_.resize(tail_);
    discarding_ = true;
  }
}

void LineBuffer::finish() {
  finished_ = true;
  if (discarding_) {
    too_long_ = dropped_;
    discarding_ = false;
  }
}

std::string LineBuffer::take(std::size_t end, std::size_t resume) {
  if (strip_cr_ && end > start_ && buffer_[end - 1] == '\r') --end;
  std::string line = buffer_.substr(start_, end - start_);
  start_ = resume;
  return line;
}

void LineBuffer::compact() {
  if (start_ == 0) return;
  buffer_.erase(0, start_);
  tail_ -= std::min(tail_, start_);
  start_ = 0;
  if (buffer_.empty() && buffer_.capacity() > kKeptRoom) std::string().swap(buffer_);
}

std::optional<LineBuffer::Piece> LineBuffer::next() {
  if (failed_) return std::nullopt;
  // A dropped line ended in the last feed, before the lines that feed brought.
  if (too_long_) {
    const std::size_t bytes = *too_long_;
    too_long_.reset();
    return TooLong{bytes};
  }
  if (start_ < tail_) {
    const std::size_t nl = buffer_.find('\n', start_);
    return take(nl, nl + 1);
  }
  compact();
  if (buffer_.size() > max_line_ || (overlong_ == Overlong::Split && buffer_.size() == max_line_ && max_line_ > 0)) {
    if (overlong_ == Overlong::Split) return take(max_line_, max_line_);
    if (overlong_ == Overlong::Fail) {
      failed_ = true;
      return TooLong{buffer_.size()};
    }
  }
  if (finished_ && !buffer_.empty()) {
    std::string line = take(buffer_.size(), buffer_.size());
    compact();
    return line;
  }
  return std::nullopt;
}

}  // namespace orvel::os
