#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "repaint-serializer/repaint.h"

namespace orvel::repaint {
namespace {

Palette palette() { return vt::default_palette(); }

Pen fg(Colour c) {
  Pen p;
  p.fg = c;
  return p;
}
Pen bg(Colour c) {
  Pen p;
  p.bg = c;
  return p;
}

// A row of `cols` cells: each character of `text` a narrow text cell with
// `pen`, ' ' a blank with `pen`'s background, the rest blank default cells.
Row make_row(std::string_view text, std::size_t cols, Pen pen = {}, bool continuation = false) {
  Row row;
  row.continuation = continuation;
  for (std::size_t i = 0; i < cols; ++i) {
    Cell c;
    if (i < text.size()) {
      if (text[i] == ' ') {
        c.pen.bg = pen.bg;
      } else {
        c.text = std::string(1, text[i]);
        c.pen = pen;
      }
    }
    row.cells.push_back(c);
  }
  return row;
}

std::string write(std::uint16_t cols, std::uint16_t rows, const std::vector<Row>& content,
                  CursorRecord cursor = {}) {
  const Palette pal = palette();
  ScreenWriter w(cols, rows, content.size(), pal);
  for (const Row& r : content) w.add_row(r);
  return w.finish(cursor);
}

// ---- colours and SGR

TEST(SgrTest, ColourParametersFollowThePalette) {
  const Palette pal = palette();
  struct Case {
    Colour colour;
    int base;
    std::string expected;
  } cases[] = {
      {Colour::none(), 30, "39"},
      {Colour::none(), 40, "49"},
      {Colour::palette(1), 30, "31"},
      {Colour::palette(4), 40, "44"},
      {Colour::palette(9), 30, "91"},
      {Colour::palette(15), 40, "107"},
      {Colour::palette(16), 30, "38;5;16"},
      {Colour::palette(255), 40, "48;5;255"},
      {Colour::from_rgb(0xff, 0x00, 0x00), 30, "91"},      // palette entry 9, and no lower one
      {Colour::from_rgb(0xff, 0x00, 0x00), 40, "101"},
      {Colour::from_rgb(0xff, 0x00, 0x5f), 30, "38;5;197"},
      {Colour::from_rgb(0xff, 0x00, 0x01), 30, "38;2;255;0;1"},
  };
  for (const Case& c : cases) {
    std::string out;
    push_color_params(c.base, c.colour, pal, out);
    EXPECT_EQ(out, c.expected);
  }
  // Entry 196 is ff0000 in the cube, but entry 9 comes first.
  EXPECT_EQ(pal[196], (Rgb{0xff, 0, 0}));
}

TEST(SgrTest, FirstEqualPaletteEntryWins) {
  Palette pal = palette();
  pal[9] = Rgb{1, 2, 3};  // ff0000 is now only entry 196
  std::string out;
  push_color_params(30, Colour::from_rgb(0xff, 0, 0), pal, out);
  EXPECT_EQ(out, "38;5;196");
  EXPECT_EQ(write_sgr(fg(Colour::from_rgb(0xff, 0, 0)), pal), "\x1b[38;5;196m");
}

TEST(SgrTest, DiffBetweenPens) {
  const Palette pal = palette();
  Pen bold;
  bold.bold = true;
  Pen faint;
  faint.faint = true;
  Pen styled;
  styled.fg = Colour::palette(2);
  styled.bg = Colour::palette(200);
  styled.inverse = true;
  styled.underline = vt::Underline::Curly;
  styled.underline_color = Colour::from_rgb(1, 2, 3);
  styled.overline = styled.blink = styled.invisible = styled.italic = styled.strikethrough = true;
  Pen under_idx;
  under_idx.underline = vt::Underline::Double;
  under_idx.underline_color = Colour::palette(5);

  EXPECT_EQ(sgr_style_diff(Pen{}, Pen{}, pal), "");
  EXPECT_EQ(sgr_style_diff(Pen{}, bold, pal), "0");
  EXPECT_EQ(sgr_style_diff(bold, Pen{}, pal), "1");
  EXPECT_EQ(sgr_style_diff(faint, bold, pal), "22;2");
  EXPECT_EQ(sgr_style_diff(styled, Pen{}, pal), "32;48;5;200;7;4:3;58:2::1:2:3;53;5;8;3;9");
  Pen plain_fg = fg(Colour::palette(2));
  EXPECT_EQ(sgr_style_diff(plain_fg, styled, pal), "49;27;24;59;55;25;28;23;29");
  EXPECT_EQ(sgr_style_diff(under_idx, Pen{}, pal), "4:2;58:5:5");
  // Dropping the underline colour resets it.
  Pen under_plain;
  under_plain.underline = vt::Underline::Double;
  EXPECT_EQ(sgr_style_diff(under_plain, under_idx, pal), "4:2;59");
  // An RGB colour equal to a palette entry equals that entry.
  EXPECT_EQ(sgr_style_diff(fg(Colour::from_rgb(0xcd, 0, 0)), fg(Colour::palette(1)), pal), "");
  EXPECT_EQ(write_sgr(Pen{}, pal), "");
}

// ---- rows

TEST(ScreenWriterTest, TextAtTopLeftNeedsNoMovesOrSgr) {
  CursorRecord cursor;
  cursor.col = 2;
  EXPECT_EQ(write(10, 3, {make_row("ab", 10), make_row("", 10), make_row("", 10)}, cursor), "ab");
}

TEST(ScreenWriterTest, EmptyScreenWritesNothing) {
  EXPECT_EQ(write(10, 2, {make_row("", 10), make_row("", 10)}), "");
}

TEST(ScreenWriterTest, PaletteColourThenDefault) {
  Row row = make_row("ab", 6, fg(Colour::palette(1)));
  row.cells[2].text = "c";  // default pen
  CursorRecord cursor;
  cursor.col = 3;
  EXPECT_EQ(write(6, 1, {row}, cursor), "\x1b[31mab\x1b[0mc");
}

TEST(ScreenWriterTest, ColouredBlankRunBetweenWords) {
  // "ab", five blanks with palette background 4, "cd".
  Row row = make_row("ab", 12);
  for (int i = 2; i < 7; ++i) row.cells[i].pen.bg = Colour::palette(4);
  row.cells[7].text = "c";
  row.cells[8].text = "d";
  CursorRecord cursor;
  cursor.col = 9;
  EXPECT_EQ(write(12, 1, {row}, cursor), "ab\x1b[44m\x1b[5X\x1b[5C\x1b[0mcd");
}

TEST(ScreenWriterTest, DefaultBlankRunIsACursorMove) {
  Row row = make_row("a   b", 10);
  CursorRecord cursor;
  cursor.col = 5;
  EXPECT_EQ(write(10, 1, {row}, cursor), "a\x1b[3Cb");
}

TEST(ScreenWriterTest, TrailingBlanks) {
  // Default trailing blanks write nothing; coloured ones an erase only.
  CursorRecord cursor;
  cursor.col = 2;
  EXPECT_EQ(write(6, 1, {make_row("ab", 6)}, cursor), "ab");
  Row row = make_row("ab", 6);
  for (int i = 2; i < 6; ++i) row.cells[i].pen.bg = Colour::palette(2);
  // Content ends at the first coloured blank; the cursor is already there.
  EXPECT_EQ(write(6, 1, {row}, cursor), "ab\x1b[42m\x1b[4X\x1b[0m");
}

TEST(ScreenWriterTest, ExactlyFullRowWrapsWithoutSeparator) {
  CursorRecord cursor;
  cursor.row = 1;
  cursor.col = 2;
  EXPECT_EQ(write(4, 3, {make_row("abcd", 4), make_row("ef", 4, {}, true), make_row("", 4)}, cursor), "abcdef");
}

TEST(ScreenWriterTest, SoftWrapAfterBlankUsesHyphens) {
  // "abc" then a blank in the last column, continued by "de".
  CursorRecord cursor;
  cursor.row = 1;
  cursor.col = 2;
  EXPECT_EQ(write(4, 2, {make_row("abc", 4), make_row("de", 4, {}, true)}, cursor),
            "abc--\x1b[1D\x1b[1X\x1b[A\x1b[3C\x1b[1X\x1b[3D\x1b[B" "de");
}

TEST(ScreenWriterTest, WholeBlankSoftWrappedRowKeepsItsWrap) {
  CursorRecord cursor;
  cursor.row = 1;
  cursor.col = 1;
  EXPECT_EQ(write(4, 3, {make_row("", 4), make_row("x", 4, {}, true), make_row("", 4)}, cursor),
            "-----\x1b[1D\x1b[1X\x1b[A\x1b[3X\x1b[3C\x1b[1X\x1b[3D\x1b[B"
            "x");
}

TEST(ScreenWriterTest, SoftWrapWithColourChangeUsesOneHyphen) {
  // Full row, but the next row's first cell has another background.
  Row next = make_row("e", 4, bg(Colour::palette(1)), true);
  CursorRecord cursor;
  cursor.row = 1;
  cursor.col = 1;
  cursor.pen = bg(Colour::palette(1));
  // The default blanks after "e" switch back to the default pen.
  EXPECT_EQ(write(4, 2, {make_row("abcd", 4), next}, cursor), "abcd-\x1b[1D\x1b[1X\x1b[41me\x1b[0m\x1b[41m");
}

TEST(ScreenWriterTest, WideCharacterSkippingTheLastColumnJoins) {
  Row first = make_row("abc", 4);
  first.cells[3].width = 0;  // spacer head
  Row next = make_row("", 4, {}, true);
  next.cells[0].text = "\xe4\xb8\x80";  // U+4E00
  next.cells[0].width = 2;
  next.cells[1].width = 0;
  CursorRecord cursor;
  cursor.row = 1;
  cursor.col = 2;
  EXPECT_EQ(write(4, 2, {first, next}, cursor), "abc\xe4\xb8\x80");
}

TEST(ScreenWriterTest, LinksOpenAtTheirFirstCellAndCloseAtRowEnd) {
  Row row = make_row("see xy", 8);
  for (int i = 4; i < 6; ++i) row.cells[i].link = "https://example.com/a";
  CursorRecord cursor;
  cursor.col = 6;
  EXPECT_EQ(write(8, 1, {row}, cursor),
            "see\x1b[1C\x1b]8;;https://example.com/a\x1b\\xy\x1b]8;;\x1b\\");
  EXPECT_EQ(sanitize_link("ht\x1btp\x7f://a\n"), "http://a");
  EXPECT_EQ(sanitize_link("\x1b\x07"), std::nullopt);
}

TEST(ScreenWriterTest, TextThatWouldJoinTheCellBeforeIsSeparated) {
  // U+0600 joins whatever follows it; a sequence between ends the cluster
  // (a hyperlink's does not).
  auto row_of = [](std::vector<std::string> texts, std::optional<std::string> first_link = std::nullopt) {
    Row row = make_row("", 8);
    for (std::size_t i = 0; i < texts.size(); ++i) row.cells[i].text = texts[i];
    row.cells[0].link = first_link;
    return row;
  };
  CursorRecord cursor;
  cursor.col = 3;
  EXPECT_EQ(write(8, 1, {row_of({"m\xd8\x80", "\xef\xbf\xbd", "e\xcc\x81"})}, cursor),
            "m\xd8\x80\x1b[m\xef\xbf\xbd" "e\xcc\x81");
  cursor.col = 2;
  EXPECT_EQ(write(8, 1, {row_of({"k\xd8\x80", "\xe4\xb8\xad"}, "u")}, cursor),
            "\x1b]8;;u\x1b\\k\xd8\x80\x1b]8;;\x1b\\\x1b[m\xe4\xb8\xad");
}

TEST(ScreenWriterTest, ScrollbackWritesAllRowsAndMovesToTheCursor) {
  // Four rows, two of them scrollback; cursor at screen row 0, column 1.
  CursorRecord cursor;
  cursor.rows_above = 2;
  cursor.row = 0;
  cursor.col = 1;
  EXPECT_EQ(write(4, 2, {make_row("a", 4), make_row("b", 4), make_row("c", 4), make_row("", 4)}, cursor),
            "a\r\nb\r\nc\r\n\x1b[1A\x1b[1C");
}

TEST(ScreenWriterTest, CursorAfterTextInLastColumnMovesFromThatColumn) {
  CursorRecord cursor;
  cursor.col = 1;
  EXPECT_EQ(write(4, 1, {make_row("abcd", 4)}, cursor), "abcd\x1b[2D");
  // Staying in the last column keeps the wrap pending only when it was.
  cursor.col = 3;
  cursor.pending_wrap = true;
  EXPECT_EQ(write(4, 1, {make_row("abcd", 4)}, cursor), "abcd");
  cursor.pending_wrap = false;
  EXPECT_EQ(write(4, 1, {make_row("abcd", 4)}, cursor), "abcd\x1b[1D\x1b[1C");
  // Rows written after it: the last cell is written again to leave the wrap pending.
  cursor.pending_wrap = true;
  cursor.wrap_cell = make_row("d", 1).cells[0];
  EXPECT_EQ(write(4, 2, {make_row("abcd", 4), make_row("e", 4)}, cursor), "abcd\r\ne\x1b[1A\x1b[2Cd");
  cursor.wrap_cell = Cell{};  // a blank becomes a space in its background
  cursor.wrap_cell.pen.bg = Colour::palette(4);
  EXPECT_EQ(write(4, 2, {make_row("abc", 4), make_row("e", 4)}, cursor), "abc\r\ne\x1b[1A\x1b[2C\x1b[44m \x1b[0m");
}

TEST(ScreenWriterTest, CursorPenIsSetLast) {
  CursorRecord cursor;
  cursor.col = 1;
  cursor.pen.bold = true;
  EXPECT_EQ(write(4, 1, {make_row("a", 4)}, cursor), "a\x1b[1m");
}

TEST(ScreenWriterTest, OneColumnTerminalDoesNotFail) {
  CursorRecord cursor;
  cursor.row = 2;
  EXPECT_EQ(write(1, 3, {make_row("a", 1), make_row("b", 1, {}, true), make_row(" ", 1, {}, true)}, cursor),
            "ab-\x1b[1D\x1b[1X");
}

}  // namespace
}  // namespace orvel::repaint
