// The hot relay messages of an observed terminal: a peer terminal output event
// of 4096 bytes written by the owner and read by the observer, a server frame
// "term_output" of 4096 bytes of base64 text, and a 64-byte input control read
// by the owner. "allocs" is the number of heap allocations per message.

#include <benchmark/benchmark.h>

#include "task-transfer/protocol/base64.h"
#include "task-transfer/protocol/server_frame.h"
#include "task-transfer/protocol/terminal.h"
#include "testing/alloc_counter.h"

namespace orvel::transfer_protocol {
namespace {

using test_support::AllocCounter;
using test_support::pattern;

const std::string kSession = "session-0123456789";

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

void BM_WriteTerminalOutputEvent4096(benchmark::State& state) {
  const PeerTerminalEvent event{PeerTerminalEvent::Output{kSession, pattern(4096)}};
  write_bench(state, [&] { return peer_terminal_event_to_json(event); });
}

void BM_ReadTerminalOutputEvent4096(benchmark::State& state) {
  const std::string line = peer_terminal_event_to_json(PeerTerminalEvent{PeerTerminalEvent::Output{kSession, pattern(4096)}});
  read_bench(state, line, &parse_peer_terminal_event);
}

void BM_WriteTermOutputFrame4096(benchmark::State& state) {
  const auto bytes = pattern(4096);
  const ServerFrame frame{ServerFrame::TermOutput{"task-1", base64_encode(bytes, Base64Form::StandardPadded)}};
  write_bench(state, [&] { return server_frame_to_json(frame); });
}

void BM_ReadInputControl64(benchmark::State& state) {
  const std::string line = peer_terminal_control_to_json(PeerTerminalControl{PeerTerminalControl::Input{kSession, pattern(64), true, false}});
  read_bench(state, line, &parse_peer_terminal_control);
}

void BM_WriteInputControl64(benchmark::State& state) {
  const PeerTerminalControl control{PeerTerminalControl::Input{kSession, pattern(64), true, false}};
  write_bench(state, [&] { return peer_terminal_control_to_json(control); });
}

BENCHMARK(BM_WriteTerminalOutputEvent4096);
BENCHMARK(BM_ReadTerminalOutputEvent4096);
BENCHMARK(BM_WriteTermOutputFrame4096);
BENCHMARK(BM_ReadInputControl64);
BENCHMARK(BM_WriteInputControl64);

}  // namespace
}  // namespace orvel::transfer_protocol

BENCHMARK_MAIN();
