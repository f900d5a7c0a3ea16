#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "json/json.h"

namespace json = orvel::json;
using json::Content;
using json::Status;

namespace {

std::string parse_error(std::string_view text) {
  json::Document doc;
  auto s = doc.parse(text);
  if (s) s = doc.end();
  return s ? std::string("ok") : s.error().text();
}

std::string value_error(std::string_view text) {
  auto v = json::Value::parse(text);
  return v ? std::string("ok") : v.error().text();
}

// Runs decode<T> on the root of a buffered text (no positions, as for buffered entries).
template <class T>
std::string decode_error(std::string_view text, json::ReadOptions options = {}) {
  json::Document doc(options);
  if (auto s = doc.parse(text); !s) return "parse: " + s.error().text();
  T out{};
  auto s = decode(doc.root(), out);
  return s ? std::string("ok") : s.error().text();
}

}  // namespace

// ---- Reader syntax texts and positions ------------------------------------------

TEST(JsonReader, SyntaxErrorsCarryTextAndPosition) {
  struct Case {
    std::string_view text, error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\"}", "expected `,` or `}` at line 1 column 8"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"fals3", "expected ident at line 1 column 5"},
      {"x", "expected value at line 1 column 1"},
      {"[,1]", "expected value at line 1 column 2"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1] x", "trailing characters at line 1 column 5"},
      {"{}\n\n  }", "trailing characters at line 3 column 3"},
      {"[\n1\n,\n]", "trailing comma at line 4 column 1"},
      {"1 2", "trailing characters at line 1 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << "input: " << c.text;
}

TEST(JsonReader, NestingBudget) {
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_EQ(parse_error(nested(127)), "ok");
  EXPECT_EQ(parse_error(nested(128)), "recursion limit exceeded at line 1 column 128");
  // Deep nesting fails cleanly, without using the stack for depth.
  EXPECT_EQ(parse_error(std::string(100000, '[')), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(parse_error(std::string(100000, '{')), "key must be a string at line 1 column 2");
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  EXPECT_EQ(parse_error(objects), "recursion limit exceeded at line 1 column 636");
  // A budget of 0 or 1 allows no nesting at all (0 never meant "unlimited").
  for (uint32_t budget : {0u, 1u}) {
    json::Document none(json::ReadOptions{.depth_budget = budget});
    auto s = none.parse(nested(1));
    ASSERT_FALSE(s) << budget;
    EXPECT_EQ(s.error().text(), "recursion limit exceeded at line 1 column 1");
    EXPECT_TRUE(none.parse("7")) << budget;
  }
  // A text of 4 GiB or more is refused with its own text, before a byte is read
  // (the view points at reserved, unreadable address space).
  const size_t four_gib = size_t(1) << 32;
  void* space = ::mmap(nullptr, four_gib, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(space, MAP_FAILED);
  json::Document huge;
  auto s = huge.parse(std::string_view(static_cast<const char*>(space), four_gib));
  ::munmap(space, four_gib);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "JSON text of 4294967296 bytes is over the reader's limit of 4294967279 bytes");
}

TEST(JsonReader, DeepValuesNeverRecurse) {
  // 200,000 levels under a budget that allows them: converting, copying, comparing,
  // writing, showing and destroying the untyped value all keep stacks of their own.
  constexpr size_t kDepth = 200000;
  std::string text = std::string(kDepth, '[') + "1" + std::string(kDepth, ']');
  auto v = json::Value::parse(text, json::ReadOptions{.depth_budget = kDepth + 1});
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(json::to_string(*v), text);
  json::Value copy = *v;
  EXPECT_TRUE(copy == *v);
  copy.as_array()[0] = json::Value(2);
  EXPECT_FALSE(copy == *v);
  std::string objects;
  for (size_t i = 0; i < kDepth; ++i) objects += "{\"k\":";
  objects += "null" + std::string(kDepth, '}');
  auto o = json::Value::parse(objects, json::ReadOptions{.depth_budget = kDepth + 1});
  ASSERT_TRUE(o);
  EXPECT_EQ(json::to_string(*o), objects);
  EXPECT_EQ(json::debug_value_text(*o).size(), kDepth * std::string_view("Object {\"k\": }").size() + 4);
  json::Document loaded;
  loaded.load(*o);
  EXPECT_EQ(json::to_string(json::to_value(loaded.root())), objects);
}

TEST(JsonReader, NumbersAreClassifiedByTheStatedRule) {
  auto v = json::Value::parse(
      "[0,18446744073709551615,18446744073709551616,-1,-9223372036854775808,-9223372036854775809,"
      "-0,1.0,1e2,0e999999999999,1e-400,-1e-400,4e-320]");
  ASSERT_TRUE(v) << v.error().text();
  const auto& a = v->as_array();
  EXPECT_TRUE(a[0].is_u64());
  EXPECT_EQ(a[1].as_u64(), std::numeric_limits<uint64_t>::max());
  EXPECT_TRUE(a[2].is_f64());
  EXPECT_EQ(a[2].as_f64(), 18446744073709551616.0);
  EXPECT_EQ(a[3].as_i64(), -1);
  EXPECT_EQ(a[4].as_i64(), std::numeric_limits<int64_t>::min());
  EXPECT_TRUE(a[5].is_f64());
  ASSERT_TRUE(a[6].is_f64());
  EXPECT_TRUE(std::signbit(a[6].as_f64()));
  EXPECT_TRUE(a[7].is_f64());
  EXPECT_EQ(a[8].as_f64(), 100.0);
  EXPECT_EQ(a[9].as_f64(), 0.0);
  EXPECT_EQ(a[10].as_f64(), 0.0);
  EXPECT_TRUE(std::signbit(a[11].as_f64()));
  EXPECT_EQ(a[12].as_f64(), 4e-320);
  EXPECT_EQ(value_error("1e99999999999"), "number out of range at line 1 column 12");
  EXPECT_EQ(value_error(std::string(400, '9')), "number out of range at line 1 column 400");
  EXPECT_EQ(value_error("1" + std::string(400, '0') + "e-400"), "ok");
}

TEST(JsonReader, PlainIntegersAtTheirEdges) {
  // Integers that end where the text ends, or run into a fraction or an exponent
  // after many digits, read the same as anywhere else.
  const std::pair<std::string, std::string> cases[] = {
      {"7", "7"},
      {"0", "0"},
      {"1234567890123456789", "1234567890123456789"},
      {"[9999999999999999999,10000000000000000000,99999999999999999999]",
       "[9999999999999999999,10000000000000000000,1e+20]"},
      {"[1234567890123456789.5,1234567890123456789e1,12e3,0.25,0e0]",
       "[1.2345678901234568e+18,1.2345678901234567e+19,12000.0,0.25,0.0]"},
      {"[ 1 , 2 ]", "[1,2]"},
      {"[01]", "invalid number at line 1 column 3"},
      {"[12345678,123456789,1234567890123456,12345678901234567,-12345678,-1234567890123456789,0]",
       "[12345678,123456789,1234567890123456,12345678901234567,-12345678,-1234567890123456789,0]"},
      {"[-9223372036854775808,-9223372036854775809,-0,18446744073709551615,18446744073709551616,0]",
       "[-9223372036854775808,-9.223372036854776e+18,-0.0,18446744073709551615,1.8446744073709552e+19,0]"},
      {"[12345678.5,-1234567812345678e-3,1234567812345678E2,0]",
       "[12345678.5,-1234567812345.678,1.234567812345678e+17,0]"},
      {"[12345678,-012345678]", "invalid number at line 1 column 13"},
      {"[12345678,-x2345678]", "invalid number at line 1 column 12"},
      {"[12345678,-]", "invalid number at line 1 column 12"},
      {"[12345678,12345678x]", "expected `,` or `]` at line 1 column 19"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1x]", "expected `,` or `]` at line 1 column 3"},
      {"12 3", "trailing characters at line 1 column 4"},
  };
  for (const auto& [text, expected] : cases) {
    auto v = json::Value::parse(text);
    EXPECT_EQ(v ? json::to_string(*v) : v.error().text(), expected) << text;
  }
}

// Arrays of byte values read whole as bytes when written without blanks; anything
// else in them (a blank, a larger or negative number, another value, the end of the
// text) is read on by the general reader, with the same texts and positions.
template <class T>
std::string read_straight(std::string_view text) {
  auto v = json::from_text<T>(text);
  if (!v) return v.error().text();
  return json::to_string(json::Value::parse(json::to_string(*v)).value());
}

TEST(JsonReader, ByteArraysTakenWholeOrReadOn) {
  using Bytes = std::vector<uint8_t>;
  using Bools = std::vector<bool>;
  using Pair = std::pair<uint64_t, uint64_t>;
  struct Case {
    std::string_view text, bytes, value, bools, u16s, pair;
  };
  const Case cases[] = {
      {"[27,91,65]", "[27,91,65]", "[27,91,65]",
       "invalid type: integer `27`, expected a boolean at line 1 column 3", "[27,91,65]", "trailing characters at line 1 column 8"},
      {"[0,255,10,100,9,99]", "[0,255,10,100,9,99]", "[0,255,10,100,9,99]",
       "invalid type: integer `0`, expected a boolean at line 1 column 2", "[0,255,10,100,9,99]", "trailing characters at line 1 column 8"},
      {"[1,2,256]", "invalid value: integer `256`, expected u8 at line 1 column 8", "[1,2,256]",
       "invalid type: integer `1`, expected a boolean at line 1 column 2", "[1,2,256]", "trailing characters at line 1 column 6"},
      {"[1,2, 3]", "[1,2,3]", "[1,2,3]",
       "invalid type: integer `1`, expected a boolean at line 1 column 2", "[1,2,3]", "trailing characters at line 1 column 7"},
      {"[1,2,-3]", "invalid value: integer `-3`, expected u8 at line 1 column 7", "[1,2,-3]",
       "invalid type: integer `1`, expected a boolean at line 1 column 2", "invalid value: integer `-3`, expected u16 at line 1 column 7", "trailing characters at line 1 column 6"},
      {"[1,2,03]", "invalid number at line 1 column 7", "invalid number at line 1 column 7",
       "invalid type: integer `1`, expected a boolean at line 1 column 2", "invalid number at line 1 column 7", "trailing characters at line 1 column 6"},
      {"[1,2,", "EOF while parsing a value at line 1 column 5", "EOF while parsing a value at line 1 column 5",
       "invalid type: integer `1`, expected a boolean at line 1 column 2", "EOF while parsing a value at line 1 column 5", "trailing characters at line 1 column 5"},
      {"[1,2", "EOF while parsing a list at line 1 column 4", "EOF while parsing a list at line 1 column 4",
       "invalid type: integer `1`, expected a boolean at line 1 column 2", "EOF while parsing a list at line 1 column 4", "EOF while parsing a list at line 1 column 4"},
      {"[1,2,]", "trailing comma at line 1 column 6", "trailing comma at line 1 column 6",
       "invalid type: integer `1`, expected a boolean at line 1 column 2", "trailing comma at line 1 column 6", "trailing comma at line 1 column 6"},
      {"[1,2.5]", "invalid type: floating point `2.5`, expected u8 at line 1 column 6", "[1,2.5]",
       "invalid type: integer `1`, expected a boolean at line 1 column 2", "invalid type: floating point `2.5`, expected u16 at line 1 column 6", "invalid type: floating point `2.5`, expected u64 at line 1 column 6"},
      {"[1,2,\"x\"]", "invalid type: string \"x\", expected u8 at line 1 column 8", "[1,2,\"x\"]",
       "invalid type: integer `1`, expected a boolean at line 1 column 2", "invalid type: string \"x\", expected u16 at line 1 column 8", "trailing characters at line 1 column 6"},
      {"[7,8]", "[7,8]", "[7,8]",
       "invalid type: integer `7`, expected a boolean at line 1 column 2", "[7,8]", "[7,8]"},
      {"[7,8]x", "trailing characters at line 1 column 6", "trailing characters at line 1 column 6",
       "invalid type: integer `7`, expected a boolean at line 1 column 2", "trailing characters at line 1 column 6", "trailing characters at line 1 column 6"},
      {"[[1,2],[3]]", "invalid type: sequence, expected u8 at line 1 column 1", "[[1,2],[3]]",
       "invalid type: sequence, expected a boolean at line 1 column 1", "invalid type: sequence, expected u16 at line 1 column 1", "invalid type: sequence, expected u64 at line 1 column 1"},
      {"[1 ,2]", "[1,2]", "[1,2]",
       "invalid type: integer `1`, expected a boolean at line 1 column 2", "[1,2]", "[1,2]"},
      {"[1,2 ]", "[1,2]", "[1,2]",
       "invalid type: integer `1`, expected a boolean at line 1 column 2", "[1,2]", "[1,2]"},
      {"[1,1000,2]", "invalid value: integer `1000`, expected u8 at line 1 column 7", "[1,1000,2]",
       "invalid type: integer `1`, expected a boolean at line 1 column 2", "[1,1000,2]", "trailing characters at line 1 column 9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_straight<Bytes>(c.text), c.bytes) << c.text;
    EXPECT_EQ(value_error(c.text) == "ok" ? json::to_string(*json::Value::parse(c.text)) : value_error(c.text), c.value)
        << c.text;
    EXPECT_EQ(read_straight<Bools>(c.text), c.bools) << c.text;
    EXPECT_EQ(read_straight<std::vector<uint16_t>>(c.text), c.u16s) << c.text;
    EXPECT_EQ(read_straight<Pair>(c.text), c.pair) << c.text;
  }
}

// Long arrays of byte values are read many elements a step: an element that is not a
// plain byte value, wherever it stands in such a step, is read on by the general
// reader with the texts and positions it has in a short array.
TEST(JsonReader, LongByteArraysReadOnAtTheFirstOddElement) {
  struct Case {
    std::string_view odd;
    std::string_view bytes;  // empty: read as bytes; else the error before its position
    bool at_second_digit;    // the error stands at the element's second byte, else after it
    bool value_read;         // the untyped reader takes it; else it fails as the bytes do
  };
  const Case cases[] = {
      {"255", "", false, true},
      {"0", "", false, true},
      {"100", "", false, true},
      {" 9", "", false, true},
      {"9 ", "", false, true},
      {"256", "invalid value: integer `256`, expected u8", false, true},
      {"1000", "invalid value: integer `1000`, expected u8", false, true},
      {"-3", "invalid value: integer `-3`, expected u8", false, true},
      {"2.5", "invalid type: floating point `2.5`, expected u8", false, true},
      {"\"x\"", "invalid type: string \"x\", expected u8", false, true},
      {"03", "invalid number", true, false},
      {"00", "invalid number", true, false},
  };
  const char* const cycle[] = {"7", "42", "199"};
  for (const Case& c : cases) {
    for (int k = 0; k < 48; ++k) {
      std::string text = "[";
      for (int e = 0; e < k; ++e) text += std::string(cycle[e % 3]) + ",";
      const size_t at = text.size();
      text += std::string(c.odd);
      for (int e = 0; e < 4; ++e) text += ",1,22,133,4,55,166,7,88,199,0,11,222";
      text += "]";
      std::string plain = text;
      std::erase(plain, ' ');
      std::string expected = plain;
      if (!c.bytes.empty()) {
        const size_t column = c.at_second_digit ? at + 2 : at + c.odd.size();
        expected = std::string(c.bytes) + " at line 1 column " + std::to_string(column);
      }
      EXPECT_EQ(read_straight<std::vector<uint8_t>>(text), expected) << text;
      auto v = json::Value::parse(text);
      EXPECT_EQ(v ? json::to_string(*v) : v.error().text(), c.value_read ? plain : expected) << text;
    }
  }
}

TEST(JsonReader, DocumentReuseAndLargerBudgets) {
  json::Document doc;
  std::string big = "[";
  for (int i = 0; i < 20000; ++i) big += std::to_string(i) + ",";
  big += "\"end\"]";
  ASSERT_TRUE(doc.parse(big));
  EXPECT_EQ(doc.root().size(), 20001u);
  // A later, smaller text sees nothing of the earlier one.
  ASSERT_TRUE(doc.parse(R"({"a":[1,"x"]})"));
  EXPECT_EQ(json::to_string(json::to_value(doc.root())), R"({"a":[1,"x"]})");
  EXPECT_FALSE(doc.parse("[1,"));
  ASSERT_TRUE(doc.parse("[]"));
  EXPECT_EQ(doc.root().size(), 0u);

  // A budget above the default holds deeper nesting, and still stops at its limit.
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  json::Document deep(json::ReadOptions{.depth_budget = 1000});
  ASSERT_TRUE(deep.parse(nested(999))) << deep.parse(nested(999)).error().text();
  EXPECT_EQ(json::to_string(json::to_value(deep.root())), nested(999));
  auto s = deep.parse(nested(1000));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "recursion limit exceeded at line 1 column 1000");
}

// A text may cost at most its values' limit to read; its strings (bounded by the
// text itself) and packed byte arrays do not count.
TEST(JsonReader, TheValuesLimitBoundsWhatATextCostsToRead) {
  constexpr size_t kLimit = 64 << 10;
  const json::ReadOptions bounded{.values_limit = kLimit};
  std::string tiny = R"({"type":"Input","x":[)";
  for (int i = 0; i < 10000; ++i) tiny += "[],";
  tiny += "[]]}";
  const std::string refused = "values of the JSON text take more than 65536 bytes at line 1 column ";
  json::Document doc(bounded);
  auto s = doc.parse(tiny);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().text().starts_with(refused)) << s.error().text();
  EXPECT_FALSE(doc.partial());
  EXPECT_LE(doc.retained_bytes(), kLimit + tiny.size());
  constexpr std::string_view kNames[] = {"Input"};
  auto t = doc.parse_tagged(tiny, json::TagSpec{"internally tagged enum Command", kNames});
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().text().starts_with(refused)) << t.error().text();
  auto v = json::Value::parse(tiny, bounded);
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().text().starts_with(refused)) << v.error().text();
  // Without a limit the same text reads.
  EXPECT_TRUE(json::Value::parse(tiny).has_value());

  // Long strings, escaped ones included, and byte arrays of any length read into
  // the buffered tree; as untyped values, only the strings (a byte takes 16 bytes
  // as a value).
  const std::string string_part = R"({"type":"Input","session_id":")" + std::string(1 << 20, 'a') + R"(\n")";
  std::string wide = string_part + R"(,"data":[)";
  for (int i = 0; i < 200000; ++i) wide += std::to_string(i % 256) + ",";
  wide += "0]}";
  ASSERT_TRUE(doc.parse(wide)) << doc.parse(wide).error().text();
  auto read = json::Value::parse(string_part + "}", bounded);
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ((*read)["session_id"].as_string().size(), size_t(1 << 20) + 1);
  auto bytes = json::Value::parse(wide, bounded);
  ASSERT_FALSE(bytes);
  EXPECT_TRUE(bytes.error().text().starts_with(refused)) << bytes.error().text();
  // And the document reads small texts again.
  ASSERT_TRUE(doc.parse(R"({"a":[1,"x"]})"));
  EXPECT_EQ(json::to_string(json::to_value(doc.root())), R"({"a":[1,"x"]})");
}

// The thread's document is warm for the next text, keeps no more than
// kKeptReaderBytes once a text is read, and goes to one loan at a time.
TEST(JsonReader, TheThreadsDocumentIsLentOneTextAtATime) {
  std::string large = "[";
  for (int i = 0; i < 200000; ++i) large += "[],";
  large += "[]]";
  const json::Document* lent = nullptr;
  {
    json::DocumentLoan doc(json::ReadOptions{});
    lent = &*doc;
    ASSERT_TRUE(doc->parse(large));
    EXPECT_GT(doc->retained_bytes(), json::kKeptReaderBytes);
    json::DocumentLoan inner(json::ReadOptions{.depth_budget = 3});
    EXPECT_NE(&*inner, lent);
    EXPECT_EQ(inner->options().depth_budget, 3u);
  }
  size_t warm = 0;
  {
    json::DocumentLoan doc(json::ReadOptions{});
    EXPECT_EQ(&*doc, lent);
    EXPECT_LE(doc->retained_bytes(), json::kKeptReaderBytes);
    ASSERT_TRUE(doc->parse(R"({"a":[1,2,3],"b":"x"})"));
    warm = doc->retained_bytes();
    EXPECT_GT(warm, 0u);
  }
  json::DocumentLoan doc(json::ReadOptions{});
  EXPECT_EQ(doc->retained_bytes(), warm);
  // Each thread has its own.
  const json::Document* other = nullptr;
  std::thread([&] { other = &*json::DocumentLoan(json::ReadOptions{}); }).join();
  EXPECT_NE(other, lent);
}

// Arrays of small integers wait apart while the untyped reader reads them: mixed
// with other elements, nested or not, they read as the buffered tree reads them.
TEST(JsonReader, UntypedArraysOfSmallIntegersReadInOrder) {
  std::string run;
  for (int i = 0; i < 300; ++i) run += std::to_string(i * 7 % 1000) + ",";
  const std::string texts[] = {
      "[1,2,3]",
      "[ 1 , 2 ,3 ]",
      R"([1,2,"x",3,4])",
      R"(["x",1,2,3])",
      "[65535,65536,1]",
      "[1,65535]",
      "[[1,2],3,[4,[5,6]],[],7]",
      R"([1,{"a":[2,3],"b":4},5])",
      R"({"a":[1,2],"b":[3,[4]],"c":[5,-1,6]})",
      "[1,2,1.5,3]",
      "[" + run + "999]",
      "[" + run + "[" + run + "0]," + run + "1]",
      "[" + run + R"("end"])",
  };
  for (const std::string& text : texts) {
    auto direct = json::Value::parse(text);
    ASSERT_TRUE(direct.has_value()) << text;
    json::Document doc;
    ASSERT_TRUE(doc.parse(text)) << text;
    EXPECT_EQ(json::to_string(*direct), json::to_string(json::to_value(doc.root()))) << text;
    EXPECT_EQ(*direct, json::to_value(doc.root())) << text;
  }
}

// Large values are read on some threads and freed on others; the blocks they give
// back serve the next ones wherever those are read.
TEST(JsonReader, LargeValuesReadAndFreedOnAnyThread) {
  std::vector<std::string> texts;
  for (int size : {20000, 30000, 60000}) {
    std::string text = "[";
    for (int i = 0; i < size; ++i) text += std::to_string(i % 256) + ",";
    texts.push_back(text + "\"end\"]");
  }
  std::mutex lock;
  std::vector<json::Value> handed;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        const std::string& text = texts[size_t(t + round) % texts.size()];
        auto v = json::Value::parse(text);
        ASSERT_TRUE(v.has_value());
        EXPECT_EQ(v->as_array().size(), text.size() > 200000 ? 60001u : text.size() > 100000 ? 30001u : 20001u);
        std::lock_guard hold(lock);
        handed.push_back(std::move(*v));
        if (handed.size() > 3) handed.erase(handed.begin());
      }
    });
  }
  for (auto& t : threads) t.join();
}

TEST(JsonReader, StringsResolveEscapes) {
  auto v = json::Value::parse(R"(["a\"\\\/\b\f\n\r\t", "\u00e9\ud83d\ude00", "caf\u00E9 é"])");
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(v->as_array()[0].as_string(), "a\"\\/\b\f\n\r\t");
  EXPECT_EQ(v->as_array()[1].as_string(), "\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(v->as_array()[2].as_string(), "caf\xc3\xa9 \xc3\xa9");
}

TEST(JsonReader, UntypedObjectsSortKeysAndKeepTheLastRepeat) {
  auto v = json::Value::parse(R"({"b":1,"a":{"d":null,"c":[2.5,-3]},"b":2})");
  ASSERT_TRUE(v);
  EXPECT_EQ(json::to_string(*v), R"({"a":{"c":[2.5,-3],"d":null},"b":2})");
  // Larger objects too: 40 keys in reverse order, the first one repeated at the end.
  std::string big = "{";
  for (int i = 39; i >= 0; --i) big += "\"k" + std::to_string(100 + i) + "\":" + std::to_string(i) + ",";
  big += "\"k139\":\"last\"}";
  auto bv = json::Value::parse(big);
  ASSERT_TRUE(bv);
  const auto& members = bv->as_object();
  ASSERT_EQ(members.size(), 40u);
  EXPECT_EQ(members.front().first, "k100");
  EXPECT_EQ(members.back().first, "k139");
  EXPECT_EQ(members.back().second.as_string(), "last");
  // The buffered tree keeps every entry in document order.
  json::Document doc;
  ASSERT_TRUE(doc.parse(R"({"b":1,"a":2,"b":3})"));
  std::vector<std::string> keys;
  for (auto e : doc.root().entries()) keys.emplace_back(e.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "b"}));
}

// ---- Conversions -------------------------------------------------------------------

TEST(JsonConvert, RefusalTexts) {
  struct Case {
    std::string error, expected;
  };
  const Case cases[] = {
      {decode_error<uint16_t>("70000"), "invalid value: integer `70000`, expected u16"},
      {decode_error<uint16_t>("65535"), "ok"},
      {decode_error<uint16_t>("80.0"), "invalid type: floating point `80.0`, expected u16"},
      {decode_error<uint16_t>("\"80\""), "invalid type: string \"80\", expected u16"},
      {decode_error<uint16_t>("-0"), "invalid type: floating point `-0.0`, expected u16"},
      {decode_error<uint32_t>("-1"), "invalid value: integer `-1`, expected u32"},
      {decode_error<uint32_t>("4294967296"), "invalid value: integer `4294967296`, expected u32"},
      {decode_error<uint32_t>("1.5"), "invalid type: floating point `1.5`, expected u32"},
      {decode_error<uint32_t>("1e100"), "invalid type: floating point `1e+100`, expected u32"},
      {decode_error<uint32_t>("null"), "invalid type: null, expected u32"},
      {decode_error<int64_t>("9223372036854775808"), "invalid value: integer `9223372036854775808`, expected i64"},
      {decode_error<int32_t>("-2147483649"), "invalid value: integer `-2147483649`, expected i32"},
      {decode_error<bool>("1"), "invalid type: integer `1`, expected a boolean"},
      {decode_error<double>("5"), "ok"},
      {decode_error<double>("true"), "invalid type: boolean `true`, expected f64"},
      {decode_error<std::string>("null"), "invalid type: null, expected a string"},
      {decode_error<std::string>("[]"), "invalid type: sequence, expected a string"},
      {decode_error<std::string>("{}"), "invalid type: map, expected a string"},
      {decode_error<std::vector<uint8_t>>("[0,255]"), "ok"},
      {decode_error<std::vector<uint8_t>>("[256]"), "invalid value: integer `256`, expected u8"},
      {decode_error<std::vector<uint8_t>>("[-1]"), "invalid value: integer `-1`, expected u8"},
      {decode_error<std::vector<uint8_t>>("[65.0]"), "invalid type: floating point `65.0`, expected u8"},
      {decode_error<std::vector<uint8_t>>("\"aGk=\""), "invalid type: string \"aGk=\", expected a sequence"},
      {decode_error<std::vector<uint8_t>>("null"), "invalid type: null, expected a sequence"},
      {decode_error<std::pair<uint64_t, uint64_t>>("[1]"), "invalid length 1, expected a tuple of size 2"},
      {decode_error<std::pair<uint64_t, uint64_t>>("[1,2,3]"), "invalid length 3, expected 2 elements in sequence"},
      {decode_error<std::pair<uint64_t, uint64_t>>("5"), "invalid type: integer `5`, expected a tuple of size 2"},
      {decode_error<std::map<std::string, std::string>>("{\"a\":1}"), "invalid type: integer `1`, expected a string"},
      {decode_error<std::optional<uint32_t>>("null"), "ok"},
      {decode_error<std::optional<uint32_t>>("1.0"), "invalid type: floating point `1.0`, expected u32"},
      {decode_error<std::vector<std::string>>("[\"a\",2]"), "invalid type: integer `2`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error, c.expected);
}

// Kinds only the task transfer service reads: counts, borrowed strings, and floats
// described without the exponent's plus sign.
TEST(JsonConvert, TransferServiceKinds) {
  auto usize = [](std::string_view text) -> std::string {
    json::Document doc;
    if (!doc.parse(text)) return "parse";
    uint64_t n = 0;
    auto s = json::decode_usize(doc.root(), n);
    return s ? std::to_string(n) : s.error().text();
  };
  EXPECT_EQ(usize("18446744073709551615"), "18446744073709551615");
  EXPECT_EQ(usize("-1"), "invalid value: integer `-1`, expected usize");
  EXPECT_EQ(usize("2.0"), "invalid type: floating point `2.0`, expected usize");

  auto borrowed = [](std::string_view text) -> std::string {
    json::Document doc;
    if (!doc.parse(text)) return "parse";
    std::string out;
    auto s = json::decode_borrowed_string(doc.root(), out);
    return s ? out : s.error().text();
  };
  EXPECT_EQ(borrowed(R"("sealed")"), "sealed");
  EXPECT_EQ(borrowed(R"("a\nb")"), "invalid type: string \"a\\nb\", expected a borrowed string");
  EXPECT_EQ(borrowed("7"), "invalid type: integer `7`, expected a borrowed string");
  // A string of an untyped value was never in a text: it cannot be borrowed.
  json::Document loaded;
  loaded.load(json::Value("sealed"));
  std::string out;
  EXPECT_FALSE(json::decode_borrowed_string(loaded.root(), out));

  json::Document plain(json::ReadOptions{.float_style = json::FloatStyle::PlainExponent});
  ASSERT_TRUE(plain.parse("[1e300,2.5e-7,80.0]"));
  std::vector<std::string> d;
  for (Content c : plain.root().elements()) d.push_back(c.describe());
  EXPECT_EQ(d, (std::vector<std::string>{"floating point `1e300`", "floating point `2.5e-7`", "floating point `80.0`"}));
}

TEST(JsonConvert, FoundValueDescriptions) {
  json::Document doc;
  ASSERT_TRUE(doc.parse(R"(["a\"b\\c\u0001\n\u001b\u007f\u00e9\u0301", 1e100, 1e16, 0.000001, 250.0, true])"));
  std::vector<std::string> d;
  for (Content c : doc.root().elements()) d.push_back(c.describe());
  EXPECT_EQ(d[0], "string \"a\\\"b\\\\c\\u{1}\\n\\u{1b}\\u{7f}\xc3\xa9\\u{301}\"");
  EXPECT_EQ(d[1], "floating point `1e+100`");
  EXPECT_EQ(d[2], "floating point `1e+16`");
  EXPECT_EQ(d[3], "floating point `1e-6`");
  EXPECT_EQ(d[4], "floating point `250.0`");
  EXPECT_EQ(d[5], "boolean `true`");
  EXPECT_EQ(json::format_float_description(1e300, json::FloatStyle::PlainExponent), "1e300");
  EXPECT_EQ(json::format_float_description(NAN), "NaN");
  EXPECT_EQ(json::format_float_description(-INFINITY), "-inf");
}

TEST(JsonConvert, NameLists) {
  constexpr std::string_view one[] = {"quota-rejection"};
  constexpr std::string_view two[] = {"pty", "agent"};
  constexpr std::string_view three[] = {"busy", "waiting", "idle"};
  EXPECT_EQ(json::name_list(one), "`quota-rejection`");
  EXPECT_EQ(json::name_list(two), "`pty` or `agent`");
  EXPECT_EQ(json::name_list(three), "one of `busy`, `waiting`, `idle`");
  EXPECT_EQ(json::unknown_variant("x", {}).message, "unknown variant `x`, there are no variants");
  EXPECT_EQ(json::unknown_field("x", {}).message, "unknown field `x`, there are no fields");
  EXPECT_EQ(json::with_elements("struct variant Event::HandoffReady", 1), "struct variant Event::HandoffReady with 1 element");
  EXPECT_EQ(json::elements_in_sequence(1), "1 element in sequence");
  EXPECT_EQ(json::elements_in_sequence(0), "0 elements in sequence");
}

// ---- Struct readers ----------------------------------------------------------------

namespace {

struct Resize {
  std::string session_id;
  uint16_t cols = 0, rows = 0;
};
Status decode(Content c, Resize& r) {
  return json::StructReader("struct variant Command::Resize")
      .required("session_id", r.session_id)
      .required("cols", r.cols)
      .required("rows", r.rows)
      .read(c);
}

struct Viewer {
  std::string session_id;
  std::optional<std::string> label;
  bool visible = true;
  std::vector<uint8_t> data;
};
Status decode(Content c, Viewer& v) {
  return json::StructReader("struct Viewer")
      .required("session_id", v.session_id)
      .optional("label", v.label)
      .defaulted("visible", v.visible)
      .defaulted("data", v.data)
      .read(c);
}

template <class T>
std::expected<T, json::Error> read_buffered(std::string_view text) {
  json::Document doc;
  if (auto s = doc.parse(text); !s) return std::unexpected(s.error());
  T out{};
  if (auto s = decode(doc.root(), out); !s) return std::unexpected(s.error());
  return out;
}

}  // namespace

TEST(JsonStruct, ObjectAndPositionalForms) {
  auto r = read_buffered<Resize>(R"({"rows":24,"x":{"deep":[1,2]},"session_id":"s1","cols":80,"x":1})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->session_id, "s1");
  EXPECT_EQ(r->cols, 80);
  EXPECT_EQ(r->rows, 24);
  auto p = read_buffered<Resize>(R"(["s1",80,24])");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->rows, 24);
  // A key spelt with escapes is the same name.
  auto e = read_buffered<Resize>(
      R"({"\u0073\u0065\u0073\u0073\u0069\u006f\u006e\u005f\u0069\u0064":"s2","cols":1,"rows":2})");
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(e->session_id, "s2");
}

TEST(JsonStruct, RefusalTexts) {
  struct Case {
    std::string_view text, error;
  };
  const Case cases[] = {
      {R"({"Session_id":"s","cols":1,"rows":2})", "missing field `session_id`"},
      {R"({"cols":1})", "missing field `session_id`"},
      {R"({"rows":1,"cols":1})", "missing field `session_id`"},
      {R"({"session_id":"s","cols":1,"rows":2,"cols":"x"})", "duplicate field `cols`"},
      {R"({"session_id":"s","cols":70000,"rows":2})", "invalid value: integer `70000`, expected u16"},
      {R"({"session_id":"s","cols":1,"rows":80.0})", "invalid type: floating point `80.0`, expected u16"},
      {R"({"session_id":null,"cols":1,"rows":2})", "invalid type: null, expected a string"},
      {R"(["s",80])", "invalid length 2, expected struct variant Command::Resize with 3 elements"},
      {R"([])", "invalid length 0, expected struct variant Command::Resize with 3 elements"},
      {R"(["s",80,24,1])", "invalid length 4, expected 3 elements in sequence"},
      {R"("s")", "invalid type: string \"s\", expected struct variant Command::Resize"},
      // The first failing entry in document order wins over missing fields.
      {R"({"rows":"x"})", "invalid type: string \"x\", expected u16"},
  };
  for (const auto& c : cases) {
    auto r = read_buffered<Resize>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
}

TEST(JsonStruct, OptionalAndDefaultedFields) {
  auto a = read_buffered<Viewer>(R"({"session_id":"s","label":null})");
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_FALSE(a->label);
  EXPECT_TRUE(a->visible);
  auto b = read_buffered<Viewer>(R"({"session_id":"s","label":"l","visible":false,"data":[1]})");
  ASSERT_TRUE(b);
  EXPECT_EQ(*b->label, "l");
  EXPECT_FALSE(b->visible);
  // A defaulted field refuses null; an optional one given null counts as seen.
  EXPECT_EQ(read_buffered<Viewer>(R"({"session_id":"s","visible":null})").error().text(),
            "invalid type: null, expected a boolean");
  EXPECT_EQ(read_buffered<Viewer>(R"({"session_id":"s","label":null,"label":"x"})").error().text(),
            "duplicate field `label`");
  // Positional: the optional field must be present; defaulted ones may be cut off.
  auto c = read_buffered<Viewer>(R"(["s",null])");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_TRUE(c->visible);
  EXPECT_EQ(read_buffered<Viewer>(R"(["s"])").error().text(), "invalid length 1, expected struct Viewer with 4 elements");
}

TEST(JsonStruct, DenyUnknownFields) {
  struct Strict {
    uint32_t a = 0;
  } out;
  json::Document doc;
  ASSERT_TRUE(doc.parse(R"({"a":1,"b":2})"));
  auto s = json::StructReader("struct Strict").required("a", out.a).deny_unknown_fields().read(doc.root());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "unknown field `b`, expected `a`");
}

// Values read straight from the text of a file carry the position on every error.
TEST(JsonStruct, PositionsWhenReadingStraightFromText) {
  struct Case {
    std::string_view text, error;
  };
  const Case cases[] = {
      {R"({"cols":1})", "missing field `session_id` at line 1 column 10"},
      {"{\"session_id\":\"s\",\n\"cols\":70000,\"rows\":1}", "invalid value: integer `70000`, expected u16 at line 2 column 12"},
      {R"({"session_id":[1],"cols":1,"rows":1})", "invalid type: sequence, expected a string at line 1 column 14"},
      {R"({"session_id":"s","session_id" :"t"})", "duplicate field `session_id` at line 1 column 31"},
      {R"(["s",1])", "invalid length 2, expected struct variant Command::Resize with 3 elements at line 1 column 7"},
      {R"(["s",1,2, 3])", "trailing characters at line 1 column 11"},
      {R"({"session_id":"s","cols":1,"rows":1} x)", "trailing characters at line 1 column 38"},
      {R"({"session_id":"s","cols":1,"rows":"x"} x)", "invalid type: string \"x\", expected u16 at line 1 column 37"},
      // One pass: the first failure in text order wins over a syntax error further on.
      {R"({"session_id":"s","cols":70000,"rows":1,"z":tru})", "invalid value: integer `70000`, expected u16 at line 1 column 30"},
      {R"({"session_id":1"s1","cols":1})", "invalid type: integer `1`, expected a string at line 1 column 15"},
      {R"({"session_id":"s","cols":[1)", "invalid type: sequence, expected u16 at line 1 column 25"},
      {R"({"session_id":"s","session_id" x)", "duplicate field `session_id` at line 1 column 31"},
      {R"({"session_id":"s","cols":1,"rows":1,"rows":tru)", "duplicate field `rows` at line 1 column 42"},
      {R"({"session_id":"s","cols":1,"rows":1,"x":[1,{}, nul)", "EOF while parsing a value at line 1 column 50"},
      {R"({"cols":1)", "EOF while parsing an object at line 1 column 9"},
      // A repeated key right before the closing brace: the brace is read first.
      {R"({"session_id":"s","session_id"})", "duplicate field `session_id` at line 1 column 31"},
      // After the last field only "]" may follow: surplus is "trailing characters",
      // also when only white space separates it, or when the text ends there.
      {R"(["s",1,2 3])", "trailing characters at line 1 column 10"},
      {R"(["s",1,2,3)", "trailing characters at line 1 column 10"},
      {R"(["s",1,2,])", "trailing comma at line 1 column 10"},
      {R"(["s",1,2)", "EOF while parsing a list at line 1 column 8"},
      {R"(["s",1 2])", "expected `,` or `]` at line 1 column 8"},
      {R"(["s",70000 2])", "invalid value: integer `70000`, expected u16 at line 1 column 10"},
  };
  for (const auto& c : cases) {
    auto r = json::from_text<Resize>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
}

// ---- Tagged messages -----------------------------------------------------------------

namespace {

constexpr std::string_view kCommandNames[] = {"AdoptOperator", "Input", "Resize", "List"};
const json::TagSpec kCommand{"internally tagged enum Command", kCommandNames};

struct Input {
  std::string session_id;
  std::vector<uint8_t> data;
};
Status decode(Content c, Input& in) {
  return json::StructReader("struct variant Command::Input")
      .required("session_id", in.session_id)
      .required("data", in.data)
      .read(c);
}

// A small Command reader as the protocol readers are built: first stage, variant, end.
std::expected<std::string, json::Error> read_command(std::string_view line) {
  json::Document doc;
  auto t = doc.parse_tagged(line, kCommand);
  if (!t) return std::unexpected(t.error());
  std::string out;
  switch (t->variant) {
    case 0:
    case 3:
      if (auto s = json::read_unit_variant(*t); !s) return std::unexpected(s.error());
      out = std::string(kCommandNames[t->variant]);
      break;
    case 1: {
      Input in;
      if (auto s = decode(t->body, in); !s) return std::unexpected(s.error());
      out = "Input " + in.session_id + " " + std::to_string(in.data.size());
      break;
    }
    case 2: {
      Resize r;
      if (auto s = decode(t->body, r); !s) return std::unexpected(s.error());
      out = "Resize " + r.session_id;
      break;
    }
  }
  if (auto s = doc.end(); !s) return std::unexpected(s.error());
  return out;
}

std::string command(std::string_view line) {
  auto r = read_command(line);
  return r ? *r : r.error().text();
}

}  // namespace

TEST(JsonTagged, FirstStageAndVariants) {
  struct Case {
    std::string_view text, result;
  };
  const Case cases[] = {
      {R"({"session_id":"s1","data":[104,105],"type":"Input"})", "Input s1 2"},
      {R"(["Input","s1",[104,105]])", "Input s1 2"},
      {R"( {"type":"AdoptOperator","extra":{"a":[1]},"extra":2} )", "AdoptOperator"},
      {R"(["AdoptOperator"])", "AdoptOperator"},
      {R"(["AdoptOperator",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"({"type":"Input","type":"Input"})", "duplicate field `type` at line 1 column 22"},
      {R"({"type":"Input", "type" :"x"})", "duplicate field `type` at line 1 column 24"},
      {R"({"type":"List","type"})", "duplicate field `type` at line 1 column 22"},
      {R"({"type":"List","type" })", "duplicate field `type` at line 1 column 23"},
      {R"({"type":"input"})", "unknown variant `input`, expected one of `AdoptOperator`, `Input`, `Resize`, `List` at line 1 column 15"},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"({"type":[5]})", "invalid type: sequence, expected variant identifier at line 1 column 8"},
      {R"({"request_id":"r1"})", "missing field `type` at line 1 column 19"},
      {R"([])", "missing field `type` at line 1 column 2"},
      {R"([5])", "invalid type: integer `5`, expected variant identifier at line 1 column 2"},
      {"null", "invalid type: null, expected internally tagged enum Command at line 1 column 4"},
      {R"("Input")", "invalid type: string \"Input\", expected internally tagged enum Command at line 1 column 7"},
      {"x", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"type":"List"} {"type":"List"})", "trailing characters at line 1 column 17"},
      {R"({"type":"Resize","session_id":"s","cols":1.0,"rows":1} x)", "invalid type: floating point `1.0`, expected u16"},
      {R"(["Resize","s",1])", "invalid length 2, expected struct variant Command::Resize with 3 elements"},
      {R"(["Resize","s",1,2,3])", "invalid length 4, expected 3 elements in sequence"},
      // A syntax error anywhere wins over the variant's fields; the tag is checked at once.
      {R"({"type":"Resize","cols":"x",)", "EOF while parsing a value at line 1 column 28"},
      {R"({"type":"bogus","cols":)", "unknown variant `bogus`, expected one of `AdoptOperator`, `Input`, `Resize`, `List` at line 1 column 15"},
      {R"({"session_id":"s1","data":[256],"type":"Input"})", "invalid value: integer `256`, expected u8"},
  };
  for (const auto& c : cases) EXPECT_EQ(command(c.text), c.result) << c.text;
}

TEST(JsonTagged, NestingBudgetCountsTheMessage) {
  // 126 nested arrays inside the message object: 127 levels, read.
  std::string ok = R"({"type":"List","x":)" + std::string(126, '[') + std::string(126, ']') + "}";
  EXPECT_EQ(command(ok), "List");
  std::string deep = R"({"type":"List","x":)" + std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_EQ(command(deep), "recursion limit exceeded at line 1 column 146");
  // Deep nesting in a line fails cleanly, without using the stack for depth.
  std::string huge = R"({"type":"List","x":)" + std::string(100000, '[');
  EXPECT_EQ(command(huge), "recursion limit exceeded at line 1 column 146");
  EXPECT_EQ(command(std::string(100000, '[')), "invalid type: sequence, expected variant identifier at line 1 column 1");
}

TEST(JsonTagged, NestedTaggedValues) {
  constexpr std::string_view decisions[] = {"allow", "allow_session", "deny"};
  const json::TagSpec spec{"internally tagged enum PermissionDecision", decisions, "kind"};
  auto run = [&](std::string_view text) -> std::string {
    json::Document doc;
    if (!doc.parse(text)) return "parse";
    auto t = json::read_tagged(doc.root(), spec);
    if (!t) return t.error().text();
    return std::string(decisions[t->variant]) + "/" + std::to_string(t->body.size());
  };
  EXPECT_EQ(run(R"({"kind":1})"), "allow_session/0");
  EXPECT_EQ(run(R"({"reason":"r","kind":"deny"})"), "deny/1");
  EXPECT_EQ(run(R"(["deny","r"])"), "deny/1");
  EXPECT_EQ(run(R"({"kind":3})"), "invalid value: integer `3`, expected variant index 0 <= i < 3");
  EXPECT_EQ(run(R"({"kind":-1})"), "invalid type: integer `-1`, expected variant identifier");
  EXPECT_EQ(run(R"({"kind":"Allow"})"), "unknown variant `Allow`, expected one of `allow`, `allow_session`, `deny`");
  EXPECT_EQ(run(R"({"kind":"deny","kind":"deny"})"), "duplicate field `kind`");
  EXPECT_EQ(run(R"({})"), "missing field `kind`");
  EXPECT_EQ(run(R"("deny")"), "invalid type: string \"deny\", expected internally tagged enum PermissionDecision");
  // The body of the object form leaves the tag out.
  json::Document doc;
  ASSERT_TRUE(doc.parse(R"({"a":1,"kind":"deny","b":2})"));
  auto t = json::read_tagged(doc.root(), spec);
  ASSERT_TRUE(t);
  std::string keys;
  for (auto e : t->body.entries()) keys += std::string(e.key);
  EXPECT_EQ(keys, "ab");
}

// ---- Small enumerations ------------------------------------------------------------

TEST(JsonEnum, ReadingRule) {
  constexpr std::string_view kinds[] = {"pty", "agent"};
  auto run = [&](std::string_view text, json::UnitForm form = json::UnitForm::NullOrEmptyObject) -> std::string {
    json::Document doc;
    if (!doc.parse(text)) return "parse";
    auto r = json::read_unit_enum(doc.root(), kinds, form);
    return r ? std::string(kinds[*r]) : r.error().text();
  };
  EXPECT_EQ(run(R"("agent")"), "agent");
  EXPECT_EQ(run(R"({"agent":null})"), "agent");
  EXPECT_EQ(run(R"({"agent":{}})"), "agent");
  EXPECT_EQ(run(R"({"agent":{}})", json::UnitForm::NullOnly), "invalid type: map, expected unit");
  EXPECT_EQ(run(R"("PTY")"), "unknown variant `PTY`, expected `pty` or `agent`");
  EXPECT_EQ(run("0"), "invalid type: integer `0`, expected string or map");
  EXPECT_EQ(run("null"), "invalid type: null, expected string or map");
  EXPECT_EQ(run("{}"), "invalid value: map, expected map with a single key");
  EXPECT_EQ(run(R"({"pty":null,"agent":null})"), "invalid value: map, expected map with a single key");
  EXPECT_EQ(run(R"({"pty":1})"), "invalid type: integer `1`, expected unit");

  // An enumeration with data (SessionState-like): the entry's value is the data.
  constexpr std::string_view states[] = {"Active", "Suspended", "Exited"};
  json::Document doc;
  ASSERT_TRUE(doc.parse(R"({"Exited":1})"));
  auto e = json::read_enum_entry(doc.root(), states);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->index, 2u);
  int32_t code = 0;
  ASSERT_TRUE(decode(*e->value, code));
  EXPECT_EQ(code, 1);
}

namespace sessionkind {
enum class SessionKind : uint8_t { Pty, Agent };
inline json::NameList json_names(SessionKind) {
  static constexpr std::string_view names[] = {"pty", "agent"};
  return names;
}
}  // namespace sessionkind

// Read straight from a text, an enumeration follows the reader's own steps, in one
// pass: positions on every error, and the first failure in text order.
TEST(JsonEnum, StraightFromTextFollowsTheReadersSteps) {
  struct Case {
    std::string_view text, result;
  };
  const Case cases[] = {
      {R"( "agent" )", "agent"},
      {R"({"pty":null})", "pty"},
      {R"({ "pty" : null })", "pty"},
      {R"("x")", "unknown variant `x`, expected `pty` or `agent` at line 1 column 3"},
      {R"({"x":null})", "unknown variant `x`, expected `pty` or `agent` at line 1 column 4"},
      {"5", "expected value at line 1 column 1"},
      {"[", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{}", "expected value at line 1 column 2"},
      {"{x", "expected value at line 1 column 2"},
      {"{1:null}", "invalid type: integer `1`, expected variant identifier at line 1 column 2"},
      {"{[1]:null}", "invalid type: sequence, expected variant identifier at line 1 column 1"},
      {"{tru", "EOF while parsing a value at line 1 column 4"},
      {R"({"pty":{}})", "invalid type: map, expected unit at line 1 column 7"},
      {R"({"pty":1})", "invalid type: integer `1`, expected unit at line 1 column 8"},
      {R"({"pty":null, "agent":null})", "expected value at line 1 column 11"},
      {R"({"pty":null x)", "expected value at line 1 column 12"},
      {R"({"pty":null)", "EOF while parsing an object at line 1 column 11"},
      {R"({"pty":nul)", "EOF while parsing a value at line 1 column 10"},
      {R"({"pty")", "EOF while parsing an object at line 1 column 6"},
      {R"({"pty" 1)", "expected `:` at line 1 column 8"},
      {R"("pty" x)", "trailing characters at line 1 column 7"},
  };
  for (const auto& c : cases) {
    auto r = json::from_text<sessionkind::SessionKind>(c.text);
    EXPECT_EQ(r ? std::string(json::wire_name(*r)) : r.error().text(), c.result) << c.text;
  }
}

// ---- Writers -----------------------------------------------------------------------

TEST(JsonWriter, Strings) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"\x1b", R"("\u001b")"},
      {"a/b", R"("a/b")"},
      {"\x7f\xc3\xa9", "\"\x7f\xc3\xa9\""},
      {"\t\n\r\f\b", R"("\t\n\r\f\b")"},
      {std::string_view("\0", 1), R"("\u0000")"},
      {"q\"b\\", R"("q\"b\\")"},
      // Escapes and high bytes on either side of sixteen-byte steps.
      {"0123456789abcdef\"0123456789abcd\xc3\xa9\n0123456789abcdef0123",
       R"("0123456789abcdef\"0123456789abcd)" "\xc3\xa9" R"(\n0123456789abcdef0123")"},
  };
  for (const auto& c : cases) {
    std::string out;
    json::write_json_string(out, c.in);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(json::json_string_length(c.in), out.size());
    // The written form, without its quotes, is recognised as such.
    EXPECT_TRUE(json::is_written_string_content(std::string_view(out).substr(1, out.size() - 2))) << out;
  }
}

// Texts that read back as a string the writer would write otherwise are not
// its written form; nor are texts that are no string's inside at all.
TEST(JsonWriter, WrittenStringContentRejectsOtherSpellings) {
  const std::string_view other[] = {
      R"(\/)",    R"(\u001B)", R"(\u0041)", R"(\u00e9)", R"(\ud83d\ude00)", R"(\u007f)", R"(\u005c)",
      R"(\x)",    R"(ab\)",    R"(\u00)",   "a\"b",      "a\nb",            R"(0123456789abcdef0123\/)",
      std::string_view("\0", 1),
  };
  for (std::string_view text : other) EXPECT_FALSE(json::is_written_string_content(text)) << text;
  EXPECT_TRUE(json::is_written_string_content(R"(\u001b[0m\r\n\"\\)" "\x7f"));
}

TEST(JsonWriter, Floats) {
  struct Case {
    double v;
    std::string_view out;
  };
  const Case cases[] = {
      {0.5, "0.5"},
      {5.0, "5.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {12.34, "12.34"},
      {0.001234, "0.001234"},
      {1.5e-7, "1.5e-7"},
      {2.5e100, "2.5e+100"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-250.0, "-250.0"},
      {0.1, "0.1"},
      {NAN, "null"},
      {INFINITY, "null"},
      {-INFINITY, "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    json::Writer w(out);
    w.f64(c.v);
    EXPECT_EQ(out, c.out) << c.v;
  }
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.field("a", std::optional<double>());
  w.field("b", 3.0);
  w.end_object();
  EXPECT_EQ(out, R"({"a":null,"b":3.0})");
}

TEST(JsonWriter, CompactRecord) {
  std::string out;
  json::Writer w(out);
  std::vector<uint8_t> data = {27, 91, 65};
  w.begin_object();
  w.field("type", "Output");
  w.field("session_id", "s1");
  w.field("data", data);
  w.field("empty", std::vector<uint8_t>{});
  w.field("bufs", std::vector<std::vector<uint8_t>>{{104, 105}, {}});
  w.field("list", std::vector<std::string>{});
  w.field("map", std::map<std::string, std::string>{});
  w.field("max", std::numeric_limits<uint64_t>::max());
  w.field("min", std::numeric_limits<int64_t>::min());
  w.field("i", int32_t(-2147483647 - 1));
  w.field("pair", std::pair<uint64_t, uint64_t>{1, 2});
  w.field("none", std::optional<std::string>());
  w.field("opt", std::optional<uint32_t>(7));
  w.field("flag", true);
  w.end_object();
  EXPECT_EQ(out,
            R"({"type":"Output","session_id":"s1","data":[27,91,65],"empty":[],"bufs":[[104,105],[]],"list":[],)"
            R"("map":{},"max":18446744073709551615,"min":-9223372036854775808,"i":-2147483648,"pair":[1,2],)"
            R"("none":null,"opt":7,"flag":true})");
}

TEST(JsonWriter, GenericValuesSortKeys) {
  auto v = json::Value::parse(R"({"b":1,"a":{"d":null,"c":[2.5,-3,1e16]}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(json::to_string(*v), R"({"a":{"c":[2.5,-3,1e+16],"d":null},"b":1})");
  json::Value built;
  built.set("z", 1);
  built.set("a", "x");
  built["m"].push_back(json::Value(nullptr));
  EXPECT_EQ(json::to_string(built), R"({"a":"x","m":[null],"z":1})");
}

TEST(JsonWriter, IndentedLayout) {
  std::string out;
  json::Writer w(out, json::Layout::Indented);
  w.begin_object();
  w.field("version", uint32_t(1));
  w.key("resources");
  w.begin_array();
  w.begin_object();
  w.field("kind", "process");
  w.field("args", std::vector<std::string>{});
  w.key("env");
  w.begin_object();
  w.end_object();
  w.end_object();
  w.end_array();
  w.field("empty", std::vector<std::string>{});
  w.end_object();
  EXPECT_EQ(out,
            "{\n"
            "  \"version\": 1,\n"
            "  \"resources\": [\n"
            "    {\n"
            "      \"kind\": \"process\",\n"
            "      \"args\": [],\n"
            "      \"env\": {}\n"
            "    }\n"
            "  ],\n"
            "  \"empty\": []\n"
            "}");
  EXPECT_EQ(json::to_string(json::Value::array(), json::Layout::Indented), "[]");
}

TEST(JsonWriter, CountAndChunkedTargetsSeeTheSameBytes) {
  auto write = [](json::Writer& w) {
    w.begin_object();
    w.field("type", "resize");
    w.field("text", std::string(5000, '\x01') + "\"\\\xc3\xa9");
    std::vector<uint8_t> data(20000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
    w.field("data", data);
    w.field("v", *json::Value::parse(R"({"b":[1,2.5,"x"],"a":null})"));
    w.end_object();
  };
  std::string text;
  json::Writer plain(text);
  write(plain);
  json::Writer counter{json::Writer::CountBytes{}};
  write(counter);
  EXPECT_EQ(counter.count(), text.size());
  std::string collected;
  std::vector<size_t> sizes;
  json::Writer chunked([&](std::string_view chunk) -> Status {
    collected += chunk;
    sizes.push_back(chunk.size());
    return {};
  }, 4096);
  write(chunked);
  ASSERT_TRUE(chunked.finish());
  EXPECT_EQ(collected, text);
  for (size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i], 4096u);
  // Neither target stages the whole text (over 100 KiB here), only about a chunk.
  ASSERT_GT(text.size(), 100000u);
  EXPECT_LE(chunked.buffer().capacity(), 65536u);
  EXPECT_LE(counter.buffer().capacity(), 65536u);
  // A failing sink stops the writer and reports the failure.
  int calls = 0;
  json::Writer broken([&](std::string_view) -> Status {
    ++calls;
    return json::fail("channel closed");
  }, 1024);
  write(broken);
  EXPECT_FALSE(broken.finish());
  EXPECT_EQ(broken.status().error().message, "channel closed");
  EXPECT_EQ(calls, 1);
}

TEST(JsonValue, ReadsTypedRecordsFromUntypedValues) {
  auto v = json::Value::parse(R"({"rows":2,"session_id":"s","cols":1})");
  ASSERT_TRUE(v);
  auto r = json::from_value<Resize>(*v);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->rows, 2);
  auto bad = json::from_value<Resize>(*json::Value::parse(R"({"rows":2})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "missing field `session_id`");
}

// A long text's containers and strings share blocks allocated together: parts taken
// out of the value outlive it, grow out of their shared block when changed, are
// copied, and are dropped on other threads, each in any order.
TEST(JsonValue, PartsOfALongTextLiveOnTheirOwn) {
  std::string text = "[";
  for (int i = 0; i < 400; ++i) {
    if (i) text += ',';
    text += R"({"name":"a name long enough for its own block )" + std::to_string(i) + R"(","tags":["x","y"],"n":)" +
            std::to_string(i) + R"(,"inner":{"k":[1,2,3]}})";
  }
  text += "]";
  ASSERT_GT(text.size(), 16000u);
  auto parsed = json::Value::parse(text);
  ASSERT_TRUE(parsed) << parsed.error().text();
  ASSERT_EQ(json::to_string(*parsed), json::to_string(json::Value::parse(text).value()));
  std::vector<json::Value> kept;
  for (size_t i = 0; i < 400; i += 7) kept.push_back(std::move(parsed->as_array()[i]));
  json::Value copy = kept[3];
  *parsed = json::Value();  // the rest of the value goes
  for (size_t k = 0; k < kept.size(); ++k) {
    json::Value& v = kept[k];
    const std::string n = std::to_string(k * 7);
    EXPECT_EQ(json::to_string(v), R"({"inner":{"k":[1,2,3]},"n":)" + n +
                                      R"(,"name":"a name long enough for its own block )" + n + R"(","tags":["x","y"]})");
    for (int j = 0; j < 20; ++j) (*v.find("tags")).push_back("grown past its block");
    v.set("added", "a string that is long enough to be a block");
    v.erase("inner");
  }
  EXPECT_EQ(json::to_string(copy),
            R"({"inner":{"k":[1,2,3]},"n":21,"name":"a name long enough for its own block 21","tags":["x","y"]})");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([part = std::vector<json::Value>(kept.begin() + t * 14, kept.begin() + t * 14 + 14)]() mutable {
      for (json::Value& v : part) EXPECT_EQ(v.find("tags")->as_array().size(), 22u);
      part.clear();
    });
  for (std::thread& t : threads) t.join();
  kept.clear();
  EXPECT_EQ(copy.find("n")->as_u64(), 21u);
}
