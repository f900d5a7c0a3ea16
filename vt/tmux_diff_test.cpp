// Differential test: every stream of corpus/manifest.txt is played into a real
// tmux pane and into our emulator at the same size, and the two are compared
// cell by cell (text, width, colours, attributes, wrap flags), with the
// scrollback, the alternate screen and the cursor.
//
// Not compared here, because tmux 3.3 lacks them, does them its own way, or a
// capture cannot show them; the emulator's own tests cover them with tables:
//   - left/right margins (DECSLRM, mode 69), reverse wraparound (mode 45);
//   - hyperlinks (OSC 8), the title, the palette and replies to queries;
//   - after a resize: the character after a wide one in rows one column wide
//     (tmux keeps it hidden past the edge, in the row it gives the wide
//     character's second column; it shows in that column here), a wide
//     character ending a row exactly where a line widened from one column
//     ends it (tmux starts the next row with a stray second column, and counts
//     a cursor on that row from it), leaving the alternate screen by 47 or
//     1047 (tmux reflows the cursor it left with), a line cut between the
//     scrollback and the screen by leaving the alternate screen (tmux drops
//     its wrap);
//   - resizes while the alternate screen is shown: tmux resizes the primary
//     screen once, on leaving, from the size it had on entering, where it is
//     reflowed here at each resize: a cursor past the end of its text comes
//     back at the end of the text even at the width it left, and a new width
//     with a new height takes rows from the scrollback at the width between;
//   - DECRC of a cursor saved waiting to wrap (tmux forgets the wrap);
//   - the background of blank cells after a row's last written cell;
//   - HPR, VPR, CHT, mode 1048 and DECSTR (tmux ignores them), REP of a wide
//     character, ICH of more than half the rest of a row (tmux leaves stale
//     cells), writing over or erasing half of a wide character (tmux keeps the
//     other half), BS, EL and LF under a pending wrap (terminals disagree),
//     VS16 and emoji modifiers (tmux 3.3 does not join them);
//   - the scrollback of streams that tmux fills on its own (full reset, erase
//     display, partial scroll regions): "screen-only" in the manifest.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vt/terminal.h"
#include "testing/tmux_harness.h"

namespace orvel::vt {
namespace {

namespace tmux = test_support::tmux;

using Entry = tmux::CorpusEntry;

std::string test_name(const testing::TestParamInfo<Entry>& info) {
  std::string name = info.param.file.substr(0, info.param.file.rfind('.'));
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return fmt::format("{}_{}x{}", name, info.param.cols, info.param.rows);
}

std::string join(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += "  " + l + "\n";
  return s;
}

// Scrollback large enough that nothing of the corpus is dropped.
constexpr std::uint64_t kScrollback = 256ull << 20;

class TmuxDiff : public testing::TestWithParam<Entry> {};

TEST_P(TmuxDiff, MatchesTmux) {
  const Entry& e = GetParam();
  std::string bytes = tmux::read_corpus_file(e.file);
  ASSERT_FALSE(bytes.empty()) << "missing corpus file " << e.file;

  tmux::Server server("vtdiff");
  auto want = server.play(bytes, e.cols, e.rows);
  ASSERT_TRUE(want) << want.error();

  auto term = Terminal::create(e.cols, e.rows, kScrollback);
  ASSERT_TRUE(term) << term.error().message();
  term->write(bytes);
  auto got = tmux::capture_terminal(*term);
  ASSERT_TRUE(got) << got.error();
  tmux::CompareOptions options;
  options.history = !e.screen_only;
  auto diffs = tmux::compare(*want, *got, options);
  EXPECT_TRUE(diffs.empty()) << e.file << " differs from tmux:\n" << join(diffs);
  if (!diffs.empty() && std::getenv("ORVEL_VTDIFF_DUMP"))
    std::cerr << "tmux:\n" << tmux::render(*want) << "ours:\n" << tmux::render(*got);

  // The same bytes in small uneven chunks split every kind of sequence.
  auto chunked = Terminal::create(e.cols, e.rows, kScrollback);
  ASSERT_TRUE(chunked);
  std::size_t step = 1;
  for (std::size_t off = 0; off < bytes.size(); off += step, step = step % 13 + 1)
    chunked->write(std::string_view(bytes).substr(off, step));
  auto got_chunked = tmux::capture_terminal(*chunked);
  ASSERT_TRUE(got_chunked) << got_chunked.error();
  auto chunk_diffs = tmux::compare(*got, *got_chunked);
  EXPECT_TRUE(chunk_diffs.empty()) << e.file << " fed in chunks differs from whole:\n" << join(chunk_diffs);
}

INSTANTIATE_TEST_SUITE_P(Corpus, TmuxDiff, testing::ValuesIn(tmux::read_corpus_manifest()), test_name);

// Streams played in steps with the window resized between them.
struct ResizeCase {
  const char* name;
  std::uint16_t cols, rows;
  std::vector<tmux::Step> steps;
};

void PrintTo(const ResizeCase& c, std::ostream* os) { *os << c.name; }

std::string lines(const char* fmt_text, int from, int to) {
  std::string s;
  for (int i = from; i < to; ++i) s += fmt::format(fmt::runtime(fmt_text), i);
  return s;
}

std::string repeat(std::string_view text, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += text;
  return s;
}

const ResizeCase kResizeCases[] = {
    // Leaving the alternate screen restores the cursor where its line went.
    {"alt_taller", 20, 6, {{lines("line{}\r\n", 0, 10) + "\x1b[?1049h", 20, 9}, {"\x1b[?1049lZ"}}},
    {"alt_narrower", 20, 6, {{lines("long line number {:02}\r\n", 0, 4) + "\x1b[?1049h", 10, 6}, {"\x1b[?1049lZ"}}},
    {"alt_shorter", 20, 6, {{lines("line{}\r\n", 0, 10) + "\x1b[3;2H\x1b[?1049h", 20, 3}, {"\x1b[?1049lZ"}}},
    {"alt_wider", 10, 6,
     {{lines("long line number {:02}\r\n", 0, 4) + "\r\n\x1b[?1049habc", 20, 7}, {"\x1b[?1049lZ"}}},
    {"alt_twice", 20, 6,
     {{lines("long line number {:02}\r\n", 0, 6) + "\x1b[?1049h", 10, 6}, {"", 10, 4}, {"\x1b[?1049lZ"}}},
    // A shorter screen keeps the cursor's line: rows below it go first, then
    // rows above it into the scrollback. A taller one takes rows back.
    {"shorter_cursor_high", 20, 6, {{lines("r{}\r\n", 0, 5) + "r5\x1b[2;3H", 20, 3}, {"Z"}}},
    {"shorter_cursor_low", 20, 6, {{lines("r{}\r\n", 0, 5) + "r5\x1b[5;3H", 20, 3}, {"Z"}}},
    {"shorter_then_wider", 20, 6, {{lines("{:025}\r\n", 0, 10) + "\x1b[2;3H", 30, 4}, {"Z"}}},
    {"taller_blank_below", 20, 6, {{lines("l{}\r\n", 0, 10) + "\x1b[2;1H", 20, 9}, {"Z"}}},
    // Reflow: lines join and split, blank rows stay, the cursor keeps to its cell.
    {"narrower_blank_below", 20, 6, {{repeat("a", 20) + repeat("b", 20) + "\r\n", 10, 6}, {"Z"}}},
    {"wider_with_history", 20, 6, {{lines("{:029}\r\n", 0, 10), 40, 6}, {"Z"}}},
    {"cursor_into_history", 20, 6,
     {{repeat("a", 20) + repeat("b", 20) + "cc\r\nshort\r\nx\x1b[1;3H", 10, 6}, {"Z"}}},
    // Blanks erased in a colour after the text are no part of the line.
    {"coloured_blanks_narrower", 20, 4, {{"\x1b[44mab\x1b[K\x1b[m\r\ncd", 12, 4}, {"Z"}}},
    {"coloured_screen_narrower", 20, 4, {{"\x1b[44m\x1b[2J\x1b[Hab\x1b[m\r\ncd", 12, 4}, {"Z"}}},
    // A cursor past the text of its row goes to the end of its line's text.
    {"cursor_past_text_narrower", 20, 3, {{"BBBBB\x1b[1;10H", 8, 3}, {"Z"}}},
    {"cursor_on_blank_row_wider", 10, 4, {{"ab\r\n\x1b[2;6H", 20, 4}, {"Z"}}},
    {"cursor_on_skipped_column", 10, 4, {{"abcdefghi\u4e2dxy\x1b[1;10H", 12, 4}, {"Z"}}},
    {"styled_narrower", 20, 6,
     {{"\x1b[31mred \x1b[1;44mbold e\u0301 \x1b[38;2;1;2;3mrgb o\u0302\u0303 \x1b[mplain text\r\n", 7, 6}, {"Z"}}},
    {"pending_wrap_wider", 20, 6, {{repeat("a", 20), 30, 6}, {"Z"}}},
    {"pending_wrap_taller", 20, 6, {{repeat("a", 20), 20, 8}, {"Z"}}},
    {"pending_wrap_narrower", 20, 6, {{repeat("a", 20), 10, 6}, {"Z"}}},
    // Wide characters do not straddle the edge, and survive a width of one column.
    {"wide_at_edge_narrower", 20, 6, {{"abcdefghi\u4e2dxyz\r\n", 10, 6}, {"Z"}}},
    {"wide_at_edge_wider", 10, 6, {{"abcdefghi\u4e2dxyz\r\n", 20, 6}, {"Z"}}},
    {"wide_one_column", 20, 6, {{"ab\u4e2dc\r\nx", 1, 6}, {"", 20, 6}, {"Z"}}},
    // On a short screen their rows go into the scrollback, and come back.
    {"wide_one_column_history", 4, 2, {{"a\u4e2d" "b\u4e2d", 1, 2}, {"", 4, 2}, {"Z"}}},
    // At one column the second half of a wide character starts the next row:
    // the cursor put at the top left, on that row, comes back on it.
    {"wide_one_column_cursor", 20, 4, {{"ab\u4e2dc\x1b[1;2H", 1, 4}, {"", 20, 4}, {"Z"}}},
    {"wide_one_column_cursor_on_half", 20, 10, {{"ab\u4e2dc\x1b[1;4H", 1, 10}, {"", 20, 10}, {"Z"}}},
    // That row also holds the character after the wide one, past its edge: a
    // cursor on that character comes back on it, through the alternate screen
    // too, and one past the text at the end of the line.
    {"wide_one_column_cursor_after", 20, 10, {{"ab\u4e2dc\x1b[1;5H", 1, 10}, {"", 20, 10}, {"Z"}}},
    {"wide_one_column_cursor_after_alt", 20, 10,
     {{"ab\u4e2dc\x1b[1;5H\x1b[?1049h", 1, 10}, {"", 20, 10}, {"\x1b[?1049lZ"}}},
    {"wide_one_column_cursor_after_two", 20, 10, {{"a\u4e2d\u4e2dc\x1b[1;6H", 1, 10}, {"", 20, 10}, {"Z"}}},
    {"wide_one_column_cursor_past_text", 20, 10, {{"ab\u4e2dc\x1b[1;8H", 1, 10}, {"", 20, 10}, {"Z"}}},
    {"wide_two_columns_cursor_after", 20, 10, {{"ab\u4e2dc\x1b[1;5H", 2, 10}, {"", 20, 10}, {"Z"}}},
    // A wide character ending its line gets that row too.
    {"wide_one_column_line_end", 20, 10, {{"ab\u4e2d\x1b[1;1H", 1, 10}, {"", 20, 10}, {""}}},
    {"wide_one_column_line_end_alt", 20, 10,
     {{"ab\u4e2d\x1b[1;4H\x1b[?1049h", 1, 10}, {"", 20, 10}, {"\x1b[?1049l"}}},
    // A wide character second in a row (or third, after a character that went
    // into the row of the one ending the row before) gets an empty row before
    // it: the cursor put at the top left, there, comes back at the end of the
    // line.
    {"wide_one_column_empty_row", 20, 3, {{"\x1b[3Ha\u4e2db\x1b[3;1H", 1, 3}, {"", 20, 3}, {"Z"}}},
    {"wide_one_column_empty_row_wrapped", 10, 3,
     {{"\x1b[2Habcdefghijk\u4e2db\x1b[3;1H", 1, 3}, {"", 10, 3}, {"Z"}}},
    {"wide_one_column_empty_row_joined", 10, 3,
     {{"\x1b[2Habcdefgh\u4e2dxy\u4e2dz\x1b[3;2H", 1, 3}, {"", 20, 3}, {"Z"}}},
    // The cursor that leaving the alternate screen restores keeps to its row
    // while the row is in the scrollback.
    {"alt_one_column", 20, 4,
     {{"l0\r\nl1\r\nl2\r\nl3\x1b[2;2H\x1b[?1049h", 1, 4}, {"", 20, 4}, {"\x1b[?1049lZ"}}},
    {"alt_one_column_taller", 20, 4,
     {{"l0\r\nl1\r\nl2\r\nl3\x1b[2;2H\x1b[?1049h", 1, 4}, {"", 1, 8}, {"", 20, 8}, {"\x1b[?1049lZ"}}},
    // The alternate screen is cut, not reflowed: widened, a wide character
    // written at one column has both halves in its row, which does not wrap;
    // so do several, a narrow one after them, at 2 and 3 columns. (tmux leaves
    // the cursor on such a character, where the next one overwrites it: the
    // next one is placed by hand.)
    {"alt_one_column_wide", 1, 3, {{"\x1b[?1049h\u4e2d", 4, 3}, {"\x1b[1;3HZ"}}},
    {"alt_one_column_wide_rows", 1, 6,
     {{"\x1b[?1049h\u4e2d\x1b[3;1H\u6587\x1b[5;1Ha", 2, 6}, {"", 3, 6}, {"Z"}}},
    // A cursor waiting to wrap goes after its character when the alternate
    // screen widens, and one past a narrower edge waits to wrap there.
    {"alt_one_column_pending_wider", 1, 4, {{"\x1b[?1049habc", 4, 4}, {"Z"}}},
    {"alt_pending_wider", 10, 4, {{"\x1b[?1049h0123456789", 20, 4}, {"Z"}}},
    {"alt_pending_narrower", 10, 4, {{"\x1b[?1049h0123456789", 5, 4}, {"Z"}}},
    {"alt_cursor_past_narrower_edge", 10, 4, {{"\x1b[?1049h01234", 3, 4}, {"Z"}}},
    // DECSC's saved cursor stays where it was, within the new size.
    {"decsc_narrower", 20, 6,
     {{repeat("a", 20) + repeat("b", 20) + "\r\nx\x1b[2;5H\x1b" "7\x1b[5;1H", 10, 6}, {"\x1b" "8Z"}}},
    {"decsc_shorter", 20, 6, {{lines("r{}\r\n", 0, 5) + "r5\x1b[3;2H\x1b" "7\x1b[6;1H", 20, 3}, {"\x1b" "8Z"}}},
};

class TmuxDiffResize : public testing::TestWithParam<ResizeCase> {};

TEST_P(TmuxDiffResize, MatchesTmux) {
  const ResizeCase& rc = GetParam();
  tmux::Server server("vtdiff");
  auto want = server.play(rc.steps, rc.cols, rc.rows);
  ASSERT_TRUE(want) << want.error();
  auto term = Terminal::create(rc.cols, rc.rows, kScrollback);
  ASSERT_TRUE(term);
  auto played = tmux::play_terminal(*term, rc.steps);
  ASSERT_TRUE(played) << played.error();
  auto got = tmux::capture_terminal(*term);
  ASSERT_TRUE(got) << got.error();
  auto diffs = tmux::compare(*want, *got);
  EXPECT_TRUE(diffs.empty()) << rc.name << " differs from tmux:\n" << join(diffs) << "tmux:\n" << tmux::render(*want)
                             << "ours:\n" << tmux::render(*got);
}

INSTANTIATE_TEST_SUITE_P(Probes, TmuxDiffResize, testing::ValuesIn(kResizeCases),
                         [](const testing::TestParamInfo<ResizeCase>& info) { return info.param.name; });

// Random streams over what tmux and the emulator agree on: text and SGR, cursor
// moves, erases, insert/delete of characters and lines, scroll regions, origin
// mode, insert mode, autowrap on and off, saved cursor, the alternate screen.
// Every edit starts from an absolute position, so that no pending wrap meets
// BS, EL, LF or a relative move (where terminals disagree); ICH stays within
// half the rest of the row (tmux 3.3 leaves stale cells beyond that); IL and DL
// happen inside the scroll region at the first column (tmux acts outside the
// region too, and leaves the cursor's column alone); insert mode covers text
// that does not wrap (tmux overwrites the first character after a wrap); no
// alternate screen, whose saved cursor tmux keeps apart from DECSC's; DECSTBM
// with origin mode off (tmux homes the cursor to the screen's corner); a
// background colour only around erasing and scrolling edits (tmux fills the
// row that an autowrap scrolls in with the default background).
std::vector<std::string> random_ops(std::uint32_t seed, int cols, int rows, int ops) {
  std::vector<std::string> out;
  std::mt19937 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  std::string s;
  auto csi = [&](const std::string& body) { s += "\x1b[" + body; };
  // Foreground and attributes; with bg, a background colour instead.
  auto sgr = [&](bool bg = false) {
    static const char* simple[] = {"0", "1", "2", "3", "4", "5", "7", "8", "9", "53", "22", "23",
                                   "24", "27", "29", "39", "4:3", "1;4", "0;7"};
    int base = bg ? 40 : 30;
    switch (bg ? 1 + pick(3) : pick(5)) {
      case 0: csi(std::string(simple[pick(std::size(simple))]) + "m"); break;
      case 1: csi(fmt::format("{}m", base + pick(8) + (pick(2) ? 60 : 0))); break;
      case 2: csi(fmt::format("{};5;{}m", base + 8, pick(256))); break;
      case 3: csi(fmt::format("{};2;{};{};{}m", base + 8, pick(256), pick(256), pick(256))); break;
      default: csi("m"); break;
    }
  };
  int x = 0, y = 0, top = 0, bottom = rows - 1;
  auto goto_random = [&] {
    x = pick(cols);
    y = pick(rows);
    csi(fmt::format("{};{}H", y + 1, x + 1));
  };
  for (int i = 0; i < ops; ++i) {
    if (!s.empty()) out.push_back(std::move(s));
    s.clear();
    int op = pick(24);
    if (op < 8) {  // text, sometimes coloured, possibly wrapping
      int len = 1 + pick(cols + cols / 2);
      for (int k = 0; k < len; ++k) {
        if (pick(12) == 0) sgr();
        s += static_cast<char>('!' + pick(94));
      }
      continue;
    }
    if (op == 8) { sgr(); continue; }
    if (op == 9) { s += "\r\n"; continue; }
    goto_random();
    bool coloured = op >= 10 && op <= 17 && pick(2) == 0;
    if (coloured) sgr(true);
    switch (op) {
      case 10: csi(fmt::format("{}K", pick(3))); break;
      case 11: csi(fmt::format("{}J", pick(3))); break;
      case 12: csi(fmt::format("{}@", 1 + pick(std::max(1, (cols - x) / 2)))); break;
      case 13: csi(fmt::format("{}P", 1 + pick(cols))); break;
      case 14: csi(fmt::format("{}X", 1 + pick(cols))); break;
      case 15:
        y = top + pick(bottom - top + 1);
        csi(fmt::format("?6l\x1b[{};1H\x1b[{}{}", y + 1, 1 + pick(rows), pick(2) ? 'L' : 'M'));
        break;
      case 16: {
        int t = pick(rows), b = pick(rows);
        csi("?6l");
        if (pick(3) == 0) {
          csi("r");
          top = 0;
          bottom = rows - 1;
        } else if (t < b) {
          csi(fmt::format("{};{}r", t + 1, b + 1));
          top = t;
          bottom = b;
        }
        break;
      }
      case 17: s += pick(2) ? "\x1b" "M" : (pick(2) ? "\x1b" "D" : "\x1b" "E"); break;
      case 18: s += std::string(static_cast<std::size_t>(1 + pick(rows)), '\n'); break;
      case 19: csi(fmt::format("{}{}", 1 + pick(rows + 2), "ABCD"[pick(4)])); break;
      case 20: s += pick(2) ? "\t" : "\x1b[Z"; break;
      case 21: s += pick(2) ? "\x1b" "7" : "\x1b" "8"; break;
      case 22: csi(fmt::format("{}{}", 1 + pick(rows), pick(2) ? 'S' : 'T')); break;
      default: {
        if (pick(3) == 0) {  // insert mode, within the row
          csi("4h");
          int len = pick(cols - x);
          for (int k = 0; k < len; ++k) s += static_cast<char>('!' + pick(94));
          csi("4l");
          break;
        }
        static const char* modes[] = {"?6h", "?6l", "?7l", "?7h", "?25l", "?25h"};
        csi(modes[pick(std::size(modes))]);
        break;
      }
    }
    if (coloured) csi("49m");
  }
  if (!s.empty()) out.push_back(std::move(s));
  return out;
}

std::string random_stream(std::uint32_t seed, int cols, int rows, int ops) {
  std::string s;
  for (const auto& op : random_ops(seed, cols, rows, ops)) s += op;
  return s;
}

struct RandomCase {
  std::uint32_t seed;
  std::uint16_t cols, rows;
};

class TmuxDiffRandom : public testing::TestWithParam<RandomCase> {};

TEST_P(TmuxDiffRandom, ScreensMatchTmux) {
  const RandomCase& rc = GetParam();
  std::string bytes = random_stream(rc.seed, rc.cols, rc.rows, 1500);
  tmux::Server server("vtdiff");
  auto want = server.play(bytes, rc.cols, rc.rows);
  ASSERT_TRUE(want) << want.error();
  auto term = Terminal::create(rc.cols, rc.rows, kScrollback);
  ASSERT_TRUE(term);
  term->write(bytes);
  auto got = tmux::capture_terminal(*term);
  ASSERT_TRUE(got) << got.error();
  // Partial scroll regions and ED 2 feed tmux's history but not ours; tmux keeps
  // the wrap flag of a row beside inserted, deleted, erased or scrolled lines
  // where the emulator drops it, and the other way round.
  tmux::CompareOptions options;
  options.history = false;
  options.wrap_flags = false;
  auto diffs = tmux::compare(*want, *got, options);
  EXPECT_TRUE(diffs.empty()) << "seed " << rc.seed << " differs from tmux:\n" << join(diffs);
  if (!diffs.empty() && std::getenv("ORVEL_VTDIFF_DUMP"))
    std::cerr << "tmux:\n" << tmux::render(*want) << "ours:\n" << tmux::render(*got);

  // Fed in random pieces, the emulator ends in the same state, scrollback included.
  auto pieces = Terminal::create(rc.cols, rc.rows, kScrollback);
  ASSERT_TRUE(pieces);
  std::mt19937 rng(rc.seed);
  for (std::size_t off = 0; off < bytes.size();) {
    std::size_t n = 1 + rng() % 40;
    pieces->write(std::string_view(bytes).substr(off, n));
    off += n;
  }
  auto got_pieces = tmux::capture_terminal(*pieces);
  ASSERT_TRUE(got_pieces) << got_pieces.error();
  auto piece_diffs = tmux::compare(*got, *got_pieces);
  EXPECT_TRUE(piece_diffs.empty()) << "seed " << rc.seed << " fed in pieces differs:\n" << join(piece_diffs);
}

INSTANTIATE_TEST_SUITE_P(Seeds, TmuxDiffRandom,
                         testing::Values(RandomCase{1, 80, 24}, RandomCase{2, 80, 24}, RandomCase{3, 40, 12},
                                         RandomCase{4, 132, 43}, RandomCase{5, 17, 5}, RandomCase{6, 80, 24},
                                         RandomCase{7, 200, 60}, RandomCase{8, 33, 9}),
                         [](const testing::TestParamInfo<RandomCase>& info) {
                           return fmt::format("seed{}_{}x{}", info.param.seed, info.param.cols, info.param.rows);
                         });

// The capture parser on known tmux output.
TEST(TmuxCapture, ParsesStylesCharsetsWidthsAndWraps) {
  std::string plain =
      "ab\x1b[31mc\x1b[38;5;100md\x1b[38;2;1;2;3me\x1b[1;4:3mf\x1b[0m\x1b[39m \x1b[44mg\n"
      "\x1b[49m\x0elqk\x0f|\xe4\xb8\xad|e\xcc\x81|\xf0\x9f\x87\xba\xf0\x9f\x87\xb8\n"
      "wrapped\n"
      "next\n";
  std::string joined = "ab\x1b[31mc\x1b[38;5;100md\x1b[38;2;1;2;3me\x1b[1;4:3mf\x1b[0m\x1b[39m \x1b[44mg\n"
                       "\x1b[49m\x0elqk\x0f|\xe4\xb8\xad|e\xcc\x81|\xf0\x9f\x87\xba\xf0\x9f\x87\xb8\n"
                       "wrappednext\n";
  auto rows = tmux::parse_capture(plain, joined, 12);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 4u);
  const auto& r0 = (*rows)[0].cells;
  EXPECT_EQ(r0[2].style.fg, Color::palette(1));
  EXPECT_EQ(r0[3].style.fg, Color::palette(100));
  EXPECT_EQ(r0[4].style.fg, Color::from_rgb(1, 2, 3));
  EXPECT_TRUE(r0[5].style.bold);
  EXPECT_EQ(r0[5].style.underline, Underline::Curly);
  EXPECT_TRUE(r0[6].style.is_default());
  EXPECT_EQ(r0[7].style.bg, Color::palette(4));
  EXPECT_FALSE(r0[8].reported);

  const auto& r1 = (*rows)[1].cells;
  EXPECT_EQ(r1[0].text, "\u250c");
  EXPECT_EQ(r1[1].text, "\u2500");
  EXPECT_EQ(r1[2].text, "\u2510");
  EXPECT_EQ(r1[3].text, "|");
  EXPECT_TRUE(r1[4].wide);
  EXPECT_TRUE(r1[5].spacer);
  EXPECT_EQ(r1[7].text, "e\xcc\x81");
  EXPECT_EQ(r1[9].text, "\xf0\x9f\x87\xba\xf0\x9f\x87\xb8");
  EXPECT_TRUE(r1[9].wide);

  EXPECT_FALSE((*rows)[0].wrapped);
  EXPECT_FALSE((*rows)[1].wrapped);
  EXPECT_TRUE((*rows)[2].wrapped);
  EXPECT_FALSE((*rows)[3].wrapped);
}

// A stream that stops inside a string sequence still ends the play, and the
// pane is captured as tmux shows it.
TEST(TmuxCapture, PlaysStreamsLeftInsideASequence) {
  tmux::Server server("vtdiff");
  auto cap = server.play("ab\x1b[31mc\x1bPz unterminated", 10, 3);
  ASSERT_TRUE(cap) << cap.error();
  EXPECT_EQ(cap->primary.size(), 3u);
  EXPECT_EQ(cap->primary[0].cells[2].text, "c");
  EXPECT_EQ(cap->primary[0].cells[2].style.fg, Color::palette(1));
  EXPECT_EQ(cap->cursor_col, 3);
}

// One server plays a stream in steps twice: the second play waits for its own
// resize as the first did (the column written to is past the narrower width).
TEST(TmuxCapture, ReplaysStepsOnTheSameServer) {
  tmux::Server server("vtdiff");
  const std::vector<tmux::Step> steps = {{"abc", 10, 4}, {"\x1b[15GZ"}};
  for (int play = 0; play < 2; ++play) {
    auto cap = server.play(steps, 20, 4);
    ASSERT_TRUE(cap) << "play " << play << ": " << cap.error();
    EXPECT_EQ(cap->primary_history, 0u) << "play " << play << "\n" << tmux::render(*cap);
    EXPECT_EQ(cap->primary[0].cells[9].text, "Z") << "play " << play << "\n" << tmux::render(*cap);
  }
}

TEST(TmuxCapture, RejectsLinesWiderThanThePane) {
  auto rows = tmux::parse_capture("abcdef\n", "abcdef\n", 5);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error(), "line 0: captured line is 6 cells wide, more than 5");
}

}  // namespace
}  // namespace orvel::vt
