#pragma once

// Reading a terminal's visible screen as text for detection: rows with their
// white space collapsed (blank rows dropped), and the raw rows of a notice window
// joined into logical lines at soft wraps. The readers keep their buffers between
// calls, so a warm reader allocates nothing.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/protocol/rules.h"
#include "vt/terminal.h"

namespace orvel::daemon::detection {

// What the classifier reads of one headless terminal: the emulator, the state of
// the last progress report it saw (OSC 9;4), and its one-time footer warning mark.
struct TerminalView {
  const vt::Terminal* terminal = nullptr;
  std::optional<orvel::daemon::ProgressState> progress;
  bool* footer_warning_issued = nullptr;
};

// The visible rows as detection reads them. Views stay valid until the next read.
class ScreenRows {
 public:
  // Top to bottom: each row's text collapsed (words joined by one blank), blank
  // rows dropped, the last `limit` non-blank rows kept; with separators, each run
  // of blank rows between two kept rows gives one empty row.
  vt::Result<void> collect(const vt::Terminal& terminal, std::size_t limit, bool separators);
  std::span<const std::string_view> rows() const { return rows_; }

 private:
  struct Span {
    std::uint32_t offset, length;
  };
  vt::RowText row_;
  std::string text_;
  std::vector<Span> spans_;  // bottom up; length 0 is a blank row
  std::vector<std::string_view> rows_;
};

// The notice window: from the n-th non-blank row counted from the bottom (the top
// when there are fewer) to the last row, rows joined at soft wraps into logical
// lines, each collapsed; blank lines stay as empty texts.
class NoticeLines {
 public:
  vt::Result<void> collect(const vt::Terminal& terminal, std::size_t n);
  std::span<const std::string_view> lines() const { return lines_; }

 private:
  struct Span {
    std::uint32_t offset, length;
    bool continuation, leading_space, trailing_space;
  };
  vt::RowText row_;
  std::string rows_text_;    // each row collapsed
  std::vector<Span> spans_;  // bottom up
  std::string text_;         // the logical lines
  std::vector<std::pair<std::uint32_t, std::uint32_t>> line_spans_;
  std::vector<std::string_view> lines_;
};

// One visible row read cell by cell for composer attestation.
struct CellRow {
  std::vector<std::string> cells;  // a cell's grapheme; empty for an empty cell or a spacer
  std::vector<bool> faint;
  std::string text;                // the cells joined, white space collapsed
};
vt::Result<std::vector<CellRow>> read_cell_rows(const vt::Terminal& terminal);

}  // namespace orvel::daemon::detection
