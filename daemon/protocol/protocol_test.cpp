#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/protocol/protocol.h"
#include "os/fd.h"

namespace orvel::daemon {
namespace {

namespace ap = orvel::agent_protocol;

TerminalSnapshot sample_snapshot() {
  TerminalSnapshot s;
  s.version = 1;
  s.rows = 24;
  s.cols = 80;
  s.cursor_row = 3;
  s.cursor_col = 4;
  s.cursor_visible = false;
  s.saved_at = 9;
  s.sequence = 10;
  s.vt = "\x1b[2J\x1b[Hhello";
  return s;
}

AgentSpawnParams sample_params() {
  AgentSpawnParams p;
  p.agent_provider = AgentProvider::Codex;
  p.settings.prompt = "fix it";
  p.settings.cwd = "/w";
  p.env = {{"A", "1"}, {"B", "2"}};
  p.settings.model = "gpt-5";
  p.settings.effort = "high";
  p.settings.permission_mode = "plan";
  p.settings.allowed_tools = {"Bash", "Read"};
  p.settings.disallowed_tools = {"Write"};
  p.settings.max_turns = 12;
  p.settings.max_budget_usd = 2.5;
  p.settings.system_prompt = "be brief";
  p.settings.mcp_config_path = "/w/mcp.json";
  p.executable = "/usr/bin/codex";
  return p;
}

SessionInfo sample_info(std::string id, SessionState state) {
  SessionInfo i;
  i.session_id = std::move(id);
  i.pid = 4242;
  i.cwd = "/tmp";
  i.state = state;
  i.idle_seconds = 12;
  i.status = AgentStatus::Busy;
  i.status_observed = true;
  i.kind = SessionKind::Agent;
  i.composer_text = "draft";
  i.composer_attestation = ComposerAttestation::Typed;
  return i;
}

HandoffSession sample_handoff() {
  HandoffSession s;
  s.archive_unavailable_reason = "none kept";
  s.archive_binding = TerminalAttemptBinding{"t", "r"};
  s.session_id = "s1";
  s.pid = 7;
  s.child_start = std::pair<std::uint64_t, std::uint64_t>{123456, 0};
  s.cwd = "/w";
  s.rows = 24;
  s.cols = 80;
  s.snapshot = sample_snapshot();
  s.notice_snapshot = sample_snapshot();
  s.agent_provider = AgentProvider::Claude;
  s.cli_version = "2.1.263";
  s.status = AgentStatus::Waiting;
  s.status_observed = true;
  s.kind = SessionKind::Agent;
  s.provider_session_id = "p1";
  s.agent_fd_count = 3;
  s.agent_spawn = sample_params();
  s.operator_input_only = true;
  s.input_policy_classified = true;
  s.raw_input_draft_active = true;
  s.raw_input_draft_state_known = true;
  s.typed_draft_bytes = 5;
  s.pending_logical_inputs = {{97}, {98, 99}};
  return s;
}

json::Value tool_input() {
  json::Value v = json::Value::object();
  v.set("command", "ls -la");
  v.set("timeout", 30);
  v.set("flags", json::Value(json::Value::Array{true, nullptr, -1.5}));
  return v;
}

// Every variant, each field holding a value that is not its default.
std::vector<Command> all_commands() {
  const Bytes hi{104, 105};
  return {
      {Command::ReadAttemptArchive{"a1"}},
      {Command::ReleaseAttemptArchive{"a2"}},
      {Command::NegotiateProtectedInput{3}},
      {Command::NegotiateRawInput{1}},
      {Command::NegotiateTerminalGeometry{2}},
      {Command::Spawn{"s1", "/bin/sh", {"-l", "-c", "echo \"hi\""}, "/tmp", {{"A", "1"}, {"ORVEL_TASK_ID", "t"}},
                      80, 24, AgentProvider::Claude, "/usr/bin/claude", Bytes{27, 91, 72}, true}},
      {Command::AttachSnapshot{"s1", true}},
      {Command::Detach{"s1"}},
      {Command::Input{"s1", hi}},
      {Command::InputBoundary{"s1", {13}}},
      {Command::InputControl{"s1", {3}}},
      {Command::InputIfSession{"s1", 4242, {104}}},
      {Command::RawInputIfSession{"s1", 4242, {13}, InputClass::Submission}},
      {Command::SubmitInput{"s1", {0, 255}}},
      {Command::SubmitInputIfSession{"s1", 1, {}}},
      {Command::InputNoReply{"s1", {1}}},
      {Command::InputBoundaryNoReply{"s1", {2}}},
      {Command::InputControlNoReply{"s1", {4}}},
      {Command::OperatorInput{"s1", {5}}},
      {Command::SystemInput{"s1", {6}}},
      {Command::AdoptOperator{}},
      {Command::AuthorizeServer{4294967295u}},
      {Command::ClassifyInput{"s1", true}},
      {Command::Resize{"s1", 80, 24}},
      {Command::ResizeNoReply{"s1", 65535, 0}},
      {Command::RegisterViewer{"s1", "v1", ViewerRole::Remote, UINT64_MAX, 120, 40, false}},
      {Command::ActiveViewer{"s1"}},
      {Command::TakeoverViewer{"s2"}},
      {Command::ReleaseViewer{"s3"}},
      {Command::Signal{"s1", "SIGINT"}},
      {Command::Kill{"s1"}},
      {Command::List{}},
      {Command::Subscribe{}},
      {Command::Observe{"s1"}},
      {Command::ObserveSnapshot{"s1"}},
      {Command::Unobserve{"s1"}},
      {Command::Snapshot{"s1"}},
      {Command::SeedSnapshot{"s1", sample_snapshot()}},
      {Command::Handoff{3}},
      {Command::HandoffAdopted{2}},
      {Command::SpawnAgent{"a1", sample_params()}},
      {Command::AttachAgent{"a1", 7}},
      {Command::AgentInput{"a1", "hello\nworld \xe2\x9c\x93"}},
      {Command::AgentPermission{"a1", "r1", PermissionDecision::deny("not now")}},
      {Command::AgentInterrupt{"a1"}},
      {Command::AgentSetModel{"a1", "opus"}},
  };
}

std::vector<Event> all_events() {
  TerminalAttemptArchive archive;
  archive.binding = {"t", "r"};
  archive.session_id = "s1";
  archive.cwd = "/w";
  archive.snapshot = sample_snapshot();
  archive.unavailable_reason = "partial";
  archive.observed_exit_code = -9;
  ap::TurnStats stats;
  stats.duration_ms = 812;
  stats.num_turns = 2;
  stats.total_cost_usd = 0.25;
  return {
      {Event::AttemptArchive{archive}},
      {Event::ProtectedInputReady{3}},
      {Event::RawInputReady{1}},
      {Event::TerminalGeometryReady{2}},
      {Event::Output{"s1", {27, 91, 109, 0, 255}}},
      {Event::Exit{"s1", -1, "resume-1", true}},
      {Event::StatusChanged{"s1", AgentStatus::Waiting, "Allow?"}},
      {Event::SessionCreated{"s1"}},
      {Event::ComposerChanged{"s1", "draft", ComposerAttestation::NotTyped}},
      {Event::ProviderNotice{"s1", NoticeKind::QuotaRejection, SessionKind::Agent, AgentProvider::Codex, "codex/notice",
                             "5h", "limit hit", "0.153.0"}},
      {Event::SessionList{{sample_info("s1", SessionState::active()), sample_info("s2", SessionState::exited(-2))}}},
      {Event::Ok{}},
      {Event::Error{ErrorCode::SessionNotFound, "no such session: s9"}},
      {Event::Snapshot{"s1", sample_snapshot(), AgentProvider::Opencode}},
      {Event::HandoffReady{{sample_handoff()}}},
      {Event::HandoffUnsupported{}},
      {Event::ShuttingDown{}},
      {Event::AgentSnapshot{"a1",
                            3,
                            {{0, ap::AgentEvent::UserMessage{"hi"}},
                             {1, ap::AgentEvent::ToolCall{"c1", "Bash", tool_input()}},
                             {2, ap::AgentEvent::TurnCompleted{ap::TurnStatus::Success, stats}}}}},
      {Event::AgentEvent{"a1", 4, ap::AgentEvent::PermissionRequest{"r1", "Bash", tool_input()}}},
  };
}

// The positional form of a written line: the tag, then every value in order.
std::string array_form(const std::string& object_text) {
  json::Document doc;
  EXPECT_TRUE(doc.parse(object_text).has_value());
  std::string type;
  std::string out = "[";
  std::string rest;
  for (json::Entry e : doc.root().entries()) {
    const json::Content v = e.value();
    if (e.key == "type") {
      type = std::string(object_text.substr(v.n().start, v.n().end - v.n().start));
      continue;
    }
    rest += ",";
    rest += object_text.substr(v.n().start, v.n().end - v.n().start);
  }
  return out + type + rest + "]";
}

TEST(CommandLines, EveryVariantRoundTrips) {
  const auto commands = all_commands();
  ASSERT_EQ(commands.size(), kCommandVariantCount);
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const Command& c = commands[i];
    ASSERT_EQ(c.value.index(), i);
    const std::string text = command_to_json_string(c);
    SCOPED_TRACE(text);
    EXPECT_EQ(text.rfind("{\"type\":\"" + std::string(json::tag_spec<Command>().names[i]) + "\"", 0), 0u);
    auto back = json_deserialize_command(text);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, c);
    EXPECT_EQ(command_to_json_string(*back), text);
    // The positional form of the same values reads to the same command.
    const std::string arr = array_form(text);
    auto from_array = json_deserialize_command(arr);
    ASSERT_TRUE(from_array.has_value()) << arr << ": " << from_array.error().text();
    EXPECT_EQ(*from_array, c) << arr;
  }
}

// A connection's reader gives back what an outsized line made it grow, and keeps
// its warm buffers for ordinary lines.
TEST(CommandLines, AnOutsizedLineDoesNotStayInTheReader) {
  json::Document doc;
  const std::string small = command_to_json_string({Command::Input{"s1", Bytes(64, 7)}});
  ASSERT_TRUE(json_deserialize_command(doc, small).has_value());
  const std::size_t warm = doc.retained_bytes();
  EXPECT_GT(warm, 0u);
  ASSERT_TRUE(json_deserialize_command(doc, small).has_value());
  EXPECT_EQ(doc.retained_bytes(), warm);

  // 64 MiB of text whose string is all escapes, then 4 MiB of byte values (about
  // 2 million values): each grows the reader far past the bound, and gives it back.
  const std::string escaped = command_to_json_string({Command::AgentInput{"s1", std::string(std::size_t(32) << 20, '\n')}});
  ASSERT_GE(escaped.size(), std::size_t(64) << 20);
  auto text = json_deserialize_command(doc, escaped);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(std::get<Command::AgentInput>(text->value).text.size(), std::size_t(32) << 20);
  EXPECT_LE(doc.retained_bytes(), json::kKeptReaderBytes);
  const std::string bytes = command_to_json_string({Command::Input{"s1", Bytes(std::size_t(2) << 20, 7)}});
  auto input = json_deserialize_command(doc, bytes);
  ASSERT_TRUE(input.has_value());
  EXPECT_LE(doc.retained_bytes(), json::kKeptReaderBytes);
  ASSERT_TRUE(json_deserialize_command(doc, small).has_value());
  EXPECT_LE(doc.retained_bytes(), json::kKeptReaderBytes);
}

TEST(EventLines, EveryVariantRoundTrips) {
  const auto events = all_events();
  ASSERT_EQ(events.size(), kEventVariantCount);
  for (std::size_t i = 0; i < events.size(); ++i) {
    const Event& e = events[i];
    ASSERT_EQ(e.value.index(), i);
    const std::string text = event_to_json_string(e);
    SCOPED_TRACE(text);
    EXPECT_EQ(text.rfind("{\"type\":\"" + std::string(json::tag_spec<Event>().names[i]) + "\"", 0), 0u);
    auto back = json_deserialize_event(text);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, e);
    EXPECT_EQ(event_to_json_string(*back), text);
    const std::string arr = array_form(text);
    auto from_array = json_deserialize_event(arr);
    ASSERT_TRUE(from_array.has_value()) << arr << ": " << from_array.error().text();
    EXPECT_EQ(*from_array, e) << arr;
  }
}

TEST(CommandLines, WrittenBytes) {
  struct Case {
    Command command;
    const char* text;
  };
  const Case cases[] = {
      {{Command::Resize{"s1", 80, 24}}, R"({"type":"Resize","session_id":"s1","cols":80,"rows":24})"},
      {{Command::List{}}, R"({"type":"List"})"},
      {{Command::HandoffAdopted{3}}, R"({"type":"HandoffAdopted","version":3})"},
      {{Command::Spawn{"s", "sh", {}, "/", {}, 80, 24, std::nullopt, std::nullopt, std::nullopt, false}},
       R"({"type":"Spawn","session_id":"s","executable":"sh","args":[],"cwd":"/","env":{},"cols":80,"rows":24,"agent_provider":null,"operator_input_only":false})"},
      {{Command::RawInputIfSession{"s1", 4242, {13}, InputClass::Control}},
       R"({"type":"RawInputIfSession","session_id":"s1","expected_pid":4242,"data":[13],"class":"control"})"},
      {{Command::AgentPermission{"a", "r", PermissionDecision::allow_session()}},
       R"({"type":"AgentPermission","session_id":"a","request_id":"r","decision":{"kind":"allow_session"}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(command_to_json_string(c.command), c.text);
}

TEST(EventLines, WrittenBytesLeaveOutAbsentFields) {
  struct Case {
    Event event;
    const char* text;
  };
  const Case cases[] = {
      {{Event::Ok{}}, R"({"type":"Ok"})"},
      {{Event::ProtectedInputReady{1}}, R"({"type":"ProtectedInputReady","version":1})"},
      {{Event::Exit{"s", 0, std::nullopt, false}}, R"({"type":"Exit","session_id":"s","code":0})"},
      {{Event::Exit{"s", -2147483647 - 1, std::nullopt, true}},
       R"({"type":"Exit","session_id":"s","code":-2147483648,"killed":true})"},
      {{Event::Error{std::nullopt, "bad"}}, R"({"type":"Error","message":"bad"})"},
      {{Event::Error{ErrorCode::HandoffVersionMismatch, "v"}},
       R"({"type":"Error","code":"handoff_version_mismatch","message":"v"})"},
      {{Event::AttemptArchive{std::nullopt}}, R"({"type":"AttemptArchive","archive":null})"},
      {{Event::ProviderNotice{"s", NoticeKind::QuotaRejection, SessionKind::Pty, std::nullopt, "r", std::nullopt, "t",
                              std::nullopt}},
       R"({"type":"ProviderNotice","session_id":"s","kind":"quota-rejection","session_kind":"pty","rule_id":"r","text":"t"})"},
      {{Event::StatusChanged{"s", AgentStatus::Idle, std::nullopt}},
       R"({"type":"StatusChanged","session_id":"s","status":"idle"})"},
      {{Event::ComposerChanged{"s", std::nullopt, ComposerAttestation::Unknown}},
       R"({"type":"ComposerChanged","session_id":"s","composer_attestation":"unknown"})"},
      {{Event::Snapshot{"s", TerminalSnapshot{}, std::nullopt}},
       R"({"type":"Snapshot","session_id":"s","snapshot":{"version":1,"rows":0,"cols":0,"cursor_row":0,"cursor_col":0,"cursor_visible":true,"saved_at":0,"sequence":0,"vt":""}})"},
      {{Event::SessionList{}}, R"({"type":"SessionList","sessions":[]})"},
      {{Event::Output{"s1", {104, 105}}}, R"({"type":"Output","session_id":"s1","data":[104,105]})"},
      {{Event::AgentEvent{"a", 7, ap::AgentEvent::Diagnostic{"x"}}},
       R"({"type":"AgentEvent","session_id":"a","seq":7,"event":{"type":"diagnostic","message":"x"}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(event_to_json_string(c.event), c.text);
}

constexpr const char* kAllCommandNames =
    "one of `ReadAttemptArchive`, `ReleaseAttemptArchive`, `NegotiateProtectedInput`, `NegotiateRawInput`, "
    "`NegotiateTerminalGeometry`, `Spawn`, `AttachSnapshot`, `Detach`, `Input`, `InputBoundary`, `InputControl`, "
    "`InputIfSession`, `RawInputIfSession`, `SubmitInput`, `SubmitInputIfSession`, `InputNoReply`, "
    "`InputBoundaryNoReply`, `InputControlNoReply`, `OperatorInput`, `SystemInput`, `AdoptOperator`, "
    "`AuthorizeServer`, `ClassifyInput`, `Resize`, `ResizeNoReply`, `RegisterViewer`, `ActiveViewer`, "
    "`TakeoverViewer`, `ReleaseViewer`, `Signal`, `Kill`, `List`, `Subscribe`, `Observe`, `ObserveSnapshot`, "
    "`Unobserve`, `Snapshot`, `SeedSnapshot`, `Handoff`, `HandoffAdopted`, `SpawnAgent`, `AttachAgent`, "
    "`AgentInput`, `AgentPermission`, `AgentInterrupt`, `AgentSetModel`";

std::string nested(int depth) {
  std::string inner = "1";
  for (int i = 1; i < depth; ++i) inner = "[" + inner + "]";
  return R"({"type":"Kill","session_id":"s","x":)" + inner + "}";
}

// Each row: the line and either the debug text of the command read or the error.
struct LineCase {
  std::string line;
  std::string result;
};

TEST(CommandLines, ReadingTable) {
  const std::string all = kAllCommandNames;
  const LineCase cases[] = {
      // Tag stage: positions.
      {R"({"type":"input","session_id":"s"})", "unknown variant `input`, expected " + all + " at line 1 column 15"},
      {R"({"session_id":"s"})", "missing field `type` at line 1 column 18"},
      {R"([])", "missing field `type` at line 1 column 2"},
      {R"({"type":"Kill","type":"Kill","session_id":"s"})", "duplicate field `type` at line 1 column 21"},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"(5)", "invalid type: integer `5`, expected internally tagged enum Command at line 1 column 1"},
      {R"("List")", "invalid type: string \"List\", expected internally tagged enum Command at line 1 column 6"},
      {R"(null)", "invalid type: null, expected internally tagged enum Command at line 1 column 4"},
      {R"(nul)", "EOF while parsing a value at line 1 column 3"},
      {R"(nulx)", "expected ident at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \t", "EOF while parsing a value at line 1 column 3"},
      {R"(@)", "expected value at line 1 column 1"},
      {R"({"type":"List"} {})", "trailing characters at line 1 column 17"},
      {"{\"type\":\"List\"} \r\n", "List"},
      {R"({"type":"Kill","session_id":"s","x":"unterminated})", "EOF while parsing a string at line 1 column 50"},
      {nested(127), "Kill { session_id: \"s\" }"},
      {nested(128), "recursion limit exceeded at line 1 column 163"},
      // Variant stage: no position.
      {R"({"type":"List","extra":{"a":[1,{}]}})", "List"},
      {R"(["List"])", "List"},
      {R"(["List",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"({"type":"AdoptOperator","extra":{"nested":true}})", "AdoptOperator"},
      {R"({"session_id":"s","type":"Kill"})", "Kill { session_id: \"s\" }"},
      {R"({"type":"Kill"})", "missing field `session_id`"},
      {R"({"type":"Kill","session_id":"s","session_id":"s"})", "duplicate field `session_id`"},
      {R"({"type":"Kill","Session_id":"s"})", "missing field `session_id`"},
      {R"({"type":"Kill","\u0073ession_id":"s","x":1,"x":2})", "Kill { session_id: \"s\" }"},
      {R"(["Resize","s1",80])", "invalid length 2, expected struct variant Command::Resize with 3 elements"},
      {R"(["Resize","s1",80,24,1])", "invalid length 4, expected 3 elements in sequence"},
      {R"(["Kill"])", "invalid length 0, expected struct variant Command::Kill with 1 element"},
      {R"(["Kill","s","t"])", "invalid length 2, expected 1 element in sequence"},
      {R"({"type":"RegisterViewer","session_id":"s","viewer_id":"v","role":"local","generation":1,"cols":80,"rows":24})",
       "RegisterViewer { session_id: \"s\", viewer_id: \"v\", role: Local, generation: 1, cols: 80, rows: 24, visible: true }"},
      {R"({"type":"RegisterViewer","session_id":"s","viewer_id":"v","role":"local","generation":1,"cols":80,"rows":24,"visible":null})",
       "invalid type: null, expected a boolean"},
      {R"({"type":"RegisterViewer","session_id":"s","viewer_id":"v","role":"Local","generation":1,"cols":80,"rows":24})",
       "unknown variant `Local`, expected `local` or `remote`"},
      {R"({"type":"AttachSnapshot","session_id":"s"})", "AttachSnapshot { session_id: \"s\", emulate_terminal: false }"},
      {R"({"type":"AttachAgent","session_id":"s"})", "AttachAgent { session_id: \"s\", from_seq: 0 }"},
      {R"({"type":"AttachAgent","session_id":"s","from_seq":null})", "invalid type: null, expected u64"},
      {R"({"type":"Spawn","session_id":"s","executable":"sh","args":[],"cwd":"/","env":{"A":"1","A":"2"},"cols":0,"rows":24,"agent_provider":null,"agent_executable":null})",
       "Spawn { session_id: \"s\", executable: \"sh\", args: [], cwd: \"/\", env: {\"A\": \"2\"}, cols: 0, rows: 24, "
       "agent_provider: None, agent_executable: None, terminal_prelude: None, operator_input_only: false }"},
      {R"({"type":"Spawn","session_id":"s","executable":"sh","args":[],"cwd":"/","cols":80,"rows":24})",
       "missing field `env`"},
      {R"({"type":"Spawn","session_id":"s","executable":"sh","args":[],"cwd":"/","env":{},"cols":80,"rows":24,"operator_input_only":null})",
       "invalid type: null, expected a boolean"},
      {R"({"type":"Spawn","session_id":"s","executable":"sh","args":[],"cwd":"/","env":{"A":1},"cols":80,"rows":24})",
       "invalid type: integer `1`, expected a string"},
      {R"({"type":"Spawn","session_id":"s","executable":"sh","args":[],"cwd":"/","env":{},"cols":80,"rows":24,"terminal_prelude":[256]})",
       "invalid value: integer `256`, expected u8"},
      {R"({"type":"Spawn","session_id":"s","executable":"sh","args":[],"cwd":"/","env":{},"cols":80,"rows":24,"terminal_prelude":"G1tI"})",
       "invalid type: string \"G1tI\", expected a sequence"},
      {R"(["Spawn","s","sh",[],"/",{},80])", "invalid length 6, expected struct variant Command::Spawn with 11 elements"},
      {R"(["Spawn","s","sh",[],"/",{},80,24])",
       "Spawn { session_id: \"s\", executable: \"sh\", args: [], cwd: \"/\", env: {}, cols: 80, rows: 24, "
       "agent_provider: None, agent_executable: None, terminal_prelude: None, operator_input_only: false }"},
      {R"({"type":"Resize","session_id":"s","cols":65536,"rows":1})", "invalid value: integer `65536`, expected u16"},
      {R"({"type":"Resize","session_id":"s","cols":-1,"rows":1})", "invalid value: integer `-1`, expected u16"},
      {R"({"type":"Resize","session_id":"s","cols":80.0,"rows":1})", "invalid type: floating point `80.0`, expected u16"},
      {R"({"type":"Resize","session_id":"s","cols":80.5,"rows":1})", "invalid type: floating point `80.5`, expected u16"},
      {R"({"type":"Input","session_id":"s","data":"hi"})", "invalid type: string \"hi\", expected a sequence"},
      {R"({"type":"Input","session_id":"s","data":[]})", "Input { session_id: \"s\", data: [] }"},
      {R"({"type":"Input","session_id":"s","data":[256]})", "invalid value: integer `256`, expected u8"},
      {R"({"type":"Input","session_id":"s","data":[-1]})", "invalid value: integer `-1`, expected u8"},
      {R"({"type":"Input","session_id":"s","data":[65.0]})", "invalid type: floating point `65.0`, expected u8"},
      {R"({"type":"Input","session_id":"s","data":null})", "invalid type: null, expected a sequence"},
      {R"({"type":"Input"})", "missing field `session_id`"},
      {R"({"data":[104,105],"session_id":"s1","type":"Input"})", "Input { session_id: \"s1\", data: [104, 105] }"},
      {R"(["Input","s1",[104,105]])", "Input { session_id: \"s1\", data: [104, 105] }"},
      {R"({"type":"RawInputIfSession","class":"submission","data":[13],"expected_pid":4242,"session_id":"s1"})",
       "RawInputIfSession { session_id: \"s1\", expected_pid: 4242, data: [13], class: Submission }"},
      {R"(["RawInputIfSession","s1",4242,[13],"submission"])",
       "RawInputIfSession { session_id: \"s1\", expected_pid: 4242, data: [13], class: Submission }"},
      {R"(["RawInputIfSession","s1",4242,[13]])",
       "invalid length 3, expected struct variant Command::RawInputIfSession with 4 elements"},
      {R"(["RawInputIfSession","s1",4242,[13],"draft",1])", "invalid length 5, expected 4 elements in sequence"},
      {R"({"type":"RawInputIfSession","session_id":"s","expected_pid":1,"data":[],"class":"paste"})",
       "unknown variant `paste`, expected one of `draft`, `submission`, `control`"},
      {R"(["InputIfSession","s1",[104]])", "invalid type: sequence, expected u32"},
      {R"(["InputIfSession","s1",4242])",
       "invalid length 2, expected struct variant Command::InputIfSession with 3 elements"},
      {R"({"type":"AuthorizeServer","pid":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"AuthorizeServer","pid":4294967295})", "AuthorizeServer { pid: 4294967295 }"},
      {R"({"type":"NegotiateRawInput","version":1.0})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"type":"Handoff","version":4})", "Handoff { version: 4 }"},
      {R"({"type":"ClassifyInput","session_id":"s"})", "missing field `operator_input_only`"},
      {R"({"type":"ClassifyInput","session_id":"s","operator_input_only":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {R"({"type":"Signal","session_id":"s","signal":9})", "invalid type: integer `9`, expected a string"},
      {R"({"type":"SeedSnapshot","session_id":"s","snapshot":{"version":1,"rows":1,"cols":1,"cursor_row":0,"cursor_col":0}})",
       "missing field `vt`"},
      {R"({"type":"SpawnAgent","session_id":"s","params":{"agent_provider":"Claude","prompt":"p","cwd":"/"}})",
       "unknown variant `Claude`, expected one of `claude`, `copilot`, `codex`, `opencode`, `antigravity`"},
      {R"({"type":"AgentPermission","session_id":"s","request_id":"r","decision":{"kind":2}})",
       "AgentPermission { session_id: \"s\", request_id: \"r\", decision: Deny { reason: None } }"},
      {R"({"type":"AgentPermission","session_id":"s","request_id":"r","decision":{"kind":3}})",
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = json_deserialize_command(c.line);
    EXPECT_EQ(r ? debug_text(*r) : r.error().text(), c.result);
  }
}

TEST(EventLines, ReadingTable) {
  const LineCase cases[] = {
      {R"({"type":"Ok","data":[1,2]})", "Ok"},
      {R"(["Ok"])", "Ok"},
      {R"(["Ok",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"({"type":"ok"})",
       "unknown variant `ok`, expected one of `AttemptArchive`, `ProtectedInputReady`, `RawInputReady`, "
       "`TerminalGeometryReady`, `Output`, `Exit`, `StatusChanged`, `SessionCreated`, `ComposerChanged`, "
       "`ProviderNotice`, `SessionList`, `Ok`, `Error`, `Snapshot`, `HandoffReady`, `HandoffUnsupported`, "
       "`ShuttingDown`, `AgentSnapshot`, `AgentEvent` at line 1 column 12"},
      {R"({"session_id":"s1"})", "missing field `type` at line 1 column 19"},
      {R"({"type":"Ok","type":"Ok"})", "duplicate field `type` at line 1 column 19"},
      {R"(true)", "invalid type: boolean `true`, expected internally tagged enum Event at line 1 column 4"},
      {R"({"session_id":"s1","type":"SessionCreated"})", "SessionCreated { session_id: \"s1\" }"},
      {R"({"type":"SessionCreated","session_id":"a","session_id":"b"})", "duplicate field `session_id`"},
      {R"({"type":"Output","session_id":"s","seq":{"x":null},"data":[]})", "Output { session_id: \"s\", data: [] }"},
      {R"({"type":"Output","session_id":"s","data":"hi"})", "invalid type: string \"hi\", expected a sequence"},
      {R"({"type":"Output","session_id":"s","data":[256]})", "invalid value: integer `256`, expected u8"},
      {R"({"type":"Output","session_id":"s","data":[-1]})", "invalid value: integer `-1`, expected u8"},
      {R"({"type":"Exit","session_id":"s","code":3})",
       "Exit { session_id: \"s\", code: 3, resume_session_id: None, killed: false }"},
      {R"({"type":"Exit","session_id":"s","code":3,"resume_session_id":null,"killed":null})",
       "invalid type: null, expected a boolean"},
      {R"({"type":"Exit","session_id":"s"})", "missing field `code`"},
      {R"({"type":"Exit","code":"x"})", "invalid type: string \"x\", expected i32"},
      {R"(["Exit","s1",0,null])", "Exit { session_id: \"s1\", code: 0, resume_session_id: None, killed: false }"},
      {R"(["Exit","s1",0])", "invalid length 2, expected struct variant Event::Exit with 4 elements"},
      {R"(["Exit","s1",0,null,false,1])", "invalid length 5, expected 4 elements in sequence"},
      {R"({"type":"Error","message":"m"})", "Error { code: None, message: \"m\" }"},
      {R"({"type":"Error"})", "missing field `message`"},
      {R"(["Error",null,"gone"])", "Error { code: None, message: \"gone\" }"},
      {R"(["Error","gone"])",
       "unknown variant `gone`, expected one of `session_not_found`, `session_incarnation_mismatch`, "
       "`session_already_exists`, `handoff_lost`, `handoff_unauthorized`, `handoff_version_mismatch`, "
       "`pty_spawn_failed`, `pty_clone_failed`, `headless_terminal_init_failed`, `write_failed`, `unknown_signal`, "
       "`agent_spawn_failed`, `not_agent_session`, `unknown_permission_request`, `retry_on_successor`, "
       "`input_unauthorized`, `protected_input_protocol_required`"},
      {R"({"type":"Error","code":"Session_not_found","message":"m"})",
       "unknown variant `Session_not_found`, expected one of `session_not_found`, `session_incarnation_mismatch`, "
       "`session_already_exists`, `handoff_lost`, `handoff_unauthorized`, `handoff_version_mismatch`, "
       "`pty_spawn_failed`, `pty_clone_failed`, `headless_terminal_init_failed`, `write_failed`, `unknown_signal`, "
       "`agent_spawn_failed`, `not_agent_session`, `unknown_permission_request`, `retry_on_successor`, "
       "`input_unauthorized`, `protected_input_protocol_required`"},
      {R"({"type":"AttemptArchive"})", "AttemptArchive { archive: None }"},
      {R"({"type":"AttemptArchive","archive":null})", "AttemptArchive { archive: None }"},
      {R"(["AttemptArchive"])", "invalid length 0, expected struct variant Event::AttemptArchive with 1 element"},
      {R"({"type":"ProviderNotice","session_id":"s","kind":"quota-rejection","rule_id":"r","text":"t"})",
       "ProviderNotice { session_id: \"s\", kind: QuotaRejection, session_kind: Pty, agent_provider: None, "
       "rule_id: \"r\", scope: None, text: \"t\", cli_version: None }"},
      {R"({"type":"ProviderNotice","session_id":"s","kind":"quota-rejection","session_kind":null,"rule_id":"r","text":"t"})",
       "invalid type: null, expected string or map"},
      {R"(["ProviderNotice","s","quota-rejection","agent"])",
       "invalid length 4, expected struct variant Event::ProviderNotice with 8 elements"},
      {R"(["ProviderNotice","s"])", "invalid length 1, expected struct variant Event::ProviderNotice with 8 elements"},
      {R"(["ProviderNotice","s","quota-rejection","agent",null,"r",null])",
       "invalid length 6, expected struct variant Event::ProviderNotice with 8 elements"},
      {R"(["ComposerChanged","s1","x"])",
       "invalid length 2, expected struct variant Event::ComposerChanged with 3 elements"},
      // An optional field may end the positional form; the missing required field after
      // it is named by its own position.
      {R"(["ComposerChanged","s1"])",
       "invalid length 2, expected struct variant Event::ComposerChanged with 3 elements"},
      {R"(["StatusChanged","s1"])", "invalid length 1, expected struct variant Event::StatusChanged with 3 elements"},
      {R"(["StatusChanged","s1","busy"])",
       "StatusChanged { session_id: \"s1\", status: Busy, waiting_prompt_snippet: None }"},
      {R"(["Error"])", "invalid length 0, expected struct variant Event::Error with 2 elements"},
      {R"({"type":"AgentSnapshot","session_id":"a"})", "missing field `next_seq`"},
      {R"({"type":"StatusChanged","session_id":"s","status":"Busy"})",
       "unknown variant `Busy`, expected one of `busy`, `waiting`, `idle`"},
      {R"({"type":"ProtectedInputReady","version":true})", "invalid type: boolean `true`, expected u32"},
      {R"({"type":"ProtectedInputReady","version":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"ProtectedInputReady","version":4294967295})", "ProtectedInputReady { version: 4294967295 }"},
      {R"({"type":"SessionList","sessions":[["s","x"]]})", "invalid type: string \"x\", expected u32"},
      {R"({"type":"HandoffReady","sessions":[{"session_id":"s"}]})", "missing field `pid`"},
      {R"({"type":"AgentEvent","session_id":"a","seq":1,"event":{"type":1,"text":"hi"}})",
       "AgentEvent { session_id: \"a\", seq: 1, event: UserMessage { text: \"hi\" } }"},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = json_deserialize_event(c.line);
    EXPECT_EQ(r ? debug_text(*r) : r.error().text(), c.result);
  }
}

TEST(EventLines, NestingBudgetIsTheCallers) {
  std::string inner = "1";
  for (int i = 0; i < 10; ++i) inner = "[" + inner + "]";
  const std::string line = R"({"type":"Ok","x":)" + inner + "}";
  EXPECT_TRUE(json_deserialize_event(line, 128).has_value());
  auto tight = json_deserialize_event(line, 8);
  ASSERT_FALSE(tight.has_value());
  EXPECT_EQ(tight.error().message, "recursion limit exceeded");
}

TEST(HandoffResponse, AnswersBecomeSessionsOrErrors) {
  const std::string ready = event_to_json_string({Event::HandoffReady{{sample_handoff()}}});
  auto sessions = read_handoff_response(ready);
  ASSERT_TRUE(sessions.has_value()) << sessions.error().display();
  ASSERT_EQ(sessions->size(), 1u);
  EXPECT_EQ(sessions->at(0), sample_handoff());

  struct Case {
    std::string line;
    const char* display;
  };
  const Case cases[] = {
      {R"({"type":"Error","code":"handoff_version_mismatch","message":"expected 3 or 2, got 4"})",
       "old daemon reported a handoff version mismatch: expected 3 or 2, got 4"},
      {R"({"type":"Error","code":"handoff_unauthorized","message":"no"})", "old daemon refused: no"},
      {R"({"type":"Error","message":"busy"})", "old daemon refused: busy"},
      {R"({"type":"Ok"})", "unexpected handoff response: Ok"},
      {R"({"type":"SessionCreated","session_id":"s"})", "unexpected handoff response: SessionCreated { session_id: \"s\" }"},
      {R"(garbage)", "invalid handoff response: expected value at line 1 column 1"},
      {R"({"type":"Ok"} x)", "invalid handoff response: trailing characters at line 1 column 15"},
      {R"({"type":"HandoffReady"})", "invalid handoff response: missing field `sessions`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = read_handoff_response(c.line);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), c.display);
  }
}

TEST(HandoffResponse, LineFromRecordTextsIsTheEventLine) {
  HandoffSession pty;
  pty.session_id = "p\"1";
  pty.cwd = "/t";
  pty.snapshot = sample_snapshot();
  pty.snapshot->vt = "\x1b[1mbold\r\nline \u00e9\t\x7f\"\\";
  const std::vector<std::vector<HandoffSession>> lists = {{}, {sample_handoff()}, {pty, sample_handoff(), pty}};
  for (const auto& records : lists) {
    std::vector<std::string> texts;
    for (const HandoffSession& r : records) texts.push_back(json::to_string(r));
    std::string joined;
    for (std::string_view piece : handoff_ready_line(texts)) joined += piece;
    EXPECT_EQ(joined, event_to_json_string({Event::HandoffReady{records}}) + "\n");
  }
}

// The records of a HandoffReady line are read side by side, or as the line
// arrives: every line, whole or fed in pieces split anywhere (inside escapes,
// between a record's last byte and its comma), reads as the whole line read
// as one Event would (records, or the same error).
TEST(HandoffResponse, RecordsReadSideBySideAsTheWholeLine) {
  HandoffSession tricky;
  tricky.session_id = "a\"}]{\\";
  tricky.cwd = "\\\\\"[";
  HandoffSession big;
  big.session_id = "big";
  big.snapshot = sample_snapshot();
  for (int i = 0; i < 8000; ++i) big.snapshot->vt += "\x1b[1mrow\r\n\"{[ " + std::to_string(i);
  const std::string r1 = json::to_string(sample_handoff());
  const std::string r2 = json::to_string(tricky);
  const std::string r3 = json::to_string(big);
  const auto nested = [&](int depth) {
    return "{\"x\":" + std::string(depth, '[') + std::string(depth, ']') + "," + r2.substr(1);
  };
  const std::string head = R"({"type":"HandoffReady","sessions":[)";
  const std::string lines[] = {
      head + "]}",
      head + r1 + "," + r2 + "," + r3 + "," + r3 + "," + r1 + "]}",
      head + " " + r1 + " ,\t" + r2 + " ] } ",
      head + r1 + R"(,{"session_id":"s"}]})",
      head + r3 + "," + r3 + R"(,{"session_id":"s","pid":"1"}]})",
      head + r1 + R"(],"sessions":[]})",
      head + r1 + "]} x",
      head + r1 + ",]}",
      head + r1 + "," + r2,
      head + r1 + "," + r2.substr(0, r2.size() - 1) + "]}",
      head + nested(124) + "]}",
      head + nested(125) + "]}",
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line.substr(0, 200));
    const auto whole = json_deserialize_event(line, 128);
    for (const std::size_t piece : {std::size_t(0), std::size_t(1), std::size_t(7), std::size_t(4096)}) {
      SCOPED_TRACE(piece);
      HandoffResponseReader reader;
      for (std::size_t fed = piece; piece > 0 && fed < line.size(); fed += piece) {
        reader.feed(std::string_view(line).substr(0, fed));
      }
      const auto read = piece == 0 ? read_handoff_response(line) : reader.finish(line);
      if (whole && std::holds_alternative<Event::HandoffReady>(whole->value)) {
        ASSERT_TRUE(read.has_value()) << read.error().display();
        EXPECT_EQ(*read, std::get<Event::HandoffReady>(whole->value).sessions);
      } else {
        ASSERT_FALSE(whole.has_value());
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().display(), "invalid handoff response: " + whole.error().text());
      }
    }
  }
}

std::atomic<int> g_signals{0};
void count_signal(int) { g_signals.fetch_add(1); }

TEST(EventLines, WriteEventLineWritesWholeLines) {
  auto pipe = os::make_pipe();
  ASSERT_TRUE(pipe.has_value());
  ASSERT_TRUE(write_event_line(pipe->write.get(), {Event::ProtectedInputReady{3}}).has_value());
  char buf[128];
  auto n = os::read_some(pipe->read.get(), buf);
  ASSERT_TRUE(n && *n > 0);
  EXPECT_EQ(std::string(buf, *n), "{\"type\":\"ProtectedInputReady\",\"version\":3}\n");
  EXPECT_FALSE(write_event_line(-1, {Event::Ok{}}).has_value());

  // A blocking write held up by a full pipe and interrupted by signals (the handler
  // asks for no restart, so write(2) fails with EINTR) still writes the whole line.
  ASSERT_EQ(::fcntl(pipe->write.get(), F_SETFL, O_NONBLOCK), 0);
  std::string filler;
  while (::write(pipe->write.get(), "f", 1) == 1) filler.push_back('f');
  ASSERT_EQ(::fcntl(pipe->write.get(), F_SETFL, 0), 0);
  struct sigaction sa {}, old {};
  sa.sa_handler = count_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
  g_signals = 0;
  const Event big{Event::Output{"s1", Bytes(100000, 200)}};
  const std::string line = event_to_json_string(big) + "\n";
  const pthread_t writer = ::pthread_self();
  std::string drained;
  std::thread helper([&] {
    for (int i = 1; i <= 5; ++i) {
      ::pthread_kill(writer, SIGUSR1);
      while (g_signals.load() < i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    char chunk[65536];
    while (drained.size() < filler.size() + line.size()) {
      auto got = os::read_some(pipe->read.get(), chunk);
      if (!got || *got == 0) break;
      drained.append(chunk, *got);
    }
  });
  auto written = write_event_line(pipe->write.get(), big);
  helper.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_EQ(g_signals.load(), 5);
  EXPECT_EQ(drained, filler + line);
}

TEST(DebugTexts, CommandsAndEvents) {
  EXPECT_EQ(debug_text(Event{Event::Output{"s1", {104, 105}}}), "Output { session_id: \"s1\", data: [104, 105] }");
  EXPECT_EQ(debug_text(Command{Command::List{}}), "List");
  EXPECT_EQ(debug_text(Command{Command::HandoffAdopted{3}}), "HandoffAdopted { version: 3 }");
  EXPECT_EQ(debug_text(Event{Event::Error{ErrorCode::RetryOnSuccessor, "x"}}),
            "Error { code: Some(RetryOnSuccessor), message: \"x\" }");
  EXPECT_EQ(debug_text(Event{Event::Snapshot{"s", TerminalSnapshot{}, AgentProvider::Copilot}}),
            "Snapshot { session_id: \"s\", snapshot: TerminalSnapshot { version: 1, rows: 0, cols: 0, cursor_row: 0, "
            "cursor_col: 0, cursor_visible: true, saved_at: 0, sequence: 0, vt: \"\" }, agent_provider: Some(Copilot) }");
}

}  // namespace
}  // namespace orvel::daemon
