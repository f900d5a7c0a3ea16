#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "daemon/protocol/errors.h"
#include "daemon/protocol/records.h"
#include "daemon/protocol/test_util.h"

namespace orvel::daemon {
namespace {

using testing::check_read_cases;
using testing::read_buffered;
using testing::write;

TerminalSnapshot snapshot(std::uint16_t rows, std::uint16_t cols, std::string vt) {
  TerminalSnapshot s;
  s.rows = rows;
  s.cols = cols;
  s.vt = std::move(vt);
  return s;
}

AgentSpawnParams spawn_params(AgentProvider provider, std::string prompt, std::string cwd) {
  AgentSpawnParams p;
  p.agent_provider = provider;
  p.settings.prompt = std::move(prompt);
  p.settings.cwd = std::move(cwd);
  return p;
}

constexpr const char* kInfoWritten =
    R"({"session_id":"s1","pid":4242,"cwd":"/tmp","state":"Active","idle_seconds":12,"status":"idle","status_observed":false,"kind":"pty","composer_attestation":"unknown"})";

TEST(SessionInfo, WritesFieldsInOrderAndLeavesOutAbsentComposerText) {
  SessionInfo info;
  info.session_id = "s1";
  info.pid = 4242;
  info.cwd = "/tmp";
  info.idle_seconds = 12;
  EXPECT_EQ(write(info), kInfoWritten);

  info.state = SessionState::exited(-2147483648);
  info.status = AgentStatus::Waiting;
  info.status_observed = true;
  info.kind = SessionKind::Agent;
  info.composer_text = "draft \"x\"";
  info.composer_attestation = ComposerAttestation::NotTyped;
  EXPECT_EQ(write(info),
            R"({"session_id":"s1","pid":4242,"cwd":"/tmp","state":{"Exited":-2147483648},"idle_seconds":12,"status":"waiting","status_observed":true,"kind":"agent","composer_text":"draft \"x\"","composer_attestation":"not-typed"})");
}

TEST(SessionInfo, ReadsObjectAndArrayForms) {
  const char* base = R"("session_id":"s1","pid":4242,"cwd":"/tmp","idle_seconds":12,"status":"idle")";
  auto obj = [&](std::string extra) { return "{" + std::string(base) + "," + extra + "}"; };
  const std::string active = obj(R"("state":"Active")");
  const std::string null_text = obj(R"("state":"Active","composer_text":null)");
  const std::string exited_min = obj(R"("state":{"Exited":-2147483648})");
  const std::string exited_over = obj(R"("state":{"Exited":2147483648})");
  const std::string active_null = obj(R"("state":{"Active":null},"extra":[1,2])");
  const std::string active_empty = obj(R"("state":{"Active":{}})");
  const std::string active_one = obj(R"("state":{"Active":1})");
  const std::string bare_exited = obj(R"("state":"Exited")");
  const std::string done = obj(R"("state":"Done")");
  const std::string two_keys = obj(R"("state":{"Active":null,"Suspended":null})");
  const std::string state_num = obj(R"("state":5)");
  const std::string busy = R"({"session_id":"s1","pid":1,"cwd":"/","state":"Active","idle_seconds":0,"status":"Busy"})";
  check_read_cases<SessionInfo>({
      {active.c_str(), kInfoWritten, nullptr},
      {null_text.c_str(), kInfoWritten, nullptr},
      {exited_min.c_str(),
       R"({"session_id":"s1","pid":4242,"cwd":"/tmp","state":{"Exited":-2147483648},"idle_seconds":12,"status":"idle","status_observed":false,"kind":"pty","composer_attestation":"unknown"})",
       nullptr},
      {exited_over.c_str(), nullptr, "invalid value: integer `2147483648`, expected i32"},
      {active_null.c_str(), kInfoWritten, nullptr},
      {active_empty.c_str(), kInfoWritten, nullptr},
      {active_one.c_str(), nullptr, "invalid type: integer `1`, expected unit"},
      {bare_exited.c_str(), nullptr, "invalid type: unit variant, expected newtype variant"},
      {done.c_str(), nullptr, "unknown variant `Done`, expected one of `Active`, `Suspended`, `Exited`"},
      {two_keys.c_str(), nullptr, "invalid value: map, expected map with a single key"},
      {state_num.c_str(), nullptr, "invalid type: integer `5`, expected string or map"},
      {busy.c_str(), nullptr, "unknown variant `Busy`, expected one of `busy`, `waiting`, `idle`"},
      {R"({"session_id":"s","pid":4294967295,"cwd":"/","state":"Suspended","idle_seconds":18446744073709551615,"status":"busy","kind":{"agent":null},"composer_attestation":"typed"})",
       R"({"session_id":"s","pid":4294967295,"cwd":"/","state":"Suspended","idle_seconds":18446744073709551615,"status":"busy","status_observed":false,"kind":"agent","composer_attestation":"typed"})",
       nullptr},
      {R"({"session_id":"s","pid":-1,"cwd":"/","state":"Active","idle_seconds":0,"status":"busy"})", nullptr,
       "invalid value: integer `-1`, expected u32"},
      {R"({"session_id":"s","pid":4294967296,"cwd":"/","state":"Active","idle_seconds":0,"status":"busy"})",
       nullptr, "invalid value: integer `4294967296`, expected u32"},
      {R"({"session_id":"s","pid":1.0,"cwd":"/","state":"Active","idle_seconds":0,"status":"busy"})", nullptr,
       "invalid type: floating point `1.0`, expected u32"},
      {R"({"session_id":"s","pid":1,"cwd":"/","state":"Active","idle_seconds":-1,"status":"busy"})", nullptr,
       "invalid value: integer `-1`, expected u64"},
      {R"({"session_id":"s","session_id":"t","pid":1})", nullptr, "duplicate field `session_id`"},
      {R"({"session_id":"s","cwd":"/"})", nullptr, "missing field `pid`"},
      {R"({"extra":1})", nullptr, "missing field `session_id`"},
      {R"({"session_id":5})", nullptr, "invalid type: integer `5`, expected a string"},
      {R"({"session_id":"s","pid":1,"cwd":"/","state":"Active","idle_seconds":0,"status":"busy","status_observed":1})",
       nullptr, "invalid type: integer `1`, expected a boolean"},
      {R"({"session_id":"s","pid":1,"cwd":"/","state":"Active","idle_seconds":0,"status":"busy","kind":"PTY"})",
       nullptr, "unknown variant `PTY`, expected `pty` or `agent`"},
      {R"({"session_id":"s","pid":1,"cwd":"/","state":"Active","idle_seconds":0,"status":"busy","kind":null})",
       nullptr, "invalid type: null, expected string or map"},
      {R"(["s1",4242,"/tmp","Active",12,"idle"])", kInfoWritten, nullptr},
      {R"(["s1",4242,"/tmp","Active",12,"idle",false,"pty",null,"unknown"])", kInfoWritten, nullptr},
      {R"(["s1",4242,"/tmp","Active",12])", nullptr,
       "invalid length 5, expected struct SessionInfo with 10 elements"},
      {R"([])", nullptr, "invalid length 0, expected struct SessionInfo with 10 elements"},
      {R"(["s1",4242,"/tmp","Active",12,"idle",false,"pty",null,"unknown",1])", nullptr,
       "invalid length 11, expected 10 elements in sequence"},
      {R"("s1")", nullptr, "invalid type: string \"s1\", expected struct SessionInfo"},
  });
}

TEST(HandoffSession, WritesOnlyThePresentOptionalKeys) {
  HandoffSession s;
  s.session_id = "s1";
  s.pid = 7;
  s.cwd = "/w";
  s.rows = 24;
  s.cols = 80;
  EXPECT_EQ(write(s),
            R"({"archive_unavailable_reason":null,"session_id":"s1","pid":7,"cwd":"/w","rows":24,"cols":80,"snapshot":null,"agent_provider":null,"status":"idle","status_observed":false,"kind":"pty","agent_fd_count":0,"operator_input_only":false,"input_policy_classified":false,"raw_input_draft_active":false,"raw_input_draft_state_known":false})");

  s.archive_unavailable_reason = "gone";
  s.archive_binding = TerminalAttemptBinding{"t", "r"};
  s.child_start = std::pair<std::uint64_t, std::uint64_t>{UINT64_MAX, 0};
  s.snapshot = snapshot(24, 80, "x");
  s.notice_snapshot = snapshot(2, 3, "");
  s.agent_provider = AgentProvider::Codex;
  s.cli_version = "1.2.3";
  s.status = AgentStatus::Busy;
  s.kind = SessionKind::Agent;
  s.provider_session_id = "p";
  s.agent_fd_count = 3;
  s.agent_spawn = spawn_params(AgentProvider::Codex, "hi", "/w");
  s.operator_input_only = true;
  s.typed_draft_bytes = 5;
  s.pending_logical_inputs = {{97}, {98, 99}};
  const std::string text = write(s);
  EXPECT_EQ(text,
            R"({"archive_unavailable_reason":"gone","archive_binding":{"task_id":"t","spawned_run_id":"r"},"session_id":"s1","pid":7,"child_start":[18446744073709551615,0],"cwd":"/w","rows":24,"cols":80,"snapshot":{"version":1,"rows":24,"cols":80,"cursor_row":0,"cursor_col":0,"cursor_visible":true,"saved_at":0,"sequence":0,"vt":"x"},"notice_snapshot":{"version":1,"rows":2,"cols":3,"cursor_row":0,"cursor_col":0,"cursor_visible":true,"saved_at":0,"sequence":0,"vt":""},"agent_provider":"codex","cli_version":"1.2.3","status":"busy","status_observed":false,"kind":"agent","provider_session_id":"p","agent_fd_count":3,"agent_spawn":{"agent_provider":"codex","prompt":"hi","cwd":"/w","env":{},"model":null,"effort":null,"permission_mode":null,"allowed_tools":[],"disallowed_tools":[],"max_turns":null,"max_budget_usd":null,"system_prompt":null,"mcp_config_path":null,"executable":null},"operator_input_only":true,"input_policy_classified":false,"raw_input_draft_active":false,"raw_input_draft_state_known":false,"typed_draft_bytes":5,"pending_logical_inputs":[[97],[98,99]]})");
  auto back = read_buffered<HandoffSession>(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, s);
}

TEST(HandoffSession, ReadsDefaultsAndRefusesBadFields) {
  constexpr const char* kMinimalWritten =
      R"({"archive_unavailable_reason":"Handoff archive retention provenance unavailable","session_id":"s","pid":1,"cwd":"/","rows":2,"cols":3,"snapshot":null,"agent_provider":null,"status":"idle","status_observed":false,"kind":"pty","agent_fd_count":0,"operator_input_only":false,"input_policy_classified":false,"raw_input_draft_active":false,"raw_input_draft_state_known":false})";
  constexpr const char* kNullReasonWritten =
      R"({"archive_unavailable_reason":null,"session_id":"s","pid":1,"cwd":"/","rows":2,"cols":3,"snapshot":null,"agent_provider":null,"status":"idle","status_observed":false,"kind":"pty","agent_fd_count":0,"operator_input_only":false,"input_policy_classified":false,"raw_input_draft_active":false,"raw_input_draft_state_known":false})";
  check_read_cases<HandoffSession>({
      {R"({"session_id":"s","pid":1,"cwd":"/","rows":2,"cols":3})", kMinimalWritten, nullptr},
      {R"({"archive_unavailable_reason":null,"session_id":"s","pid":1,"cwd":"/","rows":2,"cols":3,"agent_spawn":null,"notice_snapshot":null,"child_start":null,"pending_logical_inputs":[]})",
       kNullReasonWritten, nullptr},
      {R"({"session_id":"s","pid":1,"cwd":"/","rows":2,"cols":3,"child_start":[1]})", nullptr,
       "invalid length 1, expected a tuple of size 2"},
      {R"({"session_id":"s","pid":1,"cwd":"/","rows":2,"cols":3,"child_start":[1,2,3]})", nullptr,
       "invalid length 3, expected 2 elements in sequence"},
      {R"({"session_id":"s","pid":1,"cwd":"/","rows":2,"cols":3,"child_start":"x"})", nullptr,
       "invalid type: string \"x\", expected a tuple of size 2"},
      {R"({"session_id":"s","pid":1,"cwd":"/","rows":65536,"cols":3})", nullptr,
       "invalid value: integer `65536`, expected u16"},
      {R"({"session_id":"s","pid":1,"cwd":"/","rows":2,"cols":3,"agent_fd_count":256})", nullptr,
       "invalid value: integer `256`, expected u8"},
      {R"({"session_id":"s","pid":1,"cwd":"/","rows":2,"cols":3,"typed_draft_bytes":true})", nullptr,
       "invalid type: boolean `true`, expected u64"},
      {R"({"session_id":"s","pid":1,"cwd":"/","rows":2,"cols":3,"status":null})", nullptr,
       "invalid type: null, expected string or map"},
      {R"({"session_id":"s","pid":1,"cwd":"/","rows":2,"cols":3,"operator_input_only":null})", nullptr,
       "invalid type: null, expected a boolean"},
      {R"({"session_id":"s","pid":1,"cwd":"/","rows":2,"cols":3,"pending_logical_inputs":null})", nullptr,
       "invalid type: null, expected a sequence"},
      {R"({"session_id":"s","pid":1,"cwd":"/","rows":2,"cols":3,"pending_logical_inputs":[[256]]})", nullptr,
       "invalid value: integer `256`, expected u8"},
      {R"({"session_id":"s","pid":1,"cwd":"/","rows":2,"cols":3,"pending_logical_inputs":[[-1]]})", nullptr,
       "invalid value: integer `-1`, expected u8"},
      {R"({"session_id":"s","pid":1,"cwd":"/","rows":2,"cols":3,"snapshot":{"version":1}})", nullptr,
       "missing field `rows`"},
      {R"({"session_id":"s","pid":1,"rows":2})", nullptr, "missing field `cwd`"},
      {R"([null,null,"s",1,null,"/",2,3,null])", kNullReasonWritten, nullptr},
      {R"([null,null,"s",1,null,"/",2,3])", nullptr,
       "invalid length 8, expected struct HandoffSession with 24 elements"},
      {R"([null,null,"s",1])", nullptr, "invalid length 5, expected struct HandoffSession with 24 elements"},
      {R"([null,null,"s"])", nullptr, "invalid length 3, expected struct HandoffSession with 24 elements"},
      {R"([])", nullptr, "invalid length 2, expected struct HandoffSession with 24 elements"},
      {R"([null,null,"s",1,null,"/",2,3,null,null,null,null,"idle",false,"pty",null,0,null,false,false,false,false,null,[],1])",
       nullptr, "invalid length 25, expected 24 elements in sequence"},
      {R"(true)", nullptr, "invalid type: boolean `true`, expected struct HandoffSession"},
  });
}

TEST(AgentSpawnParams, WritesEveryKeyWithDefaults) {
  check_read_cases<AgentSpawnParams>({
      {R"({"agent_provider":"codex","prompt":"hi","cwd":"/tmp"})",
       R"({"agent_provider":"codex","prompt":"hi","cwd":"/tmp","env":{},"model":null,"effort":null,"permission_mode":null,"allowed_tools":[],"disallowed_tools":[],"max_turns":null,"max_budget_usd":null,"system_prompt":null,"mcp_config_path":null,"executable":null})",
       nullptr},
      {R"(["opencode","p","/"])",
       R"({"agent_provider":"opencode","prompt":"p","cwd":"/","env":{},"model":null,"effort":null,"permission_mode":null,"allowed_tools":[],"disallowed_tools":[],"max_turns":null,"max_budget_usd":null,"system_prompt":null,"mcp_config_path":null,"executable":null})",
       nullptr},
      {R"({"agent_provider":{"claude":{}},"prompt":"p","cwd":"/","env":{"A":"1","A":"2","B":"x"},"model":"m","effort":"high","permission_mode":"plan","allowed_tools":["a","b"],"disallowed_tools":["c"],"max_turns":4294967295,"max_budget_usd":5,"system_prompt":"s","mcp_config_path":"/m.json","executable":"/bin/c"})",
       R"({"agent_provider":"claude","prompt":"p","cwd":"/","env":{"A":"2","B":"x"},"model":"m","effort":"high","permission_mode":"plan","allowed_tools":["a","b"],"disallowed_tools":["c"],"max_turns":4294967295,"max_budget_usd":5.0,"system_prompt":"s","mcp_config_path":"/m.json","executable":"/bin/c"})",
       nullptr},
      {R"({"agent_provider":"claude","prompt":"p","cwd":"/","max_budget_usd":0.25})",
       R"({"agent_provider":"claude","prompt":"p","cwd":"/","env":{},"model":null,"effort":null,"permission_mode":null,"allowed_tools":[],"disallowed_tools":[],"max_turns":null,"max_budget_usd":0.25,"system_prompt":null,"mcp_config_path":null,"executable":null})",
       nullptr},
      {R"({"agent_provider":"claude","prompt":"p","cwd":"/","max_turns":-1})", nullptr,
       "invalid value: integer `-1`, expected u32"},
      {R"({"agent_provider":"claude","prompt":"p","cwd":"/","env":null})", nullptr,
       "invalid type: null, expected a map"},
      {R"({"agent_provider":"claude","prompt":"p","cwd":"/","env":{"A":1}})", nullptr,
       "invalid type: integer `1`, expected a string"},
      {R"({"agent_provider":"claude","prompt":"p","cwd":"/","allowed_tools":null})", nullptr,
       "invalid type: null, expected a sequence"},
      {R"({"agent_provider":"claude","prompt":"p","cwd":"/","max_budget_usd":"5"})", nullptr,
       "invalid type: string \"5\", expected f64"},
      {R"({"agent_provider":"Claude","prompt":"p","cwd":"/"})", nullptr,
       "unknown variant `Claude`, expected one of `claude`, `copilot`, `codex`, `opencode`, `antigravity`"},
      {R"({"agent_provider":3,"prompt":"p","cwd":"/"})", nullptr,
       "invalid type: integer `3`, expected string or map"},
      {R"({"prompt":"p"})", nullptr, "missing field `agent_provider`"},
      {R"({"agent_provider":"claude","cwd":"/"})", nullptr, "missing field `prompt`"},
      {R"(["opencode","p"])", nullptr, "invalid length 2, expected struct AgentSpawnParams with 14 elements"},
      {R"(["opencode","p","/",{},null,null,null,[],[],null,null,null,null,null,1])", nullptr,
       "invalid length 15, expected 14 elements in sequence"},
      {R"(null)", nullptr, "invalid type: null, expected struct AgentSpawnParams"},
  });
}

TEST(AgentSpawnParams, NonFiniteBudgetIsWrittenAsNull) {
  AgentSpawnParams p = spawn_params(AgentProvider::Antigravity, "p", "/");
  p.settings.max_budget_usd = std::numeric_limits<double>::infinity();
  const std::string text = write(p);
  EXPECT_NE(text.find(R"("max_budget_usd":null)"), std::string::npos) << text;
  auto back = read_buffered<AgentSpawnParams>(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_FALSE(back->settings.max_budget_usd.has_value());
}

constexpr const char* kSnapshotWritten =
    R"({"version":1,"rows":24,"cols":80,"cursor_row":0,"cursor_col":0,"cursor_visible":true,"saved_at":0,"sequence":0,"vt":""})";

TEST(TerminalSnapshot, ReadsAndWritesEveryField) {
  check_read_cases<TerminalSnapshot>({
      {R"({"version":1,"rows":24,"cols":80,"cursor_row":0,"cursor_col":0,"vt":""})", kSnapshotWritten, nullptr},
      {R"({"vt":"","extra":{"a":[1]},"cursor_col":0,"cursor_row":0,"cols":80,"rows":24,"version":1})",
       kSnapshotWritten, nullptr},
      {R"([1,24,80,0,0,true,5,7,"x"])",
       R"({"version":1,"rows":24,"cols":80,"cursor_row":0,"cursor_col":0,"cursor_visible":true,"saved_at":5,"sequence":7,"vt":"x"})",
       nullptr},
      {R"({"version":4294967295,"rows":1,"cols":1,"cursor_row":0,"cursor_col":0,"cursor_visible":false,"vt":"\u001b[H"})",
       R"({"version":4294967295,"rows":1,"cols":1,"cursor_row":0,"cursor_col":0,"cursor_visible":false,"saved_at":0,"sequence":0,"vt":"\u001b[H"})",
       nullptr},
      {R"({"version":1,"rows":24,"cols":80,"cursor_row":0,"cursor_col":0})", nullptr, "missing field `vt`"},
      {R"({"rows":24,"cols":80,"cursor_row":0,"cursor_col":0})", nullptr, "missing field `version`"},
      {R"({"version":1,"rows":24,"cols":80,"cursor_row":0,"cursor_col":0,"cursor_visible":null,"vt":""})", nullptr,
       "invalid type: null, expected a boolean"},
      {R"({"version":1,"rows":24,"rows":24})", nullptr, "duplicate field `rows`"},
      {R"({"version":1,"rows":65536})", nullptr, "invalid value: integer `65536`, expected u16"},
      {R"({"version":1,"rows":-1})", nullptr, "invalid value: integer `-1`, expected u16"},
      {R"({"version":5.0})", nullptr, "invalid type: floating point `5.0`, expected u32"},
      {R"({"version":1e100})", nullptr, "invalid type: floating point `1e+100`, expected u32"},
      {R"([1,24,80,0,0])", nullptr, "invalid length 8, expected struct TerminalSnapshot with 9 elements"},
      {R"([1,24])", nullptr, "invalid length 2, expected struct TerminalSnapshot with 9 elements"},
      {R"([1,24,80,0,0,true,5,7,"x",1])", nullptr, "invalid length 10, expected 9 elements in sequence"},
      {R"("x")", nullptr, "invalid type: string \"x\", expected struct TerminalSnapshot"},
  });
}

TEST(TerminalSnapshot, EscapeTravelsAsStringEscape) {
  TerminalSnapshot s = snapshot(1, 1, "\x1b[0m\"\\/\x7f\xc3\xa9\t");
  const std::string text = write(s);
  EXPECT_NE(text.find(R"("vt":"\u001b[0m\"\\/)" "\x7f\xc3\xa9" R"(\t")"), std::string::npos) << text;
  auto back = read_buffered<TerminalSnapshot>(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->vt, s.vt);
}

TEST(AttemptRecords, ReadAndWriteArchiveAndBinding) {
  constexpr const char* kBare =
      R"({"binding":{"task_id":"t","spawned_run_id":"r"},"session_id":"s","cwd":"/w","snapshot":null,"unavailable_reason":null,"observed_exit_code":null})";
  check_read_cases<TerminalAttemptArchive>({
      {R"({"binding":{"task_id":"t","spawned_run_id":"r"},"session_id":"s","cwd":"/w"})", kBare, nullptr},
      {R"([{"task_id":"t","spawned_run_id":"r"},"s","/w",null,null,null])", kBare, nullptr},
      {R"({"binding":["t","r"],"session_id":"s","cwd":"/w","observed_exit_code":-1,"unavailable_reason":"x"})",
       R"({"binding":{"task_id":"t","spawned_run_id":"r"},"session_id":"s","cwd":"/w","snapshot":null,"unavailable_reason":"x","observed_exit_code":-1})",
       nullptr},
      {R"({"binding":{"task_id":"t","spawned_run_id":"r"},"session_id":"s"})", nullptr, "missing field `cwd`"},
      {R"({"session_id":"s"})", nullptr, "missing field `binding`"},
      {R"({"binding":{"task_id":"t"},"session_id":"s","cwd":"/w"})", nullptr, "missing field `spawned_run_id`"},
      {R"({"binding":["t"],"session_id":"s","cwd":"/w"})", nullptr,
       "invalid length 1, expected struct TerminalAttemptBinding with 2 elements"},
      {R"({"binding":["t","r","x"],"session_id":"s","cwd":"/w"})", nullptr,
       "invalid length 3, expected 2 elements in sequence"},
      {R"({"binding":"t","session_id":"s","cwd":"/w"})", nullptr,
       "invalid type: string \"t\", expected struct TerminalAttemptBinding"},
      {R"({"binding":["t","r"],"session_id":"s","cwd":"/w","observed_exit_code":2147483648})", nullptr,
       "invalid value: integer `2147483648`, expected i32"},
      {R"([{"task_id":"t","spawned_run_id":"r"},"s","/w",null,null])", nullptr,
       "invalid length 5, expected struct TerminalAttemptArchive with 6 elements"},
      // The optional fields stand in the positional form, null when absent.
      {R"([{"task_id":"t","spawned_run_id":"r"},"s","/w"])", nullptr,
       "invalid length 3, expected struct TerminalAttemptArchive with 6 elements"},
      {R"([{"task_id":"t","spawned_run_id":"r"},"s","/w",null,null,null,null])", nullptr,
       "invalid length 7, expected 6 elements in sequence"},
      {R"(1)", nullptr, "invalid type: integer `1`, expected struct TerminalAttemptArchive"},
  });
}

// ---------------------------------------------------------------- small enumerations

template <typename E>
std::string read_enum_text(std::string_view text) {
  auto r = read_buffered<E>(text);
  if (!r) return r.error();
  return std::string(wire_name(*r));
}

TEST(SmallEnumerations, ReadByNameOrOneEntryObject) {
  struct Case {
    std::string (*read)(std::string_view);
    const char* input;
    const char* expect;  // the wire name read, or the error
  };
  const Case cases[] = {
      {read_enum_text<SessionKind>, R"("agent")", "agent"},
      {read_enum_text<SessionKind>, R"({"agent":null})", "agent"},
      {read_enum_text<SessionKind>, R"({"pty":{}})", "pty"},
      {read_enum_text<SessionKind>, R"("PTY")", "unknown variant `PTY`, expected `pty` or `agent`"},
      {read_enum_text<SessionKind>, R"(0)", "invalid type: integer `0`, expected string or map"},
      {read_enum_text<SessionKind>, R"({"pty":[]})", "invalid type: sequence, expected unit"},
      {read_enum_text<ComposerAttestation>, R"("not-typed")", "not-typed"},
      {read_enum_text<ComposerAttestation>, R"("Typed")",
       "unknown variant `Typed`, expected one of `typed`, `not-typed`, `unknown`"},
      {read_enum_text<InputClass>, R"("submission")", "submission"},
      {read_enum_text<InputClass>, R"({})", "invalid value: map, expected map with a single key"},
      {read_enum_text<InputClass>, R"({"draft":null,"control":null})",
       "invalid value: map, expected map with a single key"},
      {read_enum_text<InputClass>, R"(["draft"])", "invalid type: sequence, expected string or map"},
      {read_enum_text<InputClass>, R"("paste")",
       "unknown variant `paste`, expected one of `draft`, `submission`, `control`"},
      {read_enum_text<ViewerRole>, R"("remote")", "remote"},
      {read_enum_text<ViewerRole>, R"("viewer")", "unknown variant `viewer`, expected `local` or `remote`"},
      {read_enum_text<NoticeKind>, R"("quota-rejection")", "quota-rejection"},
      {read_enum_text<NoticeKind>, R"("typed")", "unknown variant `typed`, expected `quota-rejection`"},
      {read_enum_text<AgentStatus>, R"({"waiting":{}})", "waiting"},
      {read_enum_text<ErrorCode>, R"("protected_input_protocol_required")", "protected_input_protocol_required"},
      {read_enum_text<ErrorCode>, R"({"session_not_found":null})", "session_not_found"},
      {read_enum_text<ErrorCode>, R"("Session_not_found")",
       "unknown variant `Session_not_found`, expected one of `session_not_found`, "
       "`session_incarnation_mismatch`, `session_already_exists`, `handoff_lost`, `handoff_unauthorized`, "
       "`handoff_version_mismatch`, `pty_spawn_failed`, `pty_clone_failed`, `headless_terminal_init_failed`, "
       "`write_failed`, `unknown_signal`, `agent_spawn_failed`, `not_agent_session`, "
       "`unknown_permission_request`, `retry_on_successor`, `input_unauthorized`, "
       "`protected_input_protocol_required`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(c.read(c.input), c.expect);
  }
}

TEST(SmallEnumerations, WireAndDebugNames) {
  // The log spellings, never sent or read.
  const std::pair<std::string_view, std::string_view> log_names[] = {
      {debug_name(AgentStatus::Busy), "Busy"},         {debug_name(AgentStatus::Waiting), "Waiting"},
      {debug_name(AgentStatus::Idle), "Idle"},         {debug_name(ViewerRole::Local), "Local"},
      {debug_name(ViewerRole::Remote), "Remote"},      {debug_name(AgentProvider::Claude), "Claude"},
      {debug_name(AgentProvider::Copilot), "Copilot"}, {debug_name(AgentProvider::Codex), "Codex"},
      {debug_name(AgentProvider::Antigravity), "Antigravity"},
  };
  for (const auto& [got, want] : log_names) EXPECT_EQ(got, want);
  EXPECT_EQ(wire_name(ErrorCode::HandoffVersionMismatch), "handoff_version_mismatch");
  EXPECT_EQ(wire_name(ErrorCode::ProtectedInputProtocolRequired).size(), 33u);
  EXPECT_EQ(wire_name(NoticeKind::QuotaRejection), "quota-rejection");
  EXPECT_EQ(debug_name(ComposerAttestation::NotTyped), "NotTyped");
  EXPECT_EQ(debug_text(SessionState::exited(1)), "Exited(1)");
  EXPECT_EQ(debug_name(AgentProvider::Opencode), "Opencode");
  std::string out;
  json::Writer w(out);
  w.begin_array();
  encode(w, SessionState::suspended());
  encode(w, ErrorCode::SessionNotFound);
  encode(w, SessionKind::Agent);
  w.end_array();
  EXPECT_EQ(out, R"(["Suspended","session_not_found","agent"])");
}

// Reading straight from text, as the detection rule file does: positions on every error.
TEST(TextEnumerations, NoticeKindAndProviderFromText) {
  struct Case {
    const char* input;
    const char* error;  // nullptr: accepted
  };
  const Case notice_cases[] = {
      {" \"quota-rejection\" ", nullptr},
      {R"({"quota-rejection":null})", nullptr},
      {R"({ "quota-rejection" : null })", nullptr},
      {R"({"quota-rejection":{}})", "invalid type: map, expected unit at line 1 column 19"},
      {R"({})", "expected value at line 1 column 2"},
      {R"("typed")", "unknown variant `typed`, expected `quota-rejection` at line 1 column 7"},
      {R"({1:null})", "invalid type: integer `1`, expected variant identifier at line 1 column 2"},
      {R"(7)", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"quota-rejection":null,"x":null})", "expected value at line 1 column 23"},
      // The reader's own steps, one pass: what stands where a key or "}" should.
      {R"({1:null})", "invalid type: integer `1`, expected variant identifier at line 1 column 2"},
      {R"({"quota-rejection":null x)", "expected value at line 1 column 24"},
      {R"([)", "expected value at line 1 column 1"},
      {R"({"quota-rejection")", "EOF while parsing an object at line 1 column 18"},
      {R"({"quota-rejection":nul)", "EOF while parsing a value at line 1 column 22"},
      {R"({true:null})", "invalid type: boolean `true`, expected variant identifier at line 1 column 5"},
  };
  for (const Case& c : notice_cases) {
    SCOPED_TRACE(c.input);
    auto r = json_read_notice_kind(c.input);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << r.error().text();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
  auto codex = json_read_agent_provider(" \"codex\" ");
  ASSERT_TRUE(codex.has_value());
  EXPECT_EQ(*codex, AgentProvider::Codex);
  auto claude = json_read_agent_provider(R"({"claude":null})");
  ASSERT_TRUE(claude.has_value());
  EXPECT_EQ(*claude, AgentProvider::Claude);
  auto empty_value = json_read_agent_provider(R"({"codex":{}})");
  ASSERT_FALSE(empty_value.has_value());
  EXPECT_EQ(empty_value.error().text(), "invalid type: map, expected unit at line 1 column 9");
  // Every bad first character, a broken literal included, is refused where it stands.
  const std::pair<const char*, const char*> bad_providers[] = {
      {"3", "expected value at line 1 column 1"},
      {"t", "expected value at line 1 column 1"},
      {"-x", "expected value at line 1 column 1"},
      {" nul", "expected value at line 1 column 2"},
      {"[\"codex\"]", "expected value at line 1 column 1"},
  };
  for (auto [text, error] : bad_providers) {
    auto bad = json_read_agent_provider(text);
    ASSERT_FALSE(bad.has_value()) << text;
    EXPECT_EQ(bad.error().text(), error) << text;
  }
  auto status = json_read_agent_status(R"("Busy")");
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().text(), "unknown variant `Busy`, expected one of `busy`, `waiting`, `idle` at line 1 column 6");
  auto broken = json_read_agent_status(R"({"busy":null x)");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().text(), "expected value at line 1 column 13");
}

// ---------------------------------------------------------------- error texts

TEST(ErrorTexts, HandoffAndTrustCapture) {
  EXPECT_EQ(HandoffResponseError::timeout().display(), "timeout reading handoff response");
  EXPECT_EQ(HandoffResponseError::version_mismatch("v3").display(),
            "old daemon reported a handoff version mismatch: v3");
  EXPECT_EQ(HandoffResponseError::refused("no").display(), "old daemon refused: no");
  EXPECT_EQ(HandoffResponseError::other("failed to send handoff command: EPIPE").display(),
            "failed to send handoff command: EPIPE");
  EXPECT_EQ(HandoffResponseError::lost("agent session a declares invalid fd count 1", {}).display(),
            "agent session a declares invalid fd count 1");

  using K = TrustCaptureError::Kind;
  EXPECT_EQ(TrustCaptureError::peer_unidentified().display(), "could not identify handoff socket peer");
  EXPECT_EQ(TrustCaptureError::with_pid(K::SenderNotLive, 4242).display(), "sending daemon process 4242 is not live");
  EXPECT_EQ(TrustCaptureError::with_pid(K::SenderNotLive, -5).display(), "sending daemon process -5 is not live");
  EXPECT_EQ(TrustCaptureError::with_pid(K::LauncherNotLive, 1).display(), "trusted daemon launcher process 1 is not live");
  EXPECT_EQ(TrustCaptureError::with_pid(K::SenderIdentityChanged, 2).display(),
            "sending daemon identity changed during trust capture (2)");
  EXPECT_EQ(TrustCaptureError::with_pid(K::LauncherIdentityChanged, 3).display(),
            "daemon launcher identity changed during trust capture (3)");
  EXPECT_EQ(TrustCaptureError::with_pid(K::SuccessorPeerNotLive, 4).display(), "successor peer process 4 is not live");
  EXPECT_EQ(TrustCaptureError::with_pid(K::SuccessorParentNotLive, 5).display(),
            "successor parent process 5 is not live");
  EXPECT_EQ(TrustCaptureError::with_pid(K::SuccessorPeerIdentityChanged, 6).display(),
            "successor peer identity changed during authorization (6)");
  EXPECT_EQ(TrustCaptureError::with_pid(K::SuccessorParentIdentityChanged, 7).display(),
            "successor parent identity changed during authorization (7)");
  EXPECT_EQ(TrustCaptureError::executable_mismatch(K::SuccessorExecutableMismatch, "/usr/bin/orvel-daemon",
                                                   std::nullopt)
                .display(),
            "successor executable mismatch (expected /usr/bin/orvel-daemon, got <unavailable>)");
  EXPECT_EQ(TrustCaptureError::executable_mismatch(K::SuccessorExecutableMismatch, kCurrentDaemonExecutable,
                                                   std::nullopt)
                .display(),
            "successor executable mismatch (expected <current daemon executable>, got <unavailable>)");
  EXPECT_EQ(TrustCaptureError::executable_mismatch(K::SuccessorLauncherExecutableMismatch, "/a",
                                                   std::string("/b\xff"))
                .display(),
            "successor launcher executable mismatch (expected /a, got /b\xef\xbf\xbd)");
}

}  // namespace
}  // namespace orvel::daemon
