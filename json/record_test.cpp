// Records, tagged enumerations and small enumerations described by field tables.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/json.h"

namespace json = orvel::json;

namespace sample {

enum class StreamKind : uint8_t { Stdout, StdErr, NotTyped };
inline json::NameList json_names(StreamKind) {
  static constexpr std::string_view names[] = {"stdout", "std-err", "not_typed"};
  return names;
}

enum class Mode : uint8_t { Mdns, Registry };
inline json::NameList json_names(Mode) {
  static constexpr std::string_view names[] = {"mdns", "registry"};
  return names;
}
inline json::NameList json_debug_names(Mode) {
  static constexpr std::string_view names[] = {"MDNS", "Registry"};
  return names;
}

struct SubmitTransferPayload {
  static constexpr std::string_view json_name = "SubmitTransferPayload";
  std::string request_id;
  std::string transfer_id;
  bool admitted = false;
  std::optional<std::string> refusal_reason;
  bool operator==(const SubmitTransferPayload&) const = default;
};
template <class V>
void fields(SubmitTransferPayload& r, V& v) {
  v("request_id", r.request_id);
  v("transfer_id", r.transfer_id);
  v("admitted", r.admitted);
  v("refusal_reason", r.refusal_reason, json::trailing, json::omit_absent);
}

// Every option at once.
struct Options {
  static constexpr std::string_view json_name = "Options";
  static constexpr json::RecordOptions json_options{.deny_unknown_fields = true,
                                                    .short_array = json::ShortArray::Elements};
  std::string session_id;
  std::optional<uint32_t> limit;         // absent or null: none; positional: present
  std::vector<std::string> tags;          // absent: empty; left out when empty
  std::optional<std::string> label;       // absent: the preset text; null: none
  bool quiet = false;                     // left out when false
  StreamKind stream = StreamKind::Stdout;
  std::map<std::string, std::string> env;
  std::optional<uint64_t> rows;           // "usize"
  bool operator==(const Options&) const = default;
};
template <class V>
void fields(Options& r, V& v) {
  v("sessionId", r.session_id);
  v("limit", r.limit);
  v("tags", r.tags, json::defaulted, json::omit_absent);
  v("label", r.label, json::defaulted,
    json::preset(+[](std::optional<std::string>& l) { l = std::string("unlabelled"); }));
  v("quiet", r.quiet, json::defaulted, json::omit_false);
  v("stream", r.stream, json::defaulted, json::debug_as("kind"));
  v("env", r.env, json::defaulted);
  v("rows", r.rows, json::trailing, json::with<json::AsUsize>);
}

struct Pong {
  static constexpr std::string_view json_name = "Pong";
  uint64_t at = 0;
  bool operator==(const Pong&) const = default;
};
template <class V>
void fields(Pong& r, V& v) {
  v("at", r.at);
}

struct PeerResponse {
  static constexpr std::string_view json_name = "PeerResponse";
  static constexpr json::Tagging json_tagging{.key = "type", .names = json::Case::Snake};
  std::variant<SubmitTransferPayload, Pong, json::Unit<"AuthOk">> value;
  bool operator==(const PeerResponse&) const = default;
};

struct Frame {
  static constexpr std::string_view json_name = "Frame";
  static constexpr json::Tagging json_tagging{.key = "kind"};
  std::variant<Pong, json::Unit<"Close">> value;
  bool operator==(const Frame&) const = default;
};

struct Envelope {
  static constexpr std::string_view json_name = "Envelope";
  std::vector<Frame> frames;
  std::optional<Mode> mode;
  bool operator==(const Envelope&) const = default;
};
template <class V>
void fields(Envelope& r, V& v) {
  v("frames", r.frames);
  v("mode", r.mode, json::omit_absent);
}

}  // namespace sample

namespace {

using sample::Options;
using sample::PeerResponse;
using sample::SubmitTransferPayload;

template <class T>
std::string read_text(std::string_view text) {
  auto r = json::from_text<T>(text);
  return r ? json::debug_text(*r) : r.error().text();
}

template <class T>
std::string read_buffered_text(std::string_view text) {
  json::Document doc;
  if (auto s = doc.parse(text); !s) return "parse: " + s.error().text();
  T out{};
  auto s = decode(doc.root(), out);
  return s ? json::debug_text(out) : s.error().text();
}

}  // namespace

TEST(JsonRecord, OneTableGivesReaderWriterAndDebugText) {
  SubmitTransferPayload p{"r1", "t1", false, std::nullopt};
  EXPECT_EQ(json::to_string(p), R"({"request_id":"r1","transfer_id":"t1","admitted":false})");
  EXPECT_EQ(json::debug_text(p),
            R"(SubmitTransferPayload { request_id: "r1", transfer_id: "t1", admitted: false, refusal_reason: None })");
  p.refusal_reason = "busy";
  EXPECT_EQ(json::to_string(p), R"({"request_id":"r1","transfer_id":"t1","admitted":false,"refusal_reason":"busy"})");
  EXPECT_EQ(json::debug_text(p),
            R"(SubmitTransferPayload { request_id: "r1", transfer_id: "t1", admitted: false, refusal_reason: Some("busy") })");
  auto back = json::from_text<SubmitTransferPayload>(json::to_string(p));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, p);

  struct Case {
    std::string_view text, result;
  };
  const Case cases[] = {
      {R"(["r","t",true])", R"(SubmitTransferPayload { request_id: "r", transfer_id: "t", admitted: true, refusal_reason: None })"},
      {R"(["r","t"])", "invalid length 2, expected struct SubmitTransferPayload with 4 elements at line 1 column 9"},
      {R"({"transfer_id":"t","admitted":1})", "invalid type: integer `1`, expected a boolean at line 1 column 31"},
      {R"({"transfer_id":"t","admitted":true})", "missing field `request_id` at line 1 column 35"},
      {R"(null)", "invalid type: null, expected struct SubmitTransferPayload at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_text<SubmitTransferPayload>(c.text), c.result) << c.text;
}

TEST(JsonRecord, FieldAndRecordOptions) {
  Options o;
  o.session_id = "s";
  o.limit = 3;
  EXPECT_EQ(json::to_string(o), R"({"sessionId":"s","limit":3,"label":null,"stream":"stdout","env":{},"rows":null})");
  EXPECT_EQ(json::debug_text(o),
            R"(Options { session_id: "s", limit: Some(3), tags: [], label: None, quiet: false, kind: Stdout, env: {}, rows: None })");

  struct Case {
    std::string_view text, result;
  };
  const Case cases[] = {
      {R"({"sessionId":"s"})",
       R"(Options { session_id: "s", limit: None, tags: [], label: Some("unlabelled"), quiet: false, kind: Stdout, env: {}, rows: None })"},
      {R"({"sessionId":"s","label":null,"tags":["a"],"quiet":true,"stream":{"not_typed":null},"env":{"A":"1"},"rows":7})",
       R"(Options { session_id: "s", limit: None, tags: ["a"], label: None, quiet: true, kind: NotTyped, env: {"A": "1"}, rows: Some(7) })"},
      {R"({"sessionId":"s","x":1})",
       "unknown field `x`, expected one of `sessionId`, `limit`, `tags`, `label`, `quiet`, `stream`, `env`, `rows`"},
      {R"({"sessionId":"s","quiet":null})", "invalid type: null, expected a boolean"},
      {R"({"sessionId":"s","rows":-1})", "invalid value: integer `-1`, expected usize"},
      {R"({"sessionId":"s","stream":"stderr"})",
       "unknown variant `stderr`, expected one of `stdout`, `std-err`, `not_typed`"},
      // The positional form names its own length, not the position of the field.
      {R"(["s"])", "invalid length 1, expected struct Options with 8 elements"},
      {R"(["s",null])",
       R"(Options { session_id: "s", limit: None, tags: [], label: Some("unlabelled"), quiet: false, kind: Stdout, env: {}, rows: None })"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_buffered_text<Options>(c.text), c.result) << c.text;
}

// A record read straight from an untyped value names a long array as serde's
// value reader does; the same record in buffered entries keeps the usual text.
struct Opened {
  static constexpr std::string_view json_name = "Opened";
  static constexpr json::RecordOptions json_options{.long_array = json::LongArray::FewerElements};
  std::string a;
  bool operator==(const Opened&) const = default;
};
template <class V>
void fields(Opened& r, V& v) {
  v("a", r.a);
}

TEST(JsonRecord, LongArrayFromAnUntypedValue) {
  auto from_value = json::from_value<Opened>(json::Value::parse(R"(["x","y"])").value());
  ASSERT_FALSE(from_value.has_value());
  EXPECT_EQ(from_value.error().text(), "invalid length 2, expected fewer elements in array");
  EXPECT_EQ(read_buffered_text<Opened>(R"(["x","y"])"), "invalid length 2, expected 1 element in sequence");
  EXPECT_EQ(json::from_value<Opened>(json::Value::parse(R"(["x"])").value()).value().a, "x");
}

TEST(JsonRecord, TaggedEnumerations) {
  EXPECT_EQ(json::to_string(PeerResponse{SubmitTransferPayload{"r1", "t1", true, std::nullopt}}),
            R"({"type":"submit_transfer_payload","request_id":"r1","transfer_id":"t1","admitted":true})");
  EXPECT_EQ(json::to_string(PeerResponse{json::Unit<"AuthOk">{}}), R"({"type":"auth_ok"})");
  EXPECT_EQ(json::debug_text(PeerResponse{sample::Pong{5}}), "Pong { at: 5 }");
  EXPECT_EQ(json::debug_text(PeerResponse{json::Unit<"AuthOk">{}}), "AuthOk");

  struct Case {
    std::string_view text, result;
  };
  const Case lines[] = {
      {R"({"at":1,"type":"pong"})", "Pong { at: 1 }"},
      {R"(["pong",2])", "Pong { at: 2 }"},
      {R"(["auth_ok"])", "AuthOk"},
      {R"({"type":"Pong","at":1})",
       "unknown variant `Pong`, expected one of `submit_transfer_payload`, `pong`, `auth_ok` at line 1 column 14"},
      {R"({"type":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
      {R"({"at":1})", "missing field `type` at line 1 column 8"},
      // The variant's fields are read from the buffered remainder: no position.
      {R"({"type":"pong","at":-1})", "invalid value: integer `-1`, expected u64"},
      {R"(["pong",1,2])", "invalid length 2, expected 1 element in sequence"},
      {R"(["submit_transfer_payload","r"])",
       "invalid length 1, expected struct variant PeerResponse::SubmitTransferPayload with 4 elements"},
      {R"(5)", "invalid type: integer `5`, expected internally tagged enum PeerResponse at line 1 column 1"},
  };
  for (const auto& c : lines) EXPECT_EQ(read_text<PeerResponse>(c.text), c.result) << c.text;

  // Nested in a buffered value, with its own tag key; the tag may be a variant index.
  const Case nested[] = {
      {R"({"frames":[{"kind":"Pong","at":3},{"kind":1},["Close"]],"mode":"mdns"})",
       "Envelope { frames: [Pong { at: 3 }, Close, Close], mode: Some(MDNS) }"},
      {R"({"frames":[{"kind":2}]})", "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {R"({"frames":[{"type":"Pong"}]})", "missing field `kind`"},
  };
  for (const auto& c : nested) EXPECT_EQ(read_buffered_text<sample::Envelope>(c.text), c.result) << c.text;
  sample::Envelope e{{sample::Frame{sample::Pong{1}}, sample::Frame{json::Unit<"Close">{}}}, sample::Mode::Registry};
  EXPECT_EQ(json::to_string(e), R"({"frames":[{"kind":"Pong","at":1},{"kind":"Close"}],"mode":"registry"})");
}

TEST(JsonRecord, NamesAndDebugTexts) {
  EXPECT_EQ(json::snake_case("ReadTaskTerminalArchive"), "read_task_terminal_archive");
  EXPECT_EQ(json::snake_case("sessionId"), "session_id");
  EXPECT_EQ(json::pascal_case("quota-rejection"), "QuotaRejection");
  EXPECT_EQ(json::pascal_case("session_not_found"), "SessionNotFound");
  EXPECT_EQ(json::debug_name(sample::StreamKind::StdErr), "StdErr");
  EXPECT_EQ(json::wire_name(sample::StreamKind::StdErr), "std-err");
  EXPECT_EQ(json::debug_name(sample::Mode::Mdns), "MDNS");
  auto v = json::Value::parse(R"({"b":[1,-2,2.5,"x"],"a":null,"c":{"d":true}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(json::debug_value_text(*v),
            R"(Object {"a": Null, "b": Array [Number(1), Number(-2), Number(2.5), String("x")], "c": Object {"d": Bool(true)}})");
}
