// Throughput of the emulator against libvterm, fed the same bytes at the same
// size in the same run: plain ASCII text, colour-heavy listings and full-screen
// programs' redraws (recordings from corpus/). Also the memory of retained
// scrollback per cell.
//
// libvterm keeps no scrollback of its own; its scrollback callback is set and
// drops the rows, so it does strictly less work than our emulator here.
#include <benchmark/benchmark.h>
#include <vterm.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "vt/terminal.h"

namespace {

using orvel::vt::Terminal;

constexpr std::uint16_t kCols = 80, kRows = 24;

std::string read_corpus(const char* name) {
  std::ifstream in(std::string(ORVEL_SOURCE_DIR) + "/corpus/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  if (ss.str().empty()) {
    std::fprintf(stderr, "missing corpus file %s\n", name);
    std::abort();
  }
  return ss.str();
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

// Our emulator with the daemon's history budget (cols x (rows + 10000) x 20).
void bench_orvel(benchmark::State& state, const std::string& bytes) {
  auto term = Terminal::create(kCols, kRows, std::uint64_t{kCols} * (kRows + 10000) * 20);
  if (!term) {
    state.SkipWithError("cannot create terminal");
    return;
  }
  for (auto _ : state) {
    term->write(bytes);
    benchmark::DoNotOptimize(term->cursor_col());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

int drop_row(int, const VTermScreenCell*, void*) { return 1; }
void drop_output(const char*, size_t, void*) {}

void bench_libvterm(benchmark::State& state, const std::string& bytes) {
  VTerm* vt = vterm_new(kRows, kCols);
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
  for (auto _ : state) {
    vterm_input_write(vt, bytes.data(), bytes.size());
    VTermPos pos;
    vterm_state_get_cursorpos(vterm_obtain_state(vt), &pos);
    benchmark::DoNotOptimize(pos);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  vterm_free(vt);
}

// Bytes per retained cell: a 200 x 50 terminal after 10000 lines of plain text
// have gone into its scrollback, with the daemon's budget for that history.
void bench_memory(benchmark::State& state) {
  constexpr std::uint16_t cols = 200, rows = 50;
  constexpr std::uint64_t history = 10000;
  std::string line;
  for (int i = 0; i < cols - 1; ++i) line += static_cast<char>('a' + i % 26);
  line += "\r\n";
  double per_cell = 0;
  for (auto _ : state) {
    auto term = Terminal::create(cols, rows, std::uint64_t{cols} * (rows + history) * 20);
    if (!term) {
      state.SkipWithError("cannot create terminal");
      return;
    }
    for (std::uint64_t i = 0; i < history + rows; ++i) term->write(line);
    auto retained = (term->scrollback_rows(orvel::vt::ScreenKind::Primary) + rows) * cols;
    per_cell = static_cast<double>(term->memory_usage()) / static_cast<double>(retained);
    state.counters["scrollback_rows"] = static_cast<double>(term->scrollback_rows(orvel::vt::ScreenKind::Primary));
  }
  state.counters["bytes_per_cell"] = per_cell;
}

}  // namespace

int main(int argc, char** argv) {
  struct Corpus {
    const char* name;
    std::string bytes;
  };
  static std::vector<Corpus> corpora;
  corpora.push_back({"plain_ascii", plain_text()});
  corpora.push_back({"ls_color", read_corpus("ls_color_l.bin")});
  corpora.push_back({"git_log_graph", read_corpus("git_log_graph.bin")});
  corpora.push_back({"vim_redraw", read_corpus("vim_scroll.bin")});
  corpora.push_back({"less_redraw", read_corpus("less_active.bin")});
  corpora.push_back({"top_redraw", read_corpus("top.bin")});
  for (const auto& c : corpora) {
    benchmark::RegisterBenchmark((std::string("orvel/") + c.name).c_str(),
                                 [&c](benchmark::State& s) { bench_orvel(s, c.bytes); });
    benchmark::RegisterBenchmark((std::string("libvterm/") + c.name).c_str(),
                                 [&c](benchmark::State& s) { bench_libvterm(s, c.bytes); });
  }
  benchmark::RegisterBenchmark("memory/200x50_10000_lines", bench_memory)->Iterations(1)->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
