#include "repaint-serializer/repaint.h"

#include <algorithm>
#include <string_view>

#include <fmt/core.h>

#include "os/utf8.h"

namespace orvel::repaint {
namespace {

using os::append_utf8;
using os::is_valid_utf8;

// Converts one emulator cell into the writer's, reusing `dst`'s storage.
void convert_cell(const vt::Terminal& terminal, const vt::RowBuffer& in, const vt::CellInfo& src, Cell& dst) {
  dst.text.clear();
  dst.link.reset();
  switch (src.width) {
    case vt::CellWidth::Narrow: dst.width = 1; break;
    case vt::CellWidth::Wide: dst.width = 2; break;
    case vt::CellWidth::SpacerTail: dst.width = 0; break;
    // The empty last column a wrapping wide character skipped is a blank
    // column to the receiver: counting it keeps the separator's hyphens
    // reaching past the margin.
    case vt::CellWidth::SpacerHead: dst.width = 1; break;
  }
  dst.skipped = src.width == vt::CellWidth::SpacerHead;
  if (src.content == vt::ContentKind::BgPalette || src.content == vt::ContentKind::BgRgb ||
      src.width == vt::CellWidth::SpacerHead) {
    dst.pen = Pen{};
    dst.pen.bg = src.style.bg;
  } else {
    dst.pen = src.style;
    if (dst.width != 0) {
      for (char32_t cp : in.text(src)) append_utf8(dst.text, cp);
    }
  }
  if (src.hyperlink != 0) {
    // The stream must stay valid UTF-8; a target that is not cannot be written.
    const std::string_view uri = terminal.hyperlink_uri(src.hyperlink);
    if (is_valid_utf8(uri)) dst.link = sanitize_link(uri);
  }
}

// Converts one emulator row into the writer's cells, reusing `row`'s storage.
void convert_row(const vt::Terminal& terminal, const vt::RowBuffer& in, Row& row) {
  row.continuation = in.continuation;
  row.cells.resize(in.cells.size());
  for (std::size_t i = 0; i < in.cells.size(); ++i) convert_cell(terminal, in, in.cells[i], row.cells[i]);
}

// Colours are matched against the palette a fresh terminal starts with, not
// the terminal's own: the receiver is not told of palette changes, so an RGB
// colour equal to a changed entry must stay RGB.
const Palette& reference_palette() {
  static const Palette palette = vt::default_palette();
  return palette;
}

// The cell that ends in column `col` of `row`, written again to leave a wrap
// pending there; none for the first half of a wide character (written again
// it would wrap at once).
std::expected<std::optional<Cell>, std::string> wrap_cell_at(const vt::Terminal& terminal, vt::ScreenKind screen,
                                                             std::uint64_t row, std::uint16_t col) {
  vt::RowBuffer buffer;
  if (auto read = terminal.read_row(screen, row, buffer); !read) return std::unexpected(read.error().message());
  Row converted;
  convert_row(terminal, buffer, converted);
  if (col >= converted.cells.size()) return std::optional<Cell>{};
  const Cell& cell = converted.cells[col];
  if (converted.cells.size() == 1 && buffer.continuation && row > 0 &&
      (cell.skipped || (cell.is_blank() && cell.pen.bg.is_default() && !buffer.wrapped))) {
    // One column, waiting on a wide character's second column (a plain blank
    // there ends its line as the spacer head does): the character in the row
    // above makes that wrap.
    Cell skipped = cell;
    if (auto read = terminal.read_row(screen, row - 1, buffer); !read) return std::unexpected(read.error().message());
    convert_row(terminal, buffer, converted);
    if (converted.cells[0].width == 2) return std::optional<Cell>{converted.cells[0]};
    return std::optional<Cell>{std::move(skipped)};
  }
  if (cell.width == 1) return std::optional<Cell>{cell};
  if (cell.width == 0 && col > 0 && converted.cells[col - 1].width == 2) {
    return std::optional<Cell>{converted.cells[col - 1]};
  }
  return std::optional<Cell>{};
}

}  // namespace

namespace {

struct ScreenStream {
  std::string stream;
  Pen final_pen;
  CursorRecord cursor;
};

// One screen written for a receiver whose pen is `initial_pen`.
std::expected<std::optional<ScreenStream>, std::string> write_screen(const vt::Terminal& terminal,
                                                                     vt::ScreenKind screen, const Pen& initial_pen) {
  if (!terminal.screen_exists(screen)) return std::optional<ScreenStream>{};
  auto total = terminal.total_rows(screen);
  if (!total) return std::unexpected(total.error().message());
  auto cursor = terminal.cursor_record(screen);
  if (!cursor) return std::unexpected(cursor.error().message());
  const Palette& palette = reference_palette();

  ScreenWriter writer(terminal.cols(), terminal.rows(), *total, palette, initial_pen);
  vt::RowBuffer buffer;
  const ScreenWriter::ConvertCell convert = [&](std::size_t i, Cell& out) {
    convert_cell(terminal, buffer, buffer.cells[i], out);
  };
  vt::PlainRow plain;
  for (std::uint64_t r = 0; r < *total; ++r) {
    auto read_plain = terminal.read_plain_row(screen, r, plain);
    if (!read_plain) return std::unexpected(read_plain.error().message());
    if (*read_plain) {
      writer.add_row(plain);
      continue;
    }
    if (auto read = terminal.read_row(screen, r, buffer); !read) return std::unexpected(read.error().message());
    writer.add_row(buffer, convert);
  }
  CursorRecord record;
  record.pen = cursor->pen;
  record.col = cursor->col;
  record.row = cursor->row;
  record.rows_above = cursor->scrollback;
  bool pending_wrap = cursor->pending_wrap;
  if (pending_wrap && screen == terminal.active_screen()) {
    // Without autowrap the wrap never happens (a restored saved cursor can
    // still carry the flag), and turning autowrap off clears it anyway. The
    // primary's saved cursor keeps it whatever the mode.
    auto autowrap = terminal.mode(vt::mode::kAutowrap);
    if (!autowrap) return std::unexpected(autowrap.error().message());
    pending_wrap = *autowrap;
  }
  if (pending_wrap) {
    auto wrap_cell = wrap_cell_at(terminal, screen, record.rows_above + record.row, record.col);
    if (!wrap_cell) return std::unexpected(wrap_cell.error());
    if (*wrap_cell) {
      record.pending_wrap = true;
      record.wrap_cell = std::move(**wrap_cell);
    }
  }
  ScreenStream out;
  out.stream = writer.finish(record);
  out.final_pen = writer.final_pen();
  out.cursor = std::move(record);
  return std::optional<ScreenStream>{std::move(out)};
}

}  // namespace

std::expected<std::optional<std::string>, std::string> write_screen_rows(const vt::Terminal& terminal,
                                                                         vt::ScreenKind screen) {
  auto written = write_screen(terminal, screen, Pen{});
  if (!written) return std::unexpected(written.error());
  if (!*written) return std::optional<std::string>{};
  return std::optional<std::string>{std::move((*written)->stream)};
}

std::expected<std::string, std::string> scroll_margin_sequences(const vt::Terminal& terminal) {
  const std::string formatted = terminal.format_scroll_margins();
  if (!is_valid_utf8(formatted)) return std::unexpected(std::string("invalid UTF-8 from the margin formatter"));
  // The longest run at the end of "\e[" digits/';' then 'r' or 's'.
  std::size_t start = formatted.size();
  while (start > 0) {
    const char final_byte = formatted[start - 1];
    if (final_byte != 'r' && final_byte != 's') break;
    std::size_t j = start - 1;
    while (j > 0 && ((formatted[j - 1] >= '0' && formatted[j - 1] <= '9') || formatted[j - 1] == ';')) --j;
    if (j < 2 || formatted[j - 1] != '[' || formatted[j - 2] != '\x1b') break;
    start = j - 2;
  }
  return formatted.substr(start);
}

std::expected<Repaint, std::string> serialize_terminal_repaint(const vt::Terminal& terminal) {
  Repaint out;
  const Palette& palette = reference_palette();
  Pen pen;  // the receiving terminal's pen so far
  CursorRecord cursor;  // the active screen's, as written
  auto primary = write_screen(terminal, vt::ScreenKind::Primary, pen);
  if (!primary) return std::unexpected(primary.error());
  if (*primary) {
    out.stream = std::move((*primary)->stream);
    pen = (*primary)->final_pen;
    cursor = (*primary)->cursor;
  }

  if (terminal.active_screen() == vt::ScreenKind::Alternate) {
    // The switch saves the primary screen's cursor with its pen, background
    // included, and clears the alternate screen with that background: the
    // rows are written for a default one, so clear again without it.
    out.stream += "\x1b[?1049h";
    if (!colours_equal(pen.bg, Colour::none(), palette)) {
      Pen plain = pen;
      plain.bg = Colour::none();
      out.stream += "\x1b[" + sgr_style_diff(plain, pen, palette) + "m\x1b[2J";
      pen = plain;
    }
    out.stream += "\x1b[H";
    auto alternate = write_screen(terminal, vt::ScreenKind::Alternate, pen);
    if (!alternate) return std::unexpected(alternate.error());
    if (*alternate) {
      out.stream += (*alternate)->stream;
      pen = (*alternate)->final_pen;
      cursor = (*alternate)->cursor;
    }
  }

  auto mode = [&](std::uint16_t number) -> std::expected<bool, std::string> {
    auto m = terminal.mode(number);
    if (!m) return std::unexpected(m.error().message());
    return *m;
  };
  struct Flag {
    std::uint16_t number;
    bool when;
    const char* sequence;
  };
  static constexpr Flag kBefore[] = {
      {vt::mode::kOrigin, true, "\x1b[?6h"},     {vt::mode::kCursorKeys, true, "\x1b[?1h"},
      {vt::mode::kAutowrap, false, "\x1b[?7l"},  {vt::mode::kReverseWrap, true, "\x1b[?45h"},
      {vt::mode::kKeypad, true, "\x1b[?66h"},    {vt::mode::kLeftRightMargins, true, "\x1b[?69h"},
  };
  static constexpr Flag kAfter[] = {
      {vt::mode::kInsert, true, "\x1b[4h"},
      {vt::mode::kBracketedPaste, true, "\x1b[?2004h"},
      {vt::mode::kFocus, true, "\x1b[?1004h"},
  };
  for (const Flag& f : kBefore) {
    auto m = mode(f.number);
    if (!m) return std::unexpected(m.error());
    if (*m == f.when) out.stream += f.sequence;
  }
  auto margins = scroll_margin_sequences(terminal);
  if (!margins) return std::unexpected(margins.error());
  out.stream += *margins;
  // Origin mode and the margins home the cursor: put it back where it was.
  auto origin = mode(vt::mode::kOrigin);
  if (!origin) return std::unexpected(origin.error());
  if (*origin || !margins->empty()) {
    unsigned row = terminal.cursor_row();
    unsigned col = terminal.cursor_col();
    auto lr = mode(vt::mode::kLeftRightMargins);
    if (!lr) return std::unexpected(lr.error());
    // A pending wrap is recreated by writing the cell before the cursor again,
    // at the column where text wraps now, or under a right margin set there
    // for the write while the left and right margins are the whole width.
    const unsigned edge = col <= terminal.margin_right() ? terminal.margin_right() : terminal.cols() - 1u;
    const bool whole_width = terminal.margin_left() == 0 && terminal.margin_right() + 1u == terminal.cols();
    const bool at_margin = cursor.pending_wrap && col != edge && whole_width && col > 0;
    if (*origin) {
      row -= std::min<unsigned>(row, terminal.margin_top());
      if (*lr) col -= std::min<unsigned>(col, terminal.margin_left());
    }
    const Pen cursor_pen = pen;
    // One column: a wide character written again a row up waits on its second column.
    const bool second_column = terminal.cols() == 1 && cursor.wrap_cell.width > 1;
    if (at_margin) {
      write_cell_at_margin(out.stream, row, col, cursor.wrap_cell, *lr, pen, palette);
    } else if (cursor.pending_wrap && !(second_column && row == 0)) {
      if (second_column) out.stream += fmt::format("\x1b[{};1H", row);
      else out.stream += fmt::format("\x1b[{};{}H", row + 1, col + 1 - (cursor.wrap_cell.width > 1 ? 1 : 0));
      write_cell_again(out.stream, cursor.wrap_cell, pen, palette);
    } else {
      out.stream += fmt::format("\x1b[{};{}H", row + 1, col + 1);
    }
    const std::string params = sgr_style_diff(cursor_pen, pen, palette);
    if (!params.empty()) out.stream += "\x1b[" + params + "m";
    pen = cursor_pen;
  }
  for (const Flag& f : kAfter) {
    auto m = mode(f.number);
    if (!m) return std::unexpected(m.error());
    if (*m == f.when) out.stream += f.sequence;
  }
  static constexpr std::pair<std::uint16_t, const char*> kMouse[] = {
      {vt::mode::kMouseAny, "\x1b[?1003h"},
      {vt::mode::kMouseButton, "\x1b[?1002h"},
      {vt::mode::kMouseNormal, "\x1b[?1000h"},
  };
  for (const auto& [number, sequence] : kMouse) {
    auto m = mode(number);
    if (!m) return std::unexpected(m.error());
    if (*m) {
      out.stream += sequence;
      break;
    }
  }
  if (!terminal.cursor_visible()) out.stream += "\x1b[?25l";

  out.cursor_col = terminal.cursor_col();
  out.cursor_row = terminal.cursor_row();
  return out;
}

void restore_repaint(vt::Terminal& terminal, std::string_view stream, std::optional<std::uint16_t> cursor_row,
                     std::optional<std::uint16_t> cursor_col, std::optional<bool> cursor_visible) {
  terminal.write(stream);
  if (cursor_row && cursor_col && (terminal.cursor_row() != *cursor_row || terminal.cursor_col() != *cursor_col)) {
    std::uint16_t row = *cursor_row;
    std::uint16_t col = *cursor_col;
    // The stream may have set origin mode: cursor addresses are then relative
    // to the scroll margins.
    if (terminal.mode(vt::mode::kOrigin).value_or(false)) {
      row = static_cast<std::uint16_t>(row - std::min(row, terminal.margin_top()));
      if (terminal.mode(vt::mode::kLeftRightMargins).value_or(false)) {
        col = static_cast<std::uint16_t>(col - std::min(col, terminal.margin_left()));
      }
    }
    terminal.write(fmt::format("\x1b[{};{}H", static_cast<std::uint16_t>(row + 1),
                               static_cast<std::uint16_t>(col + 1)));
  }
  if (cursor_visible) terminal.write(*cursor_visible ? "\x1b[?25h" : "\x1b[?25l");
}

}  // namespace orvel::repaint
