#include "repaint-serializer/screen_writer.h"

#include <fmt/core.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <type_traits>

#include "os/utf8.h"

namespace orvel::repaint {
namespace {

constexpr std::string_view kLinkClose = "\x1b]8;;\x1b\\";

void append_fmt_count(std::string& out, std::uint64_t n, char final_byte) {
  fmt::format_to(std::back_inserter(out), "\x1b[{}{}", n, final_byte);
}

// Whether `next` written right after `previous` continues previous's grapheme
// cluster, as the emulator decides it: previous written afresh, then the
// break rules at next's first code point (ASCII always starts a cluster).
bool joins(std::string_view previous, std::string_view next) {
  if (previous.empty() || next.empty() || static_cast<unsigned char>(next.front()) < 0x80) return false;
  utf8proc_int32_t state = 0;
  char32_t last = 0;
  for (std::size_t at = 0; at < previous.size();) {
    const os::Utf8Char c = os::decode_utf8(previous, at);
    if (at > 0) {
      utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(last), static_cast<utf8proc_int32_t>(c.cp),
                                       &state);
    }
    last = c.cp;
    at += c.size;
  }
  const os::Utf8Char first = os::decode_utf8(next, 0);
  return !utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(last),
                                           static_cast<utf8proc_int32_t>(first.cp), &state);
}

// A cell two columns wide whose first character is as well: a cluster
// widened by what follows its first character (VS16, a flag's second half)
// is written as narrow text that only widens where there is room after it.
bool wide_on_its_own(const Cell& cell) {
  if (cell.width != 2 || cell.text.empty()) return false;
  const os::Utf8Char first = os::decode_utf8(cell.text, 0);
  return utf8proc_charwidth(static_cast<utf8proc_int32_t>(first.cp)) >= 2;
}

}  // namespace

std::optional<std::string> sanitize_link(std::string_view target) {
  std::string out;
  out.reserve(target.size());
  for (char ch : target) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 32 || c == 127) continue;
    out.push_back(ch);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

void write_cell_again(std::string& out, const Cell& cell, Pen& pen, const Palette& palette) {
  const std::string params = sgr_style_diff(cell.pen, pen, palette);
  if (!params.empty()) {
    out.append("\x1b[");
    out.append(params);
    out.push_back('m');
    pen = cell.pen;
  }
  if (cell.link) {
    out.append("\x1b]8;;");
    out.append(*cell.link);
    out.append("\x1b\\");
  }
  out.append(cell.text.empty() ? std::string_view(" ") : std::string_view(cell.text));
  if (cell.link) out.append(kLinkClose);
}

bool write_cell_at_margin(std::string& out, unsigned row, unsigned col, const Cell& cell, bool lr_mode, Pen& pen,
                          const Palette& palette) {
  if (col == 0) return false;
  const unsigned start = cell.width > 1 ? col - 1 : col;
  fmt::format_to(std::back_inserter(out), "\x1b[?69h\x1b[1;{}s\x1b[{};{}H", col + 1, row + 1, start + 1);
  write_cell_again(out, cell, pen, palette);
  // Resetting the mode drops the margin without moving the cursor.
  out.append("\x1b[?69l");
  if (lr_mode) out.append("\x1b[?69h");
  return true;
}

ScreenWriter::ScreenWriter(std::uint16_t cols, std::uint16_t rows, std::uint64_t total_rows,
                           const Palette& palette, const Pen& initial_pen)
    : cols_(cols), rows_(rows), total_rows_(total_rows), palette_(palette), current_(initial_pen) {
  row_ends_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(total_rows, 1u << 20)));
  // A row of text takes about a byte a column and its line end: room for that
  // at once, so that a long history is not copied again at every doubling.
  out_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(total_rows * (cols + 8u), 1u << 26)));
}

bool ScreenWriter::bg_differs_from_default(const Pen& pen) const {
  return !colours_equal(pen.bg, Colour::none(), palette_);
}

void ScreenWriter::flush_pending() {
  if (pending_ == 0) return;
  if (bg_differs_from_default(current_)) append_fmt_count(out_, pending_, 'X');
  append_fmt_count(out_, pending_, 'C');
  pending_ = 0;
}

void ScreenWriter::write_link(const std::optional<std::string>& link) {
  const bool after_text = text_end_ == out_.size();
  if (link_) out_.append(kLinkClose);
  if (link) {
    out_.append("\x1b]8;;");
    out_.append(*link);
    out_.append("\x1b\\");
  }
  link_ = link;
  // A hyperlink sequence does not end a grapheme cluster.
  if (after_text) text_end_ = out_.size();
}

void ScreenWriter::open_sgr(const std::string& params, const Pen& pen) {
  out_.append("\x1b[");
  out_.append(params);
  out_.push_back('m');
  current_ = pen;
}

void ScreenWriter::set_pen(const Pen& pen) {
  const std::string params = sgr_style_diff(pen, current_, palette_);
  if (!params.empty()) open_sgr(params, pen);
}

void ScreenWriter::clear_background() {
  if (!bg_differs_from_default(current_)) return;
  Pen plain = current_;
  plain.bg = Colour::none();
  set_pen(plain);
}

bool ScreenWriter::after_wide_alone(bool continuation, const Cell* first) {
  second_column_ = false;
  const std::uint64_t r = row_index_;
  row_continues_ = continuation;
  if (!continuation || first == nullptr) return keep_wide_alone(false);
  if (first->width == 1 && !first->skipped) {
    // The row shows something else in that column: from the column, not
    // waiting to wrap, text takes the spacer head's place and a blank erases it.
    out_.append("\x1b[1D");
    if (first->text.empty()) {
      clear_background();
      out_.append("\x1b[1X");
    }
    cursor_ = content_end_ = Position{r, 0};
    return true;
  }
  // The spacer head itself; or a wide character right below another (rows
  // moved about), which comes a row later, after the second column.
  on_second_column_ = first->skipped;
  wide_wraps_ = true;
  cursor_ = content_end_ = Position{r, 1};
  return true;
}

bool ScreenWriter::keep_wide_alone(bool last) {
  // The row the character is in: the one before the row begun, if any.
  const std::uint64_t r = last ? row_index_ : row_index_ - 1u;
  if (rows_ > 1 && (!last || r + 1u < rows_)) {
    // Deleting the row its second column went to leaves a blank row that
    // starts a line, as the next row does, and the cursor at its start. A
    // row that had to scroll in for it is one the next row needs anyway.
    // (With one row the character's row is in the scrollback then, and
    // would still wrap.)
    clear_background();
    out_.append("\x1b[M");
    if (last) row_ends_.back() = out_.size();
    cursor_ = content_end_ = Position{r + 1u, 0};
    return true;
  }
  // Written without autowrap it takes the column alone, the cursor staying
  // on it. Where it wraps into its row, a hyphen makes that wrap first.
  const std::string_view before = wide_wraps_ ? "-\x1b[1D\x1b[?7l" : "\x1b[?7l";
  out_.insert(wide_end_, "\x1b[?7h");
  out_.insert(wide_at_, before);
  row_ends_.back() += before.size() + 5;
  cursor_ = content_end_ = Position{r, 0};
  return false;
}

void ScreenWriter::write_separator(bool continuation, const Cell* first_cell) {
  if (second_column_ && after_wide_alone(continuation, first_cell)) return;
  wide_wraps_ = false;
  const bool above_continues = row_continues_;
  row_continues_ = continuation;
  std::string& sep = out_;
  const Position next_start{row_index_, 0};
  // Moving on from the bottom row scrolls the receiving terminal, which fills
  // the new row with the pen's background; the rows we write assume blank ones.
  const bool scrolls = row_index_ >= rows_;
  if (!continuation) {
    if (scrolls) clear_background();
    sep.append("\r\n");
    cursor_ = next_start;
  } else {
    bool joined = false;
    bool skip_to_last = false;
    if (first_cell != nullptr && tail_.has_last) {
      const Cell& first = *first_cell;
      const Colour& first_bg = first.pen.bg;
      const bool last_bg_matches = colours_equal(tail_.last_bg, first_bg, palette_);
      // One column: a wide character lands in its row from the end of the
      // row above (it wraps) as from that row's only column (it skips it),
      // and the row that a wrap scrolls in is its own cell.
      const bool wide_alone = cols_ == 1 && first.width == 2;
      if (wide_alone) {
        // From a blank column it would skip that column, and from one that
        // starts a line take it: where neither is wanted, a space that shows
        // only the blank's background lets it wrap instead.
        const bool skips = tail_.pending > 0 && tail_.last_skipped && above_continues;
        if (tail_.pending > 0 && !skips) {
          Pen blank_pen;
          blank_pen.bg = tail_.last_bg;
          set_pen(blank_pen);
          sep.push_back(' ');
        }
        wide_wraps_ = !skips;
        joined = true;
      } else if (first.width == 1 || (first.width == 2 && !wide_on_its_own(first))) {
        // A blank first cell would leave the cursor waiting to wrap where the
        // next cursor move or erase expects to be on the next row.
        joined = tail_.pending == 0 && tail_.last_has_content && last_bg_matches && !first.is_blank();
      } else if (first.width == 2) {
        const bool second_last_ok = tail_.has_second_last && !tail_.second_last_blank &&
                                    colours_equal(tail_.second_last_bg, first_bg, palette_);
        // Written from a blank last column, the character turns it into the
        // skipped column, which has no background.
        const bool last_ok = tail_.last_has_content || (second_last_ok && tail_.last_bg.is_default());
        joined = tail_.pending <= 1 && last_bg_matches && last_ok;
        // The character skipped the last column where we repaint from: it
        // does so again from there, whatever blanks come before.
        skip_to_last = !joined && tail_.last_skipped;
        joined = joined || skip_to_last;
      }
      if (scrolls && !wide_alone && !colours_equal(first_bg, Colour::none(), palette_)) joined = false;
    }
    if (joined && skip_to_last && tail_.pending > 1) append_fmt_count(sep, tail_.pending - 1, 'C');
    if (!joined && rows_ == 1 && tail_.pending > 0) {
      // One row: the row above is in the scrollback once the wrap scrolled,
      // out of reach of a cursor move. Fill the blanks with spaces in a pen
      // that shows only their background.
      Pen blank_pen;
      blank_pen.bg = current_.bg;
      set_pen(blank_pen);
      sep.append(tail_.pending, ' ');
      clear_background();
      sep.append("-\x1b[1D\x1b[1X");
      cursor_ = next_start;
      content_end_ = next_start;
    } else if (!joined) {
      const Pen blank_pen = current_;  // the pending blanks carry its background
      // The hyphen that wraps is erased with the pen's background: keep the
      // next row's first cell, and a row scrolled in, blank.
      clear_background();
      sep.append(tail_.pending + 1, '-');
      sep.append("\x1b[1D\x1b[1X");
      if (tail_.pending > 0) {
        const std::uint64_t before = cols_ > tail_.pending ? cols_ - tail_.pending : 0;
        sep.append("\x1b[A");
        set_pen(blank_pen);
        if (before > 0) {
          append_fmt_count(sep, before, 'C');
          append_fmt_count(sep, tail_.pending, 'X');
          append_fmt_count(sep, before, 'D');
        } else if (cols_ > 1) {
          // A whole blank row: a zero count would move by one, and some
          // terminals drop the wrap mark of a row erased whole in one go.
          append_fmt_count(sep, cols_ - 1u, 'X');
          append_fmt_count(sep, cols_ - 1u, 'C');
          sep.append("\x1b[1X");
          append_fmt_count(sep, cols_ - 1u, 'D');
        } else {
          append_fmt_count(sep, tail_.pending, 'X');
        }
        sep.append("\x1b[B");
      }
      cursor_ = next_start;
      content_end_ = next_start;
    }
  }
}

void ScreenWriter::begin_row(bool continuation, const Cell* first) {
  if (have_previous_) {
    ++row_index_;
    write_separator(continuation, first);
  }
  have_previous_ = true;
  pending_ = 0;
}

void ScreenWriter::add_cell(const Cell& cell, std::uint64_t col, std::uint64_t& covered_until) {
  if (cell.is_spacer() || col < covered_until) return;
  const std::uint64_t r = row_index_;
  const bool is_text = !cell.text.empty();
  const bool link_differs = cell.link != link_;
  // Most cells carry the pen already in force: skip the palette comparisons.
  const bool same_pen = cell.pen == current_;
  const std::string params = same_pen ? std::string() : sgr_style_diff(cell.pen, current_, palette_);
  const bool bg_differs = !same_pen && !colours_equal(cell.pen.bg, current_.bg, palette_);
  const bool change = is_text ? (!params.empty() || link_differs) : (bg_differs || link_differs);
  if (change) {
    flush_pending();
    cursor_ = content_end_ = Position{r, col};
    if (link_differs) write_link(cell.link);
    if (is_text ? !params.empty() : bg_differs) open_sgr(params, cell.pen);
  }
  if (!is_text) {
    pending_ += cell.width;
    return;
  }
  flush_pending();
  if (text_end_ == out_.size() && joins(last_text_, cell.text)) {
    // Written right after the cell before, this text would join its
    // cluster: any sequence ends a cluster, so state the pen again.
    const std::string again = sgr_style_diff(current_, Pen{}, palette_);
    out_.append("\x1b[");
    out_.append(again);
    out_.push_back('m');
  }
  const std::size_t text_at = out_.size();
  out_.append(cell.text);
  text_end_ = out_.size();
  last_text_ = cell.text;
  cursor_ = content_end_ = Position{r, col + cell.width};
  covered_until = col + cell.width;
  if (cols_ == 1 && cell.width == 2) {
    // The receiver puts its second column in the next row, or is told not to
    // once that row shows there is none.
    second_column_ = true;
    wide_at_ = text_at;
    wide_end_ = out_.size();
  }
}

void ScreenWriter::end_row(const Cell* last, const Cell* second_last) {
  if (pending_ > 0 && bg_differs_from_default(current_)) {
    append_fmt_count(out_, pending_, 'X');
    // The row wrote something: it must not be cut off as empty.
    content_end_ = cursor_;
  }

  tail_ = Tail{};
  tail_.pending = pending_;
  if (last != nullptr) {
    tail_.has_last = true;
    tail_.last_has_content = last->has_content();
    tail_.last_skipped = last->skipped;
    tail_.last_bg = last->pen.bg;
    if (second_last != nullptr) {
      tail_.has_second_last = true;
      tail_.second_last_blank = second_last->is_blank();
      tail_.second_last_bg = second_last->pen.bg;
    }
  }

  if (on_second_column_) {
    // The receiver waits to wrap after the second column, as after content.
    tail_.last_has_content = true;
    on_second_column_ = false;
  }

  if (link_) write_link(std::nullopt);
  row_ends_.push_back(out_.size());
  pending_ = 0;
}

void ScreenWriter::add_row(const Row& row) {
  const std::size_t n = row.cells.size();
  begin_row(row.continuation, n > 0 ? &row.cells.front() : nullptr);
  std::uint64_t covered_until = on_second_column_ ? 1 : 0;
  for (std::size_t i = 0; i < n; ++i) add_cell(row.cells[i], i, covered_until);
  end_row(n > 0 ? &row.cells[n - 1] : nullptr, n > 1 ? &row.cells[n - 2] : nullptr);
}

namespace {

// A style is bytes without padding: compared as such, a cell costs no call.
static_assert(sizeof(Pen) == 24 && std::has_unique_object_representations_v<Pen>);
bool same_pen(const Pen& a, const Pen& b) { return std::memcmp(&a, &b, sizeof(Pen)) == 0; }

// The cells of a row as the emulator gives it, for add_cells.
struct EmulatorCells {
  const vt::RowBuffer& row;
  const ScreenWriter::ConvertCell& convert;

  std::size_t size() const { return row.cells.size(); }
  // One ASCII character (its byte) in `pen`, no link; 0 otherwise.
  char plain_text(std::size_t i, const Pen& pen) const {
    const vt::CellInfo& c = row.cells[i];
    if (c.width != vt::CellWidth::Narrow || c.hyperlink != 0 || c.cp_count != 1) return 0;
    const char32_t cp = row.codepoints[c.cp_offset];
    return cp < 0x80 && cp != 0 && same_pen(c.style, pen) ? static_cast<char>(cp) : 0;
  }
  // A blank of the default pen without a link.
  bool plain_blank(std::size_t i) const {
    const vt::CellInfo& c = row.cells[i];
    return c.width == vt::CellWidth::Narrow && c.hyperlink == 0 && c.cp_count == 0 &&
           c.content == vt::ContentKind::Text;
  }
  void cell(std::size_t i, Cell& out) const { convert(i, out); }
  // The end of the run of plain text that starts at `i`, and its bytes appended.
  std::size_t plain_text_end(std::size_t i, const Pen& pen) const {
    std::size_t j = i + 1;
    while (j < size() && plain_text(j, pen) != 0) ++j;
    return j;
  }
  void append_plain_text(std::size_t i, std::size_t j, const Pen& pen, std::string& out) const {
    for (std::size_t k = i; k < j; ++k) out.push_back(plain_text(k, pen));
  }
};

// A plain scrollback row: a byte a cell, 0 a blank of the default pen.
struct PlainCells {
  const vt::PlainRow& row;
  std::size_t cols;

  std::size_t size() const { return cols; }
  char byte(std::size_t i) const { return i < row.bytes.size() ? row.bytes[i] : '\0'; }
  char plain_text(std::size_t i, const Pen& pen) const { return same_pen(row.style, pen) ? byte(i) : '\0'; }
  bool plain_blank(std::size_t i) const { return byte(i) == 0; }
  void cell(std::size_t i, Cell& out) const {
    const char b = byte(i);
    out.text.assign(b != 0 ? 1 : 0, b);
    out.link.reset();
    out.pen = b != 0 ? row.style : Pen{};
    out.width = 1;
    out.skipped = false;
  }
  // One style for the row: the run is the bytes up to the next blank.
  std::size_t plain_text_end(std::size_t i, const Pen&) const {
    const std::size_t stored = std::min(cols, row.bytes.size());
    if (i >= stored) return i;
    const void* blank = std::memchr(row.bytes.data() + i, '\0', stored - i);
    return blank != nullptr ? static_cast<std::size_t>(static_cast<const char*>(blank) - row.bytes.data()) : stored;
  }
  void append_plain_text(std::size_t i, std::size_t j, const Pen&, std::string& out) const {
    out.append(row.bytes.data() + i, j - i);
  }
};

}  // namespace

template <class Cells>
void ScreenWriter::add_cells(bool continuation, const Cells& cells) {
  const std::size_t n = cells.size();
  Cell edge;
  const bool joins_above = n > 0 && have_previous_ && continuation;
  if (joins_above) cells.cell(0, edge);
  begin_row(continuation, joins_above ? &edge : nullptr);
  const std::uint64_t r = row_index_;
  std::uint64_t covered_until = on_second_column_ ? 1 : 0;
  Cell cell;
  for (std::size_t i = 0; i < n;) {
    // What add_cell does for the cells that need no conversion: one ASCII
    // character in the pen in force (written as it is), and a blank of the
    // default pen where the pen in force has the default background (a
    // column to move over).
    if (!link_ && i >= covered_until) {
      if (cells.plain_text(i, current_) != 0) {
        flush_pending();
        const std::size_t j = cells.plain_text_end(i, current_);
        cells.append_plain_text(i, j, current_, out_);
        text_end_ = out_.size();
        last_text_.assign(1, out_.back());
        cursor_ = content_end_ = Position{r, j};
        covered_until = j;
        i = j;
        continue;
      }
      if (current_.bg.is_default() && cells.plain_blank(i)) {
        std::size_t j = i + 1;
        while (j < n && cells.plain_blank(j)) ++j;
        pending_ += j - i;
        i = j;
        continue;
      }
    }
    cells.cell(i, cell);
    add_cell(cell, i, covered_until);
    ++i;
  }
  Cell second_last;
  if (n > 0) cells.cell(n - 1, cell);
  if (n > 1) cells.cell(n - 2, second_last);
  end_row(n > 0 ? &cell : nullptr, n > 1 ? &second_last : nullptr);
}

void ScreenWriter::add_row(const vt::RowBuffer& row, const ConvertCell& convert) {
  add_cells(row.continuation, EmulatorCells{row, convert});
}

void ScreenWriter::add_row(const vt::PlainRow& row) { add_cells(row.continuation, PlainCells{row, cols_}); }

std::string ScreenWriter::finish(const CursorRecord& cursor) {
  if (second_column_) {
    // The last row holds a wide character at one column: no second column follows.
    second_column_ = false;
    keep_wide_alone(true);
  }
  if (!(rows_ < total_rows_)) {
    // No scrollback: rows after the content end wrote nothing and are dropped
    // with their separators.
    cursor_ = content_end_;
    const std::size_t last = static_cast<std::size_t>(content_end_.row);
    if (last < row_ends_.size()) out_.resize(row_ends_[last]);
  }
  std::string stream = std::move(out_);
  out_ = std::string();

  // After text in the last column the receiving cursor sits on that column
  // with a wrap pending, not one past it.
  std::uint64_t from_col = cursor_.col;
  const bool receiver_wrap_pending = cols_ > 0 && from_col >= cols_;
  if (receiver_wrap_pending) from_col = cols_ - 1u;
  const std::uint64_t to_row = cursor.rows_above + cursor.row;
  const bool at_cursor = to_row == cursor_.row && cursor.col == from_col;
  // A wrap still to be made pending: go to the first column of the cell that
  // ends at the cursor and write it again. Only the last column wraps here
  // (no margins are set yet); elsewhere a right margin is set for the write.
  const bool last_column = cursor.col + 1u == cols_;
  // One column: the wrap pending on a wide character's second column comes of
  // writing the character again, a row up, while that row is on the screen.
  const bool second_column = cols_ == 1 && cursor.wrap_cell.width == 2;
  const std::uint64_t screen_top = rows_ < total_rows_ ? total_rows_ - rows_ : 0;
  const bool rewrite = cursor.pending_wrap && last_column && !(receiver_wrap_pending && at_cursor) &&
                       (!second_column || to_row > screen_top);
  const bool at_margin = cursor.pending_wrap && !last_column &&
                         write_cell_at_margin(stream, cursor.row, cursor.col, cursor.wrap_cell, false, current_,
                                              palette_);
  const std::uint64_t move_row = rewrite && second_column ? to_row - 1u : to_row;
  const std::uint64_t to_col =
      rewrite && cursor.wrap_cell.width == 2 && !second_column ? cursor.col - 1u : cursor.col;
  if (!at_margin) {
    if (move_row > cursor_.row) append_fmt_count(stream, move_row - cursor_.row, 'B');
    if (move_row < cursor_.row) append_fmt_count(stream, cursor_.row - move_row, 'A');
    if (to_col > from_col) append_fmt_count(stream, to_col - from_col, 'C');
    if (to_col < from_col) append_fmt_count(stream, from_col - to_col, 'D');
  }
  if (rewrite) {
    write_cell_again(stream, cursor.wrap_cell, current_, palette_);
  } else if (receiver_wrap_pending && at_cursor && !cursor.pending_wrap) {
    // No move above cleared the wrap the text left pending, and the terminal
    // we repaint had none: the next character would land a row lower.
    stream.append("\x1b[1D\x1b[1C");
  }

  const std::string params = sgr_style_diff(cursor.pen, current_, palette_);
  if (!params.empty()) {
    stream.append("\x1b[");
    stream.append(params);
    stream.push_back('m');
    current_ = cursor.pen;
  }
  if (link_) stream.append(kLinkClose);
  return stream;
}

}  // namespace orvel::repaint
