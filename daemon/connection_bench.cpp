// The connection path of a real orvel-daemon: N clients, each sending `List`
// back to back and waiting for each answer. Reports commands per second over
// all clients and the 99th percentile of one command's round trip.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "testing/daemon_harness.h"

namespace {

using orvel::test_support::DaemonClient;
using orvel::test_support::DaemonHarness;
using Clock = std::chrono::steady_clock;

DaemonHarness& daemon_under_test() {
  static DaemonHarness daemon;  // killed when the benchmark ends
  return daemon;
}

void BM_ListRoundTrips(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  const int per_client = std::max(20, 4000 / clients);
  auto& daemon = daemon_under_test();
  std::vector<DaemonClient> connections;
  connections.reserve(clients);
  for (int i = 0; i < clients; ++i) connections.push_back(daemon.connect());

  std::vector<double> latencies_us;
  std::int64_t commands = 0;
  double seconds = 0;
  for (auto _ : state) {
    std::vector<std::vector<double>> per_thread(clients);
    std::atomic<bool> failed{false};
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        auto& client = connections[c];
        per_thread[c].reserve(per_client);
        for (int k = 0; k < per_client; ++k) {
          const auto t0 = Clock::now();
          if (!client.send(R"({"type":"List"})") || !client.read_line()) {
            failed = true;
            return;
          }
          per_thread[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
      });
    }
    for (auto& t : threads) t.join();
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    if (failed) {
      state.SkipWithError("a command got no answer");
      return;
    }
    for (auto& v : per_thread) latencies_us.insert(latencies_us.end(), v.begin(), v.end());
    commands += static_cast<std::int64_t>(clients) * per_client;
  }
  std::sort(latencies_us.begin(), latencies_us.end());
  const auto pct = [&](double p) {
    return latencies_us.empty() ? 0.0 : latencies_us[static_cast<std::size_t>(p * (latencies_us.size() - 1))];
  };
  state.counters["commands_per_s"] = seconds > 0 ? static_cast<double>(commands) / seconds : 0;
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
}
BENCHMARK(BM_ListRoundTrips)->Arg(1)->Arg(16)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
