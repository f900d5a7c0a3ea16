// The owner's file work for a visual companion: materializing a large
// companion, the idle scan of an unchanged one, and one event append.

#include <benchmark/benchmark.h>

#include <string>

#include "task-transfer/companion/event_log.h"
#include "task-transfer/companion/materialize.h"
#include "testing/companion_fixture.h"

namespace orvel::transfer_companion {
namespace {

using test_support::CompanionWorkspace;

// A 1 MiB document that shows the first few of 32 images of 512 KiB (16 MiB),
// scanned again and again by a node that changed it: nothing remembered but
// the asset texts of the frame it replaced.
void BM_ScanAndMaterialize(benchmark::State& state) {
  CompanionWorkspace ws("companion-bench");
  ws.add_companion("c1");
  std::string html = "<!doctype html><body>";
  for (int i = 0; i < 32; ++i) {
    const std::string name = "img" + std::to_string(i) + ".png";
    ws.write_content("c1", name, std::string(512 * 1024, static_cast<char>('a' + i % 26)));
    html += "<img src=\"./" + name + "\">";
  }
  html.resize(1048576 - 16, 'x');
  html += "</body></html>";
  ws.write_content("c1", "index.html", html);
  auto budget = new_materialization_budget(2, 67108864);
  std::size_t bytes = 0;
  for (auto _ : state) {
    CompanionScanState scan = new_companion_scan_state(budget);  // nothing remembered
    auto outcome = materialize_visual_companion(scan, ws.path());
    if (!outcome || !std::holds_alternative<CompanionDescriptor>(*outcome)) {
      state.SkipWithError("not materialized");
      break;
    }
    auto& d = std::get<CompanionDescriptor>(*outcome);
    bytes = d.html.size();
    for (const auto& a : d.assets) bytes += a.data_b64.size();
    benchmark::DoNotOptimize(d);
    budget->keep_texts(std::move(d.assets));  // as the scan worker does with a frame it replaced
  }
  state.counters["frame_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ScanAndMaterialize)->Unit(benchmark::kMillisecond)->UseRealTime();

// The periodic scan of a companion that did not change: one fingerprint walk
// over 4,096 listed entries, nothing read.
void BM_IdleScan(benchmark::State& state) {
  CompanionWorkspace ws("companion-bench");
  ws.add_companion("c1");
  ws.write_content("c1", "index.html", "<p>idle</p>");
  for (int i = 0; i < 4094; ++i) ws.write_content("c1", "f" + std::to_string(i) + ".css", "a{}");
  CompanionScanState scan = new_companion_scan_state(new_materialization_budget(2, 67108864));
  if (auto first = materialize_visual_companion(scan, ws.path()); !first) {
    state.SkipWithError(first.error().text().c_str());
    return;
  }
  for (auto _ : state) {
    auto outcome = materialize_visual_companion(scan, ws.path());
    if (!outcome || !std::holds_alternative<Unchanged>(*outcome)) {
      state.SkipWithError("changed");
      break;
    }
  }
}
BENCHMARK(BM_IdleScan)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One click appended: database lookup, the identity checks, markers and the
// line, each flushed.
void BM_AppendEvent(benchmark::State& state) {
  CompanionWorkspace ws("companion-bench");
  ws.add_companion("c1");
  ws.write_content("c1", "index.html", "<button>yes</button>");
  test_support::DesktopDatabase db(ws.root() / "orvel-v2.db");
  db.add_task("t1", "b1", ws.path());
  auto dir = open_workspace_dir(ws.path());
  auto identity = current_companion_identity(dir->get());
  const std::string revision = (*identity)->revision;
  std::uint64_t n = 0;
  for (auto _ : state) {
    CompanionEvent event{"c1", revision, "e" + std::to_string(n++), "click", "yes", "", std::nullopt, n};
    if (auto ok = append_companion_event(db.path(), "t1", "c1", revision, event); !ok) {
      state.SkipWithError(ok.error().text().c_str());
      break;
    }
    if (n == 2000) break;  // the marker directory's limit
  }
}
BENCHMARK(BM_AppendEvent)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);

}  // namespace
}  // namespace orvel::transfer_companion

BENCHMARK_MAIN();
