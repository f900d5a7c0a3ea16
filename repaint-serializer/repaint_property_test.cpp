// Property: feeding the repaint stream of a terminal into a fresh terminal of the
// same size gives the same screens, styles, soft wraps, scrollback and cursor.
// Random programs from a small vocabulary of what shells and full-screen tools
// write; fixed seeds keep it deterministic.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include <fmt/format.h>

#include "repaint-serializer/repaint.h"
#include "testing/tmux_harness.h"

namespace orvel::repaint {
namespace {

namespace tmux = test_support::tmux;

std::string random_program(std::mt19937& rng, std::uint16_t cols, std::uint16_t rows) {
  auto pick = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };
  static const char* kWords[] = {"a", "word", "x y", "longer-text-run", "\xe4\xb8\xad\xe6\x96\x87", "e\xcc\x81", "|"};
  std::string out;
  const unsigned steps = 20 + pick(60);
  for (unsigned i = 0; i < steps; ++i) {
    switch (pick(22)) {
      case 0: case 1: case 2: case 3: out += kWords[pick(7)]; break;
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
      case 16: out += fmt::format("\x1b[{};{}r", 1 + pick(rows), 1 + pick(rows)); break;
      case 17: out += pick(2) ? "\x1b[?1049h" : "\x1b[?1049l"; break;
      case 18: out += fmt::format("\x1b[{}{}", 1 + pick(3), "LMP@"[pick(4)]); break;
      case 19: out += pick(2) ? "\t" : "\x1b[2J"; break;
      case 20: out += pick(2) ? "\x1b[?25l" : "\x1b[?7l"; break;
      case 21: out += fmt::format("\x1b[58;5;{}m\x1b[4:{}m", pick(256), pick(6)); break;
    }
  }
  return out;
}

TEST(RepaintProperty, RepaintedTerminalMatchesTheOriginal) {
  const char* seed = std::getenv("ORVEL_REPAINT_SEED");
  const char* rounds = std::getenv("ORVEL_REPAINT_ROUNDS");
  std::mt19937 rng(seed ? static_cast<unsigned>(std::atoi(seed)) : 20261213u);
  const int count = rounds ? std::atoi(rounds) : 2000;
  for (int round = 0; round < count; ++round) {
    const std::uint16_t cols = static_cast<std::uint16_t>(2 + rng() % 30);
    const std::uint16_t rows = static_cast<std::uint16_t>(1 + rng() % 8);
    const std::string program = random_program(rng, cols, rows);
    auto original = vt::Terminal::create(cols, rows, 1 << 20);
    ASSERT_TRUE(original);
    original->write(program);
    auto repaint = serialize_terminal_repaint(*original);
    ASSERT_TRUE(repaint) << repaint.error();
    auto copy = vt::Terminal::create(cols, rows, 1 << 20);
    ASSERT_TRUE(copy);
    copy->write(repaint->stream);

    auto want = tmux::capture_terminal(*original);
    auto got = tmux::capture_terminal(*copy);
    ASSERT_TRUE(want && got);
    // A wrap pending at the cursor cannot be recreated by a cursor move, and a
    // restore places the cursor absolutely afterwards anyway.
    want->pending_wrap = got->pending_wrap = false;
    auto diffs = tmux::compare(*want, *got);
    ASSERT_TRUE(diffs.empty()) << "round " << round << " " << cols << "x" << rows << "\nprogram: "
                               << testing::PrintToString(program)
                               << "\nstream: " << testing::PrintToString(repaint->stream) << "\n"
                               << fmt::format("{}", fmt::join(diffs, "\n"));
    EXPECT_EQ(repaint->cursor_col, copy->cursor_col());
    EXPECT_EQ(repaint->cursor_row, copy->cursor_row());
  }
}

}  // namespace
}  // namespace orvel::repaint
