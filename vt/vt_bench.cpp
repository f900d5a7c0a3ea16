// Throughput of the emulator against libvterm, fed the same bytes at the same
// size in the same run: plain ASCII text, every stream of corpus/manifest.txt
// (recordings of real programs and hand-written streams, at their listed
// size), text where every cell has its own truecolor, and decomposed (NFD)
// accented text. Also the memory of retained scrollback per cell for plain,
// decomposed, CJK, emoji and truecolor text, the time of resizes and of a
// copy of a terminal with a full history.
//
// libvterm keeps no scrollback of its own; its scrollback callback is set and
// drops the rows, so it does strictly less work than our emulator here.
#include <benchmark/benchmark.h>
#include <vterm.h>

#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "testing/files.h"
#include "testing/tmux_harness.h"
#include "vt/terminal.h"
#include "os/utf8.h"

namespace {

using orvel::vt::Terminal;

constexpr std::uint16_t kCols = 80, kRows = 24;

std::string read_corpus(const char* name) {
  std::string bytes = orvel::test_support::read_file(std::string(ORVEL_SOURCE_DIR) + "/corpus/" + name);
  if (bytes.empty()) {
    std::fprintf(stderr, "missing corpus file %s\n", name);
    std::abort();
  }
  return bytes;
}

// About 1 MiB of printable ASCII in lines of 10 to 150 characters, so that
// some wrap; the same every run.
std::string plain_text() {
  std::mt19937 rng(7);
  static constexpr const char* words[] = {"the", "terminal", "emulator", "writes", "cells", "into", "rows",
                                          "of", "its", "screen", "and", "scrollback", "while", "a", "program",
                                          "prints", "plain", "text", "line", "after", "another", "--", "42"};
  std::string s;
  while (s.size() < (1u << 20)) {
    std::size_t len = 10 + rng() % 140, start = s.size();
    while (s.size() - start < len) {
      s += words[rng() % std::size(words)];
      s += ' ';
    }
    s += "\r\n";
  }
  return s;
}

// About 1 MiB of rows of 79 cells, each cell with its own random truecolor
// foreground (and every fourth its own background).
std::string truecolor_cells() {
  std::mt19937 rng(11);
  std::string s;
  while (s.size() < (1u << 20)) {
    for (int x = 0; x < 79; ++x) {
      s += "\x1b[38;2;" + std::to_string(rng() % 256) + ';' + std::to_string(rng() % 256) + ';' +
           std::to_string(rng() % 256);
      if (x % 4 == 0)
        s += ";48;2;" + std::to_string(rng() % 256) + ';' + std::to_string(rng() % 256) + ';' +
             std::to_string(rng() % 256);
      s += 'm';
      s += static_cast<char>('a' + rng() % 26);
    }
    s += "\x1b[0m\r\n";
  }
  return s;
}

// One line of words in decomposed form: a base letter followed by one or two
// combining marks on about a third of the letters.
std::string nfd_line(std::mt19937& rng, std::size_t cells) {
  static constexpr char32_t marks[] = {0x0301, 0x0300, 0x0302, 0x0308, 0x0303, 0x0327, 0x0323, 0x030C};
  std::string s;
  std::size_t n = 0, word = 0;
  while (n < cells) {
    if (word > 2 && rng() % 6 == 0) {
      s += ' ';
      word = 0;
    } else {
      s += static_cast<char>('a' + rng() % 26);
      if (rng() % 3 == 0) orvel::os::append_utf8(s, marks[rng() % std::size(marks)]);
      if (rng() % 12 == 0) orvel::os::append_utf8(s, marks[rng() % std::size(marks)]);
      ++word;
    }
    ++n;
  }
  return s;
}

// About 1 MiB of NFD text in lines of 10 to 150 cells.
std::string nfd_text() {
  std::mt19937 rng(13);
  std::string s;
  while (s.size() < (1u << 20)) {
    s += nfd_line(rng, 10 + rng() % 140);
    s += "\r\n";
  }
  return s;
}

struct Stream {
  std::string name;
  std::string bytes;
  std::uint16_t cols = kCols, rows = kRows;
};

// Our emulator with the daemon's history budget (cols x (rows + 10000) x 20),
// measured in its steady state: the stream is written until the history is
// full (or stops growing) before the timed writes. From an empty history the
// first writes also fill it, and how many of them the figure would include
// depends on how many iterations the library picks, so on the machine's load.
void bench_orvel(benchmark::State& state, const Stream& stream) {
  const std::string& bytes = stream.bytes;
  auto term = Terminal::create(stream.cols, stream.rows, std::uint64_t{stream.cols} * (stream.rows + 10000) * 20);
  if (!term) {
    state.SkipWithError("cannot create terminal");
    return;
  }
  using orvel::vt::ScreenKind;
  for (int k = 0; k < 4000 && term->scrollback_rows(ScreenKind::Primary) < orvel::vt::kDefaultScrollbackRows; ++k) {
    const std::uint64_t before = term->scrollback_rows(ScreenKind::Primary);
    term->write(bytes);
    if (k > 0 && term->scrollback_rows(ScreenKind::Primary) == before) break;
  }
  for (auto _ : state) {
    term->write(bytes);
    benchmark::DoNotOptimize(term->cursor_col());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

int drop_row(int, const VTermScreenCell*, void*) { return 1; }
void drop_output(const char*, size_t, void*) {}

void bench_libvterm(benchmark::State& state, const Stream& stream) {
  const std::string& bytes = stream.bytes;
  VTerm* vt = vterm_new(stream.rows, stream.cols);
  vterm_set_utf8(vt, 1);
  vterm_output_set_callback(vt, drop_output, nullptr);
  VTermScreen* screen = vterm_obtain_screen(vt);
  static VTermScreenCallbacks callbacks{};
  callbacks.sb_pushline = drop_row;
  vterm_screen_set_callbacks(screen, &callbacks, nullptr);
  vterm_screen_enable_altscreen(screen, 1);
  // Damage merged per scroll, as interactive users of libvterm set it.
  vterm_screen_set_damage_merge(screen, VTERM_DAMAGE_SCROLL);
  vterm_screen_reset(screen, 1);
  // Warmed up as ours is (its scrollback is dropped, so a few writes do).
  for (int k = 0; k < 3; ++k) vterm_input_write(vt, bytes.data(), bytes.size());
  for (auto _ : state) {
    vterm_input_write(vt, bytes.data(), bytes.size());
    VTermPos pos;
    vterm_state_get_cursorpos(vterm_obtain_state(vt), &pos);
    benchmark::DoNotOptimize(pos);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  vterm_free(vt);
}

constexpr std::uint16_t kMemCols = 200, kMemRows = 50;

// Lines of kMemCols - 1 cells for the memory figures.
std::string plain_line(std::mt19937&) {
  std::string line;
  for (int i = 0; i < kMemCols - 1; ++i) line += static_cast<char>('a' + i % 26);
  return line;
}
std::string nfd_memory_line(std::mt19937& rng) { return nfd_line(rng, kMemCols - 1); }
// Wide CJK ideographs with a few narrow characters between them.
std::string cjk_line(std::mt19937& rng) {
  std::string s;
  for (int x = 0; x + 2 < kMemCols;) {
    if (rng() % 8 == 0) {
      s += static_cast<char>('a' + rng() % 26);
      ++x;
    } else {
      orvel::os::append_utf8(s, static_cast<char32_t>(0x4E00 + rng() % 0x5000));
      x += 2;
    }
  }
  return s;
}
// Wide emoji: ZWJ families, skin tones, flags and plain pictographs.
std::string emoji_line(std::mt19937& rng) {
  static constexpr const char* emoji[] = {"\U0001F468\u200D\U0001F469\u200D\U0001F467", "\U0001F44D\U0001F3FD",
                                          "\U0001F1EB\U0001F1F7", "\U0001F600", "\u2764\uFE0F",
                                          "\U0001F469\U0001F3FB\u200D\U0001F4BB"};
  std::string s;
  for (int x = 0; x + 2 < kMemCols; x += 2) s += emoji[rng() % std::size(emoji)];
  return s;
}
std::string truecolor_line(std::mt19937& rng) {
  std::string s;
  for (int x = 0; x < kMemCols - 1; ++x)
    s += "\x1b[38;2;" + std::to_string(rng() % 256) + ';' + std::to_string(rng() % 256) + ';' +
         std::to_string(rng() % 256) + "m" + static_cast<char>('a' + x % 26);
  return s + "\x1b[0m";
}

// Bytes per retained cell: a 200 x 50 terminal after 10000 lines have gone into
// its scrollback, with the daemon's budget for that history.
void bench_memory(benchmark::State& state, const std::function<std::string(std::mt19937&)>& make_line) {
  constexpr std::uint16_t cols = kMemCols, rows = kMemRows;
  constexpr std::uint64_t history = 10000;
  std::mt19937 rng(17);
  std::vector<std::string> lines;
  for (int i = 0; i < 64; ++i) lines.push_back(make_line(rng) + "\r\n");
  double per_cell = 0;
  for (auto _ : state) {
    auto term = Terminal::create(cols, rows, std::uint64_t{cols} * (rows + history) * 20);
    if (!term) {
      state.SkipWithError("cannot create terminal");
      return;
    }
    for (std::uint64_t i = 0; i < history + rows; ++i) term->write(lines[i % lines.size()]);
    auto retained = (term->scrollback_rows(orvel::vt::ScreenKind::Primary) + rows) * cols;
    per_cell = static_cast<double>(term->memory_usage()) / static_cast<double>(retained);
    state.counters["scrollback_rows"] = static_cast<double>(term->scrollback_rows(orvel::vt::ScreenKind::Primary));
  }
  state.counters["bytes_per_cell"] = per_cell;
}

// Resizing a 200-column terminal that holds 20,000 rows: to another height
// only (rows move between the screen and the scrollback) and to another width
// (every line reflows).
void bench_resize(benchmark::State& state, bool keep_width) {
  constexpr std::uint16_t cols = 200, rows = 50;
  auto term = Terminal::create(orvel::vt::Options{cols, rows, std::uint64_t{1} << 32, 20000});
  if (!term) {
    state.SkipWithError("cannot create terminal");
    return;
  }
  std::mt19937 rng(19);
  for (int i = 0; i < 20000; ++i) term->write(plain_line(rng) + "\r\n");
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    if (!term->resize(keep_width || !flip ? cols : cols - 1, flip ? rows + 1 : rows)) {
      state.SkipWithError("resize failed");
      return;
    }
  }
}

// Reflowing one soft-wrapped line of 4 MiB between 80 and 81 columns.
void bench_reflow_long_line(benchmark::State& state) {
  auto term = Terminal::create(orvel::vt::Options{80, 24, std::uint64_t{1} << 34, UINT64_MAX});
  if (!term) {
    state.SkipWithError("cannot create terminal");
    return;
  }
  std::string line;
  for (std::size_t i = 0; line.size() < (4u << 20); ++i) line += static_cast<char>('a' + i % 26);
  term->write(line);
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    if (!term->resize(flip ? 81 : 80, 24)) {
      state.SkipWithError("resize failed");
      return;
    }
  }
}

// A copy of an 80 x 24 terminal whose history holds 10,000 rows (what a
// session's snapshot is serialised from, apart from its terminal): made and
// dropped.
void bench_clone(benchmark::State& state) {
  auto term = Terminal::create(orvel::vt::Options{80, 24, std::uint64_t{80} * (24 + 10000) * 20, 10000});
  if (!term) {
    state.SkipWithError("cannot create terminal");
    return;
  }
  std::mt19937 rng(23);
  for (int i = 0; i < 10100; ++i) term->write(plain_line(rng) + "\r\n");
  for (auto _ : state) {
    auto copy = term->clone();
    if (!copy) {
      state.SkipWithError("clone failed");
      return;
    }
    benchmark::DoNotOptimize(copy->cols());
  }
  state.counters["history_rows"] = static_cast<double>(term->scrollback_rows(orvel::vt::ScreenKind::Primary));
}

}  // namespace

int main(int argc, char** argv) {
  static std::vector<Stream> streams;
  streams.push_back({"plain_ascii", plain_text()});
  for (const auto& e : orvel::test_support::tmux::read_corpus_manifest()) {
    std::string name = e.file.substr(0, e.file.rfind('.'));
    bool seen = false;
    for (const auto& s : streams) seen |= s.name == name;
    if (!seen) streams.push_back({name, read_corpus(e.file.c_str()), e.cols, e.rows});
  }
  streams.push_back({"truecolor_cells", truecolor_cells()});
  streams.push_back({"nfd_text", nfd_text()});
  for (const auto& c : streams) {
    benchmark::RegisterBenchmark(("orvel/" + c.name).c_str(), [&c](benchmark::State& s) { bench_orvel(s, c); });
    benchmark::RegisterBenchmark(("libvterm/" + c.name).c_str(),
                                 [&c](benchmark::State& s) { bench_libvterm(s, c); });
  }
  struct MemoryCase {
    const char* name;
    std::string (*line)(std::mt19937&);
  };
  for (auto [name, line] : {MemoryCase{"plain", plain_line}, MemoryCase{"nfd", nfd_memory_line}, MemoryCase{"cjk", cjk_line},
                            MemoryCase{"emoji", emoji_line}, MemoryCase{"truecolor", truecolor_line}}) {
    benchmark::RegisterBenchmark((std::string("memory/200x50_10000_lines/") + name).c_str(),
                                 [line](benchmark::State& s) { bench_memory(s, line); })
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("resize/height_only_200x20000", [](benchmark::State& s) { bench_resize(s, true); })
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("resize/width_200x20000", [](benchmark::State& s) { bench_resize(s, false); })
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("resize/long_line_4MiB_80_81", bench_reflow_long_line)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("clone/80x24_10000_rows", bench_clone)->Unit(benchmark::kMicrosecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
