// Output translation of every adapter: fixture lines through
// parse_output_line, events written with the codec, compared with the
// expected lines ("<input line number> <event JSON>").

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "orvel-agent-protocol/claude_adapter.h"
#include "orvel-agent-protocol/codec.h"
#include "orvel-agent-protocol/codex_adapter.h"
#include "orvel-agent-protocol/opencode_adapter.h"
#include "testing/files.h"

namespace orvel::agent_protocol {
namespace {

using test_support::read_file;

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

void check_fixture(ProviderAdapter& adapter, const std::string& name) {
  const std::string dir = std::string(ORVEL_SOURCE_DIR) + "/testdata/";
  std::vector<std::string> input = split_lines(read_file(dir + name + ".jsonl"));
  std::vector<std::string> expected = split_lines(read_file(dir + name + ".expected"));
  std::vector<std::string> actual;
  for (std::size_t i = 0; i < input.size(); ++i)
    for (const AgentEvent& event : adapter.parse_output_line(input[i]))
      actual.push_back(std::to_string(i + 1) + " " + agent_event_to_json(event));
  ASSERT_FALSE(input.empty());
  for (std::size_t i = 0; i < std::max(actual.size(), expected.size()); ++i) {
    EXPECT_EQ(i < actual.size() ? actual[i] : "<none>", i < expected.size() ? expected[i] : "<none>")
        << name << " event " << i;
  }
}

TEST(ClaudeOutput, Fixture) {
  ClaudeAdapter adapter;
  check_fixture(adapter, "claude_output");
  EXPECT_EQ(adapter.observed_provider_session_id(), "sess-4");
}

TEST(CodexOutput, Fixture) {
  // Each reading of the clock is one second after the last.
  auto now = std::chrono::steady_clock::time_point{};
  CodexAdapter adapter([&now] {
    auto t = now;
    now += std::chrono::milliseconds(1000);
    return t;
  });
  check_fixture(adapter, "codex_output");
  EXPECT_EQ(adapter.observed_provider_session_id(), "");
}

TEST(OpencodeOutput, Fixture) {
  OpencodeAdapter adapter;
  check_fixture(adapter, "opencode_output");
  EXPECT_EQ(adapter.observed_provider_session_id(), "ses_3");
}

TEST(ClaudeOutput, SessionIdFollowsSystemAndResultLines) {
  ClaudeAdapter a;
  EXPECT_EQ(a.observed_provider_session_id(), std::nullopt);
  a.parse_output_line(R"({"type":"system","subtype":"init","session_id":"s1"})");
  EXPECT_EQ(a.observed_provider_session_id(), "s1");
  a.parse_output_line(R"({"type":"result","subtype":"success","session_id":"s2"})");
  EXPECT_EQ(a.observed_provider_session_id(), "s2");
  a.parse_output_line(R"({"type":"result","subtype":"success","session_id":""})");
  a.parse_output_line(R"({"type":"system","subtype":"init","session_id":""})");
  a.parse_output_line(R"({"type":"assistant","session_id":"s3","message":{"content":[]}})");
  EXPECT_EQ(a.observed_provider_session_id(), "s2");
}

TEST(AllAdapters, LongLinesAreCappedAndBlankLinesGiveNothing) {
  const std::string long_line = std::string(65535, 'x') + "\xE2\x82\xAC" + "tail";
  const std::string long_text = std::string(70000, 'a');
  for (AgentProvider p : {AgentProvider::Claude, AgentProvider::Codex, AgentProvider::Opencode}) {
    SCOPED_TRACE(agent_provider_name(p));
    auto adapter = headless_adapter_for_provider(p);
    EXPECT_TRUE(adapter->parse_output_line("").empty());
    EXPECT_TRUE(adapter->parse_output_line(" \t \r").empty());
    std::vector<AgentEvent> events = adapter->parse_output_line(long_line);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], AgentEvent(AgentEvent::Raw{std::string(65535, 'x'), true}));
  }
  // Bytes that are not UTF-8 are replaced, and the event still makes a
  // journal line that reads back.
  for (AgentProvider p : {AgentProvider::Claude, AgentProvider::Codex, AgentProvider::Opencode}) {
    auto adapter = headless_adapter_for_provider(p);
    std::vector<AgentEvent> events = adapter->parse_output_line("bad \xFF\xC3 bytes");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], AgentEvent(AgentEvent::Raw{"bad \xEF\xBF\xBD\xEF\xBF\xBD bytes", false}));
    auto back = read_journal_line(seq_agent_event_to_json(SeqAgentEvent{1, events[0]}));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->event, events[0]);
  }
  std::vector<std::string> text_lines = {
      R"({"type":"assistant","message":{"content":[{"type":"text","text":")" + long_text + R"("}]}})",
      R"({"type":"item.completed","item":{"id":"i","type":"agent_message","text":")" + long_text + R"("}})",
      R"({"type":"text","part":{"text":")" + long_text + R"("}})"};
  const AgentEvent capped = AgentEvent::AssistantText{std::string(65536, 'a'), true};
  ClaudeAdapter claude;
  CodexAdapter codex;
  OpencodeAdapter opencode;
  EXPECT_EQ(claude.parse_output_line(text_lines[0]), std::vector<AgentEvent>{capped});
  EXPECT_EQ(codex.parse_output_line(text_lines[1]), std::vector<AgentEvent>{capped});
  EXPECT_EQ(opencode.parse_output_line(text_lines[2]), std::vector<AgentEvent>{capped});
}

}  // namespace
}  // namespace orvel::agent_protocol
