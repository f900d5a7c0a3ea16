// Printing, cursor movement, editing, screens and modes.
#include "vt/emulator.h"

#include <utf8proc.h>

#include <algorithm>
#include <memory>

namespace orvel::vt {

using detail::Cell;
using detail::Charset;
using detail::Cursor;
using detail::MouseEvent;
using detail::MouseFormat;
using detail::Row;
using detail::split_wide;
using detail::fix_edges;
using detail::insert_cells;

namespace {

char32_t dec_special(char32_t c) {
  static constexpr char16_t map[32] = {
      0x0020, 0x25C6, 0x2592, 0x2409, 0x240C, 0x240D, 0x240A, 0x00B0, 0x00B1, 0x2424, 0x240B,
      0x2518, 0x2510, 0x250C, 0x2514, 0x253C, 0x23BA, 0x23BB, 0x2500, 0x23BC, 0x23BD, 0x251C,
      0x2524, 0x2534, 0x252C, 0x2502, 0x2264, 0x2265, 0x03C0, 0x2260, 0x00A3, 0x00B7};
  if (c >= 0x5f && c <= 0x7e) return map[c - 0x5f];
  return c;
}

bool is_regional(char32_t cp) { return cp >= 0x1F1E6 && cp <= 0x1F1FF; }

bool is_c1_control(char32_t cp) { return cp >= 0x80 && cp < 0xA0; }

int lookup_width(char32_t cp) {
  if (cp < 0x7f) return cp >= 0x20 ? 1 : 0;
  int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp));
  return w < 0 ? 0 : (w > 2 ? 2 : w);
}

// The width (bits 0-1) and grapheme break class (bits 2-6) of every code
// point below 0x10000, looked up once: asking utf8proc for each character
// was most of the cost of printing text that is not ASCII.
const std::uint8_t* bmp_properties() {
  static const std::unique_ptr<std::uint8_t[]> table = [] {
    auto t = std::make_unique<std::uint8_t[]>(0x10000);
    for (char32_t cp = 0; cp < 0x10000; ++cp) {
      const auto* prop = utf8proc_get_property(static_cast<utf8proc_int32_t>(cp));
      t[cp] = static_cast<std::uint8_t>(lookup_width(cp) | prop->boundclass << 2);
    }
    return t;
  }();
  return table.get();
}

// Width and grapheme break class as in the table.
unsigned properties(char32_t cp) {
  if (cp < 0x10000) return bmp_properties()[cp];
  return static_cast<unsigned>(lookup_width(cp)) |
         static_cast<unsigned>(utf8proc_get_property(static_cast<utf8proc_int32_t>(cp))->boundclass) << 2;
}

std::uint8_t break_class(char32_t cp) { return static_cast<std::uint8_t>(properties(cp) >> 2); }

}  // namespace

// ---- basics ---------------------------------------------------------------------

void Terminal::Impl::init(std::uint16_t c, std::uint16_t r) {
  grid.init(c, r);
  m_cursor_keys = m_cursor_blink = m_reverse_wrap = m_keypad = m_lr_margins = m_focus = false;
  m_bracketed_paste = m_sync = m_insert = m_linefeed = false;
  m_autowrap = m_cursor_visible = true;
  mouse_event = MouseEvent::None;
  mouse_format = MouseFormat::X10;
  cursor_shape = 0;
  reset_margins();
  reset_tabs();
  palette = default_palette();
  fg_default = {255, 255, 255};
  bg_default = {0, 0, 0};
  cursor_color = {255, 255, 255};
  title.clear();
  parser.reset();
  last_valid = rep_valid = false;
}

void Terminal::Impl::reset_margins() {
  top = 0;
  bottom = rows() - 1;
  left = 0;
  right = cols() - 1;
}

void Terminal::Impl::reset_tabs() {
  tabs.assign(cols(), 0);
  for (std::size_t i = 8; i < cols(); i += 8) tabs[i] = 1;
}

void Terminal::Impl::resize(std::uint16_t nc, std::uint16_t nr) {
  if (nc == cols() && nr == rows()) return;
  std::uint16_t oc = cols();
  grid.resize(nc, nr);
  reset_margins();
  std::vector<std::uint8_t> t(nc, 0);
  for (std::size_t x = 0; x < nc; ++x) t[x] = x < oc ? tabs[x] : (x % 8 == 0 && x > 0);
  tabs = std::move(t);
  last_valid = false;
}

void Terminal::Impl::reply(std::string_view s) {
  if (!callback || in_callback) return;
  in_callback = true;
  callback(s);
  in_callback = false;
}

std::size_t Terminal::Impl::memory() const {
  return sizeof(Impl) + grid.memory() + parser.memory() + title.capacity() + tabs.capacity();
}

std::uint16_t Terminal::Impl::right_edge() const {
  const Cursor& c = scr().cur;
  return c.x <= right ? right : static_cast<std::uint16_t>(cols() - 1);
}

// ---- scrolling and line feeds -------------------------------------------------

void Terminal::Impl::index() {
  Cursor& c = cur();
  c.pending_wrap = false;
  if (c.y == bottom) {
    if (c.x >= left && c.x <= right) grid.scroll_up_region(top, bottom, left, right, 1);
  } else if (c.y < rows() - 1) {
    ++c.y;
  }
}

void Terminal::Impl::reverse_index() {
  Cursor& c = cur();
  c.pending_wrap = false;
  if (c.y == top) {
    if (c.x >= left && c.x <= right) grid.scroll_down_region(top, bottom, left, right, 1);
  } else if (c.y > 0) {
    --c.y;
  }
}

void Terminal::Impl::carriage_return() {
  Cursor& c = cur();
  c.pending_wrap = false;
  if (c.origin || c.x >= left) c.x = left;
  else c.x = 0;
}

void Terminal::Impl::linefeed() {
  index();
  if (m_linefeed) carriage_return();
}

void Terminal::Impl::wrap_line() {
  Cursor& c = cur();
  bool inside = c.x >= left && c.x <= right;
  srow(c.y).wrapped = true;
  index();
  c.x = inside ? left : 0;
  srow(c.y).continuation = true;
}

// ---- printing -------------------------------------------------------------------

void Terminal::Impl::print_ascii(const unsigned char* p, std::size_t len) {
  grid.maybe_collect();
  Cursor& c = cur();
  if (m_insert) {
    for (std::size_t i = 0; i < len; ++i) print(p[i]);
    return;
  }
  // DEC special graphics map some characters to line drawing, all of one
  // column and joining nothing, so a run stays a run.
  const bool graphics = c.g[c.gl] == Charset::DecSpecial;
  auto text = [graphics](unsigned char b) -> std::uint32_t { return graphics ? dec_special(b) : b; };
  last_valid = true;
  gstate = 0;
  last_cp = text(p[len - 1]);
  last_class = UTF8PROC_BOUNDCLASS_OTHER;
  rep_cp = last_cp;
  rep_valid = true;
  // Short runs that end before the edge, one or a few characters between
  // escape sequences or marks, in one step.
  last_at_cursor = false;
  if (!graphics && !c.pending_wrap && c.x + len < right_edge()) {
    Row& r = srow(c.y);
    split_wide(r, c.x, c.x + len - 1, cols());
    Cell* out = r.cells.data() + c.x;
    const std::uint32_t attr = grid.pen_attr();
    for (std::size_t i = 0; i < len; ++i) out[i] = Cell{p[i], attr};
    c.x = static_cast<std::uint16_t>(c.x + len);
    return;
  }
  while (len > 0) {
    if (c.pending_wrap) {
      c.pending_wrap = false;
      if (m_autowrap) wrap_line();
    }
    std::uint16_t edge = right_edge();
    Row& r = srow(c.y);
    std::size_t avail = static_cast<std::size_t>(edge - c.x + 1);
    std::size_t k = std::min(len, avail);
    split_wide(r, c.x, c.x + k - 1, cols());
    Cell* out = r.cells.data() + c.x;
    const std::uint32_t attr = grid.pen_attr();
    if (graphics) {
      for (std::size_t i = 0; i < k; ++i) out[i] = Cell{text(p[i]), attr};
    } else {
      for (std::size_t i = 0; i < k; ++i) out[i] = Cell{p[i], attr};
    }
    p += k;
    len -= k;
    if (c.x + k > edge) {
      c.x = edge;
      last_at_cursor = !m_autowrap;
      if (m_autowrap) {
        c.pending_wrap = true;
        c.past_edge = false;
      } else if (len > 0) {
        split_wide(r, edge, edge, cols());
        r.cells[edge] = Cell{text(p[len - 1]), attr};
        len = 0;
      }
    } else {
      c.x = static_cast<std::uint16_t>(c.x + k);
    }
  }
}

void Terminal::Impl::print(char32_t cp) {
  grid.maybe_collect();
  Cursor& c = cur();
  if (c.g[c.gl] == Charset::DecSpecial) cp = dec_special(cp);
  const unsigned props = properties(cp);
  const unsigned cls = props >> 2;
  if (cp >= 0x80) {
    // The break state must describe the cell being joined and nothing else:
    // a repaint writes cells one after another from a fresh state.
    // The two common cases without asking utf8proc, leaving the state it
    // would leave: a character of no particular class starts a cluster unless
    // it follows a prepended mark; a combining mark after plain text joins it.
    const unsigned before = gstate != 0 ? static_cast<unsigned>(gstate) : last_class;
    if (!last_valid) {
      gstate = 0;
    } else if (cls == UTF8PROC_BOUNDCLASS_OTHER && before != UTF8PROC_BOUNDCLASS_PREPEND) {
      gstate = 0;
    } else if (cls == UTF8PROC_BOUNDCLASS_EXTEND &&
               (before == UTF8PROC_BOUNDCLASS_OTHER || before == UTF8PROC_BOUNDCLASS_EXTEND)) {
      gstate = UTF8PROC_BOUNDCLASS_EXTEND;
      last_cp = cp;
      last_class = static_cast<std::uint8_t>(cls);
      attach(cp);
      return;
    } else if (!utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(last_cp),
                                                 static_cast<utf8proc_int32_t>(cp), &gstate)) {
      if (!last_at_cursor) {
        last_cp = cp;
        last_class = static_cast<std::uint8_t>(cls);
        attach(cp);
        return;
      }
      // Stuck at the right edge, the character it would join is under the
      // cursor, and the cell before it (which marks join, as in tmux) does not
      // hold what the state describes: a cluster formed there could not be
      // written back. The character starts a cluster of its own instead.
      gstate = 0;
    }
  } else {
    gstate = 0;
  }
  const int w = static_cast<int>(props & 3);
  if (w == 0) {
    // A zero-width character that does not join by the grapheme rules (a mark
    // after a control, an escape sequence or a cursor movement; a format
    // character) still belongs to the cell before the cursor, as in xterm and
    // tmux. C1 controls are no text.
    last_valid = false;
    gstate = 0;
    if (!is_c1_control(cp)) join_previous(cp);
    return;
  }
  last_valid = true;
  last_cp = cp;
  last_class = static_cast<std::uint8_t>(cls);
  rep_cp = cp;
  rep_valid = true;
  bool wrapped = false;
  if (c.pending_wrap) {
    c.pending_wrap = false;
    if (m_autowrap) {
      wrap_line();
      wrapped = true;
    }
  }
  std::uint16_t edge = right_edge();
  std::uint16_t lmargin = c.x >= left ? left : 0;
  if (cols() == 1) {
    if (w == 2) {
      print_wide_one_column(cp, wrapped);
      return;
    }
    skip_if_widened = m_autowrap && !wrapped && continues_above() && srow(c.y).cells[0].width() != CellWidth::Wide;
  }
  if (w == 2) {
    if (edge == lmargin) {
      // No room for a wide character anywhere in this region.
      last_valid = false;
      return;
    }
    if (c.x == edge) {
      if (!m_autowrap) {
        last_valid = false;
        return;
      }
      Row& r = srow(c.y);
      split_wide(r, c.x, c.x, cols());
      r.cells[c.x] = Cell::make(0, 0, CellWidth::SpacerHead);
      wrap_line();
      edge = right_edge();
    }
  }
  Row& r = srow(c.y);
  // Insert mode makes room as ICH does; a character reaching the edge
  // overwrites what would be pushed out anyway.
  if (m_insert && c.x + w <= edge) insert_cells(r, c.x, edge, static_cast<std::size_t>(w), Cell{}, cols());
  split_wide(r, c.x, c.x + w - 1, cols());
  const std::uint32_t attr = grid.pen_attr();
  r.cells[c.x] = Cell::make(cp, attr, w == 2 ? CellWidth::Wide : CellWidth::Narrow);
  if (w == 2) r.cells[c.x + 1] = Cell::make(0, attr, CellWidth::SpacerTail);
  last_at_cursor = c.x + w > edge && !m_autowrap && w == 1;
  if (c.x + w > edge) {
    c.x = edge;
    if (m_autowrap) {
      c.pending_wrap = true;
      c.past_edge = false;
    }
  } else {
    c.x = static_cast<std::uint16_t>(c.x + w);
  }
}

// At one column a wide character has a row of its own and its second column
// starts the next row, where a spacer head stands for it: the shape a resize
// to one column gives it, so that a repaint can write it again. The cursor
// waits to wrap on the second column. Anywhere but at the start of a line,
// right after a wrap or over a wide character the character does not fit, as
// at the end of any row: the column is skipped. Without autowrap it takes the
// column and the cursor stays, as a narrow character at the edge does.
void Terminal::Impl::print_wide_one_column(char32_t cp, bool wrapped) {
  Cursor& c = cur();
  const std::uint32_t attr = grid.pen_attr();
  last_at_cursor = false;
  if (m_autowrap && !wrapped && continues_above() && srow(c.y).cells[0].width() != CellWidth::Wide) {
    srow(c.y).cells[0] = Cell::make(0, 0, CellWidth::SpacerHead);
    wrap_line();
  }
  srow(c.y).cells[0] = Cell::make(cp, attr, CellWidth::Wide);
  if (!m_autowrap) return;
  wrap_line();
  srow(c.y).cells[0] = Cell::make(0, 0, CellWidth::SpacerHead);
  c.pending_wrap = true;
  c.past_edge = false;
}

// Whether the cursor's row continues the line above it, as a reader of the
// rows sees it.
bool Terminal::Impl::continues_above() {
  const detail::Screen& s = scr();
  const std::size_t idx = grid.hist(s) + cur().y;
  return idx > 0 ? s.lines[idx - 1].wrapped : s.lines[idx].continuation;
}

// The cell before the cursor (the one under it while a wrap is pending); null
// at the start of a row.
Cell* Terminal::Impl::cell_before_cursor() {
  Cursor& c = cur();
  int x = c.pending_wrap ? c.x : c.x - 1;
  if (x < 0) return nullptr;
  Row& r = srow(c.y);
  if (r.cells[x].width() == CellWidth::SpacerTail && x > 0) --x;
  // Waiting on the second column of a wide character at one column: the
  // character is the row above.
  if (cols() == 1 && c.pending_wrap && c.y > 0 && r.cells[0].width() == CellWidth::SpacerHead &&
      srow(static_cast<std::uint16_t>(c.y - 1)).cells[0].width() == CellWidth::Wide && continues_above())
    return &srow(static_cast<std::uint16_t>(c.y - 1)).cells[0];
  return &r.cells[x];
}

// Adds a code point to the cluster of the last printed cell.
void Terminal::Impl::attach(char32_t cp) {
  Cell* cell = cell_before_cursor();
  if (!cell || (cell->cp() == 0 && !cell->cluster())) return;
  grid.append_to_cluster(*cell, cp);
  // VS16 asks for emoji presentation: a narrow pictograph becomes wide when there
  // is room; so does a pair of regional indicators (a flag).
  if (cp != 0xFE0F && !is_regional(cp)) return;
  Cursor& c = cur();
  Row& r = srow(c.y);
  auto widens = [&] {
    char32_t base = cell->cluster() ? grid.cluster(*cell)[0] : cell->cp();
    const auto* prop = utf8proc_get_property(static_cast<utf8proc_int32_t>(base));
    return cp == 0xFE0F ? prop->boundclass == UTF8PROC_BOUNDCLASS_EXTENDED_PICTOGRAPHIC : is_regional(base);
  };
  if (cols() == 1) {
    // As a wide character printed at one column: where that would have
    // skipped the column it moves on, and its second column starts the next row.
    if (cell->width() == CellWidth::Narrow && c.pending_wrap && m_autowrap && cell == r.cells.data() && widens()) {
      Cell wide = *cell;
      wide.set_width(CellWidth::Wide);
      if (skip_if_widened) {
        *cell = Cell::make(0, 0, CellWidth::SpacerHead);
        wrap_line();
      }
      srow(c.y).cells[0] = wide;
      wrap_line();
      srow(c.y).cells[0] = Cell::make(0, 0, CellWidth::SpacerHead);
      c.pending_wrap = true;
      c.past_edge = false;
    }
    return;
  }
  if (cell->width() == CellWidth::Narrow && !c.pending_wrap && cell + 1 == r.cells.data() + c.x) {
    std::uint16_t edge = right_edge();
    if (widens() && c.x <= edge) {
      if (m_insert && c.x < edge) insert_cells(r, c.x, edge, 1, Cell{}, cols());
      split_wide(r, c.x, c.x, cols());
      cell->set_width(CellWidth::Wide);
      r.cells[c.x] = Cell::make(0, cell->attr, CellWidth::SpacerTail);
      if (c.x == edge) {
        if (m_autowrap) {
          c.pending_wrap = true;
          c.past_edge = false;
        }
      } else {
        ++c.x;
      }
    }
  }
}

// A zero-width character outside any cluster joins the cell before the cursor;
// a blank there becomes a space carrying it. The join state then is that of
// the cell's text written afresh, which is what a repaint of it gives.
void Terminal::Impl::join_previous(char32_t cp) {
  Cell* cell = cell_before_cursor();
  if (!cell || cell->width() == CellWidth::SpacerHead) return;
  if (cell->cp() == 0 && !cell->cluster()) cell->v |= ' ';
  attach(cp);
  cell = cell_before_cursor();
  if (!cell->cluster()) return;
  std::u32string_view text = grid.cluster(*cell);
  gstate = 0;
  for (std::size_t i = 1; i < text.size(); ++i)
    utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(text[i - 1]),
                                     static_cast<utf8proc_int32_t>(text[i]), &gstate);
  last_cp = text.back();
  last_class = break_class(last_cp);
  last_valid = true;
  last_at_cursor = false;
}

// ---- cursor movement ------------------------------------------------------------

void Terminal::Impl::move_to(int x, int y) {
  Cursor& c = cur();
  int minx = 0, maxx = cols() - 1, miny = 0, maxy = rows() - 1;
  if (c.origin) {
    x += left;
    y += top;
    minx = left;
    maxx = right;
    miny = top;
    maxy = bottom;
  }
  c.x = static_cast<std::uint16_t>(std::clamp(x, minx, maxx));
  c.y = static_cast<std::uint16_t>(std::clamp(y, miny, maxy));
  c.pending_wrap = false;
}

void Terminal::Impl::cursor_up(int n) {
  Cursor& c = cur();
  int lim = c.y >= top ? top : 0;
  c.y = static_cast<std::uint16_t>(std::max(lim, c.y - n));
  c.pending_wrap = false;
}

void Terminal::Impl::cursor_down(int n) {
  Cursor& c = cur();
  int lim = c.y <= bottom ? bottom : rows() - 1;
  c.y = static_cast<std::uint16_t>(std::min(lim, c.y + n));
  c.pending_wrap = false;
}

void Terminal::Impl::cursor_right(int n) {
  Cursor& c = cur();
  int lim = c.x <= right ? right : cols() - 1;
  c.x = static_cast<std::uint16_t>(std::min(lim, c.x + n));
  c.pending_wrap = false;
}

void Terminal::Impl::cursor_left(int n) {
  Cursor& c = cur();
  bool reverse = m_reverse_wrap && m_autowrap;
  if (c.pending_wrap && reverse) --n;
  c.pending_wrap = false;
  int lim = c.x >= left ? left : 0;
  if (!reverse) {
    c.x = static_cast<std::uint16_t>(std::max(lim, c.x - n));
    return;
  }
  while (n > 0) {
    int step = std::min(n, c.x - lim);
    c.x = static_cast<std::uint16_t>(c.x - step);
    n -= step;
    if (n == 0) break;
    // at the left margin: back to the end of the row above when it soft-wrapped
    if (c.y == top || c.y == 0) break;
    if (!srow(static_cast<std::uint16_t>(c.y - 1)).wrapped) break;
    --c.y;
    c.x = right;
    --n;
  }
}

void Terminal::Impl::tab_forward(int n) {
  Cursor& c = cur();
  std::uint16_t edge = c.x <= right ? right : static_cast<std::uint16_t>(cols() - 1);
  if (c.x >= edge) return;  // at the edge a tab changes nothing, not even a pending wrap
  while (n-- > 0 && c.x < edge) {
    ++c.x;
    while (c.x < edge && !tabs[c.x]) ++c.x;
  }
  c.pending_wrap = false;
}

void Terminal::Impl::tab_back(int n) {
  Cursor& c = cur();
  std::uint16_t lim = c.x >= left ? left : 0;
  while (n-- > 0 && c.x > lim) {
    --c.x;
    while (c.x > lim && !tabs[c.x]) --c.x;
  }
  c.pending_wrap = false;
}

// ---- editing --------------------------------------------------------------------

void Terminal::Impl::erase_display(int how) {
  Cursor& c = cur();
  c.pending_wrap = false;
  switch (how) {
    case 0: {
      Row& r = srow(c.y);
      grid.erase_cells(r, c.x, cols());
      r.wrapped = false;
      for (int y = c.y + 1; y < rows(); ++y) grid.clear_row(srow(static_cast<std::uint16_t>(y)));
      break;
    }
    case 1:
      for (int y = 0; y < c.y; ++y) grid.clear_row(srow(static_cast<std::uint16_t>(y)));
      grid.erase_cells(srow(c.y), 0, static_cast<std::size_t>(c.x) + 1);
      break;
    case 2: {
      for (int y = 0; y < rows(); ++y) grid.clear_row(srow(static_cast<std::uint16_t>(y)));
      std::size_t h = grid.hist(scr());
      if (h > 0) scr().lines[h - 1].wrapped = false;
      break;
    }
    case 3:
      grid.clear_history();
      break;
    default:
      break;
  }
}

void Terminal::Impl::erase_line(int how) {
  Cursor& c = cur();
  c.pending_wrap = false;
  Row& r = srow(c.y);
  switch (how) {
    case 0: grid.erase_cells(r, c.x, cols()); r.wrapped = false; break;
    case 1: grid.erase_cells(r, 0, static_cast<std::size_t>(c.x) + 1); break;
    case 2: grid.erase_cells(r, 0, cols()); r.wrapped = false; break;
    default: break;
  }
}

void Terminal::Impl::erase_chars(int n) {
  Cursor& c = cur();
  c.pending_wrap = false;
  std::size_t end = std::min<std::size_t>(cols(), static_cast<std::size_t>(c.x) + std::max(n, 1));
  grid.erase_cells(srow(c.y), c.x, end);
}

void Terminal::Impl::insert_chars(int n) {
  Cursor& c = cur();
  if (c.x < left || c.x > right) return;
  c.pending_wrap = false;
  Row& r = srow(c.y);
  std::size_t x = c.x, e = right;
  std::size_t k = std::min<std::size_t>(static_cast<std::size_t>(n), e - x + 1);
  insert_cells(r, x, e, k, grid.blank(), cols());
}

void Terminal::Impl::delete_chars(int n) {
  Cursor& c = cur();
  if (c.x < left || c.x > right) return;
  c.pending_wrap = false;
  Row& r = srow(c.y);
  std::size_t x = c.x, e = right;
  std::size_t k = std::min<std::size_t>(static_cast<std::size_t>(n), e - x + 1);
  split_wide(r, x, x + k - 1, cols());
  std::move(r.cells.begin() + x + k, r.cells.begin() + e + 1, r.cells.begin() + x);
  std::fill(r.cells.begin() + (e + 1 - k), r.cells.begin() + e + 1, grid.blank());
  fix_edges(r, x, e, cols());
}

void Terminal::Impl::insert_lines(int n) {
  Cursor& c = cur();
  if (c.y < top || c.y > bottom || c.x < left || c.x > right) return;
  grid.scroll_down_region(c.y, bottom, left, right, static_cast<std::size_t>(n));
  c.x = left;
  c.pending_wrap = false;
}

void Terminal::Impl::delete_lines(int n) {
  Cursor& c = cur();
  if (c.y < top || c.y > bottom || c.x < left || c.x > right) return;
  grid.scroll_up_region(c.y, bottom, left, right, static_cast<std::size_t>(n), false);
  c.x = left;
  c.pending_wrap = false;
}

void Terminal::Impl::decaln() {
  reset_margins();
  for (int y = 0; y < rows(); ++y) {
    Row& r = srow(static_cast<std::uint16_t>(y));
    std::fill(r.cells.begin(), r.cells.end(), Cell{'E', 0});
    r.wrapped = false;
    r.continuation = false;
  }
  cur().origin = false;
  move_to(0, 0);
}

// ---- cursor save/restore and screens ----------------------------------------------

void Terminal::Impl::save_cursor() { scr().saved = cur(); }

void Terminal::Impl::restore_cursor() {
  Cursor s = scr().saved;
  if (s.above > 0) {
    // Its row went into the scrollback: the top left is as near as it gets.
    s.x = s.y = 0;
    s.above = 0;
    s.pending_wrap = false;
  }
  s.x = std::min<std::uint16_t>(s.x, cols() - 1);
  s.y = std::min<std::uint16_t>(s.y, rows() - 1);
  scr().cur = s;
  grid.pen_changed();
}

void Terminal::Impl::switch_screen(int to, bool clear) {
  auto clear_all = [&] {
    for (int y = 0; y < rows(); ++y) grid.clear_row(srow(static_cast<std::uint16_t>(y)));
  };
  if (to == active()) {
    if (clear && to == 1) clear_all();
    return;
  }
  Cursor from = cur();
  grid.active = to;
  detail::Screen& s = scr();
  if (to == 1 && !s.exists) {
    s.exists = true;
    s.lines.clear();
    for (int i = 0; i < rows(); ++i) s.lines.emplace_back().cells.assign(cols(), Cell{});
  }
  // The cursor carries over, as on a real terminal.
  s.cur = from;
  grid.pen_changed();
  if (clear) clear_all();
  last_valid = false;
}

void Terminal::Impl::soft_reset() {
  m_cursor_visible = true;
  m_autowrap = true;
  m_insert = false;
  m_cursor_keys = false;
  m_keypad = false;
  m_reverse_wrap = false;
  Cursor& c = cur();
  c.origin = false;
  c.pending_wrap = false;
  for (auto& g : c.g) g = Charset::Ascii;
  c.gl = 0;
  grid.set_pen(detail::Attr{});
  reset_margins();
  scr().saved = Cursor{};
}

// ---- modes ----------------------------------------------------------------------

bool Terminal::Impl::get_mode(std::uint16_t n) const {
  switch (n) {
    case 1: return m_cursor_keys;
    case 6: return scr().cur.origin;
    case 7: return m_autowrap;
    case 9: return mouse_event == MouseEvent::X10;
    case 12: return m_cursor_blink;
    case 25: return m_cursor_visible;
    case 45: return m_reverse_wrap;
    case 47: case 1047: case 1049: return active() == 1;
    case 66: return m_keypad;
    case 69: return m_lr_margins;
    case 1000: return mouse_event == MouseEvent::Normal;
    case 1002: return mouse_event == MouseEvent::Button;
    case 1003: return mouse_event == MouseEvent::Any;
    case 1004: return m_focus;
    case 1005: return mouse_format == MouseFormat::Utf8;
    case 1006: return mouse_format == MouseFormat::Sgr;
    case 1015: return mouse_format == MouseFormat::Urxvt;
    case 1048: return false;
    case 2004: return m_bracketed_paste;
    case 2026: return m_sync;
    case mode::kInsert: return m_insert;
    case mode::kLinefeed: return m_linefeed;
    default: return false;
  }
}

void Terminal::Impl::apply_mode(std::uint16_t n, bool on) {
  switch (n) {
    case 1: m_cursor_keys = on; break;
    case 6:
      cur().origin = on;
      move_to(0, 0);
      break;
    case 7:
      m_autowrap = on;
      if (!on) cur().pending_wrap = false;
      break;
    case 9: mouse_event = on ? MouseEvent::X10 : MouseEvent::None; break;
    case 12: m_cursor_blink = on; break;
    case 25: m_cursor_visible = on; break;
    case 45: m_reverse_wrap = on; break;
    case 47: switch_screen(on ? 1 : 0, false); break;
    case 1047:
      if (on) {
        switch_screen(1, false);
      } else {
        if (active() == 1)
          for (int y = 0; y < rows(); ++y) grid.clear_row(srow(static_cast<std::uint16_t>(y)));
        switch_screen(0, false);
      }
      break;
    case 1048:
      if (on) save_cursor();
      else restore_cursor();
      break;
    case 1049:
      if (on) {
        if (active() == 0) save_cursor();
        switch_screen(1, true);
      } else if (active() == 1) {
        switch_screen(0, false);
        restore_cursor();
      }
      break;
    case 66: m_keypad = on; break;
    case 69:
      m_lr_margins = on;
      if (!on) {
        left = 0;
        right = cols() - 1;
      }
      break;
    case 1000: mouse_event = on ? MouseEvent::Normal : MouseEvent::None; break;
    case 1002: mouse_event = on ? MouseEvent::Button : MouseEvent::None; break;
    case 1003: mouse_event = on ? MouseEvent::Any : MouseEvent::None; break;
    case 1004: m_focus = on; break;
    case 1005: mouse_format = on ? MouseFormat::Utf8 : MouseFormat::X10; break;
    case 1006: mouse_format = on ? MouseFormat::Sgr : MouseFormat::X10; break;
    case 1015: mouse_format = on ? MouseFormat::Urxvt : MouseFormat::X10; break;
    case 2004: m_bracketed_paste = on; break;
    case 2026: m_sync = on; break;
    case mode::kInsert: m_insert = on; break;
    case mode::kLinefeed: m_linefeed = on; break;
    default: break;
  }
}

}  // namespace orvel::vt
