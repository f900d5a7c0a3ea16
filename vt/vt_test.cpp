#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "vt/terminal.h"
#include "os/utf8.h"

using namespace orvel::vt;

namespace {

Terminal make(std::uint16_t cols = 10, std::uint16_t rows = 5, std::uint64_t sb = 1 << 20) {
  auto t = Terminal::create(cols, rows, sb);
  EXPECT_TRUE(t.has_value());
  return std::move(*t);
}

std::string rtrim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Row text of the active screen (blank cells as spaces, trailing blanks trimmed).
std::string row(const Terminal& t, std::uint16_t y) {
  RowBuffer rb;
  EXPECT_TRUE(t.read_screen_row(y, rb).has_value());
  return rtrim(rb.utf8());
}

std::string screen(const Terminal& t) {
  std::string out;
  for (std::uint16_t y = 0; y < t.rows(); ++y) {
    if (y) out += '|';
    out += row(t, y);
  }
  while (!out.empty() && out.back() == '|') out.pop_back();
  return out;
}

// Every row from the top of the scrollback.
std::vector<std::string> all_rows(const Terminal& t, ScreenKind s = ScreenKind::Primary) {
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

CellInfo cell(const Terminal& t, std::uint16_t y, std::uint16_t x, std::u32string* text = nullptr) {
  RowBuffer rb;
  EXPECT_TRUE(t.read_screen_row(y, rb).has_value());
  if (text) *text = std::u32string(rb.text(rb.cells.at(x)));
  return rb.cells.at(x);
}

struct Pos {
  int col, row;
};

}  // namespace

TEST(Terminal, CreateAndErrors) {
  auto bad = Terminal::create(0, 24, 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid value");
  auto huge = Terminal::create(65535, 65535, 0);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().code(), ErrorCode::OutOfSpace);
  EXPECT_EQ(huge.error().message(), fmt::format("out of space, {} bytes required", huge.error().required()));
  EXPECT_EQ(Error(ErrorCode::OutOfMemory).message(), "out of memory");

  auto t = make(80, 24, 0);
  EXPECT_EQ(t.cols(), 80);
  EXPECT_EQ(t.rows(), 24);
  EXPECT_EQ(*t.total_rows(ScreenKind::Primary), 24u);
  EXPECT_FALSE(t.screen_exists(ScreenKind::Alternate));
  EXPECT_FALSE(t.total_rows(ScreenKind::Alternate));
  EXPECT_FALSE(t.resize(0, 5));
  RowBuffer rb;
  EXPECT_FALSE(t.read_row(ScreenKind::Primary, 24, rb));
}

TEST(Terminal, PrintWrapAndPendingWrap) {
  auto t = make(5, 3);
  t.write("abcde");
  EXPECT_EQ(t.cursor_col(), 4);
  EXPECT_TRUE(t.cursor_pending_wrap());
  t.write("f");
  EXPECT_EQ(screen(t), "abcde|f");
  RowBuffer rb;
  ASSERT_TRUE(t.read_screen_row(0, rb));
  EXPECT_TRUE(rb.wrapped);
  EXPECT_FALSE(rb.continuation);
  ASSERT_TRUE(t.read_screen_row(1, rb));
  EXPECT_TRUE(rb.continuation);
  EXPECT_FALSE(rb.wrapped);

  // a CR LF after a full row does not wrap
  auto u = make(5, 3);
  u.write("abcde\r\nx");
  EXPECT_EQ(screen(u), "abcde|x");
  ASSERT_TRUE(u.read_screen_row(0, rb));
  EXPECT_FALSE(rb.wrapped);

  // without autowrap the last column is overwritten
  auto v = make(5, 3);
  v.write("\x1b[?7labcdefgh");
  EXPECT_EQ(screen(v), "abcdh");
  EXPECT_EQ(v.cursor_col(), 4);
}

TEST(Terminal, CursorMovement) {
  struct Case {
    const char* seq;
    Pos want;
  } cases[] = {
      {"\x1b[3;4H", {3, 2}},           {"\x1b[3;4f", {3, 2}},        {"\x1b[99;99H", {9, 4}},
      {"\x1b[H", {0, 0}},              {"\x1b[3;4H\x1b[2A", {3, 0}}, {"\x1b[3;4H\x1b[9A", {3, 0}},
      {"\x1b[2B", {0, 2}},             {"\x1b[3C", {3, 0}},          {"\x1b[5;5H\x1b[2D", {2, 4}},
      {"\x1b[3;4H\x1b[E", {0, 3}},     {"\x1b[3;4H\x1b[2F", {0, 0}}, {"\x1b[3;4H\x1b[7G", {6, 2}},
      {"\x1b[3;4H\x1b[7`", {6, 2}},    {"\x1b[3;4H\x1b[2d", {3, 1}}, {"\x1b[3;4H\x1b[2a", {5, 2}},
      {"\x1b[3;4H\x1b[e", {3, 3}},     {"ab\b", {1, 0}},             {"ab\r", {0, 0}},
      {"\x1b[2;4r\x1b[?6h", {0, 1}},   {"\x1b[2;4r\x1b[?6h\x1b[9;1H", {0, 3}},
      {"\x1b[2;4r\x1b[?6h\x1b[2;3H", {2, 2}},
      {"\x1b[2;4r\x1b[3;1H\x1b[9B", {0, 3}},  // stops at the bottom margin
      {"\x1b[2;4r\x1b[5;1H\x1b[9A", {0, 1}},  // from below the region: stops at the top margin
      {"\x1b[2;4r\x1b[5;1H\x1b[9B", {0, 4}},
      {"\x1b[2;3H\x1b" "D", {2, 2}},  {"\x1b[2;3H\x1b" "E", {0, 2}}, {"\x1b[2;3H\x1b" "M", {2, 0}},
  };
  for (const auto& c : cases) {
    auto t = make(10, 5);
    t.write(c.seq);
    EXPECT_EQ(t.cursor_col(), c.want.col) << c.seq;
    EXPECT_EQ(t.cursor_row(), c.want.row) << c.seq;
  }
}

TEST(Terminal, TabStops) {
  struct Case {
    const char* seq;
    int col;
  } cases[] = {
      {"\t", 8},           {"\t\t", 16},        {"\t\t\t", 19},        {"\x1b[2I", 16},
      {"\x1b[19G\x1b[Z", 16}, {"\x1b[19G\x1b[2Z", 8},  {"\x1b[4G\x1b" "H\x1b[1G\t", 3},
      {"\x1b[9G\x1b[g\x1b[1G\t", 16}, {"\x1b[3g\t", 19},
  };
  for (const auto& c : cases) {
    auto t = make(20, 3);
    t.write(c.seq);
    EXPECT_EQ(t.cursor_col(), c.col) << c.seq;
  }
  // a tab in the pending-wrap state leaves it pending
  auto t = make(5, 2);
  t.write("abcde\tf");
  EXPECT_EQ(screen(t), "abcde|f");
}

TEST(Terminal, EraseUsesBackground) {
  auto t = make(6, 3);
  t.write("aaaaaa\r\nbbbbbb\r\ncccccc");
  t.write("\x1b[2;3H\x1b[44m\x1b[K");
  EXPECT_EQ(screen(t), "aaaaaa|bb|cccccc");
  auto c = cell(t, 1, 4);
  EXPECT_EQ(c.content, ContentKind::BgPalette);
  EXPECT_EQ(c.style.bg, Color::palette(4));
  EXPECT_FALSE(c.has_text());
  EXPECT_EQ(cell(t, 1, 1).content, ContentKind::Text);

  t.write("\x1b[48;2;1;2;3m\x1b[1;2H\x1b[1K");
  EXPECT_EQ(cell(t, 0, 0).content, ContentKind::BgRgb);
  EXPECT_EQ(cell(t, 0, 0).style.bg, Color::from_rgb(1, 2, 3));
  EXPECT_EQ(row(t, 0), "  aaaa");

  t.write("\x1b[0m\x1b[3;2H\x1b[2X");
  EXPECT_EQ(row(t, 2), "c  ccc");
  EXPECT_EQ(cell(t, 2, 1).content, ContentKind::Text);
  EXPECT_TRUE(cell(t, 2, 1).style.is_default());

  t.write("\x1b[2;1H\x1b[J");
  EXPECT_EQ(screen(t), "  aaaa");
  t.write("\x1b[41m\x1b[2J");
  EXPECT_EQ(cell(t, 0, 0).content, ContentKind::BgPalette);
  EXPECT_EQ(cell(t, 2, 5).style.bg, Color::palette(1));
}

TEST(Terminal, InsertDeleteCharsAndLines) {
  struct Case {
    const char* seq;
    const char* want;
  } cases[] = {
      {"abcdef\x1b[1;2H\x1b[2@", "a  bcd"},
      {"abcdef\x1b[1;2H\x1b[2P", "adef"},
      {"abcdef\x1b[1;2H\x1b[99P", "a"},
      {"abcdef\x1b[1;5H\x1b[9@", "abcd"},
      {"1\r\n2\r\n3\r\n4\x1b[2;1H\x1b[L", "1||2|3"},
      {"1\r\n2\r\n3\r\n4\x1b[2;1H\x1b[2M", "1|4"},
      {"1\r\n2\r\n3\r\n4\x1b[1;3r\x1b[1;1H\x1b[L", "|1|2|4"},  // only inside the region
      {"1\r\n2\r\n3\r\n4\x1b[2;3r\x1b[4;1H\x1b[L", "1|2|3|4"},  // outside the region: nothing
  };
  for (const auto& c : cases) {
    auto t = make(6, 4);
    t.write(c.seq);
    EXPECT_EQ(screen(t), c.want) << c.seq;
  }
}

TEST(Terminal, ScrollRegions) {
  struct Case {
    const char* seq;
    const char* want;
  } cases[] = {
      {"1\r\n2\r\n3\r\n4\x1b[2;3r\x1b[3;1H\n", "1|3||4"},
      {"1\r\n2\r\n3\r\n4\x1b[2;3r\x1b[2;1H\x1bM", "1||2|4"},
      {"1\r\n2\r\n3\r\n4\x1b[2;3r\x1b[S", "1|3||4"},
      {"1\r\n2\r\n3\r\n4\x1b[2;3r\x1b[T", "1||2|4"},
      {"1\r\n2\r\n3\r\n4\x1b[2S", "3|4"},
      {"1\r\n2\r\n3\r\n4\x1b[2T", "||1|2"},
      {"1\r\n2\r\n3\r\n4\x1b[4;2r", "1|2|3|4"},  // invalid region ignored
  };
  for (const auto& c : cases) {
    auto t = make(4, 4, 0);
    t.write(c.seq);
    EXPECT_EQ(screen(t), c.want) << c.seq;
  }
  // A region that starts at the top row feeds the scrollback (as inline programs
  // expect); one below it does not, nor does deleting lines.
  auto t = make(4, 4, 1 << 20);
  t.write("1\r\n2\r\n3\r\n4\x1b[1;3r\x1b[3;1H\n\nx");
  EXPECT_EQ(t.scrollback_rows(ScreenKind::Primary), 2u);
  EXPECT_EQ(all_rows(t), (std::vector<std::string>{"1", "2", "3", "", "x", "4"}));
  t.write("\x1b[2;3r\x1b[3;1H\n\x1b[3S");
  EXPECT_EQ(t.scrollback_rows(ScreenKind::Primary), 2u);
  EXPECT_EQ(screen(t), "3|||4");
  t.write("\x1b[r\x1b[3J\x1b[H\x1b[9M");
  EXPECT_EQ(t.scrollback_rows(ScreenKind::Primary), 0u);
  EXPECT_EQ(screen(t), "");
  t.write("a\x1b[4;1H\n");
  EXPECT_EQ(t.scrollback_rows(ScreenKind::Primary), 1u);
  t.write("\x1b[S");
  EXPECT_EQ(t.scrollback_rows(ScreenKind::Primary), 2u);
}

TEST(Terminal, LeftRightMargins) {
  // tmux 3.3 has no DECSLRM: expected cells are written out here.
  auto t = make(8, 4);
  t.write("\x1b[?69h\x1b[3;6s");
  EXPECT_EQ(t.margin_left(), 2);
  EXPECT_EQ(t.margin_right(), 5);
  EXPECT_EQ(t.cursor_col(), 0);
  t.write("\x1b[1;3Habcdefg");  // wraps at the right margin to the left margin
  EXPECT_EQ(screen(t), "  abcd|  efg");
  RowBuffer rb;
  ASSERT_TRUE(t.read_screen_row(0, rb));
  EXPECT_TRUE(rb.wrapped);

  auto u = make(8, 3);
  u.write("ABCDEFGH\r\nIJKLMNOP\r\nQRSTUVWX\x1b[?69h\x1b[3;6s");
  u.write("\x1b[1;4H\x1b[@");  // insert within the margins only
  EXPECT_EQ(row(u, 0), "ABC DEGH");
  u.write("\x1b[2;3H\x1b[2P");
  EXPECT_EQ(row(u, 1), "IJMN  OP");
  u.write("\x1b[1;3H\x1b[S");  // scroll up inside the margins
  EXPECT_EQ(screen(u), "ABMN  GH|IJSTUVOP|QR    WX");
  u.write("\x1b[1;3H\x1b[L");
  EXPECT_EQ(screen(u), "AB    GH|IJMN  OP|QRSTUVWX");
  EXPECT_EQ(u.format_scroll_margins(), "\x1b[3;6s");
  u.write("\x1b[2;3r");
  EXPECT_EQ(u.format_scroll_margins(), "\x1b[2;3r\x1b[3;6s");
  u.write("\x1b[?69l");
  EXPECT_EQ(u.margin_left(), 0);
  EXPECT_EQ(u.margin_right(), 7);
  EXPECT_EQ(u.format_scroll_margins(), "\x1b[2;3r");
  u.write("\x1b[s");  // without mode 69 CSI s saves the cursor
  EXPECT_EQ(u.margin_left(), 0);

  auto v = make(8, 3);
  EXPECT_EQ(v.format_scroll_margins(), "");
}

TEST(Terminal, ReverseWraparound) {
  auto t = make(5, 3);
  t.write("abcdefg");
  t.write("\x1b[?45h\b\b\b");  // from col 2 of row 1 back over the soft wrap
  EXPECT_EQ(t.cursor_row(), 0);
  EXPECT_EQ(t.cursor_col(), 4);
  auto u = make(5, 3);
  u.write("ab\r\ncd\r\x1b[?45h\b");  // a hard line break stops it
  EXPECT_EQ(u.cursor_row(), 1);
  EXPECT_EQ(u.cursor_col(), 0);
}

TEST(Terminal, InsertMode) {
  auto t = make(6, 2);
  t.write("abcd\x1b[1;2H\x1b[4hXY");
  EXPECT_EQ(row(t, 0), "aXYbcd");
  EXPECT_TRUE(*t.mode(mode::kInsert));
  EXPECT_TRUE(*t.mode(32772));
  t.write("\x1b[4lZ");
  EXPECT_EQ(row(t, 0), "aXYZcd");
}

TEST(Terminal, AlternateScreen) {
  auto t = make(6, 3);
  t.write("main\x1b[2;3H\x1b[31m");
  t.write("\x1b[?1049h");
  EXPECT_EQ(t.active_screen(), ScreenKind::Alternate);
  EXPECT_TRUE(t.screen_exists(ScreenKind::Alternate));
  EXPECT_EQ(screen(t), "");
  t.write("\x1b[Halt");
  EXPECT_EQ(screen(t), "alt");
  auto rec = t.cursor_record(ScreenKind::Primary);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->row, 1);
  t.write("\x1b[0m\x1b[?1049l");
  EXPECT_EQ(t.active_screen(), ScreenKind::Primary);
  EXPECT_EQ(screen(t), "main");
  EXPECT_EQ(t.cursor_row(), 1);
  EXPECT_EQ(t.cursor_col(), 2);
  EXPECT_EQ(t.cursor_record(ScreenKind::Primary)->pen.fg, Color::palette(1));
  // 47 keeps the alternate contents; 1047 clears them on leaving
  t.write("\x1b[?47h");
  EXPECT_EQ(screen(t), "alt");
  t.write("\x1b[?47l\x1b[?1047h");
  EXPECT_EQ(screen(t), "alt");
  t.write("\x1b[?1047l\x1b[?47h");
  EXPECT_EQ(screen(t), "");
  EXPECT_EQ(all_rows(t, ScreenKind::Primary)[0], "main");
}

TEST(Terminal, SaveRestoreCursor) {
  auto t = make(10, 4);
  t.write("\x1b[2;3H\x1b[1;32m\x1b(0\x1b" "7\x1b[4;8H\x1b[0m\x1b(B");
  t.write("\x1b" "8q");
  EXPECT_EQ(t.cursor_row(), 1);
  EXPECT_EQ(t.cursor_col(), 3);
  std::u32string text;
  auto c = cell(t, 1, 2, &text);
  EXPECT_EQ(text, U"\u2500");  // charset restored too
  EXPECT_TRUE(c.style.bold);
  EXPECT_EQ(c.style.fg, Color::palette(2));
  t.write("\x1b[0m\x1b[1;1H\x1b[s\x1b[3;3H\x1b[u");
  EXPECT_EQ(t.cursor_row(), 0);
}

TEST(Terminal, Sgr) {
  auto st = [](const char* seq) {
    auto t = make(4, 1);
    t.write(seq);
    t.write("x");
    return cell(t, 0, 0).style;
  };
  Style s;
  EXPECT_TRUE(st("\x1b[1;2;3;5;7;8;9;53m").bold);
  s = st("\x1b[1;2;3;5;7;8;9;53m");
  EXPECT_TRUE(s.faint && s.italic && s.blink && s.inverse && s.invisible && s.strikethrough && s.overline);
  s = st("\x1b[1;2;3;5;7;8;9;53;22;23;25;27;28;29;55m");
  EXPECT_TRUE(s.is_default());
  EXPECT_EQ(st("\x1b[4m").underline, Underline::Single);
  EXPECT_EQ(st("\x1b[21m").underline, Underline::Double);
  EXPECT_EQ(st("\x1b[4:2m").underline, Underline::Double);
  EXPECT_EQ(st("\x1b[4:3m").underline, Underline::Curly);
  EXPECT_EQ(st("\x1b[4:4m").underline, Underline::Dotted);
  EXPECT_EQ(st("\x1b[4:5m").underline, Underline::Dashed);
  EXPECT_EQ(st("\x1b[4:3;4:0m").underline, Underline::None);
  EXPECT_EQ(st("\x1b[4;24m").underline, Underline::None);
  EXPECT_EQ(st("\x1b[31m").fg, Color::palette(1));
  EXPECT_EQ(st("\x1b[97m").fg, Color::palette(15));
  EXPECT_EQ(st("\x1b[104m").bg, Color::palette(12));
  EXPECT_EQ(st("\x1b[38;5;200m").fg, Color::palette(200));
  EXPECT_EQ(st("\x1b[38:5:200m").fg, Color::palette(200));
  EXPECT_EQ(st("\x1b[38;2;10;20;30m").fg, Color::from_rgb(10, 20, 30));
  EXPECT_EQ(st("\x1b[38:2::10:20:30m").fg, Color::from_rgb(10, 20, 30));
  EXPECT_EQ(st("\x1b[38:2:10:20:30m").fg, Color::from_rgb(10, 20, 30));
  EXPECT_EQ(st("\x1b[48:2::1:2:3m").bg, Color::from_rgb(1, 2, 3));
  EXPECT_EQ(st("\x1b[58:2::4:5:6m").underline_color, Color::from_rgb(4, 5, 6));
  EXPECT_EQ(st("\x1b[58;5;9m").underline_color, Color::palette(9));
  EXPECT_TRUE(st("\x1b[58;5;9;59m").underline_color.is_default());
  // parameters after an extended colour still apply
  s = st("\x1b[38;5;1;1;48;2;1;2;3;4m");
  EXPECT_EQ(s.fg, Color::palette(1));
  EXPECT_TRUE(s.bold);
  EXPECT_EQ(s.bg, Color::from_rgb(1, 2, 3));
  EXPECT_EQ(s.underline, Underline::Single);
  EXPECT_TRUE(st("\x1b[31;1m\x1b[m").is_default());
  EXPECT_TRUE(st("\x1b[31;1m\x1b[0m").is_default());
  EXPECT_EQ(st("\x1b[31m\x1b[39m").fg, Color{});
  // the cursor pen is visible through the cursor record
  auto t = make(4, 1);
  t.write("\x1b[3;4:3;58:5:1m");
  auto rec = t.cursor_record(ScreenKind::Primary);
  EXPECT_TRUE(rec->pen.italic);
  EXPECT_EQ(rec->pen.underline, Underline::Curly);
  EXPECT_EQ(rec->pen.underline_color, Color::palette(1));
}

TEST(Terminal, DecSpecialGraphics) {
  auto t = make(10, 2);
  t.write("\x1b(0lqk\x1b(Bx\x0e\x0fq");
  EXPECT_EQ(row(t, 0), "┌─┐xq");
  t.write("\r\n\x1b)0a\x0eq\x0fq");
  EXPECT_EQ(row(t, 1), "a─q");
}

TEST(Terminal, WideCharsAndGraphemes) {
  auto t = make(6, 3);
  t.write("a中b");
  auto c = cell(t, 0, 1);
  EXPECT_EQ(c.width, CellWidth::Wide);
  EXPECT_EQ(cell(t, 0, 2).width, CellWidth::SpacerTail);
  EXPECT_EQ(t.cursor_col(), 4);
  EXPECT_EQ(row(t, 0), "a中b");

  // a wide character that does not fit leaves a spacer head and wraps
  t.write("\x1b[2;6H中");
  EXPECT_EQ(cell(t, 1, 5).width, CellWidth::SpacerHead);
  EXPECT_EQ(cell(t, 2, 0).width, CellWidth::Wide);
  RowBuffer rb;
  ASSERT_TRUE(t.read_screen_row(1, rb));
  EXPECT_TRUE(rb.wrapped);

  // overwriting half of a wide character clears the other half
  t.write("\x1b[1;3Hx");
  EXPECT_EQ(cell(t, 0, 1).width, CellWidth::Narrow);
  EXPECT_FALSE(cell(t, 0, 1).has_text());
  EXPECT_EQ(row(t, 0), "a xb");

  auto g = make(10, 2);
  g.write("e\xcc\x81x");  // e + combining acute
  std::u32string text;
  c = cell(g, 0, 0, &text);
  EXPECT_EQ(c.content, ContentKind::TextGrapheme);
  EXPECT_EQ(text, U"e\u0301");
  EXPECT_EQ(g.cursor_col(), 2);
  g.write("\r\n\U0001F468\u200D\U0001F469\u200D\U0001F467!");  // family: one wide cluster
  c = cell(g, 1, 0, &text);
  EXPECT_EQ(c.width, CellWidth::Wide);
  EXPECT_EQ(text.size(), 5u);
  EXPECT_EQ(g.cursor_col(), 3);
  // VS16 widens a text-default pictograph
  g.write("\x1b[2J\x1b[H\u2764\uFE0Fz");
  EXPECT_EQ(cell(g, 0, 0).width, CellWidth::Wide);
  EXPECT_EQ(g.cursor_col(), 3);
  // split UTF-8 across writes and invalid bytes
  g.write("\x1b[2J\x1b[H\xe4");
  g.write("\xb8\xad\xff|");
  EXPECT_EQ(row(g, 0), "中\uFFFD|");

}

// A zero-width character that does not join by the grapheme rules still joins
// the cell before the cursor (the cell under it while a wrap is pending), as in
// xterm and tmux; at the start of a row it has nowhere to go.
TEST(Terminal, ZeroWidthJoinsCellBeforeCursor) {
  struct Case {
    const char* seq;
    std::vector<std::u32string> cells;  // texts of the first cells of row 0
    int col;
  } cases[] = {
      {"e\xcc\x81", {U"e\u0301"}, 1},
      {"e\x1b[31m\xcc\x81x", {U"e\u0301", U"x"}, 2},        // after an escape sequence
      {"ab\b\xcc\x81", {U"a\u0301", U"b"}, 1},               // after a backspace
      {"ab\x1b[D\xcc\x81", {U"a\u0301", U"b"}, 1},           // after a cursor movement
      {"a\x1b[4G\xcc\x81", {U"a", U"", U" \u0301"}, 3},       // a blank becomes a space carrying it
      {"abcde\x1b[m\xcc\x81", {U"a", U"b", U"c", U"d", U"e\u0301"}, 4},  // pending wrap
      {"\xe4\xb8\xad\x1b[m\xcc\x81", {U"\u4e2d\u0301", U""}, 2},      // a wide character
      {"ab\r\xcc\x81", {U"a", U"b"}, 0},                      // start of the row: dropped
      {"a\xe2\x80\x8b" "b", {U"a\u200b", U"b"}, 2},               // format characters stay in the text
      {"a\xe2\x81\xa0" "b", {U"a\u2060", U"b"}, 2},
      {"a\xe2\x80\xae" "b\xe2\x80\xac", {U"a\u202e", U"b\u202c"}, 2},
      {"a\xc2\x85" "b", {U"a", U"b"}, 2},                          // a C1 control is no text
  };
  for (const auto& c : cases) {
    auto t = make(5, 2);
    t.write(c.seq);
    RowBuffer rb;
    ASSERT_TRUE(t.read_screen_row(0, rb));
    for (std::size_t x = 0; x < c.cells.size(); ++x) EXPECT_EQ(rb.text(rb.cells[x]), c.cells[x]) << c.seq << " " << x;
    EXPECT_EQ(t.cursor_col(), c.col) << c.seq;
  }
}

// A repaint writes a row's cells one after another; that must give the same
// cells again, whatever zero-width characters the cells hold.
TEST(Terminal, CellsWrittenAgainJoinTheSame) {
  for (std::string_view seq : {"\xcc\xd8\x80\xcc\xd8\x80|", "\xcc\xcc\xd8\x80\xcc\xd8\x80|",
                               "\xcc\xd8\x80\xcc\xd8\x80\xcc\xd8\x80|", "a\xe2\x80\x8b\xcc\x81" "b",
                               "\xf0\x9f\x91\xa8\x1b[m\xe2\x80\x8d\xf0\x9f\x91\xa9x",
                               "e\x1b[1m\xcc\x81\xcc\x82\xc3\xbc"}) {
    auto t = make(12, 1);
    t.write(seq);
    RowBuffer first, again;
    ASSERT_TRUE(t.read_screen_row(0, first));
    std::string cells;
    for (const auto& c : first.cells) {
      if (c.is_spacer()) continue;
      if (!c.has_text()) cells += ' ';
      for (char32_t cp : first.text(c)) orvel::os::append_utf8(cells, cp);
    }
    auto u = make(12, 1);
    u.write(cells);
    ASSERT_TRUE(u.read_screen_row(0, again));
    auto text = [](const RowBuffer& rb, std::size_t x) {
      return rb.cells[x].has_text() ? std::u32string(rb.text(rb.cells[x])) : std::u32string(U" ");
    };
    for (std::size_t x = 0; x < first.cells.size(); ++x) {
      EXPECT_EQ(text(first, x), text(again, x)) << seq << " " << x;
      EXPECT_EQ(first.cells[x].width, again.cells[x].width) << seq << " " << x;
    }
  }
}

TEST(Terminal, HyperlinksTitleAndStrings) {
  auto t = make(20, 2);
  t.write("a\x1b]8;id=1;https://example.com/x\x1b\\link\x1b]8;;\x1b\\b");
  auto c = cell(t, 0, 1);
  ASSERT_NE(c.hyperlink, 0u);
  EXPECT_EQ(t.hyperlink_uri(c.hyperlink), "https://example.com/x");
  EXPECT_EQ(cell(t, 0, 4).hyperlink, c.hyperlink);
  EXPECT_EQ(cell(t, 0, 0).hyperlink, 0u);
  EXPECT_EQ(cell(t, 0, 5).hyperlink, 0u);
  EXPECT_EQ(row(t, 0), "alinkb");

  t.write("\x1b]0;first\x07");
  EXPECT_EQ(t.title(), "first");
  t.write("\x1b]2;second \xe2\x9c\x93\x1b\\");
  EXPECT_EQ(t.title(), "second ✓");
  t.write("\x1b]2;bad\xff\x07");
  EXPECT_EQ(t.title(), "bad\uFFFD");

  // OSC 9, unknown OSC, DCS, APC, PM, SOS: swallowed
  t.write("\r\n\x1b]9;4;1;50\x07\x1b]777;notify;x\x07\x1bPq#0;2;0;0;0\x1b\\\x1b_Gf=100;AAAA\x1b\\\x1b^pm\x1b\\\x1bXsos\x1b\\ok");
  EXPECT_EQ(row(t, 1), "ok");
  // an overlong OSC is ignored but does not leak into the screen
  std::string big = "\x1b]2;" + std::string(100000, 'x') + "\x07";
  t.write(big);
  EXPECT_EQ(t.title(), "bad\uFFFD");
  EXPECT_EQ(row(t, 1), "ok");
  EXPECT_LT(t.memory_usage(), 200000u);
}

TEST(Terminal, Palette) {
  auto t = make();
  auto def = default_palette();
  EXPECT_EQ(def[1], (Rgb{205, 0, 0}));
  EXPECT_EQ(def[196], (Rgb{255, 0, 0}));
  EXPECT_EQ(def[232], (Rgb{8, 8, 8}));
  EXPECT_EQ(t.palette(), def);
  t.write("\x1b]4;1;rgb:12/34/56;2;#abcdef\x07");
  EXPECT_EQ(t.palette()[1], (Rgb{0x12, 0x34, 0x56}));
  EXPECT_EQ(t.palette()[2], (Rgb{0xab, 0xcd, 0xef}));
  t.write("\x1b]4;3;rgb:ffff/0/8080\x1b\\");
  EXPECT_EQ(t.palette()[3], (Rgb{255, 0, 0x80}));
  t.write("\x1b]104;1\x07");
  EXPECT_EQ(t.palette()[1], def[1]);
  EXPECT_EQ(t.palette()[2], (Rgb{0xab, 0xcd, 0xef}));
  t.write("\x1b]104\x07");
  EXPECT_EQ(t.palette(), def);
}

TEST(Terminal, Replies) {
  auto t = make(10, 5);
  std::vector<std::string> got;
  t.set_write_callback([&](std::string_view s) { got.emplace_back(s); });
  struct Case {
    const char* seq;
    const char* want;
  } cases[] = {
      {"\x1b[5n", "\x1b[0n"},
      {"\x1b[3;4H\x1b[6n", "\x1b[3;4R"},
      {"\x1b[2;4r\x1b[?6h\x1b[2;2H\x1b[6n", "\x1b[2;2R"},
      {"\x1b[?6n", "\x1b[?2;2R"},
      {"\x1b[c", "\x1b[?62;22c"},
      {"\x1b[0c", "\x1b[?62;22c"},
      {"\x1b[>c", "\x1b[>1;10;0c"},
      {"\x1b[?2004h\x1b[?2004$p", "\x1b[?2004;1$y"},
      {"\x1b[?1003$p", "\x1b[?1003;2$y"},
      {"\x1b[?4242$p", "\x1b[?4242;0$y"},
      {"\x1b[4$p", "\x1b[4;2$y"},
      {"\x1b]4;1;?\x07", "\x1b]4;1;rgb:cdcd/0000/0000\x07"},
      {"\x1b]4;1;?\x1b\\", "\x1b]4;1;rgb:cdcd/0000/0000\x1b\\"},
      {"\x1b]10;?\x07", "\x1b]10;rgb:ffff/ffff/ffff\x07"},
      {"\x1b]11;?\x07", "\x1b]11;rgb:0000/0000/0000\x07"},
      {"\x1b[18t", "\x1b[8;5;10t"},
  };
  for (const auto& c : cases) {
    got.clear();
    t.write(c.seq);
    ASSERT_EQ(got.size(), 1u) << c.seq;
    EXPECT_EQ(got[0], c.want);
  }
  // answers split across writes
  got.clear();
  t.write("\x1b[");
  t.write("5");
  t.write("n");
  EXPECT_EQ(got, std::vector<std::string>{"\x1b[0n"});
}

TEST(Terminal, Modes) {
  auto t = make();
  struct Case {
    std::uint16_t mode;
    bool initial;
  } cases[] = {{1, false},    {6, false},    {7, true},     {25, true},    {45, false},
               {66, false},   {69, false},   {1000, false}, {1002, false}, {1003, false},
               {1004, false}, {1006, false}, {2004, false}, {2026, false}, {32772, false}};
  for (const auto& c : cases) {
    auto v = t.mode(c.mode);
    ASSERT_TRUE(v) << c.mode;
    EXPECT_EQ(*v, c.initial) << c.mode;
    ASSERT_TRUE(t.set_mode(c.mode, !c.initial));
    EXPECT_EQ(*t.mode(c.mode), !c.initial) << c.mode;
    ASSERT_TRUE(t.set_mode(c.mode, c.initial));
  }
  EXPECT_EQ(t.mode(4).error().message(), "invalid value");
  EXPECT_EQ(t.mode(12345).error().message(), "invalid value");
  EXPECT_FALSE(t.set_mode(0x8000 | 999, true));

  t.write("\x1b[?2026h");
  EXPECT_TRUE(*t.mode(2026));
  t.write("\x1b[?25l");
  EXPECT_FALSE(t.cursor_visible());
  // mouse tracking modes exclude each other
  t.write("\x1b[?1000h\x1b[?1003h");
  EXPECT_TRUE(*t.mode(1003));
  EXPECT_FALSE(*t.mode(1000));
  t.write("\x1b[?1006h\x1b[?1004h\x1b[?66h\x1b=\x1b[?1h");
  EXPECT_TRUE(*t.mode(1006));
  EXPECT_TRUE(*t.mode(1004));
  t.write("\x1b>");
  EXPECT_FALSE(*t.mode(66));
  t.write("\x1b[2 q");
  EXPECT_EQ(t.cursor_shape(), 2);
}

TEST(Terminal, RepDecstrRisDecaln) {
  auto t = make(8, 3);
  t.write("ab\x1b[3b");
  EXPECT_EQ(row(t, 0), "abbbb");
  // a repeat goes no further than the end of the row
  struct Rep {
    const char* seq;
    const char* screen;
  } reps[] = {{"ab\x1b[65535b", "abbbbbbb"}, {"abcdefg\x1b[65535b", "abcdefgg"}, {"abcdefgh\x1b[9b", "abcdefgh|h"}};
  for (const auto& r : reps) {
    auto u = make(8, 3);
    u.write(r.seq);
    EXPECT_EQ(screen(u), r.screen) << r.seq;
  }
  t.write("\x1b#8");
  EXPECT_EQ(screen(t), "EEEEEEEE|EEEEEEEE|EEEEEEEE");
  EXPECT_EQ(t.cursor_col(), 0);

  t.write("\x1b[2;3r\x1b[?6h\x1b[4h\x1b[1;31m\x1b[?25l\x1b[!p");
  EXPECT_FALSE(*t.mode(6));
  EXPECT_FALSE(*t.mode(32772));
  EXPECT_TRUE(t.cursor_visible());
  EXPECT_EQ(t.margin_top(), 0);
  EXPECT_TRUE(t.cursor_record(ScreenKind::Primary)->pen.is_default());
  EXPECT_EQ(row(t, 0), "EEEEEEEE");  // soft reset keeps the screen

  t.write("\x1b]2;x\x07\x1b]4;1;#000000\x07\x1b[?1049h\x1b" "c");
  EXPECT_EQ(screen(t), "");
  EXPECT_EQ(t.title(), "");
  EXPECT_EQ(t.palette(), default_palette());
  EXPECT_EQ(t.active_screen(), ScreenKind::Primary);
  EXPECT_FALSE(t.screen_exists(ScreenKind::Alternate));

  t.write("junk");
  t.reset();
  EXPECT_EQ(screen(t), "");
  EXPECT_EQ(t.cursor_col(), 0);
}

TEST(Terminal, ScrollbackAndBudget) {
  auto t = make(10, 3, 1 << 20);
  for (int i = 0; i < 10; ++i) t.write(fmt::format("line{}\r\n", i));
  EXPECT_EQ(t.scrollback_rows(ScreenKind::Primary), 8u);
  auto rows = all_rows(t);
  ASSERT_EQ(rows.size(), 11u);
  EXPECT_EQ(rows[0], "line0");
  EXPECT_EQ(rows[9], "line9");
  EXPECT_EQ(t.cursor_record(ScreenKind::Primary)->scrollback, 8u);
  t.write("\x1b[3J");
  EXPECT_EQ(t.scrollback_rows(ScreenKind::Primary), 0u);

  // a small budget keeps only the newest rows
  auto s = make(100, 3, 2000);
  for (int i = 0; i < 500; ++i) s.write(fmt::format("\x1b[3{}m{:0>99}\r\n", i % 8, i));
  EXPECT_LE(s.scrollback_bytes(), 2000u);
  EXPECT_GT(s.scrollback_rows(ScreenKind::Primary), 0u);
  auto r = all_rows(s);
  EXPECT_EQ(r[r.size() - 2], fmt::format("{:0>99}", 499));

  // clusters in the scrollback count against the budget
  auto g = make(40, 3, 100000);
  std::string cl;
  for (int i = 0; i < 40; ++i) cl += "e\xcc\x81\xcc\x82\xcc\x83";
  for (int i = 0; i < 3000; ++i) g.write(cl);
  EXPECT_LE(g.scrollback_bytes(), 100000u);
  EXPECT_LT(g.memory_usage(), 100000u + 600000u);  // screens and a bounded pool of unused clusters

  // no scrollback at all
  auto z = make(10, 2, 0);
  z.write("a\r\nb\r\nc\r\nd");
  EXPECT_EQ(*z.total_rows(ScreenKind::Primary), 2u);
  EXPECT_EQ(screen(z), "c|d");

  // the continuation flag survives into the scrollback
  auto w = make(4, 2, 1 << 20);
  w.write("abcdefgh\r\nx\r\ny");
  RowBuffer rb;
  ASSERT_TRUE(w.read_row(ScreenKind::Primary, 1, rb));
  EXPECT_TRUE(rb.continuation);
  EXPECT_EQ(rb.utf8(), "efgh");
  ASSERT_TRUE(w.read_row(ScreenKind::Primary, 0, rb));
  EXPECT_TRUE(rb.wrapped);
  // styled cells keep their style in the scrollback
  auto st = make(4, 1, 1 << 20);
  st.write("\x1b[32mab\x1b[0mc\r\n\x1b[1mq\r\n");
  ASSERT_TRUE(st.read_row(ScreenKind::Primary, 0, rb));
  EXPECT_EQ(rb.cells[0].style.fg, Color::palette(2));
  EXPECT_TRUE(rb.cells[2].style.is_default());
  ASSERT_TRUE(st.read_row(ScreenKind::Primary, 1, rb));
  EXPECT_TRUE(rb.cells[0].style.bold);
}

TEST(Terminal, ReflowOnResize) {
  auto t = make(10, 4, 1 << 20);
  t.write("0123456789abcde\r\nxy");
  EXPECT_EQ(screen(t), "0123456789|abcde|xy");
  ASSERT_TRUE(t.resize(5, 4));
  EXPECT_EQ(screen(t), "01234|56789|abcde|xy");
  EXPECT_EQ(t.cursor_row(), 3);
  EXPECT_EQ(t.cursor_col(), 2);
  ASSERT_TRUE(t.resize(20, 4));
  EXPECT_EQ(screen(t), "0123456789abcde|xy");
  EXPECT_EQ(t.cursor_row(), 1);
  EXPECT_EQ(t.cursor_col(), 2);
  RowBuffer rb;
  ASSERT_TRUE(t.read_screen_row(0, rb));
  EXPECT_FALSE(rb.wrapped);

  // narrowing pushes the top rows into the scrollback and widening pulls them back
  ASSERT_TRUE(t.resize(4, 3));
  EXPECT_EQ(t.scrollback_rows(ScreenKind::Primary), 2u);
  EXPECT_EQ(screen(t), "89ab|cde|xy");
  ASSERT_TRUE(t.resize(20, 4));
  EXPECT_EQ(screen(t), "0123456789abcde|xy");
  EXPECT_EQ(t.scrollback_rows(ScreenKind::Primary), 0u);

  // wide characters do not straddle the new edge
  auto w = make(6, 3);
  w.write("ab中cd");
  ASSERT_TRUE(w.resize(3, 3));
  EXPECT_EQ(screen(w), "ab|中c|d");
  EXPECT_EQ(cell(w, 0, 2).width, CellWidth::SpacerHead);
  ASSERT_TRUE(w.resize(6, 3));
  EXPECT_EQ(screen(w), "ab中cd");

  // A resize that keeps the width moves rows between the scrollback and the
  // screen and nothing else: the pending wrap stays.
  auto h = make(10, 4, 1 << 20);
  h.write("1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n0123456789");
  ASSERT_TRUE(h.resize(10, 6));
  EXPECT_EQ(screen(h), "2|3|4|5|6|0123456789");
  EXPECT_EQ(h.scrollback_rows(ScreenKind::Primary), 1u);
  EXPECT_EQ(h.cursor_row(), 5);
  EXPECT_TRUE(h.cursor_pending_wrap());
  ASSERT_TRUE(h.resize(10, 2));
  EXPECT_EQ(screen(h), "6|0123456789");
  EXPECT_EQ(h.scrollback_rows(ScreenKind::Primary), 5u);
  h.write("X");
  EXPECT_EQ(screen(h), "0123456789|X");
  EXPECT_EQ(all_rows(h), (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "0123456789", "X"}));
  // blank rows below the cursor go first, then rows go into the scrollback;
  // content below the cursor is kept and the cursor stays on the top row
  auto b = make(10, 5, 1 << 20);
  b.write("a\r\nb\r\nc\x1b[2;1H");
  ASSERT_TRUE(b.resize(10, 3));
  EXPECT_EQ(screen(b), "a|b|c");
  EXPECT_EQ(b.cursor_row(), 1);
  ASSERT_TRUE(b.resize(10, 1));
  EXPECT_EQ(screen(b), "c");
  EXPECT_EQ(b.cursor_row(), 0);
  EXPECT_EQ(all_rows(b), (std::vector<std::string>{"a", "b", "c"}));

  // the alternate screen is cut, not reflowed; shrinking keeps the cursor row
  auto a = make(6, 4);
  a.write("\x1b[?1049habcdef\x1b[4;1Hlast");
  ASSERT_TRUE(a.resize(3, 2));
  EXPECT_EQ(screen(a), "|las");
  EXPECT_EQ(a.cursor_row(), 1);
  ASSERT_TRUE(a.resize(8, 3));
  EXPECT_EQ(a.cols(), 8);
  EXPECT_EQ(a.margin_right(), 7);
}

TEST(Terminal, SplitWritesMatchWholeWrites) {
  std::string stream =
      "\x1b[1;31mred\x1b[0m \xe4\xb8\xad\xe6\x96\x87 e\xcc\x81\r\n\x1b]8;;http://x\x1b\\ln\x1b]8;;\x1b\\"
      "\x1b[2;5r\x1b[?69h\x1b[2;9s\x1b[3;3Habcdefghijkl\x1b[38:2::1:2:3mX\x1b(0q\x1b(B\x1b]2;t\x07";
  auto whole = make(12, 6);
  whole.write(stream);
  auto split = make(12, 6);
  for (char ch : stream) split.write(std::string_view(&ch, 1));
  RowBuffer a, b;
  for (std::uint16_t y = 0; y < 6; ++y) {
    ASSERT_TRUE(whole.read_screen_row(y, a));
    ASSERT_TRUE(split.read_screen_row(y, b));
    EXPECT_EQ(a.utf8(), b.utf8());
    for (std::size_t x = 0; x < a.cells.size(); ++x) {
      EXPECT_EQ(a.cells[x].style, b.cells[x].style);
      EXPECT_EQ(a.cells[x].width, b.cells[x].width);
      EXPECT_EQ(whole.hyperlink_uri(a.cells[x].hyperlink), split.hyperlink_uri(b.cells[x].hyperlink));
    }
  }
  EXPECT_EQ(whole.title(), split.title());
  EXPECT_EQ(whole.cursor_col(), split.cursor_col());
  EXPECT_EQ(whole.format_scroll_margins(), split.format_scroll_margins());
}

TEST(Terminal, TablesStayBounded) {
  // Many distinct styles, links and graphemes over time: old ones are collected.
  auto t = make(20, 4, 0);
  for (int i = 0; i < 70000; ++i) {
    t.write(fmt::format("\x1b[38;2;{};{};{}mx\x1b]8;;u{}\x07y\x1b]8;;\x07e\xcc\x81", i & 255, (i >> 8) & 255, i % 7, i));
  }
  EXPECT_LT(t.memory_usage(), 8u << 20);
  t.write("\x1b[2J\x1b[H\x1b[38;2;9;9;9mQ");
  EXPECT_EQ(cell(t, 0, 0).style.fg, Color::from_rgb(9, 9, 9));
}

// Far more distinct styles and hyperlinks than 65,536 are kept, on the screen
// and in the scrollback, also once the scrollback is at its budget.
TEST(Terminal, DistinctStylesAndLinksAreNeverDropped) {
  auto colour = [](int n) {
    auto v = static_cast<std::uint32_t>(n) * 2654435761u;
    return Color::from_rgb(static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                           static_cast<std::uint8_t>(v >> 8));
  };
  struct Case {
    std::uint16_t cols, rows;
    std::uint64_t budget;
    int lines;
  } cases[] = {
      {80, 24, 1u << 30, 900},  // every cell kept: 71,100 distinct colours
      {80, 24, 1u << 20, 2000}, // at the budget: the oldest rows go, colours stay right
  };
  for (const auto& c : cases) {
    auto t = make(c.cols, c.rows, c.budget);
    for (int y = 0; y < c.lines; ++y) {
      std::string line;
      for (int x = 0; x < c.cols - 1; ++x) {
        Color fg = colour(y * c.cols + x);
        line += fmt::format("\x1b[38;2;{};{};{}m{}", fg.rgb.r, fg.rgb.g, fg.rgb.b, static_cast<char>('a' + x % 26));
      }
      t.write(line + "\x1b[m\r\n");
    }
    EXPECT_LE(t.scrollback_bytes(), c.budget);
    auto total = *t.total_rows(ScreenKind::Primary);
    // The cursor sits on an empty last row; the row above it is the last line.
    RowBuffer rb;
    for (std::uint64_t r = 0; r + 1 < total; ++r) {
      ASSERT_TRUE(t.read_row(ScreenKind::Primary, r, rb));
      int y = c.lines - static_cast<int>(total - 1 - r);
      for (int x = 0; x < c.cols - 1; ++x)
        ASSERT_EQ(rb.cells[x].style.fg, colour(y * c.cols + x)) << "line " << y << " col " << x;
    }
  }

  // ls --hyperlink -R over a large tree: every name keeps its own link.
  auto t = make(200, 50, std::uint64_t{200} * (50 + 10000) * 20);
  constexpr int kNames = 66000;
  for (int i = 0; i < kNames; ++i)
    t.write(fmt::format("\x1b]8;;file://host/tree/d{}/f{}\x1b\\f{}\x1b]8;;\x1b\\\r\n", i / 100, i, i));
  auto total = *t.total_rows(ScreenKind::Primary);
  RowBuffer rb;
  for (std::uint64_t r = total - 1; r-- > total - 1 - 10000;) {
    ASSERT_TRUE(t.read_row(ScreenKind::Primary, r, rb));
    int i = kNames - static_cast<int>(total - 1 - r);
    ASSERT_EQ(t.hyperlink_uri(rb.cells[0].hyperlink), fmt::format("file://host/tree/d{}/f{}", i / 100, i)) << i;
  }

  // ls -m --hyperlink: one soft-wrapped line of 70,000 links, reflowed.
  auto m = make(200, 10, 1u << 28);
  for (int i = 0; i < 70000; ++i) m.write(fmt::format("\x1b]8;;f{}\x1b\\x\x1b]8;;\x1b\\", i));
  ASSERT_TRUE(m.resize(150, 10));
  int n = 0;
  for (std::uint64_t r = 0; r < *m.total_rows(ScreenKind::Primary); ++r) {
    ASSERT_TRUE(m.read_row(ScreenKind::Primary, r, rb));
    for (const auto& c : rb.cells)
      if (c.has_text()) ASSERT_EQ(m.hyperlink_uri(c.hyperlink), fmt::format("f{}", n++));
  }
  EXPECT_EQ(n, 70000);
}

// Scrollback within the daemon's budget of 20 bytes a cell (cols x (rows +
// history) x 20) keeps all its lines, for plain, decomposed (NFD) and emoji text.
TEST(Terminal, ScrollbackIsCompact) {
  constexpr std::uint16_t cols = 200, rows = 50;
  constexpr int history = 2000;
  std::string plain, nfd, emoji;
  for (int i = 0; i < cols - 1; ++i) plain += static_cast<char>('a' + i % 26);
  for (int i = 0; i < cols - 1; ++i) nfd += std::string(1, static_cast<char>('a' + i % 26)) + (i % 2 ? "\xcc\x81" : "\xcc\xa7\xcc\x81");
  for (int i = 0; i + 2 < cols; i += 2)
    emoji += i % 4 ? "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7"  // family
                   : "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd";                                         // thumbs up, skin tone
  struct Case {
    const char* name;
    const std::string& line;
    const char* trailing;  // the row's last column, left blank
    double max_per_cell;
  } cases[] = {{"plain", plain, " ", 4.0}, {"nfd", nfd, " ", 20.0}, {"emoji", emoji, "  ", 20.0}};
  for (const auto& c : cases) {
    auto t = make(cols, rows, std::uint64_t{cols} * (rows + history) * 20);
    for (int i = 0; i < history + rows; ++i) t.write(c.line + "\r\n");
    EXPECT_EQ(t.scrollback_rows(ScreenKind::Primary), history + 1u) << c.name;
    double per_cell = static_cast<double>(t.memory_usage()) / (static_cast<double>(*t.total_rows(ScreenKind::Primary)) * cols);
    EXPECT_LT(per_cell, c.max_per_cell) << c.name;
    RowBuffer rb;
    ASSERT_TRUE(t.read_row(ScreenKind::Primary, history / 2, rb));
    EXPECT_EQ(rb.utf8(), c.line + c.trailing) << c.name;
  }
}

// Left/right margins: tmux 3.3 has no DECLRMM, so the expected screens are written out.
TEST(Terminal, LeftRightMarginTable) {
  struct Case {
    const char* seq;
    const char* screen;
    Pos cursor;
  } cases[] = {
      // printing wraps from the right margin to the left margin
      {"\x1b[?69h\x1b[3;5s\x1b[1;3Habcdefg", "  abc|  def|  g", {3, 2}},
      // origin mode makes CUP relative to both margins and clamps to them
      {"\x1b[?69h\x1b[3;5s\x1b[2;3r\x1b[?6h\x1b[1;1Hx\x1b[9;9Hy", "|  x|    y", {4, 2}},
      // from left of the left margin, text still wraps at the right margin, then to the left margin
      {"\x1b[?69h\x1b[3;5s\x1b[1;1Habcdefghij", "abcde|  fgh|  ij", {4, 2}},
      // CR goes to the left margin from inside, to column 0 from outside
      {"\x1b[?69h\x1b[3;5s\x1b[1;4H\rx\x1b[2;1H\ry", "  x|y", {1, 1}},
      // IL/DL outside the left/right margins do nothing
      {"abc\x1b[?69h\x1b[3;5s\x1b[1;1H\x1b[L", "abc", {0, 0}},
      // LF at the bottom scrolls only the columns inside the margins
      {"11111111\r\n22222222\r\n33333333\r\n44444444\x1b[?69h\x1b[3;5s\x1b[4;3H\n",
       "11222111|22333222|33444333|44   444", {2, 3}},
      // RI at the top scrolls down inside the margins
      {"11111111\r\n22222222\x1b[?69h\x1b[3;5s\x1b[1;3H\x1bM", "11   111|22111222|  222", {2, 0}},
      // ECH and EL ignore the margins
      {"abcdefgh\x1b[?69h\x1b[3;5s\x1b[1;2H\x1b[6X", "a      h", {1, 0}},
      {"abcdefgh\x1b[?69h\x1b[3;5s\x1b[1;4H\x1b[K", "abc", {3, 0}},
      // DCH shifts only up to the right margin
      {"abcdefgh\x1b[?69h\x1b[2;6s\x1b[1;2H\x1b[2P", "adef  gh", {1, 0}},
      // resetting mode 69 restores the full width
      {"\x1b[?69h\x1b[3;5s\x1b[?69l\x1b[1;7Habc", "      ab|c", {1, 1}},
  };
  for (const auto& c : cases) {
    auto t = make(8, 4);
    t.write(c.seq);
    EXPECT_EQ(screen(t), c.screen) << c.seq;
    EXPECT_EQ(t.cursor_col(), c.cursor.col) << c.seq;
    EXPECT_EQ(t.cursor_row(), c.cursor.row) << c.seq;
  }
}

// Hyperlinks: tmux 3.3 does not report them in a capture.
TEST(Terminal, HyperlinkCells) {
  auto t = make(6, 3, 1 << 20);
  t.write("\x1b]8;;http://a\x07xy中zwrap\x1b]8;;\x07-\x1b]8;id=7;http://b\x1b\\q\x1b]8;;\x1b\\");
  // row 0: x y 中 (spacer) z w ; row 1: r a p - q
  std::vector<std::pair<std::uint16_t, std::uint16_t>> linked_a = {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5},
                                                                   {1, 0}, {1, 1}, {1, 2}};
  for (auto [y, x] : linked_a) EXPECT_EQ(t.hyperlink_uri(cell(t, y, x).hyperlink), "http://a") << y << "," << x;
  EXPECT_EQ(cell(t, 0, 3).width, CellWidth::SpacerTail);
  EXPECT_EQ(cell(t, 1, 3).hyperlink, 0u);
  EXPECT_EQ(t.hyperlink_uri(cell(t, 1, 4).hyperlink), "http://b");
  EXPECT_EQ(cell(t, 1, 5).hyperlink, 0u);
  // erasing drops the link; the links survive reflow and the scrollback
  t.write("\x1b[1;1H\x1b[X");
  EXPECT_EQ(cell(t, 0, 0).hyperlink, 0u);
  ASSERT_TRUE(t.resize(4, 2));
  ASSERT_TRUE(t.resize(3, 2));
  RowBuffer rb;
  std::string linked;
  for (std::uint64_t i = 0; i < *t.total_rows(ScreenKind::Primary); ++i) {
    ASSERT_TRUE(t.read_row(ScreenKind::Primary, i, rb));
    for (auto& c : rb.cells)
      if (t.hyperlink_uri(c.hyperlink) == "http://a" && c.has_text())
        for (char32_t cp : rb.text(c)) linked += cp < 0x80 ? static_cast<char>(cp) : '#';
  }
  EXPECT_EQ(linked, "y#zwrap");
  EXPECT_GT(t.scrollback_rows(ScreenKind::Primary), 0u);
  // a URI with control characters or broken UTF-8 is cleaned
  auto u = make(6, 1);
  u.write("\x1b]8;;http://x/\xff\x7f" "a\x07L");
  EXPECT_EQ(u.hyperlink_uri(cell(u, 0, 0).hyperlink), "http://x/\uFFFDa");
}
