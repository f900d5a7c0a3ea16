// Text limit, Unicode trimming, plain decimals and prompt composition.

#include <gtest/gtest.h>

#include "orvel-agent-protocol/event.h"
#include "orvel-agent-protocol/prompt.h"
#include "orvel-agent-protocol/text.h"

namespace orvel::agent_protocol {
namespace {

TEST(CapEventText, KeepsAtMostTheLimitOnACharacterBoundary) {
  struct Row {
    std::string text;
    std::size_t kept;
    bool truncated;
  };
  const std::string e_acute = "\xC3\xA9";
  const std::string euro = "\xE2\x82\xAC";
  const std::vector<Row> rows = {
      {"", 0, false},
      {std::string(65536, 'a'), 65536, false},
      {std::string(65537, 'a'), 65536, true},
      {std::string(70000, 'a'), 65536, true},
      // A character that crosses the limit is dropped whole.
      {std::string(65535, 'a') + euro, 65535, true},
      {std::string(65534, 'a') + euro, 65534, true},
      {std::string(65533, 'a') + euro + "b", 65536, true},
      {std::string(65535, 'a') + e_acute, 65535, true},
      // Nothing but continuation bytes: nothing can be kept.
      {std::string(65537, '\x80'), 0, true},
  };
  for (const Row& row : rows) {
    CappedText c = cap_event_text(row.text);
    EXPECT_EQ(c.text.size(), row.kept) << row.text.size();
    EXPECT_EQ(c.truncated, row.truncated) << row.text.size();
    EXPECT_EQ(c.text, row.text.substr(0, row.kept));
  }
  AgentEvent raw = raw_event(std::string(65537, 'x'));
  ASSERT_NE(raw.get_if<AgentEvent::Raw>(), nullptr);
  EXPECT_EQ(raw.get_if<AgentEvent::Raw>()->line.size(), 65536u);
  EXPECT_TRUE(raw.get_if<AgentEvent::Raw>()->truncated);
}

TEST(TrimUnicode, RemovesWhiteSpacePropertyAtBothEnds) {
  EXPECT_EQ(trim_unicode(" \t\r\n\v\f x y \t"), "x y");
  // NEL, NBSP, ogham space, en quad, line separator, ideographic space.
  EXPECT_EQ(trim_unicode("\xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x80x\xE2\x80\xA8\xE3\x80\x80"), "x");
  // Zero width space is not white space.
  EXPECT_EQ(trim_unicode("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");
  EXPECT_EQ(trim_unicode("   "), "");
  // Broken UTF-8 at an end is kept.
  EXPECT_EQ(trim_unicode("x\xA0"), "x\xA0");
  EXPECT_EQ(trim_unicode("\xC2 x"), "\xC2 x");
}

TEST(PlainDecimal, ShortestDigitsWithoutExponent) {
  EXPECT_EQ(plain_decimal(10), "10");
  EXPECT_EQ(plain_decimal(2.5), "2.5");
  EXPECT_EQ(plain_decimal(0), "0");
  EXPECT_EQ(plain_decimal(0.1), "0.1");
  EXPECT_EQ(plain_decimal(1e-7), "0.0000001");
  EXPECT_EQ(plain_decimal(1e21), "1000000000000000000000");
  EXPECT_EQ(plain_decimal(-3.25), "-3.25");
  EXPECT_EQ(plain_decimal(123456.789), "123456.789");
}

TEST(ComposeAgentPrompt, Cases) {
  struct Row {
    std::optional<std::string> system;
    std::string prompt;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"Sys", "Fix it", "Sys\n\n## Your Task\n\nFix it"},
      {"Sys", "\n  \n  ## Your Task  \r\nFix it", "Sys\n\n\n  \n  ## Your Task  \r\nFix it"},
      {"Sys", "## Agent Instructions\nx", "Sys\n\n## Agent Instructions\nx"},
      {"Sys", "## your task\nx", "Sys\n\n## Your Task\n\n## your task\nx"},
      {"Sys", "## Your Task:\nx", "Sys\n\n## Your Task\n\n## Your Task:\nx"},
      {"Sys", "# Your Task\nx", "Sys\n\n## Your Task\n\n# Your Task\nx"},
      {"Sys", "Intro\n## Your Task\nx", "Sys\n\n## Your Task\n\nIntro\n## Your Task\nx"},
      {"  \n", "  p  ", "  p  "},
      {std::nullopt, "  p  ", "  p  "},
      {" Sys ", " \t", " Sys "},
      {std::nullopt, "", ""},
      {"", "", ""},
  };
  for (const Row& row : rows)
    EXPECT_EQ(compose_agent_prompt(row.system, row.prompt), row.expected) << row.prompt;
}

}  // namespace
}  // namespace orvel::agent_protocol
