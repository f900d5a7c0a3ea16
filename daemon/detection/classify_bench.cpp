// Classification runs after every output chunk of every agent session: the status
// refresh and the notice window of a 200 x 50 claude screen, per call. The
// "allocs" counter is the number of heap allocations per iteration; the goal is
// none once the detector is warm, and well under 20 us a call.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "testing/alloc_counter.h"
#include "daemon/detection/classify.h"
#include "daemon/detection/probe.h"

namespace orvel::daemon::detection {
namespace {

using test_support::AllocCounter;

// A claude session mid-turn: code output, the working footer, the composer box.
std::string claude_screen(bool busy, bool notice) {
  std::string out;
  for (int i = 0; i < 38; ++i) {
    out += fmt::format("   {:4} | fn handle_{}(request: &Request) -> Result<Response, Error> {{ let value = compute(request.id, {})?; Ok(value) }}\r\n",
                       i, i, i * 7);
  }
  if (notice) out += "  \u23bf You've reached your Opus limit. Run /usage-credits to keep going, or wait for the reset.\r\n";
  out += "\r\n";
  out += busy ? "\u273b Compiling\u2026 (12s \u00b7 \u2191 1.2k tokens \u00b7 esc to interrupt)\r\n"
              : "\u273b Worked for 12s \u00b7 done in 12s\r\n";
  out += "\r\n";
  std::string line;
  for (int i = 0; i < 200; ++i) line += "\u2500";
  out += line + "\r\n\u276f \r\n" + line + "\r\n";
  out += "  \u23f5\u23f5 bypass permissions on (shift+tab to cycle)";
  return out;
}

void run(benchmark::State& state, bool busy, bool notice) {
  auto terminal = vt::Terminal::create(200, 50, 0).value();
  terminal.write(claude_screen(busy, notice));
  bool warned = false;
  const TerminalView view{&terminal, std::nullopt, &warned};
  SessionDetector detector(AgentProvider::Claude);
  set_cli_version(detector, parse_cli_version("2.1.265"));
  ScreenDetection screen_state;
  Clock::time_point now = Clock::now();
  AllocCounter allocs;
  int changes = 0;
  for (auto _ : state) {
    now += std::chrono::milliseconds(1);
    allocs.start();
    auto status = refresh_session_status(detector, screen_state, view, now, {}, /*quiet=*/!busy);
    auto found = read_notice_window(detector, screen_state, view, now);
    allocs.stop();
    if (!status) state.SkipWithError("screen read failed");
    if (*status) {
      screen_state.current_status = **status;
      ++changes;
    }
    benchmark::DoNotOptimize(found);
  }
  allocs.report(state);
  state.counters["status_changes"] = changes;
}

void BM_ClaudeBusyScreen(benchmark::State& state) { run(state, true, false); }
void BM_ClaudeBusyScreenWithNotice(benchmark::State& state) { run(state, true, true); }
void BM_ClaudeIdleScreenQuiet(benchmark::State& state) { run(state, false, false); }
BENCHMARK(BM_ClaudeBusyScreen);
BENCHMARK(BM_ClaudeBusyScreenWithNotice);
BENCHMARK(BM_ClaudeIdleScreenQuiet);

}  // namespace
}  // namespace orvel::daemon::detection

BENCHMARK_MAIN();
