// Agent sessions in the real daemon, driven over its socket with a stand-in
// agent tool (orvel_daemon_agent_fake_tool, started through params.executable) that
// prints the lines each adapter understands.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <source_location>
#include <thread>

#include "daemon/protocol/protocol.h"
#include "orvel-agent-protocol/codec.h"
#include "testing/daemon_harness.h"
#include "testing/files.h"
#include "testing/wait.h"

namespace orvel::daemon {
namespace {

namespace fs = std::filesystem;
namespace ap = orvel::agent_protocol;
using namespace std::chrono_literals;
using test_support::DaemonClient;
using test_support::DaemonHarness;
using test_support::read_file;
using test_support::TempDir;

std::string fake_agent() { return std::string(ORVEL_BINARY_DIR) + "/daemon/agent/orvel_daemon_agent_fake_tool"; }

// Script actions printing what the stream-json tool prints.
const std::string kClaudeInit = R"(out {"type":"system","subtype":"init","session_id":"abc","model":"m1"})";
const std::string kClaudeResult = R"(out {"type":"result","subtype":"success","num_turns":1})";
std::string claude_text(std::string_view text) {
  return fmt::format(R"(out {{"type":"assistant","message":{{"content":[{{"type":"text","text":"{}"}}]}}}})", text);
}

// The tool asking whether it may run Bash, as request `id`.
std::string bash_permission_request(std::string_view id) {
  return fmt::format(R"(out {{"type":"control_request","request_id":"{}","request":{{"subtype":"can_use_tool",)"
                     R"("tool_name":"Bash","input":{{"command":"ls"}}}}}})",
                     id);
}

// Runs `body` in a grandchild of the test (not the daemon's launcher) and
// returns its exit status.
int in_grandchild(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    const pid_t grandchild = ::fork();
    if (grandchild == 0) ::_exit(body());
    int status = 0;
    ::waitpid(grandchild, &status, 0);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 99);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

Event parse(const std::string& line) {
  auto event = json_deserialize_event(line);
  EXPECT_TRUE(event.has_value()) << line;
  return event ? *event : Event{Event::Ok{}};
}

// The agent event of an AgentEvent line.
std::optional<Event::AgentEvent> agent_event(const std::string& line) {
  if (!line.starts_with(R"({"type":"AgentEvent")")) return std::nullopt;
  Event e = parse(line);
  if (auto* a = std::get_if<Event::AgentEvent>(&e.value)) return *a;
  return std::nullopt;
}

class AgentSessions : public ::testing::Test {
 protected:
  explicit AgentSessions(DaemonHarness::Options options = {}) : daemon(std::move(options)) {}
  // A daemon started with one more variable set.
  static DaemonHarness::Options with_env(std::string name, std::string value) {
    DaemonHarness::Options options;
    options.env = {{std::move(name), std::move(value)}};
    return options;
  }

  // The script of the stand-in tool, one action per line.
  std::string script(std::string_view name, std::initializer_list<std::string> actions) {
    std::string text;
    for (const auto& a : actions) text += a + "\n";
    return work.write(name, text);
  }

  std::string spawn_line(std::string_view id, std::string_view provider, const std::string& script_path,
                         std::string_view prompt = "hello") {
    return fmt::format(
        R"({{"type":"SpawnAgent","session_id":"{}","params":{{"agent_provider":"{}","prompt":"{}","cwd":"{}",)"
        R"("env":{{"FAKE_AGENT_SCRIPT":"{}"}},"executable":"{}"}}}})",
        id, provider, prompt, work.path(), script_path, fake_agent());
  }

  // Spawns and expects SessionCreated.
  void spawn(DaemonClient& client, std::string_view id, std::string_view provider, const std::string& script_path,
             std::string_view prompt = "hello") {
    client.send(spawn_line(id, provider, script_path, prompt));
    EXPECT_EQ(client.read_line(), fmt::format(R"({{"type":"SessionCreated","session_id":"{}"}})", id));
  }

  // Lines until one matches; every line read is kept in `seen`.
  std::string read_until(DaemonClient& client, const std::function<bool(const std::string&)>& match,
                         std::vector<std::string>* seen = nullptr,
                         std::source_location where = std::source_location::current()) {
    for (;;) {
      auto line = client.read_line(60s);
      if (!line) {
        std::string got;
        if (seen) {
          for (const auto& l : *seen) got += l + "\n";
        }
        ADD_FAILURE_AT(where.file_name(), where.line()) << "no matching line; read:\n" << got;
        return {};
      }
      if (seen) seen->push_back(*line);
      if (match(*line)) return *line;
    }
  }
  std::string read_until(DaemonClient& client, std::string_view needle, std::vector<std::string>* seen = nullptr,
                         std::source_location where = std::source_location::current()) {
    return read_until(client, [&](const std::string& l) { return l.find(needle) != std::string::npos; }, seen,
                      where);
  }

  // Lines until each needle has been in one of them, in any order.
  void read_all(DaemonClient& client, std::vector<std::string> needles, std::vector<std::string>* seen = nullptr,
                std::source_location where = std::source_location::current()) {
    read_until(
        client,
        [&](const std::string& l) {
          std::erase_if(needles, [&](const std::string& n) { return l.find(n) != std::string::npos; });
          return needles.empty();
        },
        seen, where);
  }

  DaemonClient subscriber() {
    DaemonClient s = daemon.connect();
    s.send(R"({"type":"Subscribe"})");
    EXPECT_EQ(s.read_line(), R"({"type":"Ok"})");
    return s;
  }

  std::string journal_path(std::string_view id) const {
    return daemon.daemon_dir() + "/agent-journals/" + std::string(id) + ".ndjson";
  }

  void kill(std::string_view id) {
    DaemonClient c = daemon.connect();
    c.send(fmt::format(R"({{"type":"Kill","session_id":"{}"}})", id));
    EXPECT_EQ(c.read_line(), R"({"type":"Ok"})") << "exit status " << daemon.wait_exit(3s).value_or(-999) << daemon.stderr_text();
  }

  // Waits until the daemon's log holds a line matching `pattern`.
  bool wait_log(const std::string& pattern, std::source_location where = std::source_location::current()) {
    const std::regex re(pattern);
    for (int i = 0; i < 6000; ++i) {
      if (std::regex_search(daemon.stderr_text(), re)) return true;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE_AT(where.file_name(), where.line()) << "no log line matching " << pattern << "\n"
                                                    << daemon.stderr_text();
    return false;
  }

  TempDir work{"agent-work"};
  DaemonHarness daemon;
};

TEST_F(AgentSessions, SpawnAnswersTheRequesterAndAnnouncesTheSession) {
  DaemonClient subscribed = subscriber();
  DaemonClient client = daemon.connect();
  const std::string serve = script("serve", {kClaudeInit, "serve"});

  client.send(spawn_line("c1", "copilot", serve));
  EXPECT_EQ(client.read_line(),
            R"({"type":"Error","code":"agent_spawn_failed","message":"provider Copilot has no headless adapter"})");
  client.send(spawn_line("Bad", "claude", serve));
  EXPECT_EQ(client.read_line(), R"({"type":"Error","code":"agent_spawn_failed","message":"invalid session id: Bad"})");

  spawn(client, "a1", "claude", serve);
  EXPECT_EQ(subscribed.read_line(), R"({"type":"SessionCreated","session_id":"a1"})");
  EXPECT_EQ(subscribed.read_line(), R"({"type":"StatusChanged","session_id":"a1","status":"busy"})");

  client.send(spawn_line("a1", "claude", serve));
  EXPECT_EQ(client.read_line(), R"({"type":"Error","code":"session_already_exists","message":"agent session already )"
                                R"(exists or is tearing down: a1"})");

  // Only the operator (or the negotiated server) may start programs.
  const std::string line = spawn_line("a2", "claude", serve);
  const std::string socket = daemon.socket_path();
  EXPECT_EQ(in_grandchild([&] {
              DaemonClient other(socket);
              other.send(line);
              auto reply = other.read_line(10s);
              const std::string refused =
                  R"({"type":"Error","code":"protected_input_protocol_required","message":"protected-input )"
                  R"(negotiation required before agent spawn: )";
              return reply && reply->starts_with(refused) ? 0 : 1;
            }),
            0);
  client.send(R"({"type":"List"})");
  const std::string list = read_until(client, "SessionList");
  EXPECT_NE(list.find(R"("session_id":"a1")"), std::string::npos) << daemon.stderr_text();
  EXPECT_EQ(list.find(R"("session_id":"a2")"), std::string::npos);
  kill("a1");
}

TEST_F(AgentSessions, AttachReplaysTheJournalThenFollowsLiveEvents) {
  DaemonClient client = daemon.connect();
  spawn(client, "a1", "claude",
        script("turn", {kClaudeInit, "read", claude_text("hi there"), "err oops", kClaudeResult, "serve"}));

  client.send(R"({"type":"AttachAgent","session_id":"a1","from_seq":0})");
  const Event snapshot_event = parse(read_until(client, "AgentSnapshot"));
  const auto& snapshot = std::get<Event::AgentSnapshot>(snapshot_event.value);
  ASSERT_FALSE(snapshot.events.empty());
  EXPECT_EQ(ap::seq_agent_event_to_json(snapshot.events[0]), R"({"seq":0,"event":{"type":"user_message","text":"hello"}})");
  EXPECT_EQ(snapshot.next_seq, snapshot.events.size());

  // The rest of the turn arrives live, numbered on from next_seq.
  std::vector<SeqAgentEvent> all = snapshot.events;
  auto have = [&](std::string_view tag, std::string_view text = {}) {
    for (const auto& e : all) {
      const std::string json = ap::agent_event_to_json(e.event);
      if (ap::agent_event_tag(e.event) == tag && json.find(text) != std::string::npos) return true;
    }
    return false;
  };
  while (!have("turn_completed") || !have("diagnostic", "oops")) {
    auto line = client.read_line(60s);
    ASSERT_TRUE(line);
    auto e = agent_event(*line);
    ASSERT_TRUE(e) << *line;
    EXPECT_EQ(e->seq, all.size());
    all.push_back(SeqAgentEvent{e->seq, e->event});
  }

  client.send(R"({"type":"AgentInput","session_id":"a1","text":"more"})");
  std::vector<std::string> seen;
  read_all(client, {R"("type":"Ok")", R"("text":"reply 1")", "turn_completed"}, &seen);
  for (const auto& line : seen) {
    if (auto e = agent_event(line)) {
      EXPECT_EQ(e->seq, all.size());
      all.push_back(SeqAgentEvent{e->seq, e->event});
    }
  }
  EXPECT_TRUE(have("user_message", "more"));

  // The journal: one compact line per event, seq 0, 1, 2 ... in order.
  const std::string journal = read_file(journal_path("a1"));
  std::string expected;
  for (const auto& e : all) expected += ap::seq_agent_event_to_json(e) + "\n";
  EXPECT_EQ(journal, expected);
  int diagnostics = 0;
  for (const auto& e : all) diagnostics += ap::agent_event_tag(e.event) == "diagnostic";
  EXPECT_EQ(diagnostics, 1);
  EXPECT_EQ(read_file(daemon.daemon_dir() + "/agent-journals/a1.meta.json"), R"({"provider_session_id":"abc"})");
  kill("a1");
}

TEST_F(AgentSessions, KillEndsTheSessionForAttachedAndSubscribedClients) {
  DaemonClient subscribed = subscriber();
  DaemonClient client = daemon.connect();
  spawn(client, "a1", "claude", script("serve", {kClaudeInit, "serve"}));
  client.send(R"({"type":"AttachAgent","session_id":"a1","from_seq":0})");
  read_until(client, "AgentSnapshot");
  client.send(R"({"type":"List"})");
  const std::string list = read_until(client, "SessionList");
  std::smatch pid;
  ASSERT_TRUE(std::regex_search(list, pid, std::regex(R"("pid":(\d+))")));

  kill("a1");
  read_until(client, R"("event":{"type":"session_ended","reason":"interrupted","message":"session killed"})");
  std::vector<std::string> seen;
  read_until(subscribed, R"("type":"Exit")", &seen);
  EXPECT_EQ(seen.back(), R"({"type":"Exit","session_id":"a1","code":-1,"killed":true})");
  EXPECT_EQ(subscribed.read_line(), R"({"type":"StatusChanged","session_id":"a1","status":"idle"})");
  client.send(R"({"type":"List"})");
  EXPECT_EQ(read_until(client, "SessionList"), R"({"type":"SessionList","sessions":[]})");
  // The tool is gone and reaped.
  const std::string proc = "/proc/" + pid[1].str();
  for (int i = 0; i < 3000 && fs::exists(proc); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fs::exists(proc));

  // The id is free again, and its new journal starts with the new prompt.
  spawn(client, "a1", "claude", script("serve", {kClaudeInit, "serve"}), "second");
  client.send(R"({"type":"AttachAgent","session_id":"a1","from_seq":0})");
  const Event again = parse(read_until(client, "AgentSnapshot"));
  const auto& events = std::get<Event::AgentSnapshot>(again.value).events;
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(ap::seq_agent_event_to_json(events[0]), R"({"seq":0,"event":{"type":"user_message","text":"second"}})");
  for (const auto& e : events) EXPECT_NE(ap::agent_event_tag(e.event), "session_ended");
  kill("a1");
}

TEST_F(AgentSessions, OneProcessPerTurnTools) {
  DaemonClient subscribed = subscriber();
  DaemonClient client = daemon.connect();
  auto turn = [&](std::string_view exit_code) {
    return script(fmt::format("codex-{}", exit_code),
                  {R"(out {"type":"thread.started","thread_id":"t1"})", R"(out {"type":"turn.started"})",
                   R"(out {"type":"item.completed","item":{"id":"i1","type":"agent_message","text":"done"}})",
                   R"(out {"type":"turn.completed","usage":{"input_tokens":1,"output_tokens":1}})",
                   fmt::format("exit {}", exit_code)});
  };
  // A turn that ends with status 3 ends the session as crashed.
  spawn(client, "c3", "codex", turn("3"));
  client.send(R"({"type":"AttachAgent","session_id":"c3","from_seq":0})");
  read_until(client, R"("type":"session_ended","reason":"crashed","exit_code":3)");
  read_until(subscribed, R"({"type":"Exit","session_id":"c3","code":3})");

  // One that ends with 0 ends only the turn.
  spawn(client, "c0", "codex", turn("0"));
  wait_log("reader eof session=c0 incarnation=\\d+ stderr=true");
  wait_log("reader eof session=c0 incarnation=\\d+ stderr=false");
  std::this_thread::sleep_for(300ms);
  client.send(R"({"type":"AttachAgent","session_id":"c0","from_seq":0})");
  const std::string snapshot = read_until(client, "AgentSnapshot");
  EXPECT_EQ(snapshot.find("session_ended"), std::string::npos) << snapshot;
  EXPECT_NE(snapshot.find("turn_completed"), std::string::npos) << snapshot;
  client.send(R"({"type":"List"})");
  EXPECT_NE(read_until(client, "SessionList").find(R"("session_id":"c0","pid":)"), std::string::npos);

  client.send(R"({"type":"AgentPermission","session_id":"c0","request_id":"nope","decision":{"kind":"allow"}})");
  EXPECT_EQ(read_until(client, R"("type":"Error")"),
            R"({"type":"Error","code":"unknown_permission_request","message":"no pending permission request: nope"})");

  // The next input resumes the tool's own session, and only from a peer that may start programs.
  const std::string socket = daemon.socket_path();
  EXPECT_EQ(in_grandchild([&] {
              DaemonClient other(socket);
              other.send(R"({"type":"AgentInput","session_id":"c0","text":"again"})");
              auto reply = other.read_line(10s);
              return reply && reply->find("protected-input negotiation required before agent resume: ") !=
                                  std::string::npos
                         ? 0
                         : 1;
            }),
            0);
  client.send(R"({"type":"AgentInput","session_id":"c0","text":"again"})");
  // The resumed turn's events follow on the same journal.
  read_all(client, {R"({"type":"Ok"})", R"("text":"again")", "turn_completed"});

  // Without an interrupt line the tool's group gets SIGINT: nothing to do once
  // the turn has ended; a running turn ends as interrupted, whatever its code.
  client.send(R"({"type":"AgentInterrupt","session_id":"c3"})");
  EXPECT_EQ(read_until(client, R"("type":")"), R"({"type":"Ok"})");
  spawn(client, "c9", "codex", script("codex-busy", {R"(out {"type":"turn.started"})", "sleep 60000"}));
  client.send(R"({"type":"AttachAgent","session_id":"c9","from_seq":0})");
  read_until(client, "turn_started");
  client.send(R"({"type":"AgentInterrupt","session_id":"c9"})");
  read_all(client, {R"({"type":"Ok"})", R"({"type":"session_ended","reason":"interrupted","exit_code":-1})"});
  read_until(subscribed, R"({"type":"Exit","session_id":"c9","code":-1})");
  kill("c0");
  kill("c3");
  kill("c9");
}

TEST_F(AgentSessions, AChildThatLingersAfterItsOutputEndsIsKilled) {
  DaemonClient subscribed = subscriber();
  DaemonClient client = daemon.connect();
  spawn(client, "l1", "claude", script("linger", {kClaudeInit, "close-stdout", "sleep 60000"}));
  client.send(R"({"type":"List"})");
  std::smatch pid;
  const std::string list = read_until(client, "SessionList");
  ASSERT_TRUE(std::regex_search(list, pid, std::regex(R"("pid":(\d+))")));
  const auto started = std::chrono::steady_clock::now();
  read_until(subscribed, R"({"type":"Exit","session_id":"l1","code":-1})");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2500ms);
  EXPECT_NE(daemon.stderr_text().find(
                fmt::format("[agent] child {} lingering after stdout EOF; killing its process group", pid[1].str())),
            std::string::npos);
  client.send(R"({"type":"AttachAgent","session_id":"l1","from_seq":0})");
  EXPECT_NE(read_until(client, "AgentSnapshot")
                .find(R"({"type":"session_ended","reason":"crashed","exit_code":-1})"),
            std::string::npos);
  client.send(R"({"type":"List"})");
  EXPECT_NE(read_until(client, "SessionList").find(R"("state":{"Exited":-1})"), std::string::npos);
}

TEST_F(AgentSessions, AnOverlongOutputLineBecomesOneDiagnostic) {
  DaemonClient client = daemon.connect();
  spawn(client, "b1", "claude",
        script("big", {kClaudeInit, "read", "big-line 17000000", claude_text("after"), kClaudeResult, "serve"}));
  client.send(R"({"type":"AttachAgent","session_id":"b1","from_seq":0})");
  std::vector<std::string> seen;
  read_until(client, "turn_completed", &seen);
  std::string all;
  for (const auto& l : seen) all += l + "\n";
  EXPECT_NE(all.find(R"({"type":"diagnostic","message":"dropped a stdout line of 17000000 bytes: agent output )"
                     R"(lines are limited to 16777216 bytes"})"),
            std::string::npos);
  EXPECT_NE(all.find(R"("text":"after")"), std::string::npos);
  kill("b1");
}

TEST_F(AgentSessions, PermissionsQuotaNoticesInterruptAndDetach) {
  DaemonClient subscribed = subscriber();
  DaemonClient client = daemon.connect();
  const std::string stdin_log = work.path() + "/stdin.log";
  const std::string rejected =
      R"(out {"type":"rate_limit_event","rate_limit_info":{"status":"rejected","resetsAt":1700000000,"rateLimitType":"five_hour"}})";
  const std::string path =
      script("perm", {kClaudeInit, "read", bash_permission_request("r1"), "read", bash_permission_request("r2"), "read",
                      rejected, rejected, claude_text("all done"), kClaudeResult, "serve"});
  client.send(fmt::format(
      R"({{"type":"SpawnAgent","session_id":"p1","params":{{"agent_provider":"claude","prompt":"go","cwd":"{}",)"
      R"("env":{{"FAKE_AGENT_SCRIPT":"{}","FAKE_AGENT_STDIN_LOG":"{}"}},"executable":"{}"}}}})",
      work.path(), path, stdin_log, fake_agent()));
  EXPECT_EQ(client.read_line(), R"({"type":"SessionCreated","session_id":"p1"})");
  read_until(subscribed, R"({"type":"StatusChanged","session_id":"p1","status":"waiting"})");

  client.send(R"({"type":"AgentPermission","session_id":"p1","request_id":"r1","decision":{"kind":"allow_session"}})");
  EXPECT_EQ(client.read_line(), R"({"type":"Ok"})");
  client.send(R"({"type":"AgentPermission","session_id":"p1","request_id":"r1","decision":{"kind":"allow"}})");
  EXPECT_EQ(client.read_line(),
            R"({"type":"Error","code":"unknown_permission_request","message":"no pending permission request: r1"})");

  // r2 asks for the same tool: answered by the daemon, recorded as decided by the session-wide allowance.
  std::vector<std::string> seen;
  read_until(subscribed, R"("status":"idle")", &seen);
  int notices = 0;
  for (const auto& l : seen) {
    notices += l.starts_with(R"({"type":"ProviderNotice","session_id":"p1","kind":"quota-rejection")");
    EXPECT_EQ(l.find(R"("status":"waiting")"), std::string::npos) << "r2 was not answered automatically: " << l;
  }
  EXPECT_EQ(notices, 1);
  EXPECT_EQ(seen.back(),
            R"({"type":"StatusChanged","session_id":"p1","status":"idle","waiting_prompt_snippet":"all done"})");

  client.send(R"({"type":"AttachAgent","session_id":"p1","from_seq":0})");
  const Event snapshot_event = parse(read_until(client, "AgentSnapshot"));
  const auto& snapshot = std::get<Event::AgentSnapshot>(snapshot_event.value);
  std::string journal;
  for (const auto& e : snapshot.events) journal += ap::seq_agent_event_to_json(e) + "\n";
  const auto r2 = journal.find(R"("type":"permission_request","request_id":"r2")");
  ASSERT_NE(r2, std::string::npos) << journal;
  EXPECT_NE(journal.find(R"({"type":"permission_resolved","request_id":"r2","decision":{"kind":"allow_session"}})", r2),
            std::string::npos)
      << journal;
  EXPECT_NE(read_file(stdin_log).find(R"("request_id":"r2","response":{"allowed":true})"), std::string::npos)
      << read_file(stdin_log);

  // The idle status goes out before turn_completed is journalled: wait for it,
  // then nothing comes until the next input.
  std::uint64_t next_seq = snapshot.next_seq;
  if (journal.find("turn_completed") == std::string::npos) {
    auto completed = agent_event(read_until(client, "turn_completed"));
    ASSERT_TRUE(completed);
    next_seq = completed->seq + 1;
  }
  // From next_seq: nothing replayed, later events live.
  DaemonClient late = daemon.connect();
  late.send(fmt::format(R"({{"type":"AttachAgent","session_id":"p1","from_seq":{}}})", next_seq));
  EXPECT_EQ(late.read_line(),
            fmt::format(R"({{"type":"AgentSnapshot","session_id":"p1","next_seq":{},"events":[]}})", next_seq));
  // Interrupt goes to the tool's stdin as a control request.
  client.send(R"({"type":"AgentInterrupt","session_id":"p1"})");
  read_until(client, R"({"type":"Ok"})");
  read_until(late, R"("text":"reply 1")");
  EXPECT_NE(read_file(stdin_log).find(R"("subtype":"interrupt")"), std::string::npos) << read_file(stdin_log);

  // Detach: a client that never attached, then one that did; neither gets later events.
  DaemonClient other = daemon.connect();
  other.send(R"({"type":"Detach","session_id":"p1"})");
  EXPECT_EQ(other.read_line(), R"({"type":"Ok"})");
  late.send(R"({"type":"Detach","session_id":"p1"})");
  read_until(late, R"({"type":"Ok"})");
  client.send(R"({"type":"AgentInput","session_id":"p1","text":"more"})");
  read_until(client, R"("text":"reply 2")");
  late.send(R"({"type":"List"})");
  EXPECT_TRUE(late.read_line()->starts_with(R"({"type":"SessionList")"));
  kill("p1");
}

// The tool asks again for the tool it was just allowed for the session while
// the answer is still on its way (an answer longer than the pipe holds): the
// session's allowance answers the second request at once.
TEST_F(AgentSessions, ASessionAllowanceIsInForceBeforeItsAnswerReachesTheTool) {
  DaemonClient subscribed = subscriber();
  DaemonClient client = daemon.connect();
  const std::string long_id = "r1-" + std::string(256 * 1024, 'x');
  const std::string drained = work.path() + "/drain";
  // The first byte of the answer shows it was sent; r2 goes out before the rest is read.
  spawn(client, "q1", "claude",
        script("again", {kClaudeInit, "read", bash_permission_request(long_id), "read-bytes 1",
                         bash_permission_request("r2"), "wait-file " + drained, "read", "read", claude_text("done"),
                         kClaudeResult, "serve"}));
  read_until(subscribed, R"({"type":"StatusChanged","session_id":"q1","status":"waiting"})");
  DaemonClient watcher = daemon.connect();
  watcher.send(R"({"type":"AttachAgent","session_id":"q1","from_seq":0})");
  read_until(watcher, "AgentSnapshot");

  client.send(fmt::format(
      R"({{"type":"AgentPermission","session_id":"q1","request_id":"{}","decision":{{"kind":"allow_session"}}}})",
      long_id));
  read_until(watcher, R"("type":"permission_request","request_id":"r2")");
  test_support::write_file(drained, "");
  EXPECT_EQ(client.read_line(60s), R"({"type":"Ok"})");
  // Never pending: the allowance decided it when it came.
  client.send(R"({"type":"AgentPermission","session_id":"q1","request_id":"r2","decision":{"kind":"allow"}})");
  EXPECT_EQ(client.read_line(60s),
            R"({"type":"Error","code":"unknown_permission_request","message":"no pending permission request: r2"})");
  std::vector<std::string> seen;
  read_until(watcher, R"("type":"turn_completed")", &seen);
  EXPECT_TRUE(std::ranges::any_of(seen, [](const std::string& l) {
    return l.find(R"("event":{"type":"permission_resolved","request_id":"r2","decision":{"kind":"allow_session"}})") !=
           std::string::npos;
  }));
  read_until(subscribed, R"({"type":"StatusChanged","session_id":"q1","status":"idle")");
  kill("q1");
}

// A client that detaches while many events still wait for it (it has not been
// reading) gets nothing of the session after the Ok of its Detach.
TEST_F(AgentSessions, NothingOfTheSessionFollowsTheOkOfADetach) {
  constexpr int kEvents = 20000;
  DaemonClient control = daemon.connect();
  spawn(control, "f1", "claude", script("flood", {kClaudeInit, "read", fmt::format("flood {}", kEvents), "serve"}));
  DaemonClient reader = daemon.connect();
  DaemonClient idle = daemon.connect();
  for (DaemonClient* c : {&reader, &idle}) {
    c->send(R"({"type":"AttachAgent","session_id":"f1","from_seq":0})");
    read_until(*c, "AgentSnapshot");
  }
  control.send(R"({"type":"AgentInput","session_id":"f1","text":"go"})");
  EXPECT_EQ(control.read_line(), R"({"type":"Ok"})");
  // Once one client has every event, the idle one has them queued too.
  read_until(reader, fmt::format(R"("text":"event {}")", kEvents - 1));
  idle.send(R"({"type":"Detach","session_id":"f1"})");
  read_until(idle, R"({"type":"Ok"})");
  idle.send(R"({"type":"List"})");
  const auto next = idle.read_line();
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->starts_with(R"({"type":"SessionList")")) << next->substr(0, 200);
  kill("f1");
}

TEST_F(AgentSessions, FailedSpawnsAndExitedSessions) {
  DaemonClient client = daemon.connect();
  // A program that does not exist leaves no record behind.
  client.send(fmt::format(
      R"({{"type":"SpawnAgent","session_id":"x1","params":{{"agent_provider":"claude","prompt":"p","cwd":"{}",)"
      R"("executable":"{}/missing-tool"}}}})",
      work.path(), work.path()));
  const auto failed = client.read_line();
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->starts_with(R"({"type":"Error","code":"agent_spawn_failed","message":"failed to spawn agent: )"))
      << *failed;
  client.send(R"({"type":"List"})");
  EXPECT_EQ(client.read_line(), R"({"type":"SessionList","sessions":[]})");

  // One that ends before naming its own session cannot be resumed.
  spawn(client, "x1", "claude", script("quiet", {"read", "exit 5"}));
  client.send(R"({"type":"AttachAgent","session_id":"x1","from_seq":0})");
  read_until(client, R"({"type":"session_ended","reason":"crashed","exit_code":5})");
  client.send(R"({"type":"AgentInput","session_id":"x1","text":"again"})");
  EXPECT_EQ(read_until(client, R"("type":"Error")"),
            R"({"type":"Error","code":"write_failed","message":"agent session has no provider session id to resume"})");

  // One that completes is listed as exited and resumes under its own id.
  DaemonClient subscribed = subscriber();
  spawn(client, "x2", "claude", script("once", {kClaudeInit, "read", claude_text("bye"), kClaudeResult, "exit 0"}));
  read_until(subscribed, R"({"type":"Exit","session_id":"x2","code":0})");
  client.send(R"({"type":"List"})");
  const std::string list = read_until(client, "SessionList");
  EXPECT_TRUE(std::regex_search(list, std::regex(R"("session_id":"x2"[^}]*"state":\{"Exited":-1\})"))) << list;
  client.send(R"({"type":"AttachAgent","session_id":"x2","from_seq":0})");
  read_until(client, R"({"type":"session_ended","reason":"completed","exit_code":0})");
  client.send(R"({"type":"AgentInput","session_id":"x2","text":"again"})");
  read_all(client, {R"({"type":"Ok"})", R"("text":"again")", R"("text":"bye")"});
  kill("x1");
  kill("x2");
}

// The daemon takes its time between marking a permission request pending and
// the rest of its handling.
class SlowPermissionAgentSessions : public AgentSessions {
 protected:
  SlowPermissionAgentSessions() : AgentSessions(with_env("ORVEL_DAEMON_TEST_PERMISSION_REQUEST_PAUSE_MS", "1500")) {}
};

// An allow_session answer given the moment its request shows as waiting still
// allows the tool for the session: the next request for it is answered by the
// daemon, never shown as waiting, and the journal says so.
TEST_F(SlowPermissionAgentSessions, AnAllowanceGivenTheMomentItsRequestWaitsIsInForce) {
  DaemonClient subscribed = subscriber();
  DaemonClient client = daemon.connect();
  spawn(client, "s1", "claude",
        script("quick", {kClaudeInit, "read", bash_permission_request("r1"), "read", bash_permission_request("r2"),
                         "read", claude_text("done"), kClaudeResult, "serve"}));
  read_until(subscribed, R"({"type":"StatusChanged","session_id":"s1","status":"waiting"})");
  client.send(R"({"type":"AgentPermission","session_id":"s1","request_id":"r1","decision":{"kind":"allow_session"}})");
  EXPECT_EQ(client.read_line(), R"({"type":"Ok"})");
  std::vector<std::string> seen;
  read_until(subscribed, R"({"type":"StatusChanged","session_id":"s1","status":"idle")", &seen);
  for (const auto& l : seen) EXPECT_EQ(l.find(R"("status":"waiting")"), std::string::npos) << l;
  client.send(R"({"type":"AttachAgent","session_id":"s1","from_seq":0})");
  const std::string snapshot = read_until(client, "AgentSnapshot");
  const auto r2 = snapshot.find(R"("type":"permission_request","request_id":"r2")");
  ASSERT_NE(r2, std::string::npos) << snapshot;
  EXPECT_NE(snapshot.find(R"({"type":"permission_resolved","request_id":"r2","decision":{"kind":"allow_session"}})", r2),
            std::string::npos)
      << snapshot;
  kill("s1");
}

class StalledAgentSessions : public AgentSessions {
 protected:
  StalledAgentSessions() : AgentSessions(with_env("ORVEL_DAEMON_TEST_SUBSCRIBER_MAILBOX_MAX_BYTES", "65536")) {}
};

TEST_F(StalledAgentSessions, AToolThatNeverReadsAndAClientThatNeverReadsStallNothingElse) {
  DaemonClient control = daemon.connect();
  // A tool that never reads its stdin, fed 1 MiB.
  spawn(control, "s1", "claude", script("deaf", {kClaudeInit, "sleep 60000"}));
  DaemonClient feeder = daemon.connect();
  feeder.send(fmt::format(R"({{"type":"AgentInput","session_id":"s1","text":"{}"}})", std::string(1 << 20, 'x')));
  // The kill below is to find that input under way: the tool's stdin holds
  // a good part of it, far more than the prompt written at the spawn (the pipe
  // looked at through /proc, and let go at once so that the kill still breaks it).
  control.send(R"({"type":"List"})");
  std::smatch pid;
  const std::string list = read_until(control, "SessionList");
  ASSERT_TRUE(std::regex_search(list, pid, std::regex(R"("session_id":"s1","pid":(\d+))"))) << list;
  const std::string deaf_stdin = "/proc/" + pid[1].str() + "/fd/0";
  ASSERT_TRUE(test_support::wait_for([&] {
    const int fd = ::open(deaf_stdin.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    int queued = 0;
    const bool some = fd >= 0 && ::ioctl(fd, FIONREAD, &queued) == 0 && queued >= 32768;
    if (fd >= 0) ::close(fd);
    return some;
  }));
  // A client that never reads, attached to a tool that prints a lot.
  spawn(control, "f1", "claude", script("flood", {kClaudeInit, "read", "flood 20000", "serve"}));
  DaemonClient stuck = daemon.connect();
  stuck.send(R"({"type":"AttachAgent","session_id":"f1","from_seq":0})");

  // Everything else keeps answering.
  for (int round = 0; round < 3; ++round) {
    control.send(R"({"type":"List"})");
    const auto list = control.read_line(20s);
    ASSERT_TRUE(list && list->starts_with(R"({"type":"SessionList")"));
  }
  spawn(control, "n1", "claude", script("serve", {kClaudeInit, "serve"}));
  control.send(R"({"type":"AgentInput","session_id":"n1","text":"still there?"})");
  EXPECT_EQ(control.read_line(20s), R"({"type":"Ok"})");
  control.send(R"({"type":"AttachAgent","session_id":"n1","from_seq":0})");
  read_until(control, R"("text":"reply 1")");

  // The client that fell behind is told where to attach again (once it reads).
  wait_log(R"(\[agent\] client of session f1 fell \d+ bytes behind)");
  read_until(stuck, R"({"type":"Error","code":"write_failed","message":"agent session f1 detached this client: )");
  // The kill ends the stuck input (stdin closed, or the tool's end of the pipe gone).
  kill("s1");
  const auto failed = feeder.read_line(20s);
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->starts_with(R"({"type":"Error","code":"write_failed","message":"failed to write agent input: )"))
      << *failed;
  kill("f1");
  kill("n1");
}

}  // namespace
}  // namespace orvel::daemon
