#include "task-transfer/protocol/terminal.h"

#include <gtest/gtest.h>

#include <string>

namespace orvel::transfer_protocol {
namespace {

template <class T, class Parse, class Write>
void check(Parse parse, Write write, const std::vector<std::pair<std::string, std::string>>& cases) {
  for (const auto& [line, expect] : cases) {
    auto r = parse(line);
    EXPECT_EQ(r ? write(*r) : r.error().text(), expect) << "line: " << line;
  }
}

TEST(TerminalEvents, ReadAndWritten) {
  check<PeerTerminalEvent>(&parse_peer_terminal_event, &peer_terminal_event_to_json, {
      {R"({"type":"output","session_id":"s1","data":[27,91,72]})", R"({"type":"output","session_id":"s1","data":[27,91,72]})"},
      {R"({"session_id":"s1","code":-1,"type":"exit"})", R"({"type":"exit","session_id":"s1","code":-1})"},
      {R"({"type":"exit","session_id":"s1","code":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"type":"exit","session_id":"s1","code":1.5})", "invalid type: floating point `1.5`, expected i32"},
      {R"({"type":"output","session_id":"s1","data":[256]})", "invalid value: integer `256`, expected u8"},
      {R"({"type":"output","session_id":"s1","data":"G0g="})", R"(invalid type: string "G0g=", expected a sequence)"},
      {R"({"type":"output","session_id":"s1","data":[]})", R"({"type":"output","session_id":"s1","data":[]})"},
      {R"({"type":"snapshot","session_id":"s1","snapshot":null})", R"({"type":"snapshot","session_id":"s1","snapshot":null})"},
      {R"({"type":"snapshot","session_id":"s1","snapshot":[1,"x"]})", R"({"type":"snapshot","session_id":"s1","snapshot":[1,"x"]})"},
      {R"({"type":"snapshot","session_id":"s1"})", "missing field `snapshot`"},
      {R"({"type":"snapshot","session_id":"s1","snapshot":{"rows":24,"cols":80}})",
       R"({"type":"snapshot","session_id":"s1","snapshot":{"cols":80,"rows":24}})"},
      {R"({"type":"error","session_id":"s1","message":"gone","extra":1})", R"({"type":"error","session_id":"s1","message":"gone"})"},
      {R"({"type":"error","session_id":"s1","session_id":"s1","message":"gone"})", "duplicate field `session_id`"},
      {R"({"type":"Exit","session_id":"s1","code":0})",
       "unknown variant `Exit`, expected one of `snapshot`, `output`, `exit`, `error`, `input_receipt` at line 1 column 14"},
      {R"({"type":"input_receipt","session_id":"s1","sequence":7})", R"({"type":"input_receipt","session_id":"s1","sequence":7})"},
      {R"({"type":"input_receipt","session_id":"s1","sequence":7,"refusal":"late"})",
       R"({"type":"input_receipt","session_id":"s1","sequence":7,"refusal":"late"})"},
      {R"({"type":"input_receipt","session_id":"s1"})", "missing field `sequence`"},
      {R"(["exit","s1",3])", R"({"type":"exit","session_id":"s1","code":3})"},
      {R"(["exit","s1"])", "invalid length 1, expected struct variant PeerTerminalEvent::Exit with 2 elements"},
      {R"(["exit","s1",3,4])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["error"])", "invalid length 0, expected struct variant PeerTerminalEvent::Error with 2 elements"},
      {"5", "invalid type: integer `5`, expected internally tagged enum PeerTerminalEvent at line 1 column 1"},
      {R"({"type":"exit","session_id":"","code":0})", R"({"type":"exit","session_id":"","code":0})"},
  });
}

TEST(TerminalControls, ReadAndWritten) {
  check<PeerTerminalControl>(&parse_peer_terminal_control, &peer_terminal_control_to_json, {
      {R"({"type":"resize","session_id":"s1","cols":80,"rows":24})", R"({"type":"resize","session_id":"s1","cols":80,"rows":24})"},
      {R"({"type":"resize","session_id":"s1","cols":0,"rows":0} )" "\r", R"({"type":"resize","session_id":"s1","cols":0,"rows":0})"},
      {R"({"type":"resize","session_id":"s1","cols":80,"rows":24}{})", "trailing characters at line 1 column 56"},
      {R"({"type":"resize","session_id":"s1","cols":80,"rows":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"type":"resize","session_id":"s1","cols":80})", "missing field `rows`"},
      {R"(["resize","s1",120])", "invalid length 2, expected struct variant PeerTerminalControl::Resize with 3 elements"},
      {R"(["resize","s1",120,40])", R"({"type":"resize","session_id":"s1","cols":120,"rows":40})"},
      {R"(["input","s1",[104]])", R"({"type":"input","session_id":"s1","data":[104]})"},
      {R"(["input","s1",[104],false,true,1])", "invalid length 5, expected 4 elements in sequence"},
      {R"(["input","s1"])", "invalid length 1, expected struct variant PeerTerminalControl::Input with 4 elements"},
      {R"({"type":"input","session_id":"s1","data":[104,105],"control_input":true,"request_id":"x"})",
       R"({"type":"input","session_id":"s1","data":[104,105],"control_input":true})"},
      {R"({"type":"input","session_id":"s1","data":[104,105],"submission_boundary":null})", "invalid type: null, expected a boolean"},
      {R"({"type":"input","session_id":"s1","data":[1.5]})", "invalid type: floating point `1.5`, expected u8"},
      {R"({"type":"input","data":[1]})", "missing field `session_id`"},
      {R"({"type":"Input","session_id":"s1","data":[]})", "unknown variant `Input`, expected `input` or `resize` at line 1 column 15"},
      // A number is read and written by name only; an older owner skips it.
      {R"({"type":"input","session_id":"s1","data":[104],"sequence":18446744073709551615})",
       R"({"type":"input","session_id":"s1","data":[104],"sequence":18446744073709551615})"},
      {R"({"type":"resize","sequence":3,"session_id":"s1","cols":80,"rows":24})",
       R"({"type":"resize","session_id":"s1","cols":80,"rows":24,"sequence":3})"},
      {R"({"type":"input","session_id":"s1","data":[104],"sequence":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"type":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
  });
}

TEST(TerminalLines, BoundedBeforeParsing) {
  const std::string long_control = R"({"type":"input","session_id":")" + std::string(kMaxTerminalControlLine, 'x') + R"(","data":[]})";
  EXPECT_EQ(parse_peer_terminal_control(long_control).error().text(), "terminal control line exceeds 65536 bytes");
  const std::string long_event(kMaxTerminalEventLine + 1, ' ');
  EXPECT_EQ(parse_peer_terminal_event(long_event).error().text(), "terminal event line exceeds 16777216 bytes");

  LineSplitter lines(8);
  lines.feed("abc\nde");
  EXPECT_EQ(lines.next().value(), "abc");
  EXPECT_EQ(lines.next().value(), std::nullopt);
  lines.feed("f\n\n12345678");
  EXPECT_EQ(lines.next().value(), "def");
  EXPECT_EQ(lines.next().value(), "");
  EXPECT_EQ(lines.next().value(), std::nullopt);  // 8 bytes pending: still allowed
  EXPECT_EQ(lines.rest(), "12345678");
  EXPECT_EQ(lines.rest(), std::nullopt);
  // A line that never ends is refused once it passes the bound, without a "\n".
  lines.feed("123456789");
  EXPECT_EQ(lines.next().error(), "line exceeds 8 bytes");
  LineSplitter whole(8);
  whole.feed("123456789\n");
  EXPECT_EQ(whole.next().error(), "line exceeds 8 bytes");
}

}  // namespace
}  // namespace orvel::transfer_protocol
