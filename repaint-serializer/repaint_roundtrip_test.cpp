// Round trip against a real terminal: a tmux pane that played a recording must
// look exactly like a fresh pane of the same size fed only our repaint stream of
// the emulator that played the same recording (text, attributes, cursor, soft
// wraps, scrollback).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "repaint-serializer/capture_colours.h"
#include "repaint-serializer/repaint.h"
#include "testing/tmux_harness.h"

namespace orvel::repaint {
namespace {

namespace tmux = test_support::tmux;

constexpr std::uint64_t kScrollback = 256ull << 20;

struct Entry {
  std::string name;
  std::string bytes;
  std::uint16_t cols = 80, rows = 24;
  // tmux's history differs from ours for this recording (see the manifest).
  bool screen_only = false;
  // tmux 3.3 shows the stream its own way (widths, joins, a history without a
  // byte budget): it is restored in our emulator only.
  bool emulator_only = false;
  // The scrollback budget of the emulators, in bytes.
  std::uint64_t scrollback = kScrollback;
  // Played after the bytes (each step's bytes, then its resize), in our
  // emulator only; the restored terminal is resized back with the original.
  std::vector<tmux::Step> steps = {};
};

void PrintTo(const Entry& e, std::ostream* os) { *os << e.name << " " << e.cols << "x" << e.rows; }

std::vector<Entry> corpus() {
  std::vector<Entry> out;
  for (auto& e : tmux::read_corpus_manifest())
    out.push_back({e.file, tmux::read_corpus_file(e.file), e.cols, e.rows, e.screen_only});
  return out;
}

std::string repeat(std::string_view text, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += text;
  return s;
}

// Streams aimed at the serialiser's own edge cases.
std::vector<Entry> edge_cases() {
  const std::string alternate_one_column_shapes = "a\u4e2d" "b\u4e2d\x1b[41m\u6587\x1b[m\r\n\u4e2d" "e\u0301" "ab\x1b[D\u4e2d";
  std::string many_lines;
  for (int i = 0; i < 60; ++i) many_lines += fmt::format("\x1b[3{}mline {}\x1b[0m\r\n", i % 8, i);
  return {
      {"palette_and_rgb", "\x1b[31mred\x1b[0m \x1b[38;2;255;0;0mrgb9\x1b[38;2;1;2;3m rgb\x1b[48;5;200m bg\x1b[0m", 40, 6},
      {"underline_colour_reset", "\x1b[4:3;58;5;9mab\x1b[59mcd\x1b[24mef\x1b[4mgh", 20, 3},
      {"blank_runs", "a\x1b[44m     \x1b[0mb\x1b[10Cc\r\n\x1b[42m\x1b[K\x1b[0mx\x1b[45m\x1b[K", 30, 5},
      {"coloured_trailing_blanks", "ab\x1b[41m\x1b[K\x1b[0m\r\ncd\x1b[43m   \x1b[0m", 20, 4},
      {"exact_wrap", "0123456789abcdefghij", 10, 4},
      {"wrap_after_blank", "012345678\x1b[1C" "X" "\x1b[1;10H\x1b[1X\x1b[2;2H", 10, 4},
      {"wrap_bg_change", "0123456789\x1b[41mX\x1b[0m", 10, 4},
      {"wrap_blank_first", "0123456789X\x1b[2;1H\x1b[1X\x1b[2;5Hy", 10, 4},
      {"wide_wrap", "012345678\xe4\xb8\x80" "ab", 10, 4},
      {"wide_after_full", "0123456789\xe4\xb8\x80", 10, 4},
      {"wide_skips_last_column_after_blanks", "ab\x1b[1;10H\xe4\xb8\x80\r\n\r\nab\x1b[3;10H\x1b[41m\xe4\xb8\x80", 10, 5},
      {"attributes", "\x1b[1mb\x1b[2mf\x1b[22;3mi\x1b[4mu\x1b[4:3mc\x1b[58;5;3md\x1b[5mk\x1b[7mr\x1b[8mh\x1b[9ms\x1b[0mz", 30, 3},
      {"pen_at_cursor", "abc\x1b[1;34;47m", 20, 3},
      {"cursor_in_last_column", "0123456789\x1b[1;10H", 10, 3},
      {"scrollback", many_lines + "tail\x1b[3;4H", 30, 8},
      {"alternate_screen", "primary\x1b[?1049h\x1b[H\x1b[34;47mfull\x1b[5;3Hscreen", 20, 6},
      {"alternate_after_coloured_primary", "\x1b[1;31mred\x1b[?1049h\x1b[44mx\x1b[0my\x1b[7m", 20, 6},
      {"empty_alternate", "\x1b[32mgreen\x1b[?1049h", 20, 6},
      {"modes", "\x1b[?1h\x1b[?7l\x1b[2;4r\x1b[4h\x1b[?2004h\x1b[?25ltext", 20, 6},
      {"origin_mode_cursor", "\x1b[3;6r\x1b[?6h\x1b[2;3Hin", 20, 8},
      {"one_column", "abcd", 1, 3},
      // The next character must wrap, whatever the repaint writes after that cursor.
      {"pending_wrap", "abc\r\n0123456789", 10, 4},
      {"pending_wrap_rows_below", "\x1b[4;1Hbelow\x1b[2;1H0123456789", 10, 4},
      {"pending_wrap_coloured_row_below", "\x1b[3;1H\x1b[44m\x1b[K\x1b[0m\x1b[1;1H012345678\x1b[32m9", 10, 4},
      {"pending_wrap_wide_link", "\x1b[3;1Hx\x1b[1;1H01234567\x1b]8;;http://x\x1b\\\xe4\xb8\x80", 10, 4},
      {"pending_wrap_margins", "\x1b[2;3r\x1b[1;1H0123456789", 10, 4},
      {"pending_wrap_origin_margins", "\x1b[2;3r\x1b[?6h\x1b[1;1H0123456789", 10, 4},
      {"pending_wrap_alternate", "primary\x1b[?1049h\x1b[4;1Hz\x1b[2;1H0123456789", 10, 4},
      {"pending_wrap_on_blank", "0123456789\x1b[1S", 10, 4},
      {"pending_wrap_carried_to_alternate", "0123456789\x1b[?1049h", 10, 4},
      // An RGB colour equal to an entry the program changed stays RGB.
      {"rgb_after_palette_change", "\x1b]4;1;rgb:12/34/56\x1b\\\x1b[38;2;18;52;86mX\x1b[0m \x1b[31mY", 20, 3},
      // A cluster that VS16 widened starts a row after the column a wide
      // character skipped: written there it would stay narrow in that column.
      {"vs16_after_skipped_column", "\x1b[535G\xe4\xb8\xad\x1b[f\n\xe2\x9d\xa4\xef\xb8\x8f\x1b[5;1H", 132, 43},
      // Characters joining a character stuck at the right edge (Hangul vowels
      // after one, here by REP) start cells of their own.
      {"rep_joins_at_stuck_margin", "\x1b[?7l\x1b[?69h\x1b[1;5s\x1b[1;4HX\xe1\x85\xa1\x1b[3b", 10, 3, false, true},
      {"joins_at_stuck_edge", "\x1b[?7l\x1b[1;9HX\xe1\x85\xa1\xe1\x85\xa1", 10, 3, false, true},
      // One row: blank soft-wrapped rows in a scrollback full to its budget.
      {"one_row_blank_wraps_at_budget", repeat("x\x1b[Ty", 3000), 1, 1, false, true, 20 * (1 + 10000)},
      // One column: each wide character in a row of its own and its second
      // column in the next, in the scrollback too, the cursor waiting there.
      {"one_column_wide", "a\u4e2d" "b\u4e2d", 4, 2, false, true, kScrollback, {{"", 1, 2}}},
      // The empty row a resize leaves before a wide character second in its
      // row, a blank, a coloured or a combining character or a link in the
      // second column's row, VS16, and a cursor on a second column.
      {"one_column_wide_shapes",
       "a\u4e2d\x1b[Cx\u4e2d\u4e2d" "e\u0301\x1b[41m\u4e2d\x1b[44m \x1b[m\u2764\uFE0F\u4e2d\x1b]8;;http://x\x1b\\"
       "\u4e2d\x1b]8;;\x1b\\\r\n\u4e2d\x1b[2;2H",
       6, 4, false, true, kScrollback, {{"", 1, 24}}},
      // A wide character whose second column's row went (deleted).
      {"one_column_wide_alone", "\u4e2d\r\nz", 4, 3, false, true, kScrollback, {{"", 1, 3}, {"\x1b[2;1H\x1b[M"}}},
      // The alternate screen at one column, cut rather than reflowed when
      // widened: a wide character alone, repainted once widened (then both
      // narrowed back) and at one column (then both widened); several with
      // narrow ones, a colour, a mark and a skipped column.
      {"alternate_one_column_wide", "\x1b[?1049h\u4e2d", 1, 3, false, true, kScrollback, {{"", 4, 3}}},
      {"alternate_one_column_wide_unwidened", "\x1b[?1049h", 4, 3, false, true, kScrollback, {{"", 1, 3}, {"\u4e2d"}}},
      {"alternate_one_column_wide_shapes", "\x1b[?1049h" + alternate_one_column_shapes, 1, 16, false, true, kScrollback,
       {{"", 3, 16}}},
  };
}

std::string join(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += "  " + l + "\n";
  return s;
}

std::string test_name(const testing::TestParamInfo<Entry>& info) {
  std::string name = info.param.name.substr(0, info.param.name.rfind('.'));
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return fmt::format("{}_{}x{}", name, info.param.cols, info.param.rows);
}

class RepaintRoundTrip : public testing::TestWithParam<Entry> {};

TEST_P(RepaintRoundTrip, MatchesTheOriginalPane) {
  if (!tmux::available()) GTEST_SKIP() << "tmux is not installed";
  const Entry& e = GetParam();
  ASSERT_FALSE(e.bytes.empty());
  if (e.emulator_only) GTEST_SKIP() << "tmux shows this stream its own way";

  tmux::Server server("repaint");
  auto original = server.play(e.bytes, e.cols, e.rows);
  ASSERT_TRUE(original) << original.error();

  auto term = vt::Terminal::create(e.cols, e.rows, kScrollback);
  ASSERT_TRUE(term) << term.error().message();
  term->write(e.bytes);
  auto repaint = serialize_terminal_repaint(*term);
  ASSERT_TRUE(repaint) << repaint.error();

  tmux::Server fresh("repainted");
  auto repainted = fresh.play(repaint->stream, e.cols, e.rows);
  ASSERT_TRUE(repainted) << repainted.error();
  palette_equal_colours_as_indices(*original);
  tmux::CompareOptions options;
  options.history = !e.screen_only;
  auto diffs = tmux::compare(*original, *repainted, options);
  EXPECT_TRUE(diffs.empty()) << e.name << " repainted differs:\n"
                             << join(diffs) << "stream: " << testing::PrintToString(repaint->stream);
  EXPECT_EQ(repaint->cursor_col, original->cursor_col);
  EXPECT_EQ(repaint->cursor_row, original->cursor_row);
}

// The same in our emulator: a terminal restored from the repaint holds what
// the original holds, its scrollback within the same budget included.
TEST_P(RepaintRoundTrip, RestoresTheEmulator) {
  const Entry& e = GetParam();
  auto original = vt::Terminal::create(e.cols, e.rows, e.scrollback);
  ASSERT_TRUE(original) << original.error().message();
  original->write(e.bytes);
  auto played = tmux::play_terminal(*original, e.steps);
  ASSERT_TRUE(played) << played.error();
  auto repaint = serialize_terminal_repaint(*original);
  ASSERT_TRUE(repaint) << repaint.error();
  auto copy = vt::Terminal::create(original->cols(), original->rows(), e.scrollback);
  ASSERT_TRUE(copy) << copy.error().message();
  restore_repaint(*copy, repaint->stream, repaint->cursor_row, repaint->cursor_col, original->cursor_visible());

  auto compare = [&](const char* when) {
    auto want = tmux::capture_terminal(*original);
    ASSERT_TRUE(want) << want.error();
    auto got = tmux::capture_terminal(*copy);
    ASSERT_TRUE(got) << got.error();
    palette_equal_colours_as_indices(*want);
    // Without autowrap a pending wrap changes nothing, and turning autowrap off clears it.
    if (!original->mode(vt::mode::kAutowrap).value_or(true)) want->pending_wrap = got->pending_wrap = false;
    auto diffs = tmux::compare(*want, *got);
    EXPECT_TRUE(diffs.empty()) << e.name << " restored differs " << when << ":\n"
                               << join(diffs) << "stream: " << testing::PrintToString(repaint->stream).substr(0, 2000);
  };
  compare("");
  // What a capture shows alike (a spacer head and a blank, say) must come back
  // alike through the next resize too.
  if (!e.steps.empty()) {
    ASSERT_TRUE(original->resize(e.cols, e.rows));
    ASSERT_TRUE(copy->resize(e.cols, e.rows));
    compare("resized back");
  }
}

INSTANTIATE_TEST_SUITE_P(Corpus, RepaintRoundTrip, testing::ValuesIn(corpus()), test_name);
INSTANTIATE_TEST_SUITE_P(EdgeCases, RepaintRoundTrip, testing::ValuesIn(edge_cases()), test_name);

}  // namespace
}  // namespace orvel::repaint
