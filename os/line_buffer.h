#pragma once

// The one splitter of byte streams into lines, for every reader of lines
// (client sockets, the recovery service's pipes, agent tools' output): bytes
// are fed as they are read, and whole lines, "\n" removed, are taken out in
// order. A line that grows past `max_line` bytes without its "\n" is handled
// as the reader's protocol wants:
//   Split  hands it out in pieces of `max_line` bytes;
//   Drop   discards it up to its "\n" and reports its length once (TooLong);
//   Fail   reports TooLong (the length so far) and gives nothing more.
// With `strip_cr` a "\r" before the "\n" goes too. After finish() (end of
// input) a last line without "\n" comes out as well.
//
//   os::LineBuffer lines(1 << 20, os::LineBuffer::Overlong::Fail);
//   lines.feed(bytes_read);
//   while (auto piece = lines.next()) ...

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace orvel::os {

class LineBuffer {
 public:
  enum class Overlong : std::uint8_t { Split, Drop, Fail };
  struct TooLong {
    std::size_t bytes = 0;
  };
  using Piece = std::variant<std::string, TooLong>;

  LineBuffer(std::size_t max_line, Overlong overlong, bool strip_cr = false)
      : max_line_(max_line), overlong_(overlong), strip_cr_(strip_cr) {}

  // Call only when next() has given everything out.
  void feed(std::string_view bytes);
  void finish();
  std::optional<Piece> next();

  // Bytes held, for readers that account for their memory.
  std::size_t buffered() const { return buffer_.size() - start_; }
  bool finished() const { return finished_; }

 private:
  std::string take(std::size_t end, std::size_t resume);
  void compact();

  std::size_t max_line_;
  Overlong overlong_;
  bool strip_cr_;
  std::string buffer_;
  std::size_t start_ = 0;  // first byte not given out
  std::size_t tail_ = 0;   // start of the line that has no "\n" yet
  bool discarding_ = false;
  std::size_t dropped_ = 0;
  std::optional<std::size_t> too_long_;
  bool failed_ = false;
  bool finished_ = false;
};

}  // namespace orvel::os
