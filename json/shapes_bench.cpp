// Reading and writing the shapes the programs carry, about 1 MB each, beside
// RapidJSON (reader and writer) and simdjson (reader only) in the same run:
//   bytes      an Output line: a terminal buffer as an array of byte values
//   integers   an array of integers of every size, some negative
//   floats     an array of floats of every magnitude
//   sessions   a session list: objects of strings, small integers and enumerations
//   mixed      records of every kind of value, strings with escapes among them
//   nested     arrays of arrays of small integers, a few levels deep
// Parse_*_Orvel reads into the buffered tree the typed readers take their fields from;
// Parse_*_OrvelValue into an untyped value. Write_*_Orvel writes the untyped value (the
// bytes shape also from a byte buffer). RapidJSON reads with full precision, as ours
// does. Run with --benchmark_enable_random_interleaving=true --benchmark_repetitions=N
// for alternating samples; times are the thread's CPU time.
//
// Memory_* hold an untyped value per shape (and the two long lines of the report that
// asked for it: 20 MB of [0,0,...] and 5 M {}) and report the heap bytes it holds per
// value and per byte of text.

#include <malloc.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <simdjson.h>

#include "json/json.h"

namespace {

namespace json = orvel::json;

constexpr size_t kShapeBytes = 1 << 20;

struct Rng {
  uint64_t x = 0x9E3779B97F4A7C15u;
  uint64_t next() {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  }
};

// Terminal output: printable text, escape sequences, line ends.
std::vector<uint8_t> terminal_bytes(size_t n) {
  Rng r;
  std::vector<uint8_t> out;
  out.reserve(n);
  while (out.size() < n) {
    uint64_t k = r.next() % 64;
    if (k == 0) {
      for (uint8_t b : {27, 91, 51, 49, 109}) out.push_back(b);  // ESC [ 3 1 m
    } else if (k == 1) {
      out.push_back(13);
      out.push_back(10);
    } else {
      out.push_back(uint8_t(32 + r.next() % 95));
    }
  }
  out.resize(n);
  return out;
}

std::string shape_bytes() {
  std::string text;
  json::Writer w(text);
  w.begin_object();
  w.field("type", "Output");
  w.field("session_id", "session-0123456789");
  w.field("data", terminal_bytes(kShapeBytes * 10 / 34));
  w.end_object();
  return text;
}

std::string shape_integers() {
  Rng r;
  std::string text;
  json::Writer w(text);
  w.begin_array();
  while (text.size() < kShapeBytes) {
    uint64_t v = r.next();
    switch (v % 4) {
      case 0: w.u64(v % 1000); break;
      case 1: w.u64(v % 10000000); break;
      case 2: w.i64(-int64_t(v % 1000000000000)); break;
      case 3: w.u64(v >> (v % 64)); break;
    }
  }
  w.end_array();
  return text;
}

std::string shape_floats() {
  Rng r;
  std::string text;
  json::Writer w(text);
  w.begin_array();
  while (text.size() < kShapeBytes) {
    uint64_t v = r.next();
    switch (v % 4) {
      case 0: w.f64(double(v % 100000) / 100.0); break;
      case 1: w.f64(double(v >> 11) / double(uint64_t(1) << 53)); break;
      case 2: w.f64(-double(v % 1000000) * 1e-9); break;
      case 3: w.f64(double(v) * 1e200); break;
    }
  }
  w.end_array();
  return text;
}

std::string shape_sessions() {
  Rng r;
  std::string text;
  json::Writer w(text);
  w.begin_object();
  w.field("type", "SessionList");
  w.key("sessions");
  w.begin_array();
  for (int i = 0; text.size() < kShapeBytes; ++i) {
    w.begin_object();
    w.field("session_id", "session-" + std::to_string(100000 + i));
    w.field("kind", i % 3 ? "pty" : "agent");
    w.field("state", i % 7 ? "Active" : "Suspended");
    w.field("cols", uint16_t(80 + r.next() % 120));
    w.field("rows", uint16_t(24 + r.next() % 40));
    w.field("pid", uint32_t(1000 + r.next() % 4000000));
    w.field("created_at_ms", uint64_t(1700000000000 + r.next() % 100000000000));
    w.field("cwd", "/home/user/projects/orvel/.orvel-worktrees/task-" + std::to_string(i % 97));
    w.field("command", i % 3 ? "/bin/bash" : "claude");
    w.key("agent_provider");
    if (i % 3) w.null();
    else w.string("claude");
    w.field("attached_clients", uint32_t(r.next() % 4));
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return text;
}

std::string shape_mixed() {
  Rng r;
  std::string text;
  json::Writer w(text);
  w.begin_array();
  for (int i = 0; text.size() < kShapeBytes; ++i) {
    w.begin_object();
    w.field("id", "rec-" + std::to_string(i));
    w.field("text", "line\n\"quoted\"\ttab \xC3\xA9 caf\xC3\xA9 " + std::to_string(r.next() % 100000));
    w.field("plain", "plain text value that runs on for a while " + std::to_string(r.next()));
    w.field("count", r.next() % 100000);
    w.field("delta", -int64_t(r.next() % 100000));
    w.field("ratio", double(r.next() % 100000) / 1000.0);
    w.field("flag", (r.next() & 1) != 0);
    w.key("none");
    w.null();
    w.key("tags");
    w.begin_array();
    w.string("alpha");
    w.string("beta");
    w.u64(r.next() % 1000);
    w.end_array();
    w.key("inner");
    w.begin_object();
    w.field("name", "nested");
    w.field("score", double(r.next() % 1000) / 8.0);
    w.end_object();
    w.end_object();
  }
  w.end_array();
  return text;
}

std::string shape_nested() {
  Rng r;
  std::string text;
  json::Writer w(text);
  w.begin_array();
  while (text.size() < kShapeBytes) {
    int depth = 0;
    w.begin_array();
    ++depth;
    for (int k = 0; k < 12; ++k) {
      uint64_t v = r.next();
      if (v % 3 == 0 && depth < 6) {
        w.begin_array();
        ++depth;
      } else if (v % 3 == 1 && depth > 1) {
        w.end_array();
        --depth;
      } else {
        w.u64(v % 300);
      }
    }
    while (depth-- > 0) w.end_array();
  }
  w.end_array();
  return text;
}

std::string shape_text(int shape) {
  switch (shape) {
    case 0: return shape_bytes();
    case 1: return shape_integers();
    case 2: return shape_floats();
    case 3: return shape_sessions();
    case 4: return shape_mixed();
    default: return shape_nested();
  }
}

const std::string& shape(int s) {
  static std::string texts[6];
  if (texts[s].empty()) texts[s] = shape_text(s);
  return texts[s];
}

const char* const kShapeNames[] = {"bytes", "integers", "floats", "sessions", "mixed", "nested"};

void set_bytes(benchmark::State& state, const std::string& text) {
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
  state.SetLabel(kShapeNames[state.range(0)]);
}

// ---- Reading ----------------------------------------------------------------------

void BM_Parse_Orvel(benchmark::State& state) {
  const std::string& text = shape(int(state.range(0)));
  json::Document doc;
  for (auto _ : state) {
    if (!doc.parse(text) || !doc.end()) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(doc.root().size());
  }
  set_bytes(state, text);
}

void BM_Parse_OrvelValue(benchmark::State& state) {
  const std::string& text = shape(int(state.range(0)));
  for (auto _ : state) {
    auto v = json::Value::parse(text);
    if (!v) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(v);
  }
  set_bytes(state, text);
}

void BM_Parse_RapidJSON(benchmark::State& state) {
  const std::string& text = shape(int(state.range(0)));
  for (auto _ : state) {
    rapidjson::Document d;
    d.Parse<rapidjson::kParseFullPrecisionFlag>(text.data(), text.size());
    if (d.HasParseError()) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(d);
  }
  set_bytes(state, text);
}

void BM_Parse_SimdJSON(benchmark::State& state) {
  const std::string& text = shape(int(state.range(0)));
  simdjson::padded_string padded(text);
  simdjson::dom::parser parser;
  for (auto _ : state) {
    auto doc = parser.parse(padded);
    if (doc.error()) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(doc);
  }
  set_bytes(state, text);
}

BENCHMARK(BM_Parse_Orvel)->DenseRange(0, 5);
BENCHMARK(BM_Parse_OrvelValue)->DenseRange(0, 5);
BENCHMARK(BM_Parse_RapidJSON)->DenseRange(0, 5);
BENCHMARK(BM_Parse_SimdJSON)->DenseRange(0, 5);

// The Output line typed: its buffer read into a std::vector<uint8_t>.
struct Output {
  std::string session_id;
  std::vector<uint8_t> data;
};

void BM_ParseTypedOutput_Orvel(benchmark::State& state) {
  const std::string& text = shape(0);
  static constexpr std::string_view kNames[] = {"Output"};
  const json::TagSpec tag{"internally tagged enum Event", kNames};
  json::Document doc;
  for (auto _ : state) {
    auto t = doc.parse_tagged(text, tag);
    Output out;
    if (!t || !json::StructReader("struct variant Event::Output")
                    .required("session_id", out.session_id)
                    .required("data", out.data)
                    .read(t->body))
      state.SkipWithError("read failed");
    benchmark::DoNotOptimize(out.data.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_ParseTypedOutput_Orvel);

// ---- Writing ----------------------------------------------------------------------

void BM_Write_Orvel(benchmark::State& state) {
  const std::string& text = shape(int(state.range(0)));
  const json::Value v = json::Value::parse(text).value();
  std::string out;
  for (auto _ : state) {
    out.clear();
    json::Writer w(out);
    w.value(v);
    benchmark::DoNotOptimize(out.data());
  }
  set_bytes(state, text);
}

void BM_Write_RapidJSON(benchmark::State& state) {
  const std::string& text = shape(int(state.range(0)));
  rapidjson::Document d;
  d.Parse<rapidjson::kParseFullPrecisionFlag>(text.data(), text.size());
  rapidjson::StringBuffer sb;
  for (auto _ : state) {
    sb.Clear();
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    d.Accept(w);
    benchmark::DoNotOptimize(sb.GetString());
  }
  set_bytes(state, text);
}

BENCHMARK(BM_Write_Orvel)->DenseRange(0, 5);
BENCHMARK(BM_Write_RapidJSON)->DenseRange(0, 5);

// The Output line from its byte buffer, as the daemon writes it, beside RapidJSON's
// writer given the same buffer.
void BM_WriteTypedOutput_Orvel(benchmark::State& state) {
  const std::vector<uint8_t> data = terminal_bytes(kShapeBytes * 10 / 34);
  std::string out;
  for (auto _ : state) {
    out.clear();
    json::Writer w(out);
    w.begin_object();
    w.field("type", "Output");
    w.field("session_id", "session-0123456789");
    w.field("data", data);
    w.end_object();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(shape(0).size()));
}
BENCHMARK(BM_WriteTypedOutput_Orvel);

void BM_WriteTypedOutput_RapidJSON(benchmark::State& state) {
  const std::vector<uint8_t> data = terminal_bytes(kShapeBytes * 10 / 34);
  rapidjson::StringBuffer sb;
  for (auto _ : state) {
    sb.Clear();
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    w.StartObject();
    w.Key("type");
    w.String("Output");
    w.Key("session_id");
    w.String("session-0123456789");
    w.Key("data");
    w.StartArray();
    for (uint8_t b : data) w.Uint(b);
    w.EndArray();
    w.EndObject();
    benchmark::DoNotOptimize(sb.GetString());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(shape(0).size()));
}
BENCHMARK(BM_WriteTypedOutput_RapidJSON);

// ---- A 4,096-byte output event (the relay's unit) ------------------------------------

std::string output_event_4096() {
  std::string text;
  json::Writer w(text);
  w.begin_object();
  w.field("type", "output");
  w.field("session_id", "session-0123456789");
  w.field("data", terminal_bytes(4096));
  w.end_object();
  return text;
}

void BM_ReadOutputEvent4096_Orvel(benchmark::State& state) {
  const std::string text = output_event_4096();
  static constexpr std::string_view kNames[] = {"output"};
  const json::TagSpec tag{"internally tagged enum PeerTerminalEvent", kNames};
  json::Document doc;
  for (auto _ : state) {
    auto t = doc.parse_tagged(text, tag);
    Output out;
    if (!t || !json::StructReader("struct variant PeerTerminalEvent::output")
                    .required("session_id", out.session_id)
                    .required("data", out.data)
                    .read(t->body) ||
        !doc.end())
      state.SkipWithError("read failed");
    benchmark::DoNotOptimize(out.data.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_ReadOutputEvent4096_Orvel);

// RapidJSON's reader and the same copy into a byte buffer.
void BM_ReadOutputEvent4096_RapidJSON(benchmark::State& state) {
  const std::string text = output_event_4096();
  for (auto _ : state) {
    rapidjson::Document d;
    d.Parse(text.data(), text.size());
    Output out;
    if (d.HasParseError()) state.SkipWithError("read failed");
    out.session_id = d["session_id"].GetString();
    const auto& a = d["data"];
    out.data.reserve(a.Size());
    for (const auto& e : a.GetArray()) out.data.push_back(uint8_t(e.GetUint()));
    benchmark::DoNotOptimize(out.data.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_ReadOutputEvent4096_RapidJSON);

void BM_ReadOutputEvent4096_SimdJSON(benchmark::State& state) {
  const std::string text = output_event_4096();
  simdjson::padded_string padded(text);
  simdjson::dom::parser parser;
  for (auto _ : state) {
    auto doc = parser.parse(padded);
    Output out;
    if (doc.error()) state.SkipWithError("read failed");
    out.session_id = std::string(std::string_view(doc["session_id"]));
    simdjson::dom::array a = doc["data"];
    out.data.reserve(a.size());
    for (auto e : a) out.data.push_back(uint8_t(uint64_t(e)));
    benchmark::DoNotOptimize(out.data.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_ReadOutputEvent4096_SimdJSON);

// ---- Memory of untyped values ----------------------------------------------------------

// Heap bytes in use, large blocks (mapped on their own) included.
size_t heap_in_use() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

size_t count_values(const json::Value& v) {
  size_t n = 0;
  std::vector<const json::Value*> stack{&v};
  while (!stack.empty()) {
    const json::Value* x = stack.back();
    stack.pop_back();
    ++n;
    if (x->is_array())
      for (const json::Value& e : x->as_array()) stack.push_back(&e);
    else if (x->is_object())
      for (const auto& m : x->as_object()) stack.push_back(&m.second);
  }
  return n;
}

void report_memory(benchmark::State& state, const std::string& text) {
  size_t held = 0, values = 0;
  for (auto _ : state) {
    const size_t before = heap_in_use();
    auto v = json::Value::parse(text);
    if (!v) state.SkipWithError("read failed");
    held = heap_in_use() - before;
    state.PauseTiming();
    values = count_values(*v);
    state.ResumeTiming();
  }
  state.counters["bytes_per_value"] = double(held) / double(values);
  state.counters["bytes_per_text_byte"] = double(held) / double(text.size());
  state.counters["held_MB"] = double(held) / 1e6;
}

void BM_Memory_OrvelValue(benchmark::State& state) {
  report_memory(state, shape(int(state.range(0))));
  state.SetLabel(kShapeNames[state.range(0)]);
}
BENCHMARK(BM_Memory_OrvelValue)->DenseRange(0, 5)->Iterations(1);

void BM_Memory_OrvelValueZeros20MB(benchmark::State& state) {
  std::string text = "[0";
  while (text.size() < 20000000) text += ",0";
  text += ']';
  report_memory(state, text);
}
BENCHMARK(BM_Memory_OrvelValueZeros20MB)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Memory_OrvelValueEmptyObjects5M(benchmark::State& state) {
  std::string text = "[{}";
  for (int i = 1; i < 5000000; ++i) text += ",{}";
  text += ']';
  report_memory(state, text);
}
BENCHMARK(BM_Memory_OrvelValueEmptyObjects5M)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
