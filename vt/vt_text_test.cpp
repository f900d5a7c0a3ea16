// The emulator's text: wide characters, grapheme clusters and zero-width
// characters, hyperlinks, the scrollback and its budget, resizing and reflow.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "os/utf8.h"
#include "vt/terminal.h"
#include "vt/vt_test_support.h"

using namespace orvel::vt;
using namespace orvel::vt::test;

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

  // rows are bounded too, 10,000 unless set: plain rows are small enough that
  // a byte budget alone keeps many times more
  for (auto [limit, want] : {std::pair<std::uint64_t, std::uint64_t>{kDefaultScrollbackRows, 10000}, {300, 300}, {0, 0}}) {
    auto l = Terminal::create(Options{80, 24, std::uint64_t{80} * (24 + 10000) * 20, limit});
    ASSERT_TRUE(l);
    for (int i = 0; i < 12000; ++i) l->write(fmt::format("{:078}\r\n", i));
    EXPECT_EQ(l->scrollback_rows(ScreenKind::Primary), want) << limit;
    if (want == 0) continue;
    RowBuffer first;
    ASSERT_TRUE(l->read_row(ScreenKind::Primary, 0, first));
    EXPECT_EQ(rtrim(first.utf8()), fmt::format("{:078}", 12000 - 23 - want)) << limit;
    if (want > 1000) continue;
    l->reset();
    l->write(std::string(3 * 80 * want, 'x'));  // one long line: its rows count one by one
    EXPECT_EQ(l->scrollback_rows(ScreenKind::Primary), want) << limit;
  }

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

// A plain scrollback row read whole says what reading it cell by cell says;
// any other row is left to read_row.
TEST(Terminal, PlainScrollbackRowsReadAsTheirCells) {
  auto t = make(12, 2, 1 << 20);
  t.write("plain text\r\n");                       // default style, blanks after it
  t.write("\x1b[1;31m red  bold \x1b[0m\r\n");    // one style, a blank inside
  t.write("abcdefghijklmnopq\r\n");                // soft-wrapped: continues above
  t.write("\x1b[44m bg \x1b[0m\r\n");              // written spaces are text: plain
  t.write("\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\\r\n");  // a link: not plain
  t.write("\x1b[44m\x1b[K\x1b[0m\r\n");            // erased in colour: not plain
  t.write("\xe4\xb8\xad\r\n\r\n\r\n");             // not ASCII: not plain
  std::size_t plain_rows = 0;
  const std::uint64_t history = t.scrollback_rows(ScreenKind::Primary);
  for (std::uint64_t r = 0; r < history + 2; ++r) {
    PlainRow plain;
    RowBuffer cells;
    ASSERT_TRUE(t.read_row(ScreenKind::Primary, r, cells));
    const auto read = t.read_plain_row(ScreenKind::Primary, r, plain);
    ASSERT_TRUE(read);
    if (!*read) continue;
    ++plain_rows;
    EXPECT_EQ(plain.continuation, cells.continuation) << r;
    EXPECT_EQ(plain.wrapped, cells.wrapped) << r;
    ASSERT_EQ(cells.cells.size(), 12u);
    for (std::size_t x = 0; x < cells.cells.size(); ++x) {
      const CellInfo& c = cells.cells[x];
      const char byte = x < plain.bytes.size() ? plain.bytes[x] : '\0';
      EXPECT_EQ(c.width, CellWidth::Narrow);
      EXPECT_EQ(c.hyperlink, 0u);
      if (byte == 0) {
        EXPECT_EQ(c.cp_count, 0u) << r << ":" << x;
        EXPECT_EQ(c.style, Style{}) << r << ":" << x;
      } else {
        ASSERT_EQ(c.cp_count, 1u) << r << ":" << x;
        EXPECT_EQ(cells.text(c)[0], static_cast<char32_t>(byte)) << r << ":" << x;
        EXPECT_EQ(c.style, plain.style) << r << ":" << x;
      }
    }
  }
  EXPECT_EQ(plain_rows, 5u);  // the wrapped line is two rows
  PlainRow out;
  EXPECT_FALSE(t.read_plain_row(ScreenKind::Primary, history + 2, out));
}

TEST(Terminal, ReflowOnResize) {
  auto t = make(10, 4, 1 << 20);
  t.write("0123456789abcde\r\nxy");
  EXPECT_EQ(screen(t), "0123456789|abcde|xy");
  // blank rows below the cursor stay: the top row goes into the scrollback
  ASSERT_TRUE(t.resize(5, 4));
  EXPECT_EQ(screen(t), "56789|abcde|xy");
  EXPECT_EQ(t.scrollback_rows(ScreenKind::Primary), 1u);
  EXPECT_EQ(t.cursor_row(), 2);
  EXPECT_EQ(t.cursor_col(), 2);
  ASSERT_TRUE(t.resize(20, 4));
  EXPECT_EQ(screen(t), "0123456789abcde|xy");
  EXPECT_EQ(t.scrollback_rows(ScreenKind::Primary), 0u);
  EXPECT_EQ(t.cursor_row(), 1);
  EXPECT_EQ(t.cursor_col(), 2);
  RowBuffer rb;
  ASSERT_TRUE(t.read_screen_row(0, rb));
  EXPECT_FALSE(rb.wrapped);

  // narrowing pushes the top rows into the scrollback and widening pulls them back
  ASSERT_TRUE(t.resize(4, 3));
  EXPECT_EQ(t.scrollback_rows(ScreenKind::Primary), 3u);
  EXPECT_EQ(screen(t), "cde|xy");
  ASSERT_TRUE(t.resize(20, 4));
  EXPECT_EQ(screen(t), "0123456789abcde|xy");
  EXPECT_EQ(t.scrollback_rows(ScreenKind::Primary), 0u);

  // wide characters do not straddle the new edge
  auto w = make(6, 3);
  w.write("ab中cd\r\n");
  ASSERT_TRUE(w.resize(3, 4));
  EXPECT_EQ(all_rows(w), (std::vector<std::string>{"ab", "中c", "d", "", "", ""}));
  ASSERT_TRUE(w.read_row(ScreenKind::Primary, 0, rb));
  EXPECT_EQ(rb.cells[2].width, CellWidth::SpacerHead);
  ASSERT_TRUE(w.resize(6, 4));
  EXPECT_EQ(all_rows(w), (std::vector<std::string>{"ab中cd", "", "", ""}));

  // clusters, styles and links keep to their cells, in the scrollback too
  auto g = make(8, 2, 1 << 20);
  g.write("\x1b]8;;u\x07" "e\xcc\x81\x1b[31mo\xcc\x82\xcc\x83\x1b]8;;\x07xa\xcc\x88\x1b[mzzzz\r\nq");
  for (auto [c, r] : {std::pair{3, 3}, std::pair{2, 2}, std::pair{8, 2}}) {
    ASSERT_TRUE(g.resize(static_cast<std::uint16_t>(c), static_cast<std::uint16_t>(r)));
    RowBuffer rb;
    std::vector<std::u32string> texts;
    std::vector<bool> red, linked;
    for (std::uint64_t i = 0; i < *g.total_rows(ScreenKind::Primary); ++i) {
      ASSERT_TRUE(g.read_row(ScreenKind::Primary, i, rb));
      for (const auto& cl : rb.cells) {
        if (!cl.has_text()) continue;
        texts.emplace_back(rb.text(cl));
        red.push_back(cl.style.fg == Color::palette(1));
        linked.push_back(g.hyperlink_uri(cl.hyperlink) == "u");
      }
    }
    EXPECT_EQ(texts, (std::vector<std::u32string>{U"e\u0301", U"o\u0302\u0303", U"x", U"a\u0308", U"z", U"z", U"z",
                                                   U"z", U"q"}))
        << c;
    EXPECT_EQ(red, (std::vector<bool>{false, true, true, true, false, false, false, false, false})) << c;
    EXPECT_EQ(linked, (std::vector<bool>{true, true, false, false, false, false, false, false, false})) << c;
  }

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
  // a shorter screen keeps the cursor on its line: rows below the cursor go
  // first, then rows above it go into the scrollback
  auto b = make(10, 5, 1 << 20);
  b.write("a\r\nb\r\nc\x1b[2;1H");
  ASSERT_TRUE(b.resize(10, 3));
  EXPECT_EQ(screen(b), "a|b|c");
  EXPECT_EQ(b.cursor_row(), 1);
  ASSERT_TRUE(b.resize(10, 1));
  EXPECT_EQ(screen(b), "b");
  EXPECT_EQ(b.cursor_row(), 0);
  EXPECT_EQ(all_rows(b), (std::vector<std::string>{"a", "b"}));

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

TEST(Terminal, LongLinesReflowWhole) {
  // One soft-wrapped line far longer than a row, with a colour a cell,
  // clusters and wide characters, narrowed and widened back: every cell keeps
  // its text and colour.
  auto t = make(80, 5, 1u << 26);
  std::string line;
  for (int i = 0; i < 12000; ++i) {
    line += fmt::format("\x1b[38;5;{}m", i % 256);
    line += i % 13 == 0 ? "\xe4\xb8\xad" : i % 7 == 0 ? "e\xcc\x81" : std::string(1, static_cast<char>('a' + i % 26));
  }
  t.write(line + "\x1b[m\r\nend");
  auto cells = [&] {
    std::vector<std::pair<std::u32string, int>> out;
    RowBuffer rb;
    for (std::uint64_t r = 0; r < *t.total_rows(ScreenKind::Primary); ++r) {
      EXPECT_TRUE(t.read_row(ScreenKind::Primary, r, rb));
      for (const auto& c : rb.cells)
        if (c.has_text()) out.emplace_back(rb.text(c), c.style.fg.index);
    }
    return out;
  };
  const auto before = cells();
  ASSERT_EQ(before.size(), 12000u + 3);
  for (std::uint16_t w : {81, 7, 80}) {
    ASSERT_TRUE(t.resize(w, 5));
    EXPECT_EQ(cells(), before) << w;
  }
  EXPECT_EQ(row(t, t.cursor_row()), "end");
}

TEST(Terminal, WideCharactersSurviveOneColumn) {
  // Each wide character gets a row of its own at one column; the line keeps
  // no wrap past its last row, and comes back whole.
  for (const std::string text : {"ab中c", "中中中中中中中中中中中中中中中中中中中中中中中中中中中中中中"}) {
    SCOPED_TRACE(text);
    auto t = make(20, 6, 1 << 20);
    t.write(text + "\r\nx");
    const auto before = all_rows(t);
    ASSERT_TRUE(t.resize(1, 6));
    RowBuffer rb;
    const std::uint64_t total = *t.total_rows(ScreenKind::Primary);
    ASSERT_TRUE(t.read_row(ScreenKind::Primary, total - 1, rb));
    EXPECT_FALSE(rb.wrapped);
    std::string joined;
    for (std::uint64_t r = 0; r < total; ++r) {
      ASSERT_TRUE(t.read_row(ScreenKind::Primary, r, rb));
      joined += rb.utf8();
      if (!rb.wrapped) joined += '|';
    }
    EXPECT_TRUE(joined.starts_with(text + "|x")) << joined;
    ASSERT_TRUE(t.resize(20, 6));
    EXPECT_EQ(all_rows(t), before);
    t.write("Z");
    EXPECT_EQ(row(t, t.cursor_row()), "xZ");
  }
}

// Written at one column, a wide character takes the shape a resize gives it:
// a row of its own, then a row for its second column (a spacer head, "^")
// where the cursor waits to wrap. It skips a column where a wide character
// would at any row's end (a row that continues a line, not right after a wrap
// and not over a wide character); without autowrap it takes the column.
// Marks join it across its second column, VS16 widens a pictograph the same
// way, and the line comes back whole at a width it fits.
TEST(Terminal, WideCharactersWrittenAtOneColumn) {
  struct Case {
    std::string bytes;
    std::string rows;  // from the top of the scrollback; "+" after a row that wraps
    int cursor_row;
    bool pending;
    std::string widened;  // the line at 8 columns
    int widened_col;
  } cases[] = {
      {"a中b中", "a+中+^+b+中+^", 5, true, "a中b中", 6},
      {"中\u0301\u2764\uFE0Fz", "中\u0301+^+\u2764\uFE0F+^+z", 4, true, "中\u0301\u2764\uFE0Fz", 5},
      {"ab\x1b[D中", "a+^+中+^", 3, true, "a中", 3},
      {"ab\x1b[D\u2764\uFE0F", "a+^+\u2764\uFE0F+^", 3, true, "a\u2764\uFE0F", 3},
      {"a中\x1b[A文", "a+文+^", 2, true, "a文", 3},
      {"\x1b[?7l中", "中", 0, false, "中", 0},
  };
  auto one_column = [](const Terminal& t) {
    std::string out;
    RowBuffer rb;
    const std::uint64_t total = *t.total_rows(ScreenKind::Primary);
    for (std::uint64_t r = 0; r < total; ++r) {
      EXPECT_TRUE(t.read_row(ScreenKind::Primary, r, rb));
      const CellInfo& c = rb.cells.at(0);
      if (c.width == CellWidth::SpacerHead) out += '^';
      else if (c.has_text()) for (char32_t cp : rb.text(c)) orvel::os::append_utf8(out, cp);
      else if (!rb.continuation) break;  // the blank rows after the text
      if (rb.wrapped) out += '+';
    }
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    auto t = make(1, 8, 1 << 20);
    t.write(c.bytes);
    EXPECT_EQ(one_column(t), c.rows);
    EXPECT_EQ(t.cursor_row(), c.cursor_row);
    EXPECT_EQ(t.cursor_pending_wrap(), c.pending);
    ASSERT_TRUE(t.resize(8, 8));
    EXPECT_EQ(row(t, 0), c.widened);
    EXPECT_EQ(t.cursor_row(), 0);
    EXPECT_EQ(t.cursor_col(), c.widened_col);
  }
}

// The alternate screen is cut, not reflowed: its rows stay where they are.
// Widened, a wide character written at one column gets its second column
// back in its row, whose wrap goes on only where the line went on past the
// row of that column, now blank; so is a column a wide character skipped at
// the old edge. A cursor waiting to wrap goes after what it waited on when
// widened, and one past a narrower edge waits to wrap there.
TEST(Terminal, AlternateScreenKeepsItsRowsThroughAResize) {
  struct Case {
    std::uint16_t cols, rows;
    std::string bytes;  // after entering the alternate screen
    std::uint16_t new_cols, new_rows;
    std::string shape;  // the rows, "+" after one that wraps, trailing blank rows left out
    int cursor_row, cursor_col;
    bool pending;
  } cases[] = {
      {1, 4, "中", 4, 4, "中", 0, 2, false},
      {1, 4, "中", 2, 4, "中", 0, 1, true},
      {1, 6, "中文", 3, 6, "中+|+|文", 2, 2, false},
      {1, 6, "a中b", 3, 6, "a+|中+|+|b", 3, 1, false},
      {1, 6, "ab\x1b[D中", 4, 6, "a+|+|中", 2, 2, false},
      {1, 6, "中\r", 4, 6, "中", 1, 0, false},
      {1, 6, "\x1b[?7l中", 4, 6, "中", 0, 0, false},
      {1, 6, "abc", 4, 6, "a+|b+|c", 2, 1, false},
      {10, 2, "abcdefghi中", 20, 2, "abcdefghi+|中", 1, 2, false},
      {10, 2, "0123456789", 20, 2, "0123456789", 0, 10, false},
      {10, 2, "0123456789", 5, 2, "01234", 0, 4, true},
      {10, 2, "01234", 3, 2, "012", 0, 2, true},
      {10, 2, "0123456789", 10, 3, "0123456789", 0, 9, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}x{} {} to {}x{}", c.cols, c.rows, testing::PrintToString(c.bytes), c.new_cols,
                             c.new_rows));
    auto t = make(c.cols, c.rows);
    t.write("\x1b[?1049h" + c.bytes);
    ASSERT_TRUE(t.resize(c.new_cols, c.new_rows));
    std::string shape;
    RowBuffer rb;
    for (std::uint16_t y = 0; y < t.rows(); ++y) {
      ASSERT_TRUE(t.read_screen_row(y, rb));
      shape += (y ? "|" : "") + rtrim(rb.utf8()) + (rb.wrapped ? "+" : "");
      for (std::size_t x = 0; x < rb.cells.size(); ++x) {
        if (rb.cells[x].width == CellWidth::Wide) {
          EXPECT_TRUE(x + 1 < rb.cells.size() && rb.cells[x + 1].width == CellWidth::SpacerTail) << y << " " << x;
        }
        if (rb.cells[x].width == CellWidth::SpacerHead) {
          EXPECT_EQ(x + 1, rb.cells.size()) << y;
        }
      }
    }
    while (shape.ends_with('|')) shape.pop_back();
    EXPECT_EQ(shape, c.shape);
    EXPECT_EQ(t.cursor_row(), c.cursor_row);
    EXPECT_EQ(t.cursor_col(), c.cursor_col);
    EXPECT_EQ(t.cursor_pending_wrap(), c.pending);
  }
}

TEST(Terminal, CursorPastTheEdgeAtOneColumn) {
  // At one column the row of a wide character's second column also holds the
  // character after it: a cursor left on that character waits to wrap there,
  // and comes back on it.
  auto t = make(20, 4, 1 << 20);
  t.write("ab中c\x1b[1;5H");
  ASSERT_TRUE(t.resize(1, 4));
  EXPECT_EQ(t.cursor_row(), 0);
  EXPECT_TRUE(t.cursor_pending_wrap());
  ASSERT_TRUE(t.resize(20, 4));
  EXPECT_EQ(t.cursor_col(), 4);
  EXPECT_FALSE(t.cursor_pending_wrap());

  // Written over at one column, the character is an end of the line like any
  // other: the cursor after it comes back after it.
  ASSERT_TRUE(t.resize(1, 4));
  t.write("\x1b[1;1HZ");
  EXPECT_TRUE(t.cursor_pending_wrap());
  ASSERT_TRUE(t.resize(20, 4));
  EXPECT_EQ(row(t, 0), "ab中Z");
  EXPECT_EQ(t.cursor_col(), 5);
}

TEST(Terminal, TablesStayBounded) {
  // Many distinct styles, links and graphemes over time: old ones are collected.
  auto t = make(20, 4, 0);
  for (int i = 0; i < 70000; ++i) {
    t.write(fmt::format("\x1b[38;2;{};{};{}mx\x1b]8;;u{}\x07y\x1b]8;;\x07" "e\xcc\x81", i & 255, (i >> 8) & 255, i % 7, i));
  }
  EXPECT_LT(t.memory_usage(), 8u << 20);
  t.write("\x1b[2J\x1b[H\x1b[38;2;9;9;9mQ");
  EXPECT_EQ(cell(t, 0, 0).style.fg, Color::from_rgb(9, 9, 9));

  // A cluster that grows after later ones were made keeps its code points
  // through the collections that many more clusters bring.
  t.write("\x1b[2;1Ho\xcc\x82" "a\xcc\x88\x1b[2;2H\xcc\x83\x1b[3;1H");
  for (int i = 0; i < 20000; ++i) t.write("u\xcc\x88\r");
  std::u32string text;
  cell(t, 1, 0, &text);
  EXPECT_EQ(text, U"o\u0302\u0303");
  cell(t, 1, 1, &text);
  EXPECT_EQ(text, U"a\u0308");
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
    for (const auto& c : rb.cells) {
      if (!c.has_text()) continue;
      ASSERT_EQ(m.hyperlink_uri(c.hyperlink), fmt::format("f{}", n++));
    }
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

// Rows read as text only: cells' code points, blanks as spaces up to the last
// cell with text, spacers as nothing, the same on the screen and in the
// scrollback (packed ASCII rows and rows with clusters).
TEST(Terminal, RowText) {
  struct Case {
    const char* seq;
    std::uint64_t row;  // from the top of the primary scrollback
    std::u32string text;
    std::uint16_t trailing_blanks;
    bool continuation, wrapped;
  } cases[] = {
      {"ab", 0, U"ab", 6, false, false},
      {"\x1b[3Ca\x1b[31m\xe4\xb8\xad" "b", 0, U"   a\u4e2db", 1, false, false},
      {"e\xcc\x81 x\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9", 0, U"e\u0301 x\U0001F468\u200D\U0001F469", 3, false,
       false},
      {"\x1b[41m\x1b[K\x1b[2;1H", 0, U"", 8, false, false},                     // coloured blanks
      {"abcdefg\xe4\xb8\xad", 0, U"abcdefg", 0, false, true},                     // a skipped last column
      {"abcdefg\xe4\xb8\xad", 1, U"\u4e2d", 6, true, false},
      {"ab\x1b[H\xe4\xb8\xad", 0, U"\u4e2d", 6, false, false},
      {"x\r\ny\xcc\x81z\r\n\r\n\r\n\r\n", 0, U"x", 7, false, false},             // scrollback: packed
      {"x\r\ny\xcc\x81z\r\n\r\n\r\n\r\n", 1, U"y\u0301z", 6, false, false},      // and with a cluster
      {"0123456789abcdefghijklmnopqrstuvw", 1, U"89abcdef", 0, true, true},      // scrollback, wrapped
      {"\x1b[8C\x1b[?1049hx", 0, U"", 8, false, false},                           // the primary under the alternate
  };
  for (const auto& c : cases) {
    auto t = make(8, 3);
    t.write(c.seq);
    RowText text;
    text.text = U"stale";
    ASSERT_TRUE(t.read_row_text(ScreenKind::Primary, c.row, text)) << c.seq;
    EXPECT_EQ(text.text, c.text) << c.seq;
    EXPECT_EQ(text.trailing_blanks, c.trailing_blanks) << c.seq;
    EXPECT_EQ(text.continuation, c.continuation) << c.seq;
    EXPECT_EQ(text.wrapped, c.wrapped) << c.seq;
  }
  // More code points than cells, read in several passes.
  auto g = make(8, 2);
  std::u32string marks;
  for (int i = 0; i < 8; ++i) {
    g.write("e\xcc\x81\xcc\x82\xcc\x83\xcc\x84\xcc\x85\xcc\x86\xcc\x87");
    marks += U"e\u0301\u0302\u0303\u0304\u0305\u0306\u0307";
  }
  RowText clusters;
  ASSERT_TRUE(g.read_screen_row_text(0, clusters));
  EXPECT_EQ(clusters.text, marks);

  auto t = make(8, 3);
  t.write("top\r\n\r\n\r\n\r\nq\x1b[?1049h\x1b[Hz");
  RowText text;
  ASSERT_TRUE(t.read_screen_row_text(0, text));  // the active screen
  EXPECT_EQ(text.text, U"z");
  ASSERT_TRUE(t.read_row_text(ScreenKind::Alternate, 0, text));
  EXPECT_EQ(text.text, U"z");
  ASSERT_TRUE(t.read_row_text(ScreenKind::Primary, 0, text));
  EXPECT_EQ(text.text, U"top");
  EXPECT_EQ(t.read_screen_row_text(3, text).error(), Error(ErrorCode::InvalidValue));
  EXPECT_EQ(t.read_row_text(ScreenKind::Primary, 99, text).error(), Error(ErrorCode::InvalidValue));
  t.reset();
  EXPECT_EQ(t.read_row_text(ScreenKind::Alternate, 0, text).error(), Error(ErrorCode::InvalidValue));
}
