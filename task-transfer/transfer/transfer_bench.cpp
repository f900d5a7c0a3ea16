// The whole road of one task between two real nodes on loopback whose desktop
// servers answer at once: preflight, commit of a 1 MiB payload, the event
// recorded, finalization asked and decided, the import acknowledged and both
// sides settled. Reports the road's p50 and p99 in milliseconds, and the p50 of
// each step (step00: preflight, step01: commit, ...). PAYLOAD=<bytes> sets the
// payload's size.
//
// BM_ArtifactFetch128MiB: beta fetches a 128 MiB artifact that alpha staged,
// each round a fresh artifact id (the same file). Reports the fetch's MB/s
// beside XChaCha20-Poly1305 alone over the same bytes in 64 KiB pieces (as
// the stream cuts them) on this thread, their ratio, and how far each node's
// resident memory rose above where it stood idle (VmHWM after the peak was
// reset, less VmRSS before), in MiB.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
    // Sent and answered by its known id: the benchmark's own parse of the
    // megabyte it sends is no part of the road.
    alpha.send(commit("c" + k, transfer, payload));
    alpha.answer("c" + k);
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

// A figure of /proc/PID/status in KiB ("VmRSS", "VmHWM").
double status_kib(pid_t pid, const std::string& field) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::atof(line.c_str() + field.size() + 1);
  }
  return 0;
}
// Starts the high-water mark again from the present resident size.
void reset_peak(pid_t pid) { std::ofstream(fmt::format("/proc/{}/clear_refs", pid)) << "5"; }

void BM_ArtifactFetch128MiB(benchmark::State& state) {
  constexpr std::size_t kBytes = 134'217'728;
  TempDir dir("artifact-bench");
  Nodes nodes(dir);
  nodes.set_up();
  Node alpha("alpha"), beta("beta");
  nodes.start(alpha);
  nodes.start(beta);
  const std::string transfer = string_member(alpha.ask(preflight("p", "task-1", "beta")), "transfer_id");
  if (transfer.empty()) {
    state.SkipWithError("preflight failed");
    return;
  }
  if (sodium_init() < 0) std::abort();
  std::vector<std::uint8_t> bytes(kBytes);
  randombytes_buf(bytes.data(), bytes.size());
  const std::string path = dir / "artifact";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));

  // The cipher alone, over the same bytes.
  std::vector<std::uint8_t> key(crypto_aead_xchacha20poly1305_ietf_KEYBYTES), nonce(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
  std::vector<std::uint8_t> out(65'536 + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  randombytes_buf(key.data(), key.size());
  const auto cipher_began = Clock::now();
  for (std::size_t at = 0; at < kBytes; at += 65'536) {
    unsigned long long n = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &n, bytes.data() + at, 65'536, nullptr, 0, nullptr,
                                               nonce.data(), key.data());
    nonce[0]++;
  }
  const double cipher_s = std::chrono::duration<double>(Clock::now() - cipher_began).count();
  bytes = {};

  const pid_t pids[] = {alpha.process->pid(), beta.process->pid()};
  double idle[2] = {status_kib(pids[0], "VmRSS"), status_kib(pids[1], "VmRSS")};
  for (const pid_t pid : pids) reset_peak(pid);
  std::vector<double> fetch_s;
  int n = 0;
  for (auto _ : state) {
    const std::string artifact = fmt::format("a{}", ++n);
    state.PauseTiming();
    (void)alpha.ask(fmt::format(
        R"({{"type":"stage_transfer_artifact","request_id":"s{}","transfer_id":"{}","artifact_id":"{}","path":"{}","owned":false}})",
        n, transfer, artifact, path));
    state.ResumeTiming();
    const auto began = Clock::now();
    const orvel::json::Value got = beta.ask(fmt::format(
        R"({{"type":"fetch_transfer_artifact","request_id":"f{}","transfer_id":"{}","artifact_id":"{}"}})", n, transfer,
        artifact));
    fetch_s.push_back(std::chrono::duration<double>(Clock::now() - began).count());
    const std::string fetched = string_member(got, "path");
    if (fetched.empty() || std::filesystem::file_size(fetched) != kBytes) {
      state.SkipWithError(("fetch failed: " + string_member(got, "message")).c_str());
      break;
    }
    state.PauseTiming();
    std::filesystem::remove(fetched);
    state.ResumeTiming();
  }
  const double mb = static_cast<double>(kBytes) / 1e6;
  const double fetch_mbps = mb / percentile(fetch_s, 0.5);
  state.counters["fetch_MBps"] = fetch_mbps;
  state.counters["cipher_MBps"] = mb / cipher_s;
  state.counters["ratio"] = fetch_mbps / (mb / cipher_s);
  state.counters["alpha_peak_MiB"] = (status_kib(pids[0], "VmHWM") - idle[0]) / 1024;
  state.counters["beta_peak_MiB"] = (status_kib(pids[1], "VmHWM") - idle[1]) / 1024;
}
BENCHMARK(BM_ArtifactFetch128MiB)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
