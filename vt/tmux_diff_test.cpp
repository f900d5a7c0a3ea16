// Differential test: every stream of corpus/manifest.txt is played into a real
// tmux pane and into our emulator at the same size, and the two are compared
// cell by cell (text, width, colours, attributes, wrap flags), with the
// scrollback, the alternate screen and the cursor.
//
// Not compared here, because tmux 3.3 lacks them, does them its own way, or a
// capture cannot show them; the emulator's own tests cover them with tables:
//   - left/right margins (DECSLRM, mode 69), reverse wraparound (mode 45);
//   - hyperlinks (OSC 8), the title, the palette and replies to queries;
//   - reflow on resize (tmux reflows differently, and resizes are not played);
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
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vt/terminal.h"
#include "vt/tmux_harness.h"

namespace orvel::vt {
namespace {

struct Entry {
  std::string file;
  std::uint16_t cols = 80, rows = 24;
  // "screen-only": the scrollback is not compared (see the manifest).
  bool screen_only = false;
};

void PrintTo(const Entry& e, std::ostream* os) { *os << e.file << " " << e.cols << "x" << e.rows; }

std::string corpus_path(const std::string& file) { return std::string(ORVEL_SOURCE_DIR) + "/corpus/" + file; }

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<Entry> manifest() {
  std::vector<Entry> out;
  std::istringstream in(read_file(corpus_path("manifest.txt")));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    Entry e;
    unsigned c = 0, r = 0;
    if (fields >> e.file >> c >> r) {
      e.cols = static_cast<std::uint16_t>(c);
      e.rows = static_cast<std::uint16_t>(r);
      std::string flag;
      while (fields >> flag) e.screen_only |= flag == "screen-only";
      out.push_back(e);
    }
  }
  return out;
}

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
  std::string bytes = read_file(corpus_path(e.file));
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

INSTANTIATE_TEST_SUITE_P(Corpus, TmuxDiff, testing::ValuesIn(manifest()), test_name);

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

TEST(TmuxCapture, RejectsLinesWiderThanThePane) {
  auto rows = tmux::parse_capture("abcdef\n", "abcdef\n", 5);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error(), "line 0: captured line is 6 cells wide, more than 5");
}

}  // namespace
}  // namespace orvel::vt
