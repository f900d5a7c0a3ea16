// The control channel of a real orvel-task-transfer: lines per second and the
// time each answer takes (p50, p99) for get_local_identity and for list_peers
// with 50 peers, with 1 and 32 requests in flight; and the time from the
// process's start to its first answer.
//
// Keeping k in flight: k lines are written, and each answer read is replaced
// by the next line at once (the answers read together by one write). The node's control limit is raised above 32 here
// so that an answer written just before its permit went back never turns the
// replacement line into a refusal (the desktop keeps at most 32 in flight).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "testing/files.h"
#include "testing/transfer_harness.h"

namespace {

using orvel::test_support::TempDir;
using orvel::test_support::TransferProcess;
using Clock = std::chrono::steady_clock;
using Env = std::map<std::string, std::string>;

Env node_env(const TempDir& dir) {
  return Env{{"HOME", dir.path()},
             {"ORVEL_TRANSFER_ROOT", dir / "root"},
             {"ORVEL_DB_PATH", dir / "orvel.db"},
             {"ORVEL_TRANSFER_DISCOVERY", "registry"},
             {"ORVEL_TRANSFER_PORT", "0"},
             {"ORVEL_TRANSFER_PEER_ID", "alpha"},
             {"ORVEL_TRANSFER_CONTROL_MAX_IN_FLIGHT", "64"}};
}

// 50 external peers, as the desktop configures them.
void add_peers(TransferProcess& p, int count) {
  for (int i = 0; i < count; ++i) {
    const std::string answer = p.request(fmt::format(
        R"({{"type":"upsert_external_peer","request_id":"u","peer":{{"peer_id":"peer-{:02}","display_name":"Peer {}","endpoint":"127.0.0.1:{}","public_key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","accepting_transfers":true,"protocol_version":1}}}})",
        i, i, 20000 + i));
    if (answer.find("\"type\":\"error\"") != std::string::npos) std::abort();
  }
}

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// The number after "request_id":"q in an answer line (read in place: a
// list_peers line is some kilobytes).
std::size_t answer_number(const std::string& line) {
  constexpr std::string_view kId = "\"request_id\":\"q";
  const auto at = line.find(kId);
  if (at == std::string::npos) return SIZE_MAX;
  std::size_t n = SIZE_MAX;
  std::from_chars(line.data() + at + kId.size(), line.data() + line.size(), n);
  return n;
}

// Refusals are error answers; the others are not searched through.
bool refused_answer(const std::string& line) {
  return line.starts_with(R"({"type":"error")") && line.find("too many transfer controls") != std::string::npos;
}

void BM_ControlLines(benchmark::State& state) {
  const bool list = state.range(0) == 1;
  const int in_flight = static_cast<int>(state.range(1));
  const int per_iteration = 20000;
  TempDir dir("transfer-bench");
  TransferProcess p(node_env(dir));
  if (list) add_peers(p, 50);
  const std::string kind = list ? "list_peers" : "get_local_identity";
  auto line = [&](std::size_t n) { return fmt::format(R"({{"type":"{}","request_id":"q{}"}})", kind, n) + "\n"; };

  std::vector<Clock::time_point> sent;
  std::vector<double> latencies_us;
  std::int64_t answers = 0, refused = 0;
  double seconds = 0;
  for (auto _ : state) {
    sent.clear();
    const auto start = Clock::now();
    std::string batch;
    for (int i = 0; i < in_flight; ++i) {
      sent.push_back(Clock::now());
      batch += line(sent.size() - 1);
    }
    p.write(batch);
    // Every answer already read is replaced at once, all in one write, as a
    // desktop reading its answers in blocks would.
    int done = 0;
    while (done < per_iteration) {
      auto answer = p.read_line(std::chrono::seconds(60));
      if (!answer) {
        state.SkipWithError("an answer did not come");
        return;
      }
      batch.clear();
      const std::size_t first_new = sent.size();
      for (; answer; answer = done < per_iteration ? p.read_line(std::chrono::milliseconds(0)) : std::nullopt) {
        const auto now = Clock::now();
        if (refused_answer(*answer)) ++refused;
        const std::size_t n = answer_number(*answer);
        if (n < sent.size()) latencies_us.push_back(std::chrono::duration<double, std::micro>(now - sent[n]).count());
        if (done + in_flight < per_iteration) {
          sent.push_back(Clock::now());
          batch += line(sent.size() - 1);
        }
        ++done;
      }
      const auto written = Clock::now();
      for (std::size_t i = first_new; i < sent.size(); ++i) sent[i] = written;
      if (!batch.empty()) p.write(batch);
    }
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    answers += per_iteration;
  }
  p.close_input();
  p.wait();
  state.counters["answers_per_s"] = seconds > 0 ? static_cast<double>(answers) / seconds : 0;
  state.counters["p50_us"] = percentile(latencies_us, 0.50);
  state.counters["p99_us"] = percentile(latencies_us, 0.99);
  state.counters["refused"] = static_cast<double>(refused);
}
BENCHMARK(BM_ControlLines)
    ->ArgNames({"list_peers", "in_flight"})
    ->Args({0, 1})
    ->Args({0, 32})
    ->Args({1, 1})
    ->Args({1, 32})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// From the fork to the first answer line, the identity already on disk.
void BM_StartToFirstAnswer(benchmark::State& state) {
  TempDir dir("transfer-bench");
  { TransferProcess first(node_env(dir)); first.request(R"({"type":"get_local_identity","request_id":"i"})"); }
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = Clock::now();
    TransferProcess p(node_env(dir));
    p.write(R"({"type":"get_local_identity","request_id":"i"})" "\n");
    if (!p.read_line(std::chrono::seconds(60))) {
      state.SkipWithError("no answer");
      return;
    }
    const double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    ms.push_back(took);
    state.SetIterationTime(took / 1000);
    p.close_input();
    p.wait();
  }
  state.counters["p50_ms"] = percentile(ms, 0.50);
  state.counters["p99_ms"] = percentile(ms, 0.99);
}
BENCHMARK(BM_StartToFirstAnswer)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
