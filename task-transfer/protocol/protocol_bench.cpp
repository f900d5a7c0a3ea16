// The task transfer codec's hottest messages. Control channel: requests read
// from standard input, answers and events written to standard output (and a
// companion frame counted and streamed). Terminal relay: a peer terminal output
// event of 4096 bytes written by the owner and read by the observer, a server
// frame "term_output" of 4096 bytes written and read, a 64-byte input control.
// "allocs" is the number of heap allocations per message.

#include <benchmark/benchmark.h>

#include "task-transfer/protocol/base64.h"
#include "task-transfer/protocol/control_event.h"
#include "task-transfer/protocol/control_request.h"
#include "task-transfer/protocol/control_response.h"
#include "task-transfer/protocol/server_frame.h"
#include "task-transfer/protocol/terminal.h"
#include "testing/alloc_counter.h"

namespace orvel::transfer_protocol {
namespace {

using test_support::AllocCounter;
using test_support::pattern;

const std::string kSession = "session-0123456789";
const std::string kPeer = "peer-5f0c2f6e-8d2b-4b57-9e61-0a1b2c3d4e5f";

template <class Read>
void read_bench(benchmark::State& state, const std::string& line, Read read) {
  AllocCounter allocs;
  for (auto _ : state) {
    allocs.start();
    auto value = read(line);
    allocs.stop();
    if (!value) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(value);
  }
  allocs.report(state);
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(line.size()));
}

template <class Write>
void write_bench(benchmark::State& state, Write write) {
  AllocCounter allocs;
  std::size_t bytes = 0;
  for (auto _ : state) {
    allocs.start();
    std::string line = write();
    allocs.stop();
    bytes = line.size();
    benchmark::DoNotOptimize(line.data());
  }
  allocs.report(state);
  state.counters["line_bytes"] = double(bytes);
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes));
}

void read_request(benchmark::State& state, const ControlRequest& request) {
  read_bench(state, control_request_to_json(request), &parse_control_request);
}

// ---------------------------------------------------------------- control channel

void BM_ReadSendPeerSessionInput64(benchmark::State& state) {
  read_request(state, {ControlRequest::SendPeerSessionInput{"req-1", kPeer, kSession, pattern(64), true, false}});
}
void BM_ReadResizePeerSession(benchmark::State& state) {
  read_request(state, {ControlRequest::ResizePeerSession{"req-2", kPeer, kSession, 120, 40}});
}
void BM_ReadObservePeerSession(benchmark::State& state) {
  read_request(state, {ControlRequest::ObservePeerSession{"req-3", kPeer, kSession, "lease-1"}});
}
void BM_ReadMarkPeerTaskRead(benchmark::State& state) {
  read_request(state, {ControlRequest::MarkPeerTaskRead{"req-4", kPeer, "task-1", 42}});
}
void BM_ReadListPeers(benchmark::State& state) { read_request(state, {ControlRequest::ListPeers{"req-5"}}); }

void BM_WriteTerminalOutputControlEvent4096(benchmark::State& state) {
  const ControlEvent event{ControlEvent::TerminalEvent{kPeer, kSession, "lease-1", PeerTerminalEvent{PeerTerminalEvent::Output{kSession, pattern(4096)}}}};
  write_bench(state, [&] { return control_event_to_json(event); });
}
void BM_WriteListPeers50(benchmark::State& state) {
  ControlResponse::ListPeers answer{"req-5", {}};
  for (int i = 0; i < 50; ++i) {
    answer.peers.push_back(PeerListEntry{i % 2 == 0, kPeer + std::to_string(i), "Laptop " + std::to_string(i),
                                         "127.0.0.1:4455", std::uint32_t(1000 + i),
                                         "mWQ0cEFHiT5Jq3cWr9U2yUo2T2fF2wP7Bk0E5k6Qx1c", 5, true, i % 3 == 0});
  }
  const ControlResponse response{std::move(answer)};
  write_bench(state, [&] { return control_response_to_json(response); });
}
void BM_WriteSessionInputAck(benchmark::State& state) {
  const ControlResponse response{ControlResponse::SendPeerSessionInput{"req-1"}};
  write_bench(state, [&] { return control_response_to_json(response); });
}
void BM_WriteErrorAnswer(benchmark::State& state) {
  const ControlResponse response = error_response("req-9", "peer peer-1 returned an empty response for send-session-input");
  write_bench(state, [&] { return control_response_to_json(response); });
}

ControlEvent companion_snapshot_event() {
  return ControlEvent{ControlEvent::CompanionEvent{
      kPeer, "task-1", "gen-1", 3,
      ServerFrame{ServerFrame::CompanionSnapshot{"task-1", "s1", "descriptor-sha256:" + std::string(64, 'a'),
                                                 DocumentKind::FullDocument,
                                                 "<!doctype html><p>" + std::string(16384, 'x') + "</p>", std::nullopt, {},
                                                 std::nullopt}}}};
}
void BM_WriteCompanionSnapshotEvent(benchmark::State& state) {
  const ControlEvent event = companion_snapshot_event();
  write_bench(state, [&] { return control_event_to_json(event); });
}
// The same event as a companion frame: counted, then streamed in chunks.
void BM_FrameCompanionSnapshotEvent(benchmark::State& state) {
  const ControlEvent event = companion_snapshot_event();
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

// ---------------------------------------------------------------- terminal relay

void BM_WritePeerTerminalOutput4096(benchmark::State& state) {
  const PeerTerminalEvent event{PeerTerminalEvent::Output{kSession, pattern(4096)}};
  write_bench(state, [&] { return peer_terminal_event_to_json(event); });
}
void BM_ReadPeerTerminalOutput4096(benchmark::State& state) {
  read_bench(state, peer_terminal_event_to_json(PeerTerminalEvent{PeerTerminalEvent::Output{kSession, pattern(4096)}}),
             &parse_peer_terminal_event);
}
void BM_WriteTermOutputFrame4096(benchmark::State& state) {
  const ServerFrame frame{ServerFrame::TermOutput{"task-1", base64_encode(pattern(4096), Base64Form::StandardPadded)}};
  write_bench(state, [&] { return server_frame_to_json(frame); });
}
// The observer's side: the opened owner payload's text, parsed and read as a frame.
void BM_ReadTermOutputFrame4096(benchmark::State& state) {
  const ServerFrame frame{ServerFrame::TermOutput{"task-1", base64_encode(pattern(4096), Base64Form::StandardPadded)}};
  read_bench(state, json::to_string(serialize_server_frame(frame)), [](std::string_view text) {
    auto value = json::Value::parse(text);
    if (!value) return std::expected<ServerFrame, json::Error>(std::unexpected(std::move(value.error())));
    return server_frame_from_json(*value);
  });
}
void BM_ReadInputControl64(benchmark::State& state) {
  read_bench(state,
             peer_terminal_control_to_json(PeerTerminalControl{PeerTerminalControl::Input{kSession, pattern(64), true, false, std::nullopt}}),
             &parse_peer_terminal_control);
}
void BM_WriteInputControl64(benchmark::State& state) {
  const PeerTerminalControl control{PeerTerminalControl::Input{kSession, pattern(64), true, false, std::nullopt}};
  write_bench(state, [&] { return peer_terminal_control_to_json(control); });
}

BENCHMARK(BM_ReadSendPeerSessionInput64);
BENCHMARK(BM_ReadResizePeerSession);
BENCHMARK(BM_ReadObservePeerSession);
BENCHMARK(BM_ReadMarkPeerTaskRead);
BENCHMARK(BM_ReadListPeers);
BENCHMARK(BM_WriteTerminalOutputControlEvent4096);
BENCHMARK(BM_WriteListPeers50);
BENCHMARK(BM_WriteSessionInputAck);
BENCHMARK(BM_WriteErrorAnswer);
BENCHMARK(BM_WriteCompanionSnapshotEvent);
BENCHMARK(BM_FrameCompanionSnapshotEvent);
BENCHMARK(BM_WritePeerTerminalOutput4096);
BENCHMARK(BM_ReadPeerTerminalOutput4096);
BENCHMARK(BM_WriteTermOutputFrame4096);
BENCHMARK(BM_ReadTermOutputFrame4096);
BENCHMARK(BM_ReadInputControl64);
BENCHMARK(BM_WriteInputControl64);

}  // namespace
}  // namespace orvel::transfer_protocol

BENCHMARK_MAIN();
