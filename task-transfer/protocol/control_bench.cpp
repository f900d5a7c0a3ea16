// The control channel's most frequent lines: requests read from standard input,
// answers and events written to standard output (and companion frames counted
// and streamed). "allocs" is the number of heap allocations per message.

#include <benchmark/benchmark.h>

#include "task-transfer/protocol/control_event.h"
#include "task-transfer/protocol/control_request.h"
#include "task-transfer/protocol/control_response.h"
#include "testing/alloc_counter.h"

namespace orvel::transfer_protocol {
namespace {

using test_support::AllocCounter;
using test_support::pattern;

template <class T>
std::string text_of(const T& value) {
  return json::to_string(value);
}

void read_request(benchmark::State& state, const std::string& line) {
  AllocCounter allocs;
  for (auto _ : state) {
    allocs.start();
    auto request = parse_control_request(line);
    allocs.stop();
    if (!request) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(request);
  }
  allocs.report(state);
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(line.size()));
}

template <class T, class Write>
void write_message(benchmark::State& state, const T& value, Write write) {
  AllocCounter allocs;
  std::size_t bytes = 0;
  for (auto _ : state) {
    allocs.start();
    std::string line = write(value);
    allocs.stop();
    bytes = line.size();
    benchmark::DoNotOptimize(line.data());
  }
  allocs.report(state);
  state.counters["line_bytes"] = double(bytes);
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes));
}

const std::string kSession = "session-0123456789";
const std::string kPeer = "peer-5f0c2f6e-8d2b-4b57-9e61-0a1b2c3d4e5f";

// Requests.
void BM_ReadSendPeerSessionInput64(benchmark::State& state) {
  read_request(state, text_of(ControlRequest{ControlRequest::SendPeerSessionInput{"req-1", kPeer, kSession, pattern(64), true, false}}));
}
void BM_ReadResizePeerSession(benchmark::State& state) {
  read_request(state, text_of(ControlRequest{ControlRequest::ResizePeerSession{"req-2", kPeer, kSession, 120, 40}}));
}
void BM_ReadObservePeerSession(benchmark::State& state) {
  read_request(state, text_of(ControlRequest{ControlRequest::ObservePeerSession{"req-3", kPeer, kSession, "lease-1"}}));
}
void BM_ReadMarkPeerTaskRead(benchmark::State& state) {
  read_request(state, text_of(ControlRequest{ControlRequest::MarkPeerTaskRead{"req-4", kPeer, "task-1", 42}}));
}
void BM_ReadListPeers(benchmark::State& state) {
  read_request(state, text_of(ControlRequest{ControlRequest::ListPeers{"req-5"}}));
}

// Answers and events.
void BM_WriteTerminalOutputEvent4096(benchmark::State& state) {
  const ControlEvent event{ControlEvent::TerminalEvent{kPeer, kSession, "lease-1", PeerTerminalEvent{PeerTerminalEvent::Output{kSession, pattern(4096)}}}};
  write_message(state, event, control_event_to_json);
}
void BM_WriteListPeers50(benchmark::State& state) {
  ControlResponse::ListPeers answer{"req-5", {}};
  for (int i = 0; i < 50; ++i) {
    answer.peers.push_back(PeerListEntry{i % 2 == 0, kPeer + std::to_string(i), "Laptop " + std::to_string(i),
                                         "127.0.0.1:4455", std::uint32_t(1000 + i),
                                         "mWQ0cEFHiT5Jq3cWr9U2yUo2T2fF2wP7Bk0E5k6Qx1c", 5, true, i % 3 == 0});
  }
  write_message(state, ControlResponse{std::move(answer)}, control_response_to_json);
}
void BM_WriteSessionInputAck(benchmark::State& state) {
  write_message(state, ControlResponse{ControlResponse::SendPeerSessionInput{"req-1"}}, control_response_to_json);
}
void BM_WriteErrorAnswer(benchmark::State& state) {
  write_message(state, error_response("req-9", "peer peer-1 returned an empty response for send-session-input"),
                control_response_to_json);
}
void BM_WriteCompanionSnapshotEvent(benchmark::State& state) {
  const ControlEvent event{ControlEvent::CompanionEvent{
      kPeer, "task-1", "gen-1", 3,
      ServerFrame{ServerFrame::CompanionSnapshot{"task-1", "s1", "descriptor-sha256:" + std::string(64, 'a'), DocumentKind::FullDocument,
                                                 "<!doctype html><p>" + std::string(16384, 'x') + "</p>", std::nullopt, {}, std::nullopt}}}};
  write_message(state, event, control_event_to_json);
}
// The same event as a companion frame: counted, then streamed in chunks.
void BM_FrameCompanionSnapshotEvent(benchmark::State& state) {
  const ControlEvent event{ControlEvent::CompanionEvent{
      kPeer, "task-1", "gen-1", 3,
      ServerFrame{ServerFrame::CompanionSnapshot{"task-1", "s1", "descriptor-sha256:" + std::string(64, 'a'), DocumentKind::FullDocument,
                                                 "<!doctype html><p>" + std::string(16384, 'x') + "</p>", std::nullopt, {}, std::nullopt}}}};
  AllocCounter allocs;
  std::size_t bytes = 0;
  const ChunkSink sink = [&](std::string_view chunk) -> json::Status {
    bytes += chunk.size();
    return {};
  };
  for (auto _ : state) {
    bytes = 0;
    allocs.start();
    auto r = write_companion_frame(event, sink);
    allocs.stop();
    if (!r) state.SkipWithError("frame failed");
  }
  allocs.report(state);
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes));
}

BENCHMARK(BM_ReadSendPeerSessionInput64);
BENCHMARK(BM_ReadResizePeerSession);
BENCHMARK(BM_ReadObservePeerSession);
BENCHMARK(BM_ReadMarkPeerTaskRead);
BENCHMARK(BM_ReadListPeers);
BENCHMARK(BM_WriteTerminalOutputEvent4096);
BENCHMARK(BM_WriteListPeers50);
BENCHMARK(BM_WriteSessionInputAck);
BENCHMARK(BM_WriteErrorAnswer);
BENCHMARK(BM_WriteCompanionSnapshotEvent);
BENCHMARK(BM_FrameCompanionSnapshotEvent);

}  // namespace
}  // namespace orvel::transfer_protocol

BENCHMARK_MAIN();
