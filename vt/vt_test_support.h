// Helpers of the emulator's tests: terminals, and rows and screens as text.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "vt/terminal.h"

namespace orvel::vt::test {

inline Terminal make(std::uint16_t cols = 10, std::uint16_t rows = 5, std::uint64_t sb = 1 << 20) {
  auto t = Terminal::create(cols, rows, sb);
  EXPECT_TRUE(t.has_value());
  return std::move(*t);
}

// Writes `bytes` in one piece, or (split) a byte at a time.
inline void write_bytes(Terminal& t, std::string_view bytes, bool split) {
  if (!split) {
    t.write(bytes);
    return;
  }
  for (char ch : bytes) t.write(std::string_view(&ch, 1));
}

inline std::string rtrim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Row text of the active screen (blank cells as spaces, trailing blanks trimmed).
inline std::string row(const Terminal& t, std::uint16_t y) {
  RowBuffer rb;
  EXPECT_TRUE(t.read_screen_row(y, rb).has_value());
  return rtrim(rb.utf8());
}

inline std::string screen(const Terminal& t) {
  std::string out;
  for (std::uint16_t y = 0; y < t.rows(); ++y) {
    if (y) out += '|';
    out += row(t, y);
  }
  while (!out.empty() && out.back() == '|') out.pop_back();
  return out;
}

// Every row from the top of the scrollback.
inline std::vector<std::string> all_rows(const Terminal& t, ScreenKind s = ScreenKind::Primary) {
  std::vector<std::string> out;
  RowBuffer rb;
  auto n = t.total_rows(s);
  EXPECT_TRUE(n.has_value());
  for (std::uint64_t i = 0; i < *n; ++i) {
    EXPECT_TRUE(t.read_row(s, i, rb).has_value());
    out.push_back(rtrim(rb.utf8()));
  }
  return out;
}

inline CellInfo cell(const Terminal& t, std::uint16_t y, std::uint16_t x, std::u32string* text = nullptr) {
  RowBuffer rb;
  EXPECT_TRUE(t.read_screen_row(y, rb).has_value());
  if (text) *text = std::u32string(rb.text(rb.cells.at(x)));
  return rb.cells.at(x);
}

struct Pos {
  int col, row;
};

}  // namespace orvel::vt::test
