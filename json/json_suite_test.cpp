// The JSONTestSuite parsing cases: every y_ text is read (and reads back the same
// after being written), every n_ text is refused with one of the reader's own texts,
// and every i_ text goes the way this reader decides, listed below.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "json/json.h"
#include "json/value_storage.h"
#include "testing/files.h"
#include "testing/rounds.h"

namespace json = orvel::json;
namespace fs = std::filesystem;
using orvel::test_support::read_file;

namespace {

const fs::path kSuiteDir = fs::path(ORVEL_SOURCE_DIR) / "testdata" / "json-test-suite" / "test_parsing";

std::vector<fs::path> suite_files(char prefix) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(kSuiteDir)) {
    std::string name = e.path().filename().string();
    if (name.size() > 2 && name[0] == prefix && name[1] == '_') out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The message of an error without its position suffix.
std::string message_of(const json::Error& e) { return e.message; }

const std::set<std::string> kSyntaxTexts = [] {
  namespace t = json::text;
  std::set<std::string> s;
  for (std::string_view v :
       {t::kEofList, t::kEofObject, t::kEofString, t::kEofValue, t::kExpectedColon, t::kExpectedListCommaOrEnd,
        t::kExpectedObjectCommaOrEnd, t::kExpectedIdent, t::kExpectedValue, t::kKeyMustBeString, t::kInvalidEscape,
        t::kInvalidNumber, t::kNumberOutOfRange, t::kInvalidCodePoint, t::kControlCharacter,
        t::kLoneLeadingSurrogate, t::kUnexpectedEndOfHexEscape, t::kTrailingComma, t::kTrailingCharacters,
        t::kRecursionLimit})
    s.emplace(v);
  return s;
}();

}  // namespace

TEST(JsonTestSuite, AcceptedTextsReadAndRoundTrip) {
  auto files = suite_files('y');
  ASSERT_GT(files.size(), 90u) << kSuiteDir;
  for (const auto& p : files) {
    std::string text = read_file(p);
    auto v = json::Value::parse(text);
    ASSERT_TRUE(v.has_value()) << p.filename() << ": " << v.error().text();
    std::string written = json::to_string(*v);
    auto again = json::Value::parse(written);
    ASSERT_TRUE(again.has_value()) << p.filename() << " written as " << written << ": " << again.error().text();
    EXPECT_EQ(*again, *v) << p.filename() << " written as " << written;
    EXPECT_EQ(json::to_string(*again), written) << p.filename();
  }
}

TEST(JsonTestSuite, RefusedTextsGiveTheReadersOwnTexts) {
  auto files = suite_files('n');
  ASSERT_GT(files.size(), 150u) << kSuiteDir;
  for (const auto& p : files) {
    std::string text = read_file(p);
    auto v = json::Value::parse(text);
    ASSERT_FALSE(v.has_value()) << p.filename() << " was read as " << json::to_string(*v);
    EXPECT_TRUE(kSyntaxTexts.contains(message_of(v.error()))) << p.filename() << ": " << v.error().text();
    // Syntax errors are met while the text is read: they always carry a position.
    EXPECT_TRUE(v.error().has_position()) << p.filename() << ": " << v.error().text();
  }
}

// The cases the JSON grammar leaves to the reader, decided by our rules:
// - an integer beyond 64 bits is a float; a magnitude beyond the float range is
//   "number out of range", one below it reads as zero;
// - a \u escape must name a character: a lone or misordered surrogate is refused;
// - a text is UTF-8: invalid, overlong or truncated UTF-8 inside a string is
//   "invalid unicode code point", and UTF-16 or a byte order mark starts no value;
// - nesting beyond 127 levels is "recursion limit exceeded".
TEST(JsonTestSuite, ImplementationDefinedTextsGoTheWayOurRulesSay) {
  const std::map<std::string, std::string> kExpected = {
      {"i_number_double_huge_neg_exp.json", "[0.0]"},
      {"i_number_huge_exp.json", "number out of range"},
      {"i_number_neg_int_huge_exp.json", "number out of range"},
      {"i_number_pos_double_huge_exp.json", "number out of range"},
      {"i_number_real_neg_overflow.json", "number out of range"},
      {"i_number_real_pos_overflow.json", "number out of range"},
      {"i_number_real_underflow.json", "[0.0]"},
      {"i_number_too_big_neg_int.json", "[-1.2312312312312312e+29]"},
      {"i_number_too_big_pos_int.json", "[1e+20]"},
      {"i_number_very_big_negative_int.json", "[-2.374623746732769e+47]"},
      {"i_object_key_lone_2nd_surrogate.json", "lone leading surrogate in hex escape"},
      {"i_string_1st_surrogate_but_2nd_missing.json", "unexpected end of hex escape"},
      {"i_string_1st_valid_surrogate_2nd_invalid.json", "lone leading surrogate in hex escape"},
      {"i_string_UTF-16LE_with_BOM.json", "expected value"},
      {"i_string_UTF-8_invalid_sequence.json", "invalid unicode code point"},
      {"i_string_UTF8_surrogate_U+D800.json", "invalid unicode code point"},
      {"i_string_incomplete_surrogate_and_escape_valid.json", "unexpected end of hex escape"},
      {"i_string_incomplete_surrogate_pair.json", "lone leading surrogate in hex escape"},
      {"i_string_incomplete_surrogates_escape_valid.json", "lone leading surrogate in hex escape"},
      {"i_string_invalid_lonely_surrogate.json", "unexpected end of hex escape"},
      {"i_string_invalid_surrogate.json", "unexpected end of hex escape"},
      {"i_string_invalid_utf-8.json", "invalid unicode code point"},
      {"i_string_inverted_surrogates_U+1D11E.json", "lone leading surrogate in hex escape"},
      {"i_string_iso_latin_1.json", "invalid unicode code point"},
      {"i_string_lone_second_surrogate.json", "lone leading surrogate in hex escape"},
      {"i_string_lone_utf8_continuation_byte.json", "invalid unicode code point"},
      {"i_string_not_in_unicode_range.json", "invalid unicode code point"},
      {"i_string_overlong_sequence_2_bytes.json", "invalid unicode code point"},
      {"i_string_overlong_sequence_6_bytes.json", "invalid unicode code point"},
      {"i_string_overlong_sequence_6_bytes_null.json", "invalid unicode code point"},
      {"i_string_truncated-utf-8.json", "invalid unicode code point"},
      {"i_string_utf16BE_no_BOM.json", "expected value"},
      {"i_string_utf16LE_no_BOM.json", "expected value"},
      {"i_structure_500_nested_arrays.json", "recursion limit exceeded"},
      {"i_structure_UTF-8_BOM_empty_object.json", "expected value"},
  };
  auto files = suite_files('i');
  EXPECT_EQ(files.size(), kExpected.size());
  for (const auto& p : files) {
    std::string name = p.filename().string();
    auto it = kExpected.find(name);
    ASSERT_NE(it, kExpected.end()) << "no decision for " << name;
    auto v = json::Value::parse(read_file(p));
    std::string got = v ? json::to_string(*v) : message_of(v.error());
    EXPECT_EQ(got, it->second) << name;
  }
}

// Untyped values are read straight from the text and only a text that reading gives up
// on goes through the buffered reader: both must agree on every text. The suite's
// texts, the fuzz corpus, edge cases of numbers, strings and nesting, and random
// mutations of the accepted texts (a byte changed, inserted or cut off) either read
// straight to the value the buffered reader builds, or are left to it.
TEST(JsonTestSuite, ReadingStraightFromTheTextAgreesWithTheBufferedReader) {
  auto buffered = [](std::string_view t) -> std::optional<json::Value> {
    json::Document doc;
    if (!doc.parse(t) || !doc.end()) return std::nullopt;
    return json::to_value(doc.root());
  };
  size_t straight = 0;
  auto check = [&](std::string_view text, const std::string& what) {
    json::Value direct;
    const bool read = json::detail::read_value_directly(text, 128, direct);
    const std::optional<json::Value> expect = buffered(text);
    if (!read) return false;
    ++straight;
    EXPECT_TRUE(expect.has_value()) << what << " read straight as " << json::to_string(direct);
    if (expect) {
      EXPECT_EQ(direct, *expect) << what;
      EXPECT_EQ(json::to_string(direct), json::to_string(*expect)) << what;
    }
    return true;
  };
  std::string nested_127(127, '['), nested_128(128, '[');
  nested_127 += std::string(127, ']');
  nested_128 += std::string(128, ']');
  const std::vector<std::string> kEdges = {
      "[1,2,3]", "[255,256,999,1000,0,7]", "[0,00]", "[01,2]", "[007]", "[1,]", "[12,", "[1,2", "[ 1 ,2 , 3 ]",
      "[1.5,-2,3e2,4E-2,0.0]", "[-0,-0.0,0e0]", "18446744073709551615", "18446744073709551616",
      "123456789012345678901234567890", "-9223372036854775808", "-9223372036854775809", "1e400", "-1e400",
      "1e-400", "1e9999999999", "1e-9999999999", "[1e+,2]", "[.5]", "[1.]", "[+1]", "[-]", "[--1]",
      R"({"b":1,"a":2,"b":3})", R"({"b":{"y":[],"x":{}},"a":[{"k":1,"k":2}]})", R"({"a" : 1 , "b":2 })",
      R"({"a":1,})", R"({"a"1})", R"({1:2})", R"({"a":})", R"(["a\u0000b","\ud83d\ude00","\u00e9\/\b\f\n\r\t"])",
      R"(["\ud800"])", R"(["\udc00x"])", R"(["\ud800\u0041"])", R"(["\u12"])", R"(["\x"])", "[\"a\x01\"]",
      "[\"caf\xC3\xA9 and more than eight\"]", "[\"\xC3\"]", "[\"\xFF long enough to be in words\"]",
      R"(["a string long enough for words with a \"quote\" and a \\ slash"])", "\"exactly8\"", "\"\"",
      "true", "false", "null", "tru", "nul", "[true,false,null]", "[truex]", " 1 ", "1 2", "[] []", "",
      "{}", "[]", "[[],{},[[]]]", nested_127, nested_128};
  for (const std::string& t : kEdges) check(t, "edge " + t);
  std::vector<std::string> accepted;
  for (char prefix : {'y', 'n', 'i'}) {
    for (const auto& p : suite_files(prefix)) {
      std::string text = read_file(p);
      const bool read = check(text, p.filename().string());
      if (prefix == 'y') {
        accepted.push_back(text);
        // Only numbers at the edge of the float range are left to the buffered reader.
        if (!read) {
          EXPECT_NE(p.filename().string().find("number"), std::string::npos) << p.filename();
        }
      }
    }
  }
  for (const auto& e : fs::directory_iterator(fs::path(ORVEL_SOURCE_DIR) / "fuzz_corpus"))
    check(read_file(e.path()), e.path().filename().string());
  std::mt19937_64 rng(31);
  const std::string kBytes = "[]{}\\\",:0123456789.eE-+ \n\tatrunfl\x80\xC3\xA9\x01u";
  const int rounds = orvel::test_support::rounds(40, 6);
  for (const std::string& text : accepted) {
    for (int r = 0; r < rounds; ++r) {
      std::string t = text;
      const size_t at = t.empty() ? 0 : rng() % t.size();
      switch (rng() % 3) {
        case 0: if (!t.empty()) t[at] = kBytes[rng() % kBytes.size()]; break;
        case 1: t.insert(at, 1, kBytes[rng() % kBytes.size()]); break;
        default: t.resize(at); break;
      }
      check(t, "mutation " + t);
    }
  }
  EXPECT_GT(straight, accepted.size());
}
