// The one UTF-8 policy: encoder, validator, decoder (whole and streamed).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "os/utf8.h"

namespace orvel::os {
namespace {

std::u32string decode_all(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    Utf8Char c = decode_utf8(s, i);
    out.push_back(c.cp);
    i += c.size;
  }
  return out;
}

std::u32string stream_all(std::string_view s, std::size_t piece) {
  std::u32string out;
  Utf8Decoder d;
  auto emit = [&](char32_t cp) { out.push_back(cp); };
  for (std::size_t i = 0; i < s.size(); i += piece)
    for (char b : s.substr(i, piece)) d.feed(static_cast<unsigned char>(b), emit);
  d.finish(emit);
  return out;
}

constexpr char32_t R = kReplacementCharacter;

// One U+FFFD per maximal ill-formed subpart.
TEST(Utf8, ReplacementPerMaximalSubpart) {
  struct Case {
    std::string_view bytes;
    std::u32string chars;
  } cases[] = {
      {"", U""},
      {"abc", U"abc"},
      {"\xC3\xA9", U"\u00E9"},
      {"\xE2\x82\xAC", U"\u20AC"},
      {"\xF0\x9F\x98\x80", U"\U0001F600"},
      {"\xF4\x8F\xBF\xBF", U"\U0010FFFF"},
      {"a\xE2\x82z", {U'a', R, U'z'}},              // truncated 3-byte: one
      {"\xC0\x80", {R, R}},                         // overlong lead starts nothing
      {"\xC0\xAF", {R, R}},
      {"a\xFF" "b", {U'a', R, U'b'}},
      {"a\xE2\x82", {U'a', R}},                    // cut off at the end: one
      {"\xE0\x80\x80", {R, R, R}},                  // E0 needs A0..BF next
      {"\xED\xA0\x80", {R, R, R}},                  // surrogate
      {"\xF4\x90\x80\x80", {R, R, R, R}},           // past U+10FFFF
      {"\xF5", {R}},
      {"\x80\xBF", {R, R}},                         // lone continuations
      {"\xF0\x9F\x98", {R}},                        // truncated at the end: one
      {"\xF0\x9F\x98" "a", {R, U'a'}},
      {"\xE2\x82\xE2\x82\xAC", {R, U'\u20AC'}},     // a new lead ends the subpart
      {"\xC3\xA9\xFF\xC3\xA9", {U'\u00E9', R, U'\u00E9'}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_all(c.bytes), c.chars) << testing::PrintToString(std::string(c.bytes));
    for (std::size_t piece : {1u, 2u, 3u, 64u})
      EXPECT_EQ(stream_all(c.bytes, piece), c.chars) << testing::PrintToString(std::string(c.bytes)) << " in pieces of " << piece;
    const bool well_formed = c.chars.find(R) == std::u32string::npos;
    EXPECT_EQ(is_valid_utf8(c.bytes), well_formed) << testing::PrintToString(std::string(c.bytes));
    std::string expected;
    for (char32_t cp : c.chars) append_utf8(expected, cp);
    EXPECT_EQ(to_valid_utf8(c.bytes), expected);
  }
}

TEST(Utf8, EncoderAndValidatorAgreeOnEveryScalarValue) {
  std::string all;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string one;
    append_utf8(one, cp);
    Utf8Char c = decode_utf8(one, 0);
    ASSERT_TRUE(c.valid && c.cp == cp && c.size == one.size()) << std::hex << std::uint32_t(cp);
    all += one;
  }
  EXPECT_TRUE(is_valid_utf8(all));
  std::string storage;
  EXPECT_EQ(valid_utf8(all, storage).data(), all.data());  // well-formed text is returned as it is
  EXPECT_TRUE(storage.empty());
  EXPECT_FALSE(is_valid_utf8(all + "\xED\xBF\xBF"));
  EXPECT_FALSE(is_valid_utf8("12345678\xC0"));  // past the eight-byte ASCII step
}

TEST(Utf8, PendingSequenceAndReset) {
  Utf8Decoder d;
  std::u32string out;
  auto emit = [&](char32_t cp) { out.push_back(cp); };
  d.feed(0xE2, emit);
  d.feed(0x82, emit);
  EXPECT_TRUE(d.pending());
  d.reset();
  EXPECT_FALSE(d.pending());
  d.feed('x', emit);
  d.finish(emit);
  EXPECT_EQ(out, U"x");
}

TEST(Utf8, PrefixNeverCutsACharacter) {
  EXPECT_EQ(utf8_prefix("ab\xE2\x82\xAC" "c", 4), "ab");
  EXPECT_EQ(utf8_prefix("ab\xE2\x82\xAC" "c", 5), "ab\xE2\x82\xAC");
  EXPECT_EQ(utf8_prefix("abc", 10), "abc");
  EXPECT_EQ(utf8_prefix("\xC3\xA9", 1), "");
}

// The character that ends a text: a whole sequence, or else the last byte alone.
TEST(Utf8, LastCharacterIsAWholeSequenceOrTheLastByte) {
  struct Case {
    std::string_view text;
    char32_t cp;
    std::uint8_t size;
    bool valid;
  };
  const Case cases[] = {
      {"ab", U'b', 1, true},
      {"a\xE2\x82\xAC", U'\u20AC', 3, true},
      {"\xF0\x9F\x98\x80", U'\U0001F600', 4, true},
      {"x\xA0", R, 1, false},          // a stray continuation byte
      {"\xE2\x82", R, 1, false},       // a cut sequence: its last byte alone
      {"\x80\x80\x80\x80", R, 1, false},
      {"\xC2", R, 1, false},
  };
  for (const Case& c : cases) {
    const Utf8Char last = decode_last_utf8(c.text);
    EXPECT_EQ(last.cp, c.cp) << c.text;
    EXPECT_EQ(last.size, c.size) << c.text;
    EXPECT_EQ(last.valid, c.valid) << c.text;
  }
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_white_space(" \t\r\n\v\f x y \t"), "x y");
  EXPECT_EQ(trim_white_space("\xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x80x\xE2\x80\xA8\xE3\x80\x80"), "x");
  EXPECT_EQ(trim_white_space("\xE2\x80\x8Bx\xE2\x80\x8B"), "\xE2\x80\x8Bx\xE2\x80\x8B");  // zero width space
  EXPECT_EQ(trim_white_space("   "), "");
  EXPECT_EQ(trim_white_space("x\xA0"), "x\xA0");      // a stray byte is no space
  EXPECT_EQ(trim_white_space("\xC2 x \xE3\x80"), "\xC2 x \xE3\x80");
  EXPECT_EQ(trim_white_space_start("  x  "), "x  ");
  EXPECT_EQ(trim_white_space_end("  x  "), "  x");
}

}  // namespace
}  // namespace orvel::os
