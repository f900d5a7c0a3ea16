// Reading the stream-json tool's records and its control requests.

#include <gtest/gtest.h>

#include "orvel-agent-protocol/stream_json.h"

namespace orvel::agent_protocol {
namespace {

std::optional<Message> read(std::string_view line) {
  auto value = JsonValue::parse(line);
  EXPECT_TRUE(value) << line;
  return value ? read_message(*value) : std::nullopt;
}

TEST(StreamJsonMessage, WhatReadsAndWhatFails) {
  const char* reads[] = {
      R"({"type":"assistant","message":{"content":[]}})",
      R"({"type":"assistant","message":{"content":[],"model":null,"stop_reason":null,"usage":null}})",
      R"({"type":"assistant","message":{"content":[],"usage":{}}})",
      R"({"type":"assistant","message":{"content":[],"usage":{"input_tokens":18446744073709551615}}})",
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"i","name":"n","input":null}]}})",
      R"({"type":"assistant","message":{"content":[{"type":"tool_result","tool_use_id":"i","content":"s"},{"type":"tool_result","tool_use_id":"i","content":[1]}]}})",
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"t","extra":1}]}})",
      R"({"type":"result","subtype":"success"})",
      R"({"type":"result","subtype":"success","errors":"dropped","num_turns":4294967295,"total_cost_usd":3})",
      R"({"type":"result","subtype":"error_during_execution","errors":[]})",
      R"({"type":"result","subtype":"error_max_turns","result":5,"uuid":null})",
      R"({"type":"auth_status"})",
      R"({"type":"stream_event","event":null})",
      R"({"type":"rate_limit_event","rate_limit_info":null,"retry_after_seconds":30})",
      R"({"type":"tool_progress"})",
      R"({"type":"prompt_suggestion","suggestion":"s","uuid":"u","session_id":"x"})",
  };
  for (const char* line : reads) EXPECT_TRUE(read(line)) << line;

  const char* fails[] = {
      R"({"type":"assistant","message":{"content":"text"}})",
      R"({"type":"assistant","message":{}})",
      R"({"type":"assistant"})",
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"a"},{"type":"other"}]}})",
      R"({"type":"assistant","message":{"content":[{"text":"a"}]}})",
      R"({"type":"assistant","message":{"content":[7]}})",
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"i","name":"n"}]}})",
      R"({"type":"assistant","message":{"content":[{"type":"tool_result","tool_use_id":"i"}]}})",
      R"({"type":"assistant","message":{"content":[],"model":5}})",
      R"({"type":"assistant","message":{"content":[],"usage":{"output_tokens":null}}})",
      R"({"type":"assistant","message":{"content":[],"usage":{"output_tokens":-1}}})",
      R"({"type":"assistant","message":{"content":[],"usage":{"output_tokens":12.5}}})",
      R"({"type":"assistant","message":{"content":[],"usage":{"output_tokens":1e3}}})",
      R"({"type":"assistant","message":{"content":[],"usage":{"output_tokens":18446744073709551616}}})",
      R"({"type":"result"})",
      R"({"type":"result","subtype":"Success"})",
      R"({"type":"result","subtype":"success","total_cost_usd":null})",
      R"({"type":"result","subtype":"success","usage":null})",
      R"({"type":"result","subtype":"success","uuid":null})",
      R"({"type":"result","subtype":"success","duration_ms":1500.0})",
      R"({"type":"result","subtype":"success","duration_ms":1e3})",
      R"({"type":"result","subtype":"success","duration_ms":-1})",
      R"({"type":"result","subtype":"success","num_turns":4294967296})",
      R"({"type":"result","subtype":"error_during_execution","errors":["a",1]})",
      R"({"type":"result","subtype":"error_during_execution","errors":null})",
      R"({"type":"rate_limit_event","rate_limit_info":"x"})",
      R"({"type":"rate_limit_event","rate_limit_info":{"isUsingOverage":"yes"}})",
      R"({"type":"rate_limit_event","rate_limit_info":{"overageStatus":5}})",
      R"({"type":"tool_progress","content":5})",
      R"({"type":5})",
      R"({"message":{"content":[]}})",
      R"({"type":"unknown"})",
      R"(["result","success"])",
      R"("assistant")",
  };
  for (const char* line : fails) EXPECT_FALSE(read(line)) << line;
}

TEST(StreamJsonMessage, RecordsKeepTheirValues) {
  auto m = read(R"({"type":"result","subtype":"error_during_execution","errors":["a","b"],"duration_ms":5,"duration_api_ms":4,"num_turns":3,"total_cost_usd":0.5,"usage":{"input_tokens":1,"output_tokens":2,"cache_read_input_tokens":3},"session_id":"s","uuid":"dropped"})");
  ASSERT_TRUE(m);
  const auto& r = std::get<ResultMessage>(m->value);
  EXPECT_EQ(r.subtype, ResultMessage::Subtype::ErrorDuringExecution);
  EXPECT_EQ(r.errors, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.duration_ms, 5u);
  EXPECT_EQ(r.duration_api_ms, 4u);
  EXPECT_EQ(r.num_turns, 3u);
  EXPECT_EQ(r.total_cost_usd, 0.5);
  EXPECT_EQ(r.usage.input_tokens, 1u);
  EXPECT_EQ(r.usage.output_tokens, 2u);
  EXPECT_EQ(r.usage.cache_read_input_tokens, 3u);
  EXPECT_EQ(r.usage.cache_creation_input_tokens, 0u);
  EXPECT_EQ(r.session_id, "s");
  EXPECT_EQ(r.uuid, "");

  m = read(R"({"type":"prompt_suggestion","uuid":"u","suggestion":"s","b":[1],"a":null})");
  ASSERT_TRUE(m);
  const auto& p = std::get<PromptSuggestionMessage>(m->value);
  EXPECT_EQ(p.suggestion, "s");
  ASSERT_EQ(p.extra.size(), 3u);
  EXPECT_EQ(p.extra[0].first, "a");
  EXPECT_EQ(p.extra[1].first, "b");
  EXPECT_EQ(p.extra[2], (std::pair<std::string, JsonValue>{"uuid", JsonValue("u")}));

  m = read(R"({"type":"rate_limit_event","retry_after_seconds":30,"rate_limit_info":{"status":"rejected","resetsAt":-3,"isUsingOverage":false,"other":1}})");
  ASSERT_TRUE(m);
  const auto& rl = std::get<RateLimitMessage>(m->value);
  EXPECT_EQ(rl.retry_after_seconds, 30.0);
  ASSERT_TRUE(rl.rate_limit_info);
  EXPECT_EQ(rl.rate_limit_info->resets_at, -3);
  EXPECT_EQ(rl.rate_limit_info->is_using_overage, false);
  EXPECT_EQ(rl.rate_limit_info->extra.size(), 1u);
}

TEST(ControlChannel, ReadingRequests) {
  auto read_env = [](std::string_view line) {
    auto v = JsonValue::parse(line);
    EXPECT_TRUE(v) << line;
    return read_control_request_envelope(*v);
  };
  auto env = read_env(
      R"({"x":1,"request":{"input":null,"subtype":"can_use_tool","tool_name":"Bash","y":2},"request_id":"r\"1","type":"control_request"})");
  ASSERT_TRUE(env);
  EXPECT_EQ(env->request_id, "r\"1");
  const auto* can = std::get_if<ControlRequest::CanUseTool>(&env->request.value);
  ASSERT_NE(can, nullptr);
  EXPECT_EQ(can->tool_name, "Bash");
  EXPECT_TRUE(can->input.is_null());

  EXPECT_TRUE(read_env(R"({"type":"control_request","request_id":"r","request":{"subtype":"interrupt","z":1}})"));
  EXPECT_TRUE(read_env(R"({"type":"control_request","request_id":"r","request":{"subtype":"set_permission_mode","permission_mode":"plan"}})"));
  for (std::string_view bad : {
           R"({"type":"control_request","request_id":"r","request":{"subtype":"can_use_tool","tool_name":"Bash"}})",
           R"({"type":"control_request","request_id":"r","request":{"subtype":"CanUseTool","tool_name":"t","input":1}})",
           R"({"type":"control_request","request_id":"r","request":{"tool_name":"t","input":1}})",
           R"({"type":"control_request","request_id":"r","request":{"subtype":"set_model"}})",
           R"({"type":"control_request","request_id":7,"request":{"subtype":"interrupt"}})",
           R"({"type":"control_request","request":{"subtype":"interrupt"}})",
           R"({"type":"control_request","request_id":"r","request":null})",
       })
    EXPECT_FALSE(read_env(bad)) << bad;

  // The answer carries the tool's own id back exactly.
  std::string answer = make_permission_answer_line("a\"b\\c\n", PermissionDecision::deny("x"));
  auto parsed = JsonValue::parse(answer);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->find("response")->find("request_id")->as_string(), "a\"b\\c\n");
}

}  // namespace
}  // namespace orvel::agent_protocol
