// The JSON form of agent events: writer bytes, buffered reading with its
// error texts, and agent journal lines.

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <cmath>
#include <limits>

#include "json/json.h"
#include "orvel-agent-protocol/codec.h"
#include "orvel-agent-protocol/debug.h"

namespace orvel::agent_protocol {
namespace {

namespace json = orvel::json;

const std::string kAllTags =
    "one of `turn_started`, `user_message`, `assistant_text`, `thinking`, `tool_call`, "
    "`tool_result`, `tool_progress`, `permission_request`, `permission_resolved`, "
    "`turn_completed`, `session_ended`, `quota_rejected`, `diagnostic`, `raw`";

JsonValue parse_value(std::string_view text) {
  auto v = JsonValue::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : JsonValue();
}

// Reads an event from a buffered value, as a protocol line's reader does.
std::expected<AgentEvent, std::string> read_buffered(std::string_view text) {
  json::Document doc;
  if (auto s = doc.parse(text); !s) return std::unexpected("syntax: " + s.error().text());
  auto event = deserialize_agent_event(doc.root());
  if (!event) return std::unexpected(event.error().text());
  return *event;
}

std::vector<AgentEvent> one_of_each() {
  using E = AgentEvent;
  TurnStats full{812, 700, 2, 0.25, 10, 20};
  return {
      E::TurnStarted{},
      E::TurnStarted{"opus"},
      E::UserMessage{"hi \"there\"\n\x1b"},
      E::AssistantText{"text", true},
      E::Thinking{"", false},
      E::ToolCall{"c1", "Bash", parse_value(R"({"b":[1,-2,2.5,null,true],"a":{"y":"z"}})")},
      E::ToolCall{"c2", "Read", JsonValue()},
      E::ToolResult{"c1", "out", false, true},
      E::ToolProgress{std::nullopt, "half"},
      E::ToolProgress{"c1", "half"},
      E::PermissionRequest{"r1", "Write", parse_value(R"({"path":"x"})")},
      E::PermissionResolved{"r1", PermissionDecision::allow()},
      E::PermissionResolved{"r1", PermissionDecision::allow_session()},
      E::PermissionResolved{"r1", PermissionDecision::deny()},
      E::PermissionResolved{"r1", PermissionDecision::deny("no")},
      E::TurnCompleted{TurnStatus::MaxBudget, full},
      E::TurnCompleted{TurnStatus::Success, TurnStats{}},
      E::SessionEnded{SessionEndReason::Crashed, -9, "killed"},
      E::SessionEnded{SessionEndReason::Completed, std::nullopt, std::nullopt},
      E::QuotaRejected{"five_hour", -1, "limit"},
      E::QuotaRejected{std::nullopt, std::nullopt, "limit"},
      E::Diagnostic{"note"},
      E::Raw{"line", false},
  };
}

TEST(AgentEventWriter, ExactBytes) {
  using E = AgentEvent;
  const std::vector<std::pair<AgentEvent, std::string>> rows = {
      {E::ToolResult{"c", "o", false, false},
       R"({"type":"tool_result","call_id":"c","output":"o","truncated":false,"is_error":false})"},
      {E::ToolProgress{std::nullopt, "m"}, R"({"type":"tool_progress","message":"m"})"},
      {E::SessionEnded{SessionEndReason::Error, 0, std::nullopt},
       R"({"type":"session_ended","reason":"error","exit_code":0})"},
      {E::SessionEnded{SessionEndReason::Completed, std::nullopt, std::nullopt},
       R"({"type":"session_ended","reason":"completed"})"},
      {E::TurnCompleted{TurnStatus::Success, TurnStats{812, std::nullopt, 2, 0.25, {}, {}}},
       R"({"type":"turn_completed","status":"success","stats":{"duration_ms":812,"num_turns":2,"total_cost_usd":0.25}})"},
      {E::TurnCompleted{TurnStatus::Error,
                        TurnStats{0, 0, 0, std::numeric_limits<double>::infinity(), 0, 0}},
       R"({"type":"turn_completed","status":"error","stats":{"duration_ms":0,"duration_api_ms":0,"num_turns":0,"total_cost_usd":null,"input_tokens":0,"output_tokens":0}})"},
      {E::TurnCompleted{TurnStatus::MaxTurns, TurnStats{0, {}, 0, 5.0, {}, {}}},
       R"({"type":"turn_completed","status":"max_turns","stats":{"duration_ms":0,"num_turns":0,"total_cost_usd":5.0}})"},
      {E::ToolCall{"c", "t", parse_value(R"({"b":1,"a":2,"a":3})")},
       R"({"type":"tool_call","call_id":"c","tool_name":"t","input":{"a":3,"b":1}})"},
      {E::PermissionResolved{"r", PermissionDecision::deny()},
       R"({"type":"permission_resolved","request_id":"r","decision":{"kind":"deny"}})"},
      {E::PermissionResolved{"r", PermissionDecision::deny("")},
       R"({"type":"permission_resolved","request_id":"r","decision":{"kind":"deny","reason":""}})"},
      {E::QuotaRejected{std::nullopt, 1700000000, "d"},
       R"({"type":"quota_rejected","resets_at":1700000000,"detail":"d"})"},
      {E::Raw{"\x01/\x7f", true}, R"({"type":"raw","line":"\u0001/)" "\x7f" R"(","truncated":true})"},
  };
  for (const auto& [event, text] : rows) EXPECT_EQ(agent_event_to_json(event), text);
  EXPECT_EQ(seq_agent_event_to_json(SeqAgentEvent{7, rows[4].first}),
            R"({"seq":7,"event":{"type":"turn_completed","status":"success","stats":{"duration_ms":812,"num_turns":2,"total_cost_usd":0.25}}})");
}

TEST(AgentEventReader, EveryVariantRoundTrips) {
  for (const AgentEvent& event : one_of_each()) {
    std::string text = agent_event_to_json(event);
    auto back = read_buffered(text);
    ASSERT_TRUE(back) << text << ": " << back.error();
    EXPECT_EQ(*back, event) << text;
    EXPECT_EQ(agent_event_to_json(*back), text);
  }
}

TEST(AgentEventReader, AcceptedForms) {
  using E = AgentEvent;
  const std::vector<std::pair<std::string, AgentEvent>> rows = {
      {R"({"text":"hi","type":"user_message"})", E::UserMessage{"hi"}},
      {R"({"type":3,"text":"t","truncated":false})", E::Thinking{"t", false}},
      {R"({"type":"turn_started","model":null})", E::TurnStarted{}},
      {R"({"type":"turn_started","seq":1,"session_id":"s","extra":{"x":[1]}})", E::TurnStarted{}},
      {R"({"type":"tool_call","call_id":"c","tool_name":"t","input":null})",
       E::ToolCall{"c", "t", JsonValue()}},
      {R"(["diagnostic","x"])", E::Diagnostic{"x"}},
      {R"(["session_ended","completed"])", E::SessionEnded{SessionEndReason::Completed, {}, {}}},
      {R"(["quota_rejected",null,null,"d"])", E::QuotaRejected{{}, {}, "d"}},
      {R"(["turn_started"])", E::TurnStarted{}},
      {R"({"type":"quota_rejected","resets_at":-5,"detail":"d"})", E::QuotaRejected{{}, -5, "d"}},
      {R"({"type":"turn_completed","status":{"error":null},"stats":{}})",
       E::TurnCompleted{TurnStatus::Error, TurnStats{}}},
      {R"({"type":"turn_completed","status":"success","stats":{"total_cost_usd":2,"duration_api_ms":null}})",
       E::TurnCompleted{TurnStatus::Success, TurnStats{0, {}, 0, 2.0, {}, {}}}},
      {R"({"type":"turn_completed","status":"success","stats":[1,2,3,4.5,5]})",
       E::TurnCompleted{TurnStatus::Success, TurnStats{1, 2, 3, 4.5, 5, {}}}},
      {R"({"type":"permission_resolved","request_id":"r","decision":{"reason":"x","kind":"allow"}})",
       E::PermissionResolved{"r", PermissionDecision::allow()}},
      {R"({"type":"permission_resolved","request_id":"r","decision":{"kind":2}})",
       E::PermissionResolved{"r", PermissionDecision::deny()}},
      {R"({"type":"permission_resolved","request_id":"r","decision":{"kind":1}})",
       E::PermissionResolved{"r", PermissionDecision::allow_session()}},
      {R"({"type":"permission_resolved","request_id":"r","decision":{"kind":"deny","reason":null}})",
       E::PermissionResolved{"r", PermissionDecision::deny()}},
      {R"({"type":"permission_resolved","request_id":"r","decision":["deny","why"]})",
       E::PermissionResolved{"r", PermissionDecision::deny("why")}},
  };
  for (const auto& [text, event] : rows) {
    auto got = read_buffered(text);
    ASSERT_TRUE(got) << text << ": " << got.error();
    EXPECT_EQ(*got, event) << text;
  }
}

TEST(AgentEventReader, RefusalTexts) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {R"("x")", R"(invalid type: string "x", expected internally tagged enum AgentEvent)"},
      {"null", "invalid type: null, expected internally tagged enum AgentEvent"},
      {"{}", "missing field `type`"},
      {"[]", "missing field `type`"},
      {R"({"type":"raw","type":"raw"})", "duplicate field `type`"},
      {R"({"type":"Raw","line":"x","truncated":false})", "unknown variant `Raw`, expected " + kAllTags},
      {R"({"type":"TurnStarted"})", "unknown variant `TurnStarted`, expected " + kAllTags},
      {R"({"type":14})", "invalid value: integer `14`, expected variant index 0 <= i < 14"},
      {R"({"type":null})", "invalid type: null, expected variant identifier"},
      {R"({"type":-1})", "invalid type: integer `-1`, expected variant identifier"},
      {R"({"type":"assistant_text","text":"t"})", "missing field `truncated`"},
      {R"({"type":"tool_result","call_id":"c","output":"o"})", "missing field `truncated`"},
      {R"({"type":"tool_result","call_id":"c","truncated":false})", "missing field `output`"},
      {R"({"type":"tool_result","call_id":"c","output":"o","truncated":true})",
       "missing field `is_error`"},
      {R"({"type":"tool_call","call_id":"c","tool_name":"t"})", "missing field `input`"},
      {R"({"type":"turn_started","model":null,"model":null})", "duplicate field `model`"},
      {R"({"type":"user_message","text":"a","text":"b"})", "duplicate field `text`"},
      {R"(["session_ended"])",
       "invalid length 0, expected struct variant AgentEvent::SessionEnded with 3 elements"},
      {R"(["tool_progress","step"])",
       "invalid length 1, expected struct variant AgentEvent::ToolProgress with 2 elements"},
      {R"(["quota_rejected","s"])",
       "invalid length 2, expected struct variant AgentEvent::QuotaRejected with 3 elements"},
      {R"(["user_message"])",
       "invalid length 0, expected struct variant AgentEvent::UserMessage with 1 element"},
      {R"(["turn_started","m","x"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["tool_call","c","t",{},1])", "invalid length 4, expected 3 elements in sequence"},
      {R"({"type":"raw","line":"x","truncated":0})",
       "invalid type: integer `0`, expected a boolean"},
      {R"({"type":"user_message","text":5})", "invalid type: integer `5`, expected a string"},
      {R"({"type":"session_ended","reason":"error","exit_code":2147483648})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"type":"session_ended","reason":"error","exit_code":1.0})",
       "invalid type: floating point `1.0`, expected i32"},
      {R"({"type":"quota_rejected","resets_at":1.5,"detail":"d"})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"type":"quota_rejected","resets_at":9223372036854775808,"detail":"d"})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"type":"turn_completed","status":"success","stats":5})",
       "invalid type: integer `5`, expected struct TurnStats"},
      {R"({"type":"turn_completed","status":"Error","stats":{}})",
       "unknown variant `Error`, expected one of `success`, `error`, `max_turns`, `max_budget`"},
      {R"({"type":"session_ended","reason":"done"})",
       "unknown variant `done`, expected one of `completed`, `error`, `interrupted`, `crashed`"},
      {R"({"type":"turn_completed","status":"success","stats":{"duration_ms":null}})",
       "invalid type: null, expected u64"},
      {R"({"type":"turn_completed","status":"success","stats":{"num_turns":4294967296}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"turn_completed","status":"success","stats":{"num_turns":1,"num_turns":1}})",
       "duplicate field `num_turns`"},
      {R"({"type":"turn_completed","status":"success","stats":[0,0,0,0,0,0,0]})",
       "invalid length 7, expected 6 elements in sequence"},
      {R"({"type":"permission_resolved","request_id":"r","decision":"allow"})",
       R"(invalid type: string "allow", expected internally tagged enum PermissionDecision)"},
      {R"({"type":"permission_resolved","request_id":"r","decision":{}})", "missing field `kind`"},
      {R"({"type":"permission_resolved","request_id":"r","decision":{"kind":3}})",
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {R"({"type":"permission_resolved","request_id":"r","decision":{"kind":"never"}})",
       "unknown variant `never`, expected one of `allow`, `allow_session`, `deny`"},
      {R"({"type":"permission_resolved","request_id":"r","decision":["allow","x"]})",
       "invalid length 1, expected 0 elements in sequence"},
      {R"({"type":"permission_resolved","request_id":"r","decision":["deny","x","y"]})",
       "invalid length 2, expected 1 element in sequence"},
  };
  for (const auto& [text, error] : rows) {
    auto got = read_buffered(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error(), error) << text;
  }
}

TEST(AgentEventReader, ServesAsAFieldOfOtherRecords) {
  auto events = json::from_text<std::vector<AgentEvent>>(
      R"([{"type":"diagnostic","message":"a"},["raw","b",true]])", json::ReadOptions{});
  ASSERT_TRUE(events) << events.error().text();
  EXPECT_EQ(*events, (std::vector<AgentEvent>{AgentEvent::Diagnostic{"a"}, AgentEvent::Raw{"b", true}}));
  auto optional = json::from_text<std::optional<SeqAgentEvent>>("null");
  ASSERT_TRUE(optional);
  EXPECT_EQ(*optional, std::nullopt);
}

TEST(SeqAgentEventReader, BufferedRecord) {
  auto read = [](std::string_view text) -> std::expected<SeqAgentEvent, std::string> {
    json::Document doc;
    EXPECT_TRUE(doc.parse(text)) << text;
    auto r = deserialize_seq_agent_event(doc.root());
    if (!r) return std::unexpected(r.error().text());
    return *r;
  };
  EXPECT_EQ(read(R"({"event":{"type":"diagnostic","message":"m"},"seq":3})"),
            (SeqAgentEvent{3, AgentEvent::Diagnostic{"m"}}));
  EXPECT_EQ(read(R"({"seq":18446744073709551615,"event":["raw","l",false]})"),
            (SeqAgentEvent{18446744073709551615ull, AgentEvent::Raw{"l", false}}));
  const std::vector<std::pair<std::string, std::string>> errors = {
      {R"({"event":{"type":"raw","line":"l","truncated":false}})", "missing field `seq`"},
      {"{}", "missing field `seq`"},
      {"[3]", "invalid length 1, expected struct SeqAgentEvent with 2 elements"},
      {"[]", "invalid length 0, expected struct SeqAgentEvent with 2 elements"},
      {R"([1,["diagnostic","m"],2])", "invalid length 3, expected 2 elements in sequence"},
      {R"({"seq":-1,"event":{}})", "invalid value: integer `-1`, expected u64"},
      {R"({"seq":1.5,"event":{}})", "invalid type: floating point `1.5`, expected u64"},
      {R"("s")", R"(invalid type: string "s", expected struct SeqAgentEvent)"},
  };
  for (const auto& [text, error] : errors) EXPECT_EQ(read(text), std::unexpected(error)) << text;
}

TEST(JournalLine, RoundTripsByteForByte) {
  std::uint64_t seq = 0;
  for (const AgentEvent& event : one_of_each()) {
    std::string line = seq_agent_event_to_json(SeqAgentEvent{seq, event});
    auto back = read_journal_line(line);
    ASSERT_TRUE(back) << line << ": " << back.error().text();
    EXPECT_EQ(back->seq, seq);
    EXPECT_EQ(back->event, event);
    EXPECT_EQ(seq_agent_event_to_json(*back), line);
    ++seq;
  }
  EXPECT_EQ(seq_agent_event_to_json(SeqAgentEvent{0, AgentEvent::UserMessage{"hi"}}),
            R"({"seq":0,"event":{"type":"user_message","text":"hi"}})");
}

TEST(JournalLine, OtherAcceptedForms) {
  const SeqAgentEvent hi{4, AgentEvent::UserMessage{"hi"}};
  for (std::string_view line : {
           R"({"seq":4,"event":{"text":"hi","type":"user_message"}})",
           R"({"event":{"type":"user_message","text":"hi"},"seq":4})",
           R"(  {"extra":{"a":[1,{"b":null}]},"seq":4,"event":{"type":"user_message","extra":true,"text":"hi"}} )",
           R"([4,{"type":"user_message","text":"hi"}])",
           R"([4,["user_message","hi"]])",
       }) {
    auto got = read_journal_line(line);
    ASSERT_TRUE(got) << line << ": " << got.error().text();
    EXPECT_EQ(*got, hi) << line;
  }
  // A decision inside a journal event is a buffered value: its index form reads.
  auto got = read_journal_line(
      R"({"seq":1,"event":{"type":"permission_resolved","request_id":"r","decision":{"kind":1,"extra":0}}})");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->event, AgentEvent(AgentEvent::PermissionResolved{"r", PermissionDecision::allow_session()}));
}

TEST(JournalLine, CorruptLinesAreRefusedWithTheirPosition) {
  struct Row {
    std::string line;
    std::string message;
    std::string at;  // the error's column is that of the first byte after this prefix
  };
  // Column of the byte that ends `prefix` (1-based), on line 1.
  auto column_after = [](const std::string& line, const std::string& prefix) {
    EXPECT_EQ(line.compare(0, prefix.size(), prefix), 0) << line;
    return prefix.size();
  };
  const std::string assistant = R"({"seq":1,"event":{"type":"assistant_text","text":"x"}})";
  const std::vector<Row> rows = {
      {assistant, "missing field `truncated`", R"({"seq":1,"event":{"type":"assistant_text","text":"x"})"},
      {R"({"seq":1,"event":{"type":1,"text":"x"}})", "invalid type: integer `1`, expected variant identifier",
       R"({"seq":1,"event":{"type":1)"},
      {R"({"seq":1,"event":{"type":"Raw"}})", "unknown variant `Raw`, expected " + kAllTags,
       R"({"seq":1,"event":{"type":"Raw")"},
      {R"({"seq":1,"event":{"text":"x"}})", "missing field `type`", R"({"seq":1,"event":{"text":"x"})"},
      {R"({"seq":1,"event":{"type":"diagnostic","type":"raw","message":"m"}})", "duplicate field `type`",
       R"({"seq":1,"event":{"type":"diagnostic","type")"},
      {R"({"seq":-1,"event":{"type":"diagnostic","message":"m"}})", "invalid value: integer `-1`, expected u64",
       R"({"seq":-1)"},
      {R"({"seq":1,"seq":2,"event":{"type":"diagnostic","message":"m"}})", "duplicate field `seq`",
       R"({"seq":1,"seq")"},
      {R"({"event":{"type":"diagnostic","message":"m"}})", "missing field `seq`",
       R"({"event":{"type":"diagnostic","message":"m"}})"},
      {R"({"seq":1})", "missing field `event`", R"({"seq":1})"},
      {"[4]", "invalid length 1, expected struct SeqAgentEvent with 2 elements", "[4]"},
      {R"([4,{"type":"diagnostic","message":"x"},5])", "trailing characters",
       R"([4,{"type":"diagnostic","message":"x"},)"},
      {R"({"seq":1,"event":["tool_progress","step"]})",
       "invalid length 1, expected struct variant AgentEvent::ToolProgress with 2 elements",
       R"({"seq":1,"event":["tool_progress","step"])"},
      {R"({"seq":1,"event":{"type":"diagnostic","message":"m"}} x)", "trailing characters",
       R"({"seq":1,"event":{"type":"diagnostic","message":"m"}} x)"},
  };
  for (const Row& row : rows) {
    auto got = read_journal_line(row.line);
    ASSERT_FALSE(got) << row.line;
    EXPECT_EQ(got.error().text(), fmt::format("{} at line 1 column {}", row.message,
                                              column_after(row.line, row.at)))
        << row.line;
  }
  // Malformed JSON anywhere, even in a member that is ignored, fails the line.
  for (std::string_view line : {R"({"seq":1,"extra":[1,,],"event":{"type":"diagnostic","message":"m"}})",
                                R"({"seq":1,"event":{"type":"diagnostic","message":"m")", "",
                                R"({"seq":1,"event":{"type":"diagnostic","message":"m","x":tru}})"}) {
    auto got = read_journal_line(line);
    ASSERT_FALSE(got) << line;
    EXPECT_TRUE(got.error().has_position()) << line;
  }
}

TEST(DebugText, NamesFieldsInDeclarationOrder) {
  using E = AgentEvent;
  EXPECT_EQ(debug_string(SeqAgentEvent{3, E::Diagnostic{"say \"x\""}}),
            R"(SeqAgentEvent { seq: 3, event: Diagnostic { message: "say \"x\"" } })");
  EXPECT_EQ(debug_string(E::TurnCompleted{TurnStatus::MaxTurns, TurnStats{5, {}, 2, 1.0, 7, {}}}),
            "TurnCompleted { status: MaxTurns, stats: TurnStats { duration_ms: 5, duration_api_ms: "
            "None, num_turns: 2, total_cost_usd: Some(1.0), input_tokens: Some(7), output_tokens: "
            "None } }");
  EXPECT_EQ(debug_string(E::PermissionResolved{"r", PermissionDecision::deny("no")}),
            R"(PermissionResolved { request_id: "r", decision: Deny { reason: Some("no") } })");
  EXPECT_EQ(debug_string(E::SessionEnded{SessionEndReason::Interrupted, -2, std::nullopt}),
            "SessionEnded { reason: Interrupted, exit_code: Some(-2), message: None }");
  EXPECT_EQ(debug_string(AgentProvider::Antigravity), "Antigravity");
}

}  // namespace
}  // namespace orvel::agent_protocol
