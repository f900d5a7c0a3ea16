// The terminal proper: modes, cursor, pen, margins, tab stops, palette and
// title, and the actions the parser dispatches, acting on the screens of a
// Grid. Private to the emulator.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vt/parser.h"
#include "vt/screen.h"
#include "vt/terminal.h"

namespace orvel::vt {

namespace detail {
enum class MouseEvent : std::uint8_t { None, X10, Normal, Button, Any };
enum class MouseFormat : std::uint8_t { X10, Utf8, Sgr, Urxvt };
}  // namespace detail

struct Terminal::Impl final : detail::ParserActions {
  using Cell = detail::Cell;
  using Row = detail::Row;
  using Cursor = detail::Cursor;
  using Charset = detail::Charset;
  using Sequence = detail::Sequence;

  detail::Grid grid;
  detail::Parser parser;
  std::uint32_t width_px = 0, height_px = 0;

  // modes
  bool m_cursor_keys = false, m_autowrap = true, m_cursor_blink = false, m_cursor_visible = true,
       m_reverse_wrap = false, m_keypad = false, m_lr_margins = false, m_focus = false,
       m_bracketed_paste = false, m_sync = false, m_insert = false, m_linefeed = false;
  detail::MouseEvent mouse_event = detail::MouseEvent::None;
  detail::MouseFormat mouse_format = detail::MouseFormat::X10;
  std::uint8_t cursor_shape = 0;

  std::uint16_t top = 0, bottom = 23, left = 0, right = 79;
  std::vector<std::uint8_t> tabs;

  Palette palette = default_palette();
  Rgb fg_default{255, 255, 255}, bg_default{0, 0, 0}, cursor_color{255, 255, 255};
  std::string title;
  WriteCallback callback;
  bool in_callback = false;

  // Grapheme joining: the last printed code point and the break state after it.
  bool last_valid = false;
  char32_t last_cp = 0;
  std::uint8_t last_class = 0;  // utf8proc's grapheme break class of last_cp
  std::int32_t gstate = 0;
  // The last printed cell is the one under the cursor, not the one before it:
  // a narrow character filled the right edge without autowrap.
  bool last_at_cursor = false;
  // At one column: a wide character printed where the last character went
  // would have skipped the column, as that character does if VS16 widens it.
  bool skip_if_widened = false;
  // The character REP repeats.
  char32_t rep_cp = 0;
  bool rep_valid = false;

  // ---- basics
  std::uint16_t cols() const { return grid.cols; }
  std::uint16_t rows() const { return grid.rows; }
  int active() const { return grid.active; }
  detail::Screen& scr() { return grid.scr(); }
  const detail::Screen& scr() const { return grid.scr(); }
  Cursor& cur() { return grid.cur(); }
  Row& srow(std::uint16_t y) { return grid.srow(y); }

  // Full reset to cols x rows.
  void init(std::uint16_t c, std::uint16_t r);
  void reset_margins();
  void reset_tabs();
  void resize(std::uint16_t nc, std::uint16_t nr);
  void reply(std::string_view s);
  std::size_t memory() const;

  std::uint16_t right_edge() const;

  // ---- parser actions (dispatch.cpp, osc.cpp, emulator.cpp)
  void print_ascii(const unsigned char* p, std::size_t len) override;
  void print(char32_t cp) override;
  void execute(unsigned char b) override;
  void esc_dispatch(const Sequence& seq, unsigned char f) override;
  void csi_dispatch(const Sequence& seq, unsigned char f) override;
  void osc_dispatch(std::string_view s, bool bel) override;

  // ---- printing and movement (emulator.cpp)
  Cell* cell_before_cursor();
  void print_wide_one_column(char32_t cp, bool wrapped);
  bool continues_above();
  void attach(char32_t cp);
  void join_previous(char32_t cp);
  void index();
  void reverse_index();
  void carriage_return();
  void linefeed();
  void wrap_line();
  void move_to(int x, int y);
  void cursor_up(int n);
  void cursor_down(int n);
  void cursor_right(int n);
  void cursor_left(int n);
  void tab_forward(int n);
  void tab_back(int n);

  // ---- editing
  void erase_display(int how);
  void erase_line(int how);
  void erase_chars(int n);
  void insert_chars(int n);
  void delete_chars(int n);
  void insert_lines(int n);
  void delete_lines(int n);
  void decaln();
  void repeat(int n);

  // ---- cursor save/restore, screens, modes
  void save_cursor();
  void restore_cursor();
  void switch_screen(int to, bool clear);
  void soft_reset();
  bool get_mode(std::uint16_t n) const;
  void apply_mode(std::uint16_t n, bool on);

  // ---- dispatch.cpp
  void sgr(const Sequence& seq);
  void report_mode(std::uint16_t n, bool ansi);
};

}  // namespace orvel::vt
