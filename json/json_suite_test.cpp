// The JSONTestSuite parsing cases: every y_ text is read (and reads back the same
// after being written), every n_ text is refused with one of the reader's own texts,
// and every i_ text goes the way this reader decides, listed below.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "json/json.h"
#include "testing/files.h"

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
