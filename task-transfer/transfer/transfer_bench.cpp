// The whole road of one task between two real nodes on loopback whose desktop
// servers answer at once: preflight, commit of a 1 MiB payload, the event
// recorded, finalization asked and decided, the import acknowledged and both
// sides settled. Reports the road's p50 and p99 in milliseconds, and the p50 of
// each step (step00: preflight, step01: commit, ...). PAYLOAD=<bytes> sets the
// payload's size.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "task-transfer/transfer/two_nodes.h"
#include "testing/files.h"

namespace {

using namespace orvel::transfer_moves::two_nodes;
using orvel::test_support::TempDir;
using Clock = std::chrono::steady_clock;

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void BM_WholeRoad1MiB(benchmark::State& state) {
  TempDir dir("transfer-bench");
  Nodes nodes(dir);
  nodes.set_up();
  Node alpha("alpha"), beta("beta");
  nodes.start(alpha);
  nodes.start(beta);
  const std::string payload = fmt::format(R"({{"task":{{"source_task_id":"task-1"}},"blob":"{}"}})", std::string(static_cast<std::size_t>(std::atoi(std::getenv("PAYLOAD") ? std::getenv("PAYLOAD") : "1048576")), 'x'));
  std::vector<double> road_ms;
  std::vector<std::vector<double>> step_ms(12);
  auto mark = Clock::now();
  const auto step = [&](int i) {
    const auto now = Clock::now();
    step_ms[i].push_back(std::chrono::duration<double, std::milli>(now - mark).count());
    mark = now;
  };
  int n = 0;
  for (auto _ : state) {
    const std::string k = std::to_string(++n);
    const auto began = Clock::now();
    mark = began;
    const std::string transfer = string_member(alpha.ask(preflight("p" + k, "task-1", "beta")), "transfer_id");
    if (transfer.empty()) {
      state.SkipWithError("preflight failed");
      break;
    }
    step(0);
    alpha.ask(commit("c" + k, transfer, payload));
    step(1);
    beta.next("incoming_transfer_request");
    step(2);
    beta.ask(with_transfer("mark_incoming_event_recorded", "m" + k, transfer));
    beta.send(finalize("f" + k, transfer));
    step(3);
    alpha.next("outgoing_transfer_finalization_requested_v2");
    step(4);
    alpha.ask(complete("d" + k, transfer));
    step(5);
    beta.answer("f" + k);
    step(6);
    beta.ask(acknowledge("a" + k, transfer));
    step(7);
    alpha.next("outgoing_transfer_committed");
    step(8);
    alpha.ask(with_transfer("mark_import_commit_applied", "ap" + k, transfer));
    step(9);
    beta.ask(with_transfer("mark_import_ack_completed", "k" + k, transfer));
    road_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
  }
  for (std::size_t i = 0; i < step_ms.size(); ++i) {
    if (!step_ms[i].empty()) state.counters[fmt::format("step{:02}", i)] = percentile(step_ms[i], 0.5);
  }
  state.counters["p50_ms"] = percentile(road_ms, 0.5);
  state.counters["p99_ms"] = percentile(road_ms, 0.99);
}
BENCHMARK(BM_WholeRoad1MiB)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
