#include "task-transfer/protocol/server_frame.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "task-transfer/protocol/reading.h"

namespace orvel::transfer_protocol {
namespace {

namespace ap = orvel::agent_protocol;

// A frame read from an opened payload, written back in the streamed form.
std::string frame(std::string_view text) {
  auto value = json::Value::parse(text);
  if (!value) return "unparsable: " + value.error().text();
  auto f = server_frame_from_json(*value);
  return f ? server_frame_to_json(*f) : f.error().text();
}

std::uint64_t count(const ServerFrame& f) {
  json::Writer w(json::Writer::CountBytes{});
  encode(w, f);
  return w.count();
}

TEST(ServerFrames, ReadFromOpenedPayloads) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"type":"auth_ok"})", R"({"type":"auth_ok"})"},
      {R"({"type":"auth_ok","stream_kinds":null})", "invalid type: null, expected a sequence"},
      {R"({"capabilities":["term_input_boundary","brand_new",{"unknown":null}],"stream_kinds":["agent","terminal"],"type":"auth_ok"})",
       R"({"type":"auth_ok","stream_kinds":["agent","terminal"],"capabilities":["term_input_boundary","unknown","unknown"]})"},
      {R"({"type":"auth_ok","stream_kinds":["Agent"]})", "unknown variant `Agent`, expected one of `agent`, `terminal`, `companion`, `task_summary`"},
      {R"({"type":"auth_ok","capabilities":[{}]})", "invalid value: map, expected map with a single key"},
      {R"({"type":"session_exit","task_id":"t1","code":-1})", R"({"type":"session_exit","task_id":"t1","code":-1})"},
      {R"({"type":"session_exit","task_id":"t1","code":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"type":"term_snapshot","task_id":"t1","cols":80,"rows":24,"data_b64":"AAAA"})",
       R"({"type":"term_snapshot","task_id":"t1","cols":80,"rows":24,"data_b64":"AAAA"})"},
      {R"({"type":"term_snapshot","task_id":"t1","cols":65536,"rows":24,"data_b64":"AAAA"})", "invalid value: integer `65536`, expected u16"},
      {R"({"type":"term_snapshot","task_id":"t1","data_b64":"AAAA"})", "missing field `cols`"},
      {R"({"type":"term_snapshot","task_id":"t1","cols":1,"rows":1,"data_b64":"","scrollback_lines":9,"agent_provider":"codex"})",
       R"({"type":"term_snapshot","task_id":"t1","cols":1,"rows":1,"data_b64":"","agent_provider":"codex","scrollback_lines":9})"},
      {R"({"type":"term_snapshot","task_id":"t1","cols":1,"rows":1,"data_b64":"","agent_provider":"cursor"})",
       "unknown variant `cursor`, expected one of `claude`, `copilot`, `codex`, `opencode`, `antigravity`"},
      {R"({"type":"term_output","task_id":"t1","data_b64":"!!not base64"})", R"({"type":"term_output","task_id":"t1","data_b64":"!!not base64"})"},
      {R"({"type":"term_output","task_id":5,"data_b64":7})", "invalid type: integer `7`, expected a string"},
      {R"({"type":"term_resumed","task_id":"t1","stream_id":3,"cols":80,"rows":24})", "missing field `offset`"},
      {R"({"type":"agent_snapshot","task_id":"t1","next_seq":0,"events":[]})", R"({"type":"agent_snapshot","task_id":"t1","next_seq":0,"events":[]})"},
      {R"({"type":"agent_snapshot","task_id":"t1","events":[]})", "missing field `next_seq`"},
      {R"({"type":"agent_snapshot","task_id":"t1","next_seq":5,"events":[],"resumed":false})",
       R"({"type":"agent_snapshot","task_id":"t1","next_seq":5,"events":[],"resumed":false})"},
      {R"({"type":"agent_snapshot","task_id":"t1","next_seq":5,"events":[],"resumed":null})",
       R"({"type":"agent_snapshot","task_id":"t1","next_seq":5,"events":[]})"},
      {R"({"type":"agent_snapshot","task_id":"t","next_seq":1,"events":[[7,{"type":3,"text":"hm","truncated":false}]]})",
       R"({"type":"agent_snapshot","task_id":"t","next_seq":1,"events":[{"seq":7,"event":{"type":"thinking","text":"hm","truncated":false}}]})"},
      {R"({"type":"agent_snapshot","task_id":"t","next_seq":1,"events":[[7,{"type":14}]]})",
       "invalid value: integer `14`, expected variant index 0 <= i < 14"},
      {R"({"type":"agent_snapshot","task_id":"t","next_seq":1,"events":[[7]]})",
       "invalid length 1, expected struct FrameAgentEvent with 2 elements"},
      {R"({"type":"agent_snapshot","task_id":"t","next_seq":1,"events":[{}]})", "missing field `seq`"},
      {R"({"type":"agent_snapshot","task_id":"t","next_seq":1,"events":[{"seq":-1}]})", "invalid value: integer `-1`, expected u64"},
      {R"({"type":"response","id":7,"status":200,"body":null})", R"({"type":"response","id":7,"status":200})"},
      {R"({"type":"response","id":7,"status":200,"body":{"z":[],"a":{}}})", R"({"type":"response","id":7,"status":200,"body":{"a":{},"z":[]}})"},
      {R"({"type":"error","code":"x","message":"m"})", R"({"type":"error","code":"x","message":"m"})"},
      {R"({"type":"error","task_id":"t1","code":"x"})", "missing field `message`"},
      {R"({"type":"status_changed","task_id":"t1","status":"busy","extra":[1,2]})", R"({"type":"status_changed","task_id":"t1","status":"busy"})"},
      {R"({"type":"Auth_ok"})",
       "unknown variant `Auth_ok`, expected one of `auth_ok`, `agent_snapshot`, `agent_history_chunk`, `agent_event`, "
       "`term_snapshot`, `term_resumed`, `term_scrollback_chunk`, `term_output`, `task_summary`, `companion_snapshot`, "
       "`companion_snapshot_chunk`, `companion_unavailable`, `companion_event_result`, `companion_error`, `status_changed`, "
       "`state_changed`, `session_exit`, `response`, `error`"},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier"},
      {R"([5,"t1"])", "invalid type: integer `5`, expected variant identifier"},
      {"{}", "missing field `type`"},
      {"[]", "missing field `type`"},
      {"true", "invalid type: boolean `true`, expected internally tagged enum ServerFrame"},
      {R"(["session_exit","t1",3])", R"({"type":"session_exit","task_id":"t1","code":3})"},
      {R"(["session_exit","t1"])", "invalid length 1, expected struct variant ServerFrame::SessionExit with 2 elements"},
      {R"(["session_exit","t1",3,4])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["auth_ok"])", R"({"type":"auth_ok"})"},
      {R"(["error","t1","c"])", "invalid length 2, expected struct variant ServerFrame::Error with 3 elements"},
      {R"({"type":"companion_unavailable","task_id":"t1"})", R"({"type":"companion_unavailable","task_id":"t1"})"},
      {R"({"type":"companion_snapshot","task_id":"t1","session_id":"s1","revision":"r1","document_kind":"fragment","html":"x"})",
       R"({"type":"companion_snapshot","task_id":"t1","session_id":"s1","revision":"r1","document_kind":"fragment","html":"x"})"},
      {R"({"type":"companion_snapshot","task_id":"t1","session_id":"s1","revision":"r1","document_kind":"fragment","html":"x","assets":null})",
       "invalid type: null, expected a sequence"},
      {R"({"type":"companion_snapshot","task_id":"t1","revision":"r1","document_kind":"fragment"})", "missing field `session_id`"},
      {R"({"type":"companion_snapshot","task_id":"t","session_id":"s","revision":"r","document_kind":"Fragment","html":"x"})",
       "unknown variant `Fragment`, expected `fragment` or `full_document`"},
      {R"({"type":"companion_snapshot","task_id":"t","session_id":"s","revision":"r","document_kind":{"full_document":{}},"html":"x","assets":[["n","image/png","00","!"]]})",
       R"({"type":"companion_snapshot","task_id":"t","session_id":"s","revision":"r","document_kind":"full_document","html":"x","assets":[{"name":"n","content_type":"image/png","digest":"00","data_b64":"!"}]})"},
      {R"({"type":"companion_snapshot","task_id":"t","session_id":"s","revision":"r","document_kind":1,"html":"x"})",
       "invalid type: integer `1`, expected string or map"},
      {R"({"type":"companion_snapshot","task_id":"t","session_id":"s","revision":"r","document_kind":"fragment","html":"x","assets":["a"]})",
       R"(invalid type: string "a", expected struct CompanionAsset)"},
      {R"({"type":"companion_snapshot","task_id":"t","session_id":"s","revision":"r","document_kind":"fragment","html":"x","assets":[["a","b","c"]]})",
       "invalid length 3, expected struct CompanionAsset with 4 elements"},
      {R"({"type":"companion_snapshot","task_id":"t","session_id":"s","revision":"r","document_kind":"fragment","html":"x","assets":[{"name":"a","content_type":"b","data_b64":"d"}]})",
       "missing field `digest`"},
      {R"({"type":"companion_snapshot_chunk","task_id":"t","transfer_id":"x","index":-1,"count":4294967296,"data":""})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"companion_snapshot_chunk","task_id":"t","transfer_id":"x","index":1.0,"count":1,"data":""})",
       "invalid type: floating point `1.0`, expected u32"},
      {R"({"type":"companion_event_result","task_id":"t1","event_id":"e1","accepted":false,"code":"stale_revision","message":"Refresh the visual companion and try again."})",
       R"({"type":"companion_event_result","task_id":"t1","event_id":"e1","accepted":false,"code":"stale_revision","message":"Refresh the visual companion and try again."})"},
      {R"({"type":"companion_event_result","task_id":"t1","event_id":"e1","accepted":"yes"})", R"(invalid type: string "yes", expected a boolean)"},
      {R"(["companion_event_result","t1"])", "invalid length 3, expected struct variant ServerFrame::CompanionEventResult with 8 elements"},
      {R"(["companion_event_result","t1",null,null,"e1",true])",
       R"({"type":"companion_event_result","task_id":"t1","event_id":"e1","accepted":true})"},
      {R"(["task_summary","t1"])", "invalid length 2, expected struct variant ServerFrame::TaskSummary with 5 elements"},
      {R"(["task_summary","t1",null,"busy","running",7])", R"({"type":"task_summary","task_id":"t1","activity":"busy","runtime_state":"running","revision":7})"},
      {R"({"type":"state_changed","scope":"settings"})", R"({"type":"state_changed","scope":"settings"})"},
      {R"({"type":"state_changed","scope":"task"})", "unknown variant `task`, expected one of `tasks`, `repos`, `blockers`, `settings`"},
      {R"({"type":"state_changed"})", "missing field `scope`"},
      {R"({"type":"state_changed","scope":"tasks","task_state":{"version":256}})", "invalid value: integer `256`, expected u8"},
      {R"({"type":"state_changed","scope":"tasks","task_state":{"version":1,"task_id":"t","activity":"a","activity_revision":-5}})",
       "missing field `read_state`"},
      {R"({"type":"state_changed","scope":"tasks","task_state":[1,"t","a",-5,null,null,null,"read"]})",
       "invalid length 8, expected struct TaskStateChange with 9 elements"},
      {R"({"type":"state_changed","scope":"tasks","task_state":[1,"t","a",-5,null,null,null,"read",null,0]})",
       "invalid length 10, expected 9 elements in sequence"},
      {R"({"type":"state_changed","scope":"tasks","task_state":[1,"t","a",-5,null,"u",null,"read",null]})",
       R"({"type":"state_changed","scope":"tasks","task_state":{"version":1,"task_id":"t","activity":"a","activity_revision":-5,"activity_changed_at":null,"unread_at":"u","runtime_state":null,"read_state":"read","last_output_preview":null}})"},
  };
  for (const auto& [text, expect] : cases) EXPECT_EQ(frame(text), expect) << text;
}

TEST(ServerFrames, WrittenFormsAndCounts) {
  using F = ServerFrame;
  const std::pair<F, std::string> cases[] = {
      {F{F::AuthOk{}}, R"({"type":"auth_ok"})"},
      {F{F::AuthOk{{StreamKind::Agent, StreamKind::Terminal}, {}}}, R"({"type":"auth_ok","stream_kinds":["agent","terminal"]})"},
      {F{F::Error{std::nullopt, "c", "m"}}, R"({"type":"error","code":"c","message":"m"})"},
      {F{F::Error{"t", "c", "m"}}, R"({"type":"error","task_id":"t","code":"c","message":"m"})"},
      {F{F::CompanionSnapshot{"t", "s", "r", DocumentKind::Fragment, "h", std::nullopt, {{"n", "t", "d", "x"}}, std::nullopt}},
       R"({"type":"companion_snapshot","task_id":"t","session_id":"s","revision":"r","document_kind":"fragment","html":"h","assets":[{"name":"n","content_type":"t","digest":"d","data_b64":"x"}]})"},
      {F{F::StateChanged{StateScope::Tasks, TaskStateChange{1, "t", "a", 2, std::nullopt, std::nullopt, std::nullopt, "r", std::nullopt}}},
       R"({"type":"state_changed","scope":"tasks","task_state":{"version":1,"task_id":"t","activity":"a","activity_revision":2,"activity_changed_at":null,"unread_at":null,"runtime_state":null,"read_state":"r","last_output_preview":null}})"},
      {F{F::SessionExit{"t", -1}}, R"({"type":"session_exit","task_id":"t","code":-1})"},
      {F{F::AgentEvent{"t", 1, ap::AgentEvent::TurnStarted{}}}, R"({"type":"agent_event","task_id":"t","seq":1,"event":{"type":"turn_started"}})"},
      {F{F::TermSnapshot{"t1", 80, 24, "", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 9}},
       R"({"type":"term_snapshot","task_id":"t1","cols":80,"rows":24,"data_b64":"","scrollback_lines":9})"},
  };
  for (const auto& [f, text] : cases) {
    EXPECT_EQ(server_frame_to_json(f), text);
    EXPECT_EQ(count(f), text.size()) << text;
  }
  EXPECT_EQ(count(F{F::AuthOk{}}), 18u);
  // The sealed (value) form lists members by name, "type" among them.
  EXPECT_EQ(json::to_string(serialize_server_frame(F{F::AgentSnapshot{"t1", 0, {}, std::nullopt, std::nullopt, std::nullopt}})),
            R"({"events":[],"next_seq":0,"task_id":"t1","type":"agent_snapshot"})");
  EXPECT_EQ(json::to_string(serialize_server_frame(F{F::AuthOk{{}, {OspCapability::TerminalGeometry}}})),
            R"({"capabilities":["terminal_geometry"],"type":"auth_ok"})");
  EXPECT_EQ(json::to_string(serialize_server_frame(F{F::TermSnapshot{"t1", 80, 24, "", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}})),
            R"({"cols":80,"data_b64":"","rows":24,"task_id":"t1","type":"term_snapshot"})");
}

TEST(AgentEventsInFrames, TextAndCountAgree) {
  const std::pair<ap::AgentEvent, std::string> cases[] = {
      {ap::AgentEvent::TurnStarted{}, R"({"type":"turn_started"})"},
      {ap::AgentEvent::SessionEnded{ap::SessionEndReason::Crashed, std::nullopt, std::nullopt}, R"({"type":"session_ended","reason":"crashed"})"},
      {ap::AgentEvent::SessionEnded{ap::SessionEndReason::Completed, -1, std::nullopt},
       R"({"type":"session_ended","reason":"completed","exit_code":-1})"},
      {ap::AgentEvent::QuotaRejected{std::nullopt, std::nullopt, "d"}, R"({"type":"quota_rejected","detail":"d"})"},
      {ap::AgentEvent::QuotaRejected{"s", -5, "d"}, R"({"type":"quota_rejected","scope":"s","resets_at":-5,"detail":"d"})"},
      {ap::AgentEvent::ToolProgress{std::nullopt, "m"}, R"({"type":"tool_progress","message":"m"})"},
      {ap::AgentEvent::PermissionResolved{"r", ap::PermissionDecision::deny()}, R"({"type":"permission_resolved","request_id":"r","decision":{"kind":"deny"}})"},
      {ap::AgentEvent::TurnCompleted{ap::TurnStatus::Success, {1200, std::nullopt, 3, std::nullopt, std::nullopt, std::nullopt}},
       R"({"type":"turn_completed","status":"success","stats":{"duration_ms":1200,"num_turns":3}})"},
      {ap::AgentEvent::ToolCall{"c", "t", json::Value::parse(R"({"b":1,"a":2})").value()},
       R"({"type":"tool_call","call_id":"c","tool_name":"t","input":{"a":2,"b":1}})"},
  };
  for (const auto& [event, text] : cases) {
    const ServerFrame f{ServerFrame::AgentEvent{"t", 0, event}};
    const std::string written = server_frame_to_json(f);
    EXPECT_NE(written.find(text), std::string::npos) << written;
    EXPECT_EQ(count(f), written.size()) << written;
  }
  json::Writer w(json::Writer::CountBytes{});
  encode(w, ap::AgentEvent{ap::AgentEvent::TurnStarted{}});
  EXPECT_EQ(w.count(), 23u);
}

TEST(ServerFrames, Equality) {
  using F = ServerFrame;
  const CompanionAsset a{"a", "t", "d", "x"}, b{"b", "t", "d", "y"};
  const F one{F::CompanionSnapshot{"t", "s", "r", DocumentKind::Fragment, "h", std::nullopt, {a, b}, std::nullopt}};
  const F swapped{F::CompanionSnapshot{"t", "s", "r", DocumentKind::Fragment, "h", std::nullopt, {b, a}, std::nullopt}};
  const F again{F::CompanionSnapshot{"t", "s", "r", DocumentKind::Fragment, "h", std::nullopt, {a, b}, std::nullopt}};
  EXPECT_FALSE(one == swapped);
  EXPECT_TRUE(one == again);
  EXPECT_FALSE(companion_assets_equal({a, b}, {b, a}));
  const auto cost = [](double c) {
    return F{F::AgentEvent{"t", 0, ap::AgentEvent::TurnCompleted{ap::TurnStatus::Success, {1, std::nullopt, 1, c, std::nullopt, std::nullopt}}}};
  };
  EXPECT_TRUE(cost(0.5) == cost(0.5));
  EXPECT_FALSE(cost(std::nan("")) == cost(std::nan("")));
  const auto body = [](json::Value v) { return F{F::Response{1, 200, std::move(v)}}; };
  EXPECT_FALSE(body(json::Value(std::uint64_t{1})) == body(json::Value(1.0)));
  EXPECT_TRUE(body(json::Value::parse(R"({"a":[1,-1,1.5]})").value()) == body(json::Value::parse(R"({"a":[1,-1,1.5]})").value()));
}

TEST(OwnerPayloads, ReadFromTheOpenedValue) {
  const auto read = [](std::string_view text) {
    auto p = companion_owner_payload_from_json(json::Value::parse(text).value());
    return p ? json::to_string(companion_owner_payload_to_json(*p)) : p.error().text();
  };
  const std::string base = R"("operation":"companion_frame","request_id":"r","task_id":"t","generation":"g","stream_nonce":"n","observation_challenge":"c","sequence":3)";
  EXPECT_EQ(read("{" + base + R"(,"frame":null})"),
            R"({"frame":null,"generation":"g","observation_challenge":"c","operation":"companion_frame","request_id":"r","sequence":3,"stream_nonce":"n","task_id":"t"})");
  EXPECT_EQ(read("{" + base + R"(,"extra":[1]})"), read("{" + base + "}"));
  EXPECT_EQ(read("{" + base + R"(,"frame":{"type":"companion_unavailable","task_id":"t"}})"),
            R"({"frame":{"task_id":"t","type":"companion_unavailable"},"generation":"g","observation_challenge":"c","operation":"companion_frame","request_id":"r","sequence":3,"stream_nonce":"n","task_id":"t"})");
  EXPECT_EQ(read(R"({"request_id":"r"})"), "missing field `operation`");
  EXPECT_EQ(read(R"({"operation":5,"frame":{"type":"nope"}})"),
            "unknown variant `nope`, expected one of `auth_ok`, `agent_snapshot`, `agent_history_chunk`, `agent_event`, "
            "`term_snapshot`, `term_resumed`, `term_scrollback_chunk`, `term_output`, `task_summary`, `companion_snapshot`, "
            "`companion_snapshot_chunk`, `companion_unavailable`, `companion_event_result`, `companion_error`, `status_changed`, "
            "`state_changed`, `session_exit`, `response`, `error`");
  EXPECT_EQ(read("{" + base.substr(0, base.size() - 1) + R"(-1})"), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(read("{" + base.substr(0, base.size() - 1) + R"(1.0})"), "invalid type: floating point `1.0`, expected u64");
  EXPECT_EQ(read(R"(["o","r","t","g","n","c",1,null])"),
            R"({"frame":null,"generation":"g","observation_challenge":"c","operation":"o","request_id":"r","sequence":1,"stream_nonce":"n","task_id":"t"})");
  EXPECT_EQ(read(R"(["o","r","t","g","n","c",1])"), "invalid length 7, expected struct CompanionOwnerPayload with 8 elements");
  EXPECT_EQ(read(R"(["o","r","t","g","n","c",1,null,0])"), "invalid length 9, expected fewer elements in array");
  EXPECT_EQ(read(R"("payload")"), R"(invalid type: string "payload", expected struct CompanionOwnerPayload)");
  // Repeated names of the text are gone once parsed: the last value is read.
  EXPECT_NE(read("{" + base + R"(,"sequence":9})").find("\"sequence\":9"), std::string::npos);
}

}  // namespace
}  // namespace orvel::transfer_protocol
