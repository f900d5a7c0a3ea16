// A client's copy of a terminal: a session's snapshot restored as a client
// restores it, then fed the output that follows, and read back row by row.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "daemon/protocol/records.h"
#include "repaint-serializer/repaint.h"
#include "vt/terminal.h"

namespace orvel::test_support {

struct Screen {
  explicit Screen(const daemon::TerminalSnapshot& s) : terminal(*vt::Terminal::create(s.cols, s.rows, 64u << 20)) {
    repaint::restore_repaint(terminal, s.vt, s.cursor_row, s.cursor_col, s.cursor_visible);
  }
  // Every row (history, then screen) without trailing blanks.
  std::vector<std::string> rows() const {
    std::vector<std::string> out;
    vt::RowBuffer row;
    const auto total = *terminal.total_rows(vt::ScreenKind::Primary);
    for (std::uint64_t i = 0; i < total; ++i) {
      EXPECT_TRUE(terminal.read_row(vt::ScreenKind::Primary, i, row));
      std::string text = row.utf8();
      while (!text.empty() && text.back() == ' ') text.pop_back();
      out.push_back(std::move(text));
    }
    return out;
  }
  std::vector<std::string> screen() const {
    auto all = rows();
    return {all.end() - terminal.rows(), all.end()};
  }
  vt::Terminal terminal;
};

}  // namespace orvel::test_support
