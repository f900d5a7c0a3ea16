// Serialising real emulator states, byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "repaint-serializer/repaint.h"

namespace orvel::repaint {
namespace {


std::string repaint_of(vt::Terminal& t) {
  auto r = serialize_terminal_repaint(t);
  EXPECT_TRUE(r.has_value()) << r.error();
  return r ? r->stream : std::string();
}

vt::Terminal make_terminal(std::uint16_t cols, std::uint16_t rows, std::string_view output) {
  auto t = vt::Terminal::create(cols, rows, 1 << 20);
  EXPECT_TRUE(t.has_value());
  t->write(output);
  return std::move(*t);
}

TEST(RepaintTest, EmptyTerminalIsEmpty) {
  auto t = make_terminal(20, 5, "");
  EXPECT_EQ(repaint_of(t), "");
}

TEST(RepaintTest, TextLineAndCursor) {
  auto t = make_terminal(20, 5, "ab");
  auto r = serialize_terminal_repaint(t);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stream, "ab");
  EXPECT_EQ(r->cursor_col, 2);
  EXPECT_EQ(r->cursor_row, 0);
}

TEST(RepaintTest, RgbEqualToPaletteEntry) {
  auto t = make_terminal(20, 2, "\x1b[38;2;255;0;0mA\x1b[38;2;1;2;3mB\x1b[0m");
  EXPECT_EQ(repaint_of(t), "\x1b[91mA\x1b[38;2;1;2;3mB\x1b[0m");
}

TEST(RepaintTest, HyperlinkKeepsItsRealTarget) {
  auto t = make_terminal(30, 2, "go \x1b]8;;https://example.com/x?y=1\x1b\\here\x1b]8;;\x1b\\!");
  EXPECT_EQ(repaint_of(t), "go \x1b]8;;https://example.com/x?y=1\x1b\\here\x1b]8;;\x1b\\!");
}

TEST(RepaintTest, AlternateScreen) {
  // Primary text, then a full-screen program drawing in blue on white.
  auto t = make_terminal(10, 3, "ab\x1b[?1049h\x1b[H\x1b[34;47mxy");
  // The switch happens in the default pen (it clears the screen with the pen's
  // background); the default blanks after "xy" switch back, the cursor's pen comes last.
  EXPECT_EQ(repaint_of(t), "ab\x1b[?1049h\x1b[H\x1b[34;47mxy\x1b[0m\x1b[34;47m");
  // A coloured primary pen keeps its background through the switch, which
  // saves it for leaving the alternate screen; the alternate screen is then
  // cleared again without it (that terminal cleared it red: its rows say so
  // themselves).
  auto c = make_terminal(10, 3, "\x1b[1;41mab\x1b[?1049h\x1b[0mx");
  EXPECT_EQ(repaint_of(c),
            "\x1b[41;1mab\x1b[0m\x1b[41;1m\x1b[?1049h\x1b[49m\x1b[2J\x1b[H\x1b[41;22m\x1b[2X\x1b[2C\x1b[0mx"
            "\x1b[41m\x1b[7X\r\n\x1b[10X\r\n\x1b[10X\x1b[2A\x1b[3C\x1b[0m");
}

TEST(RepaintTest, ModesAndMargins) {
  auto t = make_terminal(10, 5, "\x1b[?2004h\x1b[?1000h\x1b[?1002h\x1b[?1003h\x1b[?1h\x1b[?7l\x1b[2;4r\x1b[4h\x1b[?25l");
  // The margins home the cursor, so it is put back after them.
  EXPECT_EQ(repaint_of(t), "\x1b[?1h\x1b[?7l\x1b[2;4r\x1b[1;1H\x1b[4h\x1b[?2004h\x1b[?1003h\x1b[?25l");
  // With origin mode the cursor goes back relative to the region.
  auto o = make_terminal(10, 5, "\x1b[2;4r\x1b[?6h\x1b[2;3H");
  EXPECT_EQ(repaint_of(o), "\x1b[2B\x1b[2C\x1b[?6h\x1b[2;4r\x1b[2;3H");
}

// A wrap left pending anywhere is pending again after a restore: the active
// cursor's and, while the alternate screen is active, the saved primary one's,
// at the last column or at a right margin (set now or gone since).
TEST(RepaintTest, PendingWrapIsRecreated) {
  struct Case {
    const char* output;
    const char* next;  // written to both afterwards
  } cases[] = {
      {"0123456789", "X"},
      {"0123456789\x1b[?1049h\x1b[Hx", "\x1b[?1049lY"},
      {"0123456789\x1b[?1049h\x1b[?7l\x1b[Hx", "\x1b[?7h\x1b[?1049lY"},   // saved whatever the mode
      {"abc\x1b[3;1H01234567\xe4\xb8\x80\x1b[?1049h", "\x1b[?1049lY"},  // a wide character
      {"\x1b[?69h\x1b[1;5sabcde\x1b[?1049h", "\x1b[?1049lY"},             // at the right margin
      {"\x1b[?69h\x1b[1;5sabcde\x1b[?69l", "X"},                           // the margin since gone
      {"\x1b[?69h\x1b[1;5sabcde\x1b[?69l\x1b[?69h", "X"},
      {"\x1b[2;3r\x1b[?69h\x1b[1;5sabcde\x1b[?69l", "X"},
      {"\x1b[2;3r\x1b[?6h\x1b[?69h\x1b[1;5s\x1b[31mabc\xe4\xb8\x80\x1b[?69l", "X"},
  };
  for (const Case& c : cases) {
    auto original = make_terminal(10, 4, c.output);
    auto r = serialize_terminal_repaint(original);
    ASSERT_TRUE(r) << r.error();
    auto copy = make_terminal(10, 4, "");
    restore_repaint(copy, r->stream, r->cursor_row, r->cursor_col, original.cursor_visible());
    const auto saved = [](const vt::Terminal& t) {
      auto rec = t.cursor_record(vt::ScreenKind::Primary);
      return std::tuple(rec->col, rec->row, rec->pending_wrap);
    };
    ASSERT_TRUE(original.cursor_pending_wrap() || std::get<2>(saved(original))) << c.output;
    EXPECT_EQ(copy.cursor_pending_wrap(), original.cursor_pending_wrap()) << c.output;
    EXPECT_EQ(saved(copy), saved(original)) << c.output;
    original.write(c.next);
    copy.write(c.next);
    for (std::uint16_t row = 0; row < 4; ++row) {
      vt::RowBuffer a, b;
      ASSERT_TRUE(original.read_screen_row(row, a));
      ASSERT_TRUE(copy.read_screen_row(row, b));
      EXPECT_EQ(b.utf8(), a.utf8()) << c.output << " row " << row;
    }
    EXPECT_EQ(copy.cursor_row(), original.cursor_row()) << c.output;
    EXPECT_EQ(copy.cursor_col(), original.cursor_col()) << c.output;
    EXPECT_EQ(copy.margin_left(), original.margin_left()) << c.output;
    EXPECT_EQ(copy.margin_right(), original.margin_right()) << c.output;
  }
}

}  // namespace
}  // namespace orvel::repaint
