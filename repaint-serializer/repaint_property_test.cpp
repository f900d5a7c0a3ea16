// Property: feeding the repaint stream of a terminal into a fresh terminal of the
// same size gives the same screens, styles, soft wraps, scrollback and cursor.
// Random programs from a small vocabulary of what shells and full-screen tools
// write; fixed seeds keep it deterministic.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include <fmt/format.h>

#include "repaint-serializer/capture_colours.h"
#include "repaint-serializer/repaint.h"
#include "testing/rounds.h"
#include "testing/tmux_harness.h"

namespace orvel::repaint {
namespace {

namespace tmux = test_support::tmux;

// What a program may do besides text, pens, links, cursor moves, line feeds
// and erases.
struct Vocabulary {
  bool screen_switches = true;  // enter and leave the alternate screen
  bool autowrap_off = true;
  bool margins = true;     // DECSTBM
  bool scrolls = true;     // SU and SD
  bool line_edits = true;  // IL, DL, DCH and ICH
};

std::string random_program(std::mt19937& rng, std::uint16_t cols, std::uint16_t rows, Vocabulary vocabulary = {}) {
  auto pick = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };
  // U+0600 joins what follows it, so only the sequence after it separates the cells.
  static const char* kWords[] = {"a", "word", "x y", "longer-text-run", "\xe4\xb8\xad\xe6\x96\x87", "e\xcc\x81", "|",
                                 "\xd8\x80"};
  std::string out;
  const unsigned steps = 20 + pick(60);
  for (unsigned i = 0; i < steps; ++i) {
    switch (pick(25)) {
      case 0: case 1: case 2: case 3: out += kWords[pick(8)]; break;
      case 4: out += "\r\n"; break;
      case 5: out += fmt::format("\x1b[{}m", 30 + pick(8)); break;
      case 6: out += fmt::format("\x1b[{}m", 40 + pick(8)); break;
      case 7: out += fmt::format("\x1b[38;5;{}m", pick(256)); break;
      case 8: out += fmt::format("\x1b[{}m", std::array{0, 1, 2, 3, 4, 7, 9, 22, 24, 27}[pick(10)]); break;
      case 9: out += fmt::format("\x1b[{};{}H", 1 + pick(rows), 1 + pick(cols)); break;
      case 10: out += fmt::format("\x1b[{}K", pick(3)); break;
      case 11: out += fmt::format("\x1b[{}X", 1 + pick(8)); break;
      case 12: out += std::string(pick(cols + 5), 'w'); break;
      case 13: out += "\x1b]8;;https://example.com/" + std::to_string(pick(5)) + "\x1b\\link\x1b]8;;\x1b\\"; break;
      case 14: out += fmt::format("\x1b[48;2;{};{};{}m", pick(256), pick(256), pick(256)); break;
      case 15: out += std::string(pick(4), '\n'); break;
      case 16: {
        const std::string margins = fmt::format("\x1b[{};{}r", 1 + pick(rows), 1 + pick(rows));
        if (vocabulary.margins) out += margins;
        break;
      }
      case 17:
        if (vocabulary.screen_switches) out += pick(2) ? "\x1b[?1049h" : "\x1b[?1049l";
        break;
      case 18: {
        const std::string edit = fmt::format("\x1b[{}{}", 1 + pick(3), "LMP@"[pick(4)]);
        if (vocabulary.line_edits) out += edit;
        break;
      }
      case 19: out += pick(2) ? "\t" : "\x1b[2J"; break;
      case 20:
        if (pick(2)) out += "\x1b[?25l";
        else if (vocabulary.autowrap_off) out += "\x1b[?7l";
        break;
      case 21: out += fmt::format("\x1b[58;5;{}m\x1b[4:{}m", pick(256), pick(6)); break;
      case 22: {
        // A program's own palette entry, then the same colour as RGB.
        const unsigned r = pick(256), g = pick(256), b = pick(256);
        out += fmt::format("\x1b]4;{};rgb:{:02x}/{:02x}/{:02x}\x1b\\\x1b[{};2;{};{};{}m", pick(256), r, g, b,
                           pick(2) ? 38 : 48, r, g, b);
        break;
      }
      case 23: {
        const std::string scroll = fmt::format("\x1b[{}{}", 1 + pick(2), pick(2) ? 'S' : 'T');
        if (vocabulary.scrolls) out += scroll;
        break;
      }
      case 24: out += std::string(cols - 1, '=') + (pick(2) ? "\xe4\xb8\xad" : "e\xcc\x81"); break;
    }
  }
  return out;
}

// `any_wrap`: the cursor's pending wrap is not compared.
std::string differences(const vt::Terminal& want, const vt::Terminal& got, bool any_wrap = false) {
  auto a = tmux::capture_terminal(want);
  auto b = tmux::capture_terminal(got);
  if (!a || !b) return "capture failed";
  palette_equal_colours_as_indices(*a);
  // Without autowrap a pending wrap (which a restored saved cursor can carry)
  // changes nothing, and turning autowrap off clears it.
  if (any_wrap || !want.mode(vt::mode::kAutowrap).value_or(true)) a->pending_wrap = b->pending_wrap = false;
  return fmt::format("{}", fmt::join(tmux::compare(*a, *b), "\n"));
}

// The random source of a property: ORVEL_REPAINT_SEED when set, else `fixed`.
std::mt19937 property_rng(unsigned fixed) {
  const char* seed = std::getenv("ORVEL_REPAINT_SEED");
  return std::mt19937(seed ? static_cast<unsigned>(std::atoi(seed)) : fixed);
}

// Where a repaint writes blank cells as spaces, the first repaint differs from
// the next ones: a blank under a pending wrap (no other write leaves the wrap
// pending), the active cursor's or the saved primary one's, and the blanks
// before a soft wrap in a one-row terminal (a cursor move cannot reach the row
// once it scrolled away).
bool blank_under_wrap(const vt::Terminal& t, vt::ScreenKind screen) {
  auto cursor = t.cursor_record(screen);
  if (!cursor || !cursor->pending_wrap) return false;
  vt::RowBuffer row;
  if (!t.read_row(screen, cursor->scrollback + cursor->row, row)) return false;
  const vt::CellInfo& cell = row.cells[cursor->col];
  return !cell.has_text() && cell.width != vt::CellWidth::SpacerTail;
}

bool blanks_become_spaces(const vt::Terminal& t) {
  if (t.rows() == 1) return true;
  return blank_under_wrap(t, t.active_screen()) ||
         (t.active_screen() == vt::ScreenKind::Alternate && blank_under_wrap(t, vt::ScreenKind::Primary));
}

TEST(RepaintProperty, RepaintedTerminalMatchesTheOriginal) {
  std::mt19937 rng = property_rng(20261213u);
  const int count = test_support::rounds(2000, 400, "ORVEL_REPAINT_ROUNDS");
  for (int round = 0; round < count; ++round) {
    const std::uint16_t cols = static_cast<std::uint16_t>(2 + rng() % 30);
    const std::uint16_t rows = static_cast<std::uint16_t>(1 + rng() % 8);
    const std::string program = random_program(rng, cols, rows);
    auto original = vt::Terminal::create(cols, rows, 1 << 20);
    ASSERT_TRUE(original);
    original->write(program);
    auto repaint = serialize_terminal_repaint(*original);
    ASSERT_TRUE(repaint) << repaint.error();
    // Restored the way every restorer does it.
    auto restore = [&](const Repaint& from) {
      auto t = vt::Terminal::create(cols, rows, 1 << 20);
      EXPECT_TRUE(t);
      restore_repaint(*t, from.stream, from.cursor_row, from.cursor_col, original->cursor_visible());
      return std::move(*t);
    };
    vt::Terminal copy = restore(*repaint);
    const auto context = [&] {
      return fmt::format("round {} {}x{}\nprogram: {}\nstream: {}", round, cols, rows,
                         testing::PrintToString(program), testing::PrintToString(repaint->stream));
    };

    std::string diffs = differences(*original, copy);
    ASSERT_EQ(diffs, "") << context();
    EXPECT_EQ(repaint->cursor_col, copy.cursor_col());
    EXPECT_EQ(repaint->cursor_row, copy.cursor_row());

    // Repainting a repainted terminal gives the same bytes.
    auto again = serialize_terminal_repaint(copy);
    ASSERT_TRUE(again) << again.error();
    if (again->stream != repaint->stream && blanks_become_spaces(*original)) {
      auto third = serialize_terminal_repaint(restore(*again));
      ASSERT_TRUE(third) << third.error();
      ASSERT_EQ(third->stream, again->stream) << context();
    } else {
      ASSERT_EQ(again->stream, repaint->stream) << context();
    }

    // What the program writes next lands alike: a character (the pending wrap
    // and the pen), and after leaving the alternate screen another one (the
    // saved primary cursor, its pending wrap included).
    std::string next = "X";
    if (original->active_screen() == vt::ScreenKind::Alternate) next += "\x1b[?1049lY";
    original->write(next);
    copy.write(next);
    diffs = differences(*original, copy);
    ASSERT_EQ(diffs, "") << context() << "\nthen: " << testing::PrintToString(next);
  }
}

// A terminal narrowed to one column keeps each wide character in a row of
// its own and its second column in the next: the repaint brings back every
// row and cell, and the cursor where it was. Its wrap is left out where it
// waits on the screen's top row (on a second column that is where the
// character went into the scrollback, out of reach of a repaint; the next
// character lands in the same line either way).
TEST(RepaintProperty, OneColumnTerminalMatchesTheOriginal) {
  std::mt19937 rng = property_rng(20261217u);
  const int count = test_support::rounds(1000, 200, "ORVEL_REPAINT_ROUNDS");
  for (int round = 0; round < count; ++round) {
    const std::uint16_t cols = static_cast<std::uint16_t>(2 + rng() % 12);
    const std::uint16_t rows = static_cast<std::uint16_t>(2 + rng() % 7);
    const std::uint16_t narrow_rows = static_cast<std::uint16_t>(2 + rng() % 7);
    const std::string program = random_program(rng, cols, rows);
    auto original = vt::Terminal::create(cols, rows, 1 << 20);
    ASSERT_TRUE(original);
    original->write(program);
    ASSERT_TRUE(original->resize(1, narrow_rows));
    auto repaint = serialize_terminal_repaint(*original);
    ASSERT_TRUE(repaint) << repaint.error();
    auto copy = vt::Terminal::create(1, narrow_rows, 1 << 20);
    ASSERT_TRUE(copy);
    restore_repaint(*copy, repaint->stream, repaint->cursor_row, repaint->cursor_col, original->cursor_visible());
    const auto context = [&] {
      return fmt::format("round {} {}x{} to 1x{}\nprogram: {}\nstream: {}", round, cols, rows, narrow_rows,
                         testing::PrintToString(program), testing::PrintToString(repaint->stream));
    };
    const bool wrap_out_of_reach = original->cursor_pending_wrap() && original->cursor_row() == 0;
    ASSERT_EQ(differences(*original, *copy, wrap_out_of_reach), "") << context();
  }
}

// The alternate screen at one column, where each wide character written
// takes a row and its second column the next; in some rounds the screen is
// written wider first and narrowed to one column (which cuts its rows). The
// repaint brings the terminal back. The alternate screen is not reflowed: a
// widening gives its wide characters their second columns back in their rows,
// alike in the original and in the copy, and the widened terminal's repaint
// brings it back too, through a narrowing to one column again. Autowrap off
// is left out, and at one column scroll margins, scrolls and line edits: they
// can leave a wide character there without its second column's row, with the
// cursor waiting on its row or marks joined to it, which no repaint recreates
// yet.
TEST(RepaintProperty, AlternateScreenAtOneColumnMatchesTheOriginalThroughAWidening) {
  std::mt19937 rng = property_rng(20261220u);
  const int count = test_support::rounds(1000, 200, "ORVEL_REPAINT_ROUNDS");
  const Vocabulary wider_first{.screen_switches = false, .autowrap_off = false};
  const Vocabulary one_column{
      .screen_switches = false, .autowrap_off = false, .margins = false, .scrolls = false, .line_edits = false};
  for (int round = 0; round < count; ++round) {
    const std::uint16_t rows = static_cast<std::uint16_t>(2 + rng() % 7);
    const std::uint16_t wider = static_cast<std::uint16_t>(2 + rng() % 7);
    std::string before = "\x1b[?1049h";
    if (rng() % 2) before += random_program(rng, wider, rows, wider_first);
    const std::string program = random_program(rng, 1, rows, one_column);
    auto original = vt::Terminal::create(wider, rows, 1 << 20);
    ASSERT_TRUE(original);
    original->write(before);
    ASSERT_TRUE(original->resize(1, rows));
    original->write(program);
    std::string stream;
    const auto context = [&] {
      return fmt::format("round {} {}x{}, then at one column, widened to {}\nbefore: {}\nprogram: {}\nstream: {}",
                         round, wider, rows, wider, testing::PrintToString(before), testing::PrintToString(program),
                         testing::PrintToString(stream));
    };
    auto restored = [&](const vt::Terminal& from) {
      auto repaint = serialize_terminal_repaint(from);
      EXPECT_TRUE(repaint) << repaint.error();
      stream = repaint ? repaint->stream : "";
      auto t = vt::Terminal::create(from.cols(), from.rows(), 1 << 20);
      EXPECT_TRUE(t);
      restore_repaint(*t, stream, repaint ? repaint->cursor_row : 0, repaint ? repaint->cursor_col : 0,
                      from.cursor_visible());
      return std::move(*t);
    };
    // On the top row a wrap waiting on a second column is out of reach of a
    // repaint (the character went there from the row above); the next
    // character lands in the same line either way.
    auto wrap_out_of_reach = [](const vt::Terminal& t) { return t.cursor_pending_wrap() && t.cursor_row() == 0; };
    vt::Terminal copy = restored(*original);
    ASSERT_EQ(differences(*original, copy, wrap_out_of_reach(*original)), "") << context();

    ASSERT_TRUE(original->resize(wider, rows));
    ASSERT_TRUE(copy.resize(wider, rows));
    ASSERT_EQ(differences(*original, copy), "") << context() << "\nwidened";
    vt::Terminal wide_copy = restored(*original);
    ASSERT_EQ(differences(*original, wide_copy), "") << context() << "\nwidened, then repainted";

    ASSERT_TRUE(original->resize(1, rows));
    ASSERT_TRUE(wide_copy.resize(1, rows));
    ASSERT_EQ(differences(*original, wide_copy), "") << context() << "\nnarrowed again";
  }
}

}  // namespace
}  // namespace orvel::repaint
