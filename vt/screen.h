// The screens' storage: rows of cells, the styles, hyperlinks and grapheme
// clusters that cells refer to by number, and the primary screen's scrollback
// within its byte budget.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "vt/terminal.h"

namespace orvel::vt::detail {

// One cell in 8 bytes. Bits 0-20: code point (or grapheme pool index when
// kGraphemeBit is set); bits 21-22: width class; bit 23: grapheme.
struct Cell {
  std::uint32_t v = 0;
  std::uint16_t style = 0;
  std::uint16_t link = 0;

  static constexpr std::uint32_t kCpMask = 0x1FFFFF;
  static constexpr int kWidthShift = 21;
  static constexpr std::uint32_t kGraphemeBit = 1u << 23;

  std::uint32_t cp() const { return v & kCpMask; }
  CellWidth width() const { return static_cast<CellWidth>((v >> kWidthShift) & 3); }
  bool grapheme() const { return (v & kGraphemeBit) != 0; }
  bool empty_blank() const { return v == 0 && style == 0 && link == 0; }
  void set_width(CellWidth w) {
    v = (v & ~(3u << kWidthShift)) | (static_cast<std::uint32_t>(w) << kWidthShift);
  }
  static Cell make(std::uint32_t cp, std::uint16_t style, std::uint16_t link, CellWidth w = CellWidth::Narrow) {
    return Cell{cp | (static_cast<std::uint32_t>(w) << kWidthShift), style, link};
  }
};
static_assert(sizeof(Cell) == 8);

// A row: full cells while on screen; scrollback rows are trimmed of trailing
// blanks and, when they hold plain ASCII in one style, packed to a byte a cell.
struct Row {
  std::vector<Cell> cells;
  std::vector<char> packed;
  std::uint16_t packed_style = 0;
  bool is_packed = false;
  bool wrapped = false;       // soft-wraps into the next row
  bool continuation = false;  // continues the row above (kept for the oldest scrollback row)
  std::uint32_t extra = 0;    // bytes of grapheme clusters a scrollback row holds

  std::size_t size() const { return is_packed ? packed.size() : cells.size(); }
  Cell at(std::size_t i) const {
    if (is_packed) {
      if (i >= packed.size()) return {};
      auto c = static_cast<unsigned char>(packed[i]);
      return c == 0 ? Cell{} : Cell{c, packed_style, 0};
    }
    return i < cells.size() ? cells[i] : Cell{};
  }
  std::size_t bytes() const {
    return sizeof(Row) + 16 + cells.capacity() * sizeof(Cell) + (packed.capacity() ? packed.capacity() + 16 : 0) +
           extra;
  }
  // Back to full cells, at least `width` of them.
  void unpack(std::size_t width);
  // Trim and pack for the scrollback.
  void compact();
  // Nothing written and no soft wrap.
  bool is_blank() const;
};

// Before cells [a, b] of a row are overwritten: a wide character cut in half
// loses its other half.
void split_wide(Row& r, std::size_t a, std::size_t b, std::uint16_t ncols);
// After cells moved: orphaned halves at the edges of [a, b] become blanks.
void fix_edges(Row& r, std::size_t a, std::size_t b, std::uint16_t ncols);

enum class Charset : std::uint8_t { Ascii, DecSpecial };

struct Cursor {
  std::uint16_t x = 0, y = 0;
  bool pending_wrap = false;
  Style pen{};
  std::uint16_t style = 0;  // interned pen
  bool origin = false;
  Charset g[4] = {Charset::Ascii, Charset::Ascii, Charset::Ascii, Charset::Ascii};
  std::uint8_t gl = 0;
};

struct Screen {
  std::deque<Row> lines;  // scrollback rows, then the screen's rows
  std::uint64_t hist_bytes = 0;
  Cursor cur;
  Cursor saved;
  bool exists = false;
};

struct StyleHash {
  std::size_t operator()(const Style& s) const;
};

// Both screens of a terminal, the tables their cells refer to, and the
// scrollback of the primary screen.
class Grid {
 public:
  static constexpr std::size_t kMaxGraphemeCps = 16;

  std::uint16_t cols = 80, rows = 24;
  std::uint64_t max_scrollback = 0;
  Screen screens[2];
  int active = 0;

  // Hyperlink that printed cells get (0: none).
  std::uint16_t cur_link = 0;

  // Empty screens of cols x rows and empty tables.
  void init(std::uint16_t c, std::uint16_t r);

  Screen& scr() { return screens[active]; }
  const Screen& scr() const { return screens[active]; }
  Cursor& cur() { return screens[active].cur; }
  std::size_t hist(const Screen& s) const { return s.lines.size() - rows; }
  Row& srow(std::uint16_t y) { return scr().lines[hist(scr()) + y]; }

  // ---- tables
  const Style& style(std::uint16_t id) const { return id < styles_.size() ? styles_[id] : styles_[0]; }
  std::uint16_t intern_style(const Style& s);
  std::uint16_t intern_link(const std::string& uri);
  std::string_view link(std::uint32_t id) const {
    return id == 0 || id >= links_.size() ? std::string_view{} : std::string_view(links_[id]);
  }
  // The pen of the active screen's cursor.
  void set_pen(const Style& s);
  void pen_changed() { bg_style_valid_ = false; }
  // Blanks erased under the current pen: only its background counts.
  Cell blank() { return Cell{0, bg_style(), 0}; }

  // Graphemes: a cell holding a cluster of code points.
  const std::u32string* grapheme(const Cell& c) const {
    return c.grapheme() && c.cp() < graphemes_.size() ? &graphemes_[c.cp()] : nullptr;
  }
  // Appends cp to the cluster of cell c (turning a plain cell into a cluster);
  // false when no cluster can be made.
  bool append_to_cluster(Cell& c, char32_t cp);
  // The first code point of the cell's text.
  char32_t base_cp(const Cell& c) const;

  // ---- rows
  void erase_cells(Row& r, std::size_t a, std::size_t b_excl);
  void clear_row(Row& r);
  // Rows [t, b] x columns [l, rgt] of the active screen move up by n; rows
  // scrolled off the screen's top row go to the scrollback unless `keep` is false.
  void scroll_up_region(std::uint16_t t, std::uint16_t b, std::uint16_t l, std::uint16_t rgt, std::size_t n,
                        bool keep = true);
  void scroll_down_region(std::uint16_t t, std::uint16_t b, std::uint16_t l, std::uint16_t rgt, std::size_t n);
  // Drops the active screen's scrollback.
  void clear_history();

  // ---- resize (reflow.cpp)
  void resize(std::uint16_t nc, std::uint16_t nr);

  // ---- reading
  void read_row(const Screen& s, std::size_t idx, RowBuffer& out) const;
  std::size_t memory() const;

 private:
  std::uint16_t bg_style();
  void collect();
  void push_history_top();
  void to_history(Row& r);
  void trim_history(Screen& s);
  std::size_t total_cells() const;
  void reflow_primary(std::uint16_t nc, std::uint16_t nr);
  void resize_plain(Screen& s, std::uint16_t nc, std::uint16_t nr);

  std::vector<Style> styles_;
  std::unordered_map<Style, std::uint16_t, StyleHash> style_ids_;
  std::uint16_t bg_style_cache_ = 0;
  bool bg_style_valid_ = false;
  std::vector<std::string> links_;  // [0] unused
  std::unordered_map<std::string, std::uint16_t> link_ids_;
  std::size_t link_bytes_ = 0;
  std::vector<std::u32string> graphemes_;
  std::size_t grapheme_gc_at_ = 4096;
  std::size_t style_gc_cooldown_ = 0, link_gc_cooldown_ = 0;
};

}  // namespace orvel::vt::detail
