#include "daemon/detection/screen.h"

#include <algorithm>

#include "daemon/detection/text.h"
#include "os/utf8.h"

namespace orvel::daemon::detection {

namespace {

// Appends the row's text with white space collapsed: a blank cell counts as a
// space, spacer cells count as nothing. Answers whether the row as it stands
// begins and ends with white space, so that soft-wrapped rows can be joined as if
// their raw texts had been joined before collapsing.
struct RowEdges {
  bool leading_space = false;
  bool trailing_space = false;
};
RowEdges append_collapsed_row(const vt::RowText& row, std::string& out) {
  const std::size_t start = out.size();
  RowEdges edges;
  // Written through a pointer into room made beforehand: four bytes a code point
  // and one blank between words always suffice.
  out.resize_and_overwrite(start + row.text.size() * 5 + 1, [&](char* data, std::size_t) {
    char* const base = data + start;
    char* p = base;
    bool need_space = false;
    for (char32_t cp : row.text) {
      if (is_white_space(cp)) {
        need_space = true;
        edges.leading_space = edges.leading_space || p == base;
        continue;
      }
      if (need_space && p != base) *p++ = ' ';
      need_space = false;
      p += os::encode_utf8(cp, p);
    }
    if (row.trailing_blanks != 0) {
      need_space = true;
      edges.leading_space = edges.leading_space || p == base;
    }
    edges.trailing_space = need_space;
    return static_cast<std::size_t>(p - data);
  });
  return edges;
}

}  // namespace

vt::Result<void> ScreenRows::collect(const vt::Terminal& terminal, std::size_t limit, bool separators) {
  text_.clear();
  spans_.clear();
  rows_.clear();
  if (limit == 0) return {};
  // The kept rows are the last non-blank ones, so reading stops once enough are found.
  std::size_t kept = 0;
  for (int r = int(terminal.rows()) - 1; r >= 0 && kept < limit; --r) {
    if (auto s = terminal.read_screen_row_text(static_cast<std::uint16_t>(r), row_); !s) return s;
    const std::size_t offset = text_.size();
    (void)append_collapsed_row(row_, text_);
    const std::size_t length = text_.size() - offset;
    spans_.push_back(Span{std::uint32_t(offset), std::uint32_t(length)});
    if (length != 0) ++kept;
  }
  bool started = false, pending_separator = false;
  for (auto it = spans_.rbegin(); it != spans_.rend(); ++it) {
    if (it->length == 0) {
      pending_separator = started && separators;
      continue;
    }
    if (pending_separator) rows_.emplace_back();
    pending_separator = false;
    started = true;
    rows_.emplace_back(text_.data() + it->offset, it->length);
  }
  return {};
}

vt::Result<void> NoticeLines::collect(const vt::Terminal& terminal, std::size_t n) {
  rows_text_.clear();
  spans_.clear();
  text_.clear();
  line_spans_.clear();
  lines_.clear();
  if (n == 0) return {};
  std::size_t non_blank = 0;
  for (int r = int(terminal.rows()) - 1; r >= 0 && non_blank < n; --r) {
    if (auto s = terminal.read_screen_row_text(static_cast<std::uint16_t>(r), row_); !s) return s;
    const std::size_t offset = rows_text_.size();
    const RowEdges edges = append_collapsed_row(row_, rows_text_);
    const std::size_t length = rows_text_.size() - offset;
    if (length != 0) ++non_blank;
    spans_.push_back(Span{std::uint32_t(offset), std::uint32_t(length), row_.continuation, edges.leading_space,
                          edges.trailing_space});
  }
  // Logical lines: a row that starts a line (the window's first row always does)
  // and the continuation rows after it, joined as their raw texts would be.
  std::size_t line_start = 0;
  bool pending_space = false;
  for (auto it = spans_.rbegin(); it != spans_.rend(); ++it) {
    if (it != spans_.rbegin() && !it->continuation) {
      line_spans_.emplace_back(std::uint32_t(line_start), std::uint32_t(text_.size() - line_start));
      line_start = text_.size();
      pending_space = false;
    }
    if (it->length == 0) {
      pending_space = true;
      continue;
    }
    if (text_.size() > line_start && (pending_space || it->leading_space)) text_.push_back(' ');
    text_.append(rows_text_, it->offset, it->length);
    pending_space = it->trailing_space;
  }
  if (!spans_.empty()) line_spans_.emplace_back(std::uint32_t(line_start), std::uint32_t(text_.size() - line_start));
  for (const auto& [offset, length] : line_spans_) lines_.emplace_back(text_.data() + offset, length);
  return {};
}

vt::Result<std::vector<CellRow>> read_cell_rows(const vt::Terminal& terminal) {
  std::vector<CellRow> out;
  vt::RowBuffer row;
  for (std::uint16_t r = 0; r < terminal.rows(); ++r) {
    if (auto s = terminal.read_screen_row(r, row); !s) return std::unexpected(s.error());
    CellRow cells;
    std::string joined;
    for (const vt::CellInfo& cell : row.cells) {
      std::string text;
      if (!cell.is_spacer()) {
        for (char32_t cp : row.text(cell)) os::append_utf8(text, cp);
      }
      joined += text;
      cells.faint.push_back(cell.style.faint);
      cells.cells.push_back(std::move(text));
    }
    append_collapsed(cells.text, joined);
    out.push_back(std::move(cells));
  }
  return out;
}

}  // namespace orvel::daemon::detection
