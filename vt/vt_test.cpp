#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vt/terminal.h"
#include "vt/vt_test_support.h"

using namespace orvel::vt;
using namespace orvel::vt::test;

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

  // Wide characters move whole (as in tmux); one cut at the cursor loses its
  // head, one pushed past the edge goes, as with ICH.
  struct Case {
    std::uint16_t cols;
    const char* seq;
    const char* text;
    const char* widths;  // per column: n narrow, W wide, s its spacer, _ blank
    int col;
  } cases[] = {
      {11, "#\xe7\x97\x97\x1b[1;1H#\x1b[4h2", "#2\xe7\x97\x97", "nnWs_______", 2},  // before a wide character
      {6, "ab\xe4\xb8\xad\x1b[1;2H\x1b[4h\xe6\x96\x87", "a\xe6\x96\x87" "b\xe4\xb8\xad", "nWsnWs", 3},
      {13, "\x1b[4h\xe7\x97\x9a\b\xff", " \xef\xbf\xbd", "_n___________", 2},  // onto its second half
      {6, "abcd\xe4\xb8\xad\x1b[1;1H\x1b[4hX", "Xabcd", "nnnnn_", 1},             // pushed past the edge
      {6, "abc\x1b[1;1H\x1b[4h\xe2\x9d\xa4\xef\xb8\x8f", "\xe2\x9d\xa4\xef\xb8\x8f" "abc", "Wsnnn_", 2},  // widened by VS16
  };
  for (const auto& c : cases) {
    auto u = make(c.cols, 2);
    u.write(c.seq);
    EXPECT_EQ(row(u, 0), c.text) << c.seq;
    RowBuffer rb;
    ASSERT_TRUE(u.read_screen_row(0, rb));
    std::string widths;
    for (const CellInfo& cell : rb.cells) {
      widths += cell.width == CellWidth::Wide         ? 'W'
                : cell.width == CellWidth::SpacerTail ? 's'
                : cell.has_text()                     ? 'n'
                                                      : '_';
    }
    EXPECT_EQ(widths, c.widths) << c.seq;
    EXPECT_EQ(u.cursor_col(), c.col) << c.seq;
  }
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

  // While the alternate screen is active the primary's record is the cursor
  // that leaving restores, pending wrap included.
  struct Case {
    const char* seq;
    Pos pos;
    bool pending_wrap;
  } cases[] = {
      {"abcd\x1b[?1049h\x1b[Hx", {3, 0}, true},
      {"abc\x1b[?1049h", {3, 0}, false},
      {"ab\x1b" "7\x1b[2;3Hcd\x1b[?47h", {2, 0}, false},  // entered without saving: the earlier DECSC
      {"\x1b[?1049habcd\x1b[?1049l\x1b[?1049h", {0, 0}, false},
  };
  for (const auto& c : cases) {
    auto u = make(4, 3);
    u.write(c.seq);
    auto r = u.cursor_record(ScreenKind::Primary);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->col, c.pos.col) << c.seq;
    EXPECT_EQ(r->row, c.pos.row) << c.seq;
    EXPECT_EQ(r->pending_wrap, c.pending_wrap) << c.seq;
    u.write("\x1b[?1049l");
    EXPECT_EQ(u.cursor_col(), c.pos.col) << c.seq;
    EXPECT_EQ(u.cursor_row(), c.pos.row) << c.seq;
    EXPECT_EQ(u.cursor_pending_wrap(), c.pending_wrap) << c.seq;
    EXPECT_EQ(u.cursor_record(ScreenKind::Primary)->pending_wrap, c.pending_wrap) << c.seq;
  }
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

TEST(Terminal, CsiParameters) {
  // Numbers are read many bytes at a time when the bytes are there, one at a
  // time otherwise: all give the same, fed whole or a byte at a time.
  std::string many;
  for (int i = 0; i < 33; ++i) many += i ? ";1" : "1";
  struct Case {
    std::string seq;
    int row, col;  // -1: the cursor stays at 3,3
  } cases[] = {
      {"\x1b[5;7H", 4, 6},
      {"\x1b[0000005;0000007H", 4, 6},
      {"\x1b[000000005;0000000000007H", 4, 6},
      {"\x1b[;7H", 0, 6},
      {"\x1b[5;H", 4, 0},
      {"\x1b[H", 0, 0},
      {"\x1b[99999999999;150H", 99, 149},
      {"\x1b[65535;65536H", 99, 199},
      {"\x1b[12;34;56H", 11, 33},
      {"\x1b[" + many + "H", -1, -1},
      {"\x1b[" + std::string(31, ';') + "H", 0, 0},
      {"\x1b[" + std::string(32, ';') + "H", -1, -1},
      {"\x1b[5;7" + std::string(40, ';') + "H", -1, -1},
      {"\x1b[5;7;1;2;3;4;5;6;7;8;9;10;11;12;13H", 4, 6},
      {"\x1b[" + std::string(30, '0') + "12;7H", 11, 6},
      {"\x1b[5;" + std::string(28, '0') + "7H", 4, 6},
      {"\x1b[5;1234567890123456789012345678;7H", 4, 199},
  };
  // Sequences that move nothing after it, so that its last number has
  // eight bytes to be read from; the longer one lets 32 bytes be classified at once.
  std::string long_pad;
  for (int i = 0; i < 13; ++i) long_pad += "\x1b[m";
  for (const auto& c : cases) {
    for (bool split : {false, true}) {
      for (const std::string& pad : {std::string("\x1b[m\x1b[m\x1b[m"), long_pad}) {
        auto t = make(200, 100);
        t.write("\x1b[4;4H");
        const std::string bytes = c.seq + pad;
        write_bytes(t, bytes, split);
        EXPECT_EQ(t.cursor_row(), c.row < 0 ? 3 : c.row) << c.seq << (split ? " split" : "") << pad.size();
        EXPECT_EQ(t.cursor_col(), c.col < 0 ? 3 : c.col) << c.seq << (split ? " split" : "") << pad.size();
      }
    }
  }
}

// Inside an escape or control sequence the bytes of a character (and DEL) are
// skipped, as tmux does: the sequence goes on and its next byte ends it. In
// the ground state a character cut short by ESC is U+FFFD, as any ill-formed
// UTF-8 is (tmux drops it).
TEST(Terminal, CharacterBytesInsideSequences) {
  struct Case {
    std::string bytes;
    std::string row;
    int col;
  } cases[] = {
      {"a\x1b\xc3\xa9" "b", "a", 1},
      {"a\x1b\xe4\xb8\xad" "xyz", "ayz", 3},
      {"a\x1b\x9b" "Ab", "ab", 2},
      {"a\x1b(\xc3\xa9" "0q\x1b(B", "a\u2500", 2},
      {"a\x1b[\xe4\xb8\xad" "2\xc3\xa9" "5\x7f" "Cb", "a" + std::string(25, ' ') + "b", 27},
      {"a\x1b]0;t\x1b\xc3\xa9\\b", "ab", 2},
      {"a\x1bP\xc3\xa9q\x1b\\b", "ab", 2},
      {"a\xe4\xb8\x1b[Cb", "a\uFFFD b", 4},
  };
  for (const auto& c : cases) {
    for (bool split : {false, true}) {
      auto t = make(40, 3);
      write_bytes(t, c.bytes, split);
      EXPECT_EQ(row(t, 0), c.row) << testing::PrintToString(c.bytes) << (split ? " split" : "");
      EXPECT_EQ(t.cursor_col(), c.col) << testing::PrintToString(c.bytes) << (split ? " split" : "");
    }
  }
}

// A DCS string ends only at ST, as in tmux (dcs_strings.bin of the corpus
// plays these there): an escape, CAN, SUB, a control, a character or DEL
// inside it is part of it. Its introducer ends at ESC, CAN or SUB, skipping
// controls and the bytes of characters; one it does not understand (a ':')
// is ignored up to its end.
TEST(Terminal, DcsStringsEndOnlyAtStringTerminator) {
  struct Case {
    std::string bytes;
    std::string row0, row1;
  } cases[] = {
      {"a\x1bPq\x1b" "Dx\x1b\\b", "ab", ""},
      {"a\x1bPq\x1b\xc3\xa9x\x1b\x80y\x1b\x9b" "2C\x1b\\b", "ab", ""},
      {"a\x1bPq\x1b\x7fx\x1b[2C\x1b\\b", "ab", ""},
      {"a\x1bP1;2|x\x18y\x1az\r\n\x07\x1b\\b", "ab", ""},
      {"a\x1bPq\x1b\x1b\\x\x1b\\b", "ab", ""},
      {"a\x1bP$qm\xc3\xa9\x1b]0;t\x07\x1b\\b", "ab", ""},
      {"a\x1bP=1\r\xc3\xa9\x7f;2 !q\x1b" "Dx\x1b\\b", "ab", ""},
      {"a\x1bP1;\x1b" "Db", "a", " b"},
      {"a\x1bP1:2q\x1b" "Db", "a", " b"},
      {"a\x1bP1\x18" "b\x1bP \x1a" "c\x1bP?2$\x1b[2Cd", "abc  d", ""},
  };
  for (const auto& c : cases) {
    for (bool split : {false, true}) {
      auto t = make(40, 3);
      write_bytes(t, c.bytes, split);
      const std::string trace = testing::PrintToString(c.bytes) + (split ? " split" : "");
      EXPECT_EQ(row(t, 0), c.row0) << trace;
      EXPECT_EQ(row(t, 1), c.row1) << trace;
      EXPECT_EQ(t.title(), "") << trace;
    }
  }
}

// A string sequence left open is given up once its time has passed, as tmux
// gives up on one after 5 s: what comes after it shows again, and an OSC cut
// short sets nothing.
TEST(Terminal, AStringSequenceLeftOpenIsGivenUp) {
  const std::string openers[] = {"\x1bPq\x1b" "D", "\x1bP1;", "\x1b]0;t", "\x1b_x", "\x1bXx"};
  std::vector<Terminal> terminals;
  for (const std::string& opener : openers) {
    Options options;
    options.cols = 20;
    options.rows = 3;
    options.string_timeout = std::chrono::milliseconds(10);
    auto t = Terminal::create(options);
    ASSERT_TRUE(t);
    t->write("a" + opener);
    terminals.push_back(std::move(*t));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (std::size_t i = 0; i < terminals.size(); ++i) {
    terminals[i].write("b\x1b\\c");
    EXPECT_EQ(row(terminals[i], 0), "abc") << testing::PrintToString(openers[i]);
    EXPECT_EQ(terminals[i].title(), "") << testing::PrintToString(openers[i]);
  }
}

TEST(Terminal, SplitWritesMatchWholeWrites) {
  std::string stream =
      "\x1b[38:2::10:20:30;48;5;99;1;4:3;58:2::7:8:9mZ\x1b[38;2;1;2;3;48;2;250;251;252;3mW"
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

// Parameters are read many at a time when the bytes are there: random SGR
// sequences (numbers of up to five digits, empty ones, ':' and ';', lengths
// around the 32 bytes read at once) style the cells as when fed a byte at a time.
TEST(Terminal, RandomSgrSplitMatchesWhole) {
  std::mt19937 rng(5);
  std::string stream;
  for (int k = 0; k < 400; ++k) {
    stream += "\x1b[";
    const int params = static_cast<int>(rng() % 14);
    for (int i = 0; i < params; ++i) {
      if (i > 0) stream += rng() % 8 == 0 ? ':' : ';';
      static constexpr int picks[] = {0, 1, 2, 5, 38, 48, 58, 4, 7, 22, 31, 97, 107, 255, 1000, 65535, 99999};
      const int v = picks[rng() % std::size(picks)];
      if (rng() % 7 != 0) stream += std::to_string(v);
    }
    stream += 'm';
    stream += static_cast<char>('a' + k % 26);
  }
  auto whole = make(40, 12);
  whole.write(stream);
  auto split = make(40, 12);
  for (char ch : stream) split.write(std::string_view(&ch, 1));
  RowBuffer a, b;
  for (std::uint16_t y = 0; y < 12; ++y) {
    ASSERT_TRUE(whole.read_screen_row(y, a));
    ASSERT_TRUE(split.read_screen_row(y, b));
    EXPECT_EQ(a.utf8(), b.utf8());
    for (std::size_t x = 0; x < a.cells.size(); ++x) EXPECT_EQ(a.cells[x].style, b.cells[x].style) << y << ',' << x;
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

namespace {

// Everything a reader can see of a terminal, row by row and cell by cell.
std::vector<std::string> dump(const Terminal& t) {
  std::vector<std::string> out;
  const auto color = [](const Color& c) {
    return fmt::format("{}.{}.{}.{}.{}", static_cast<int>(c.kind), c.index, c.rgb.r, c.rgb.g, c.rgb.b);
  };
  RowBuffer rb;
  for (const ScreenKind s : {ScreenKind::Primary, ScreenKind::Alternate}) {
    if (!t.screen_exists(s)) continue;
    const auto cursor = t.cursor_record(s);
    EXPECT_TRUE(cursor);
    out.push_back(fmt::format("screen {} cursor {},{} above {} wrap {}", static_cast<int>(s), cursor->col,
                              cursor->row, cursor->scrollback, cursor->pending_wrap));
    for (std::uint64_t i = 0; i < *t.total_rows(s); ++i) {
      EXPECT_TRUE(t.read_row(s, i, rb));
      std::string line = fmt::format("{}{}|", rb.continuation ? '<' : ' ', rb.wrapped ? '>' : ' ');
      for (const CellInfo& c : rb.cells) {
        const Style& st = c.style;
        line += fmt::format("{}{}{}", static_cast<int>(c.width), static_cast<int>(c.content), c.cp_count);
        for (const char32_t cp : rb.text(c)) line += fmt::format(":{:x}", static_cast<std::uint32_t>(cp));
        if (!st.is_default()) {
          line += fmt::format("[{} {} {} {}{}{}{}{}{}{}{}{}]", color(st.fg), color(st.bg), color(st.underline_color),
                              static_cast<int>(st.underline), st.bold, st.italic, st.faint, st.blink, st.inverse,
                              st.invisible, st.strikethrough, st.overline);
        }
        if (c.hyperlink != 0) line += fmt::format("<{}>", t.hyperlink_uri(c.hyperlink));
        line += ' ';
      }
      out.push_back(std::move(line));
    }
  }
  std::string modes;
  for (std::uint16_t m = 0; m < 0xFFFF; ++m) {
    if (is_known_mode(m)) modes += *t.mode(m) ? '1' : '0';
  }
  out.push_back(fmt::format("active {} cursor {},{} visible {} shape {} modes {} title {} margins {} scrollback {}",
                            static_cast<int>(t.active_screen()), t.cursor_col(), t.cursor_row(), t.cursor_visible(),
                            t.cursor_shape(), modes, t.title(), t.format_scroll_margins(), t.scrollback_bytes()));
  return out;
}

// Styled, wide, combined and linked text that scrolls into the history.
std::string busy_output(int lines, int seed) {
  std::string s;
  for (int i = 0; i < lines; ++i) {
    const int k = seed + i;
    s += fmt::format("\x1b[38;5;{}m{} \x1b[1;48;2;{};9;9m\xe4\xb8\xad\x1b[0m e\xcc\x81 ", k % 256, k, k % 256);
    if (k % 3 == 0) s += fmt::format("\x1b]8;;http://x/{}\x1b\\link\x1b]8;;\x1b\\", k % 7);
    s += fmt::format(" plain line {} that wraps at twenty columns\r\n", k);
  }
  return s;
}

}  // namespace

// A clone reads as the terminal did when it was made, shares its history and
// then goes its own way: writing, resizing or dropping either one leaves the
// other as it was (also its parser in the middle of a sequence).
TEST(Terminal, CloneIsAnIndependentCopy) {
  auto original = make(20, 5, 8 * 1024);
  original.write(busy_output(120, 0));
  original.write("\x1b[?2004h\x1b]2;the title\x07\x1b[2;4r\x1b[3 q\x1b[3");
  auto clone = original.clone();
  ASSERT_TRUE(clone);
  EXPECT_EQ(dump(*clone), dump(original));
  ASSERT_GT(original.scrollback_rows(ScreenKind::Primary), 20u);
  original.write("1mA");
  clone->write("1mA");
  EXPECT_EQ(dump(*clone), dump(original));

  const auto cloned = dump(*clone);
  // The original's history moves on past every row the clone shares.
  original.write("\x1b[r" + busy_output(400, 1000));
  ASSERT_TRUE(original.resize(13, 7));
  original.write("\x1b[?1049h alternate");
  EXPECT_EQ(dump(*clone), cloned);

  const auto kept = dump(original);
  clone->write("\x1b[r" + busy_output(50, 5000));
  ASSERT_TRUE(clone->resize(31, 3));
  EXPECT_EQ(dump(original), kept);

  const auto written = dump(*clone);
  auto second = clone->clone();
  ASSERT_TRUE(second);
  clone = std::move(original);
  EXPECT_EQ(dump(*second), written);
  EXPECT_EQ(dump(*clone), kept);
}

// The original is fed on one thread while a clone is read and dropped on
// another (the threads share only the history's rows).
TEST(Terminal, CloneIsReadOnAnotherThread) {
  auto original = make(40, 10, 64 * 1024);
  original.write(busy_output(300, 0));
  for (int round = 0; round < 3; ++round) {
    auto clone = original.clone();
    ASSERT_TRUE(clone);
    const auto before = dump(*clone);
    std::thread reader([&] {
      for (int i = 0; i < 3; ++i) EXPECT_EQ(dump(*clone), before);
      *clone = make(5, 5);
    });
    original.write(busy_output(300, 1000 * (round + 1)));
    reader.join();
  }
}

// A history ring reserved ahead of its rows keeps the rows a ring grown row by
// row keeps: while the oldest rows go as new ones come (the ring wraps around
// its end), as rows go in and out in the middle of a scroll region, past the
// reserved room and after the history is cleared.
TEST(Terminal, AReservedHistoryKeepsTheRowsOfAGrownOne) {
  const std::string feeds[] = {
      [] {
        std::string s;
        for (int i = 1; i <= 300; ++i) s += fmt::format("line {}\r\n", i);
        return s;
      }(),
      "\x1b[2;4r\x1b[3;1H\x1b[2L\x1b[1M\x1b[r\x1b[5;1H",
      [] {
        std::string s;
        for (int i = 301; i <= 1400; ++i) s += fmt::format("more {}\r\n", i);
        return s;
      }(),
      "\x1b[3J", "after 1\r\nafter 2\r\nafter 3\r\n",
  };
  struct Case {
    std::uint64_t reserved;
    std::uint64_t history_bytes;  // small: the oldest rows go early
  };
  for (const Case c : {Case{1, 1 << 20}, Case{7, 1 << 20}, Case{37, 4096}, Case{130, 4096}, Case{1000, 1 << 20},
                       Case{1000, 4096}}) {
    SCOPED_TRACE(fmt::format("reserved {} rows, history of {} bytes", c.reserved, c.history_bytes));
    Terminal grown = make(20, 5, c.history_bytes);
    Terminal reserved = make(20, 5, c.history_bytes);
    reserved.reserve_scrollback(c.reserved);
    for (const std::string& feed : feeds) {
      grown.write(feed);
      reserved.write(feed);
      ASSERT_EQ(all_rows(reserved), all_rows(grown));
    }
  }
}
