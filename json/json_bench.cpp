// The JSON library's hot shapes against nlohmann::json in the same run:
//   - writing an Output-like line with a 4096-byte buffer (our Writer vs dump()),
//   - reading an Input-like line with a 64-byte buffer (our two-stage tagged read into
//     a typed record vs parse()),
//   - reading a 64 KiB object of mixed values (our buffered tree, and our untyped
//     Value, vs parse()).
// The "allocs" counter is the number of heap allocations per iteration.

#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "testing/alloc_counter.h"
#include "json/json.h"

namespace {

namespace json = orvel::json;
using orvel::test_support::AllocCounter;
using orvel::test_support::pattern;

const std::string kSessionId = "session-0123456789";

// ---- Writing an Output line ------------------------------------------------------

void BM_WriteOutput4096_Orvel(benchmark::State& state) {
  const std::vector<uint8_t> data = pattern(4096);
  AllocCounter allocs;
  for (auto _ : state) {
    allocs.start();
    std::string line;
    line.reserve(128);
    json::Writer w(line);
    w.begin_object();
    w.field("type", "Output");
    w.field("session_id", kSessionId);
    w.field("data", data);
    w.end_object();
    allocs.stop();
    benchmark::DoNotOptimize(line.data());
  }
  allocs.report(state);
  state.SetBytesProcessed(int64_t(state.iterations()) * 4096);
}
BENCHMARK(BM_WriteOutput4096_Orvel);

void BM_WriteOutput4096_Nlohmann(benchmark::State& state) {
  const std::vector<uint8_t> data = pattern(4096);
  nlohmann::json j;
  j["type"] = "Output";
  j["session_id"] = kSessionId;
  j["data"] = data;
  AllocCounter allocs;
  for (auto _ : state) {
    allocs.start();
    std::string line = j.dump();
    allocs.stop();
    benchmark::DoNotOptimize(line.data());
  }
  allocs.report(state);
  state.SetBytesProcessed(int64_t(state.iterations()) * 4096);
}
BENCHMARK(BM_WriteOutput4096_Nlohmann);

// ---- Reading an Input line -------------------------------------------------------

std::string input_line() {
  std::string line;
  json::Writer w(line);
  w.begin_object();
  w.field("type", "Input");
  w.field("session_id", kSessionId);
  w.field("data", pattern(64));
  w.end_object();
  return line;
}

constexpr std::string_view kVariants[] = {"Output", "Input", "Resize"};
const json::TagSpec kTag{"internally tagged enum Command", kVariants};

struct Input {
  std::string session_id;
  std::vector<uint8_t> data;
};

json::Status decode_input(json::Content c, Input& in) {
  return json::StructReader("struct variant Command::Input")
      .required("session_id", in.session_id)
      .required("data", in.data)
      .read(c);
}

void BM_ReadInput64_Orvel(benchmark::State& state) {
  const std::string line = input_line();
  json::Document doc;  // reused across lines, as a connection's reader does
  AllocCounter allocs;
  for (auto _ : state) {
    allocs.start();
    auto t = doc.parse_tagged(line, kTag);
    Input in;
    if (!t || t->variant != 1 || !decode_input(t->body, in) || !doc.end()) {
      state.SkipWithError("read failed");
      break;
    }
    allocs.stop();
    benchmark::DoNotOptimize(in);
  }
  allocs.report(state);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(line.size()));
}
BENCHMARK(BM_ReadInput64_Orvel);

// A fresh reader per line: the cost a caller pays without keeping a Document.
void BM_ReadInput64_OrvelFreshDocument(benchmark::State& state) {
  const std::string line = input_line();
  AllocCounter allocs;
  for (auto _ : state) {
    allocs.start();
    json::Document doc;
    auto t = doc.parse_tagged(line, kTag);
    Input in;
    if (!t || t->variant != 1 || !decode_input(t->body, in) || !doc.end()) {
      state.SkipWithError("read failed");
      break;
    }
    allocs.stop();
    benchmark::DoNotOptimize(in);
  }
  allocs.report(state);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(line.size()));
}
BENCHMARK(BM_ReadInput64_OrvelFreshDocument);

void BM_ReadInput64_Nlohmann(benchmark::State& state) {
  const std::string line = input_line();
  AllocCounter allocs;
  for (auto _ : state) {
    allocs.start();
    auto j = nlohmann::json::parse(line);
    allocs.stop();
    benchmark::DoNotOptimize(j);
  }
  allocs.report(state);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(line.size()));
}
BENCHMARK(BM_ReadInput64_Nlohmann);

// ---- Reading a 64 KiB object of mixed values --------------------------------------

std::string mixed_object() {
  std::string text;
  json::Writer w(text);
  w.begin_object();
  uint32_t x = 7;
  auto next = [&] { return x = x * 1664525u + 1013904223u; };
  for (int i = 0; text.size() < 64 * 1024; ++i) {
    std::string key = "key_" + std::to_string(i);
    switch (i % 8) {
      case 0: w.field(key, "plain text value " + std::to_string(next())); break;
      case 1: w.field(key, "line\n\"quoted\"\ttab \xC3\xA9 caf\xC3\xA9"); break;
      case 2: w.field(key, next()); break;
      case 3: w.field(key, -int64_t(next())); break;
      case 4: w.field(key, double(next()) / 1000.0); break;
      case 5: w.field(key, next() & 1); break;
      case 6:
        w.key(key);
        w.begin_array();
        for (int k = 0; k < 8; ++k) w.u64(next() % 1000);
        w.null();
        w.end_array();
        break;
      case 7:
        w.key(key);
        w.begin_object();
        w.field("name", "nested");
        w.field("count", next() % 100);
        w.field("ratio", 0.25);
        w.key("tags");
        w.begin_array();
        w.string("a");
        w.string("b");
        w.end_array();
        w.end_object();
        break;
    }
  }
  w.end_object();
  return text;
}

void BM_ReadMixed64K_Orvel(benchmark::State& state) {
  const std::string text = mixed_object();
  json::Document doc;
  AllocCounter allocs;
  for (auto _ : state) {
    allocs.start();
    if (!doc.parse(text) || !doc.end()) state.SkipWithError("read failed");
    allocs.stop();
    benchmark::DoNotOptimize(doc.root().size());
  }
  allocs.report(state);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_ReadMixed64K_Orvel);

void BM_ReadMixed64K_OrvelValue(benchmark::State& state) {
  const std::string text = mixed_object();
  AllocCounter allocs;
  for (auto _ : state) {
    allocs.start();
    auto v = json::Value::parse(text);
    if (!v) state.SkipWithError("read failed");
    allocs.stop();
    benchmark::DoNotOptimize(v);
  }
  allocs.report(state);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_ReadMixed64K_OrvelValue);

void BM_ReadMixed64K_Nlohmann(benchmark::State& state) {
  const std::string text = mixed_object();
  AllocCounter allocs;
  for (auto _ : state) {
    allocs.start();
    auto j = nlohmann::json::parse(text);
    allocs.stop();
    benchmark::DoNotOptimize(j);
  }
  allocs.report(state);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_ReadMixed64K_Nlohmann);

}  // namespace

BENCHMARK_MAIN();
