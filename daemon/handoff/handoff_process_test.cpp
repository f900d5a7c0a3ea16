// Handoff between two real orvel-daemon processes, both started by the test
// (their launcher): the successor's pid-file check, the old daemon's refusals,
// takeover, rollback and the ambiguous failures that leave the old daemon in
// charge.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/protocol/protocol.h"
#include "recovery-protocol/recovery_protocol.h"
#include "testing/daemon_harness.h"
#include "testing/daemon_commands.h"
#include "testing/screen_copy.h"
#include "testing/wait.h"

namespace orvel::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::DaemonHarness;
using test_support::input_line;
using test_support::spawn_line;
using test_support::read_file;
using test_support::Screen;
using test_support::TempDir;

// The audit records ("event=...") one process wrote, in order.
std::vector<std::string> audit_of(const DaemonHarness& daemon, pid_t pid) {
  std::vector<std::string> out;
  const std::regex prefix(R"(^at_ms=\d+ pid=(\d+) (event=.*)$)");
  std::istringstream lines(daemon.audit_text());
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_match(line, m, prefix) && m[1] == std::to_string(pid)) out.push_back(m[2]);
  }
  return out;
}

bool has_event(const std::vector<std::string>& events, const std::string& start) {
  for (const auto& e : events) {
    if (e.starts_with(start)) return true;
  }
  return false;
}

std::string dump(const std::vector<std::string>& events) {
  std::string out;
  for (const auto& e : events) out += e + "\n";
  return out;
}

// A pid that no process has (a child that has exited and was reaped).
pid_t dead_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// A second daemon of the first one's directories.
DaemonHarness::Options successor_of(const DaemonHarness& old,
                                    std::vector<std::pair<std::string, std::string>> env = {}) {
  return {.args = {}, .env = std::move(env), .unset = {}, .daemon_dir = old.daemon_dir(), .runtime_dir = old.runtime_dir(),
          .wait_until_serving = false};
}

// ---------------------------------------------------------------- live sessions



std::string submit_line(const std::string& id, std::string_view text) {
  Command::SubmitInput c;
  c.session_id = id;
  c.data.assign(text.begin(), text.end());
  return command_to_json_string(Command{std::move(c)});
}

std::string recovery_service() { return std::string(ORVEL_BINARY_DIR) + "/terminal-recovery/orvel-terminal-recovery"; }

std::size_t occurrences(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

std::string fake_agent() { return std::string(ORVEL_BINARY_DIR) + "/daemon/agent/orvel_daemon_agent_fake_tool"; }

std::string spawn_agent_line(const std::string& id, const std::string& script_path) {
  return fmt::format(
      R"({{"type":"SpawnAgent","session_id":"{}","params":{{"agent_provider":"claude","prompt":"hello","cwd":"/tmp",)"
      R"("env":{{"FAKE_AGENT_SCRIPT":"{}"}},"executable":"{}"}}}})",
      id, script_path, fake_agent());
}

Event event_of(const std::optional<std::string>& line) {
  EXPECT_TRUE(line.has_value());
  if (!line) return Event{Event::Ok{}};
  auto e = json_deserialize_event(*line);
  EXPECT_TRUE(e.has_value()) << *line;
  return e ? std::move(*e) : Event{Event::Ok{}};
}

std::optional<std::string> ask(const DaemonHarness& daemon, const std::string& line) {
  auto c = daemon.connect();
  c.send(line);
  return c.read_line();
}

// Reads Output events of the client until their text holds `needle`.
bool output_until(test_support::DaemonClient& client, std::string_view needle) {
  std::string seen;
  for (;;) {
    auto line = client.read_line(30s);
    if (!line) return false;
    const Event e = event_of(line);
    if (const auto* o = std::get_if<Event::Output>(&e.value)) {
      seen.append(o->data.begin(), o->data.end());
      if (seen.find(needle) != std::string::npos) return true;
    }
  }
}

// Lines until one holds `needle`.
std::optional<std::string> line_with(test_support::DaemonClient& client, std::string_view needle) {
  for (;;) {
    auto line = client.read_line(30s);
    if (!line || line->find(needle) != std::string::npos) return line;
  }
}

std::optional<SessionInfo> listed(const DaemonHarness& daemon, const std::string& id) {
  const Event e = event_of(ask(daemon, R"({"type":"List"})"));
  if (const auto* list = std::get_if<Event::SessionList>(&e.value)) {
    for (const auto& s : list->sessions) {
      if (s.session_id == id) return s;
    }
  }
  return std::nullopt;
}

// A daemon with a PTY session "s1" running cat (the terminal echoes input) and
// a client attached to it.
struct WithTerminal {
  DaemonHarness daemon;
  test_support::DaemonClient viewer;

  explicit WithTerminal(DaemonHarness::Options options = {}) : daemon(std::move(options)), viewer(daemon.connect()) {
    EXPECT_EQ(ask(daemon, spawn_line("s1", "exec cat")), R"({"type":"SessionCreated","session_id":"s1"})");
    viewer.send(R"({"type":"AttachSnapshot","session_id":"s1","emulate_terminal":false})");
    EXPECT_TRUE(line_with(viewer, R"("type":"Snapshot")"));
  }
  // Input through a connection of its own; true once the viewer saw it echoed.
  bool echoed(const DaemonHarness& through, const std::string& text) {
    EXPECT_EQ(ask(through, input_line("s1", text + "\r")), R"({"type":"Ok"})");
    return output_until(viewer, text);
  }
};

TEST(HandoffTakeover, LiveTerminalAndAgentSessionsMoveToTheSuccessor) {
  TempDir work("orvel-handoff-agent");
  const std::string script = work.write("serve", "serve\n");
  DaemonHarness a;
  auto viewer = a.connect();
  EXPECT_EQ(ask(a, spawn_line("s1", "exec cat")), R"({"type":"SessionCreated","session_id":"s1"})");
  viewer.send(R"({"type":"AttachSnapshot","session_id":"s1","emulate_terminal":false})");
  ASSERT_TRUE(line_with(viewer, R"("type":"Snapshot")"));
  EXPECT_EQ(ask(a, input_line("s1", "before handoff\r")), R"({"type":"Ok"})");
  ASSERT_TRUE(output_until(viewer, "before handoff"));
  auto agent_client = a.connect();
  agent_client.send(spawn_agent_line("a1", script));
  EXPECT_EQ(agent_client.read_line(), R"({"type":"SessionCreated","session_id":"a1"})");
  agent_client.send(R"({"type":"AttachAgent","session_id":"a1","from_seq":0})");
  ASSERT_TRUE(line_with(agent_client, R"("type":"turn_completed")"));
  const auto before = listed(a, "s1");
  ASSERT_TRUE(before);

  DaemonHarness b(successor_of(a));
  ASSERT_TRUE(b.wait_serving()) << b.stderr_text();
  EXPECT_EQ(a.wait_exit(), 0) << a.stderr_text();
  EXPECT_EQ(read_file(a.daemon_dir() + "/daemon.pid"), std::to_string(b.pid()));
  const std::string old_pid = std::to_string(a.pid());
  const auto events = audit_of(b, b.pid());
  EXPECT_TRUE(has_event(events, "event=handoff_attempt old_pid=" + old_pid + " mode=transactional-v3 "))
      << dump(events);
  EXPECT_TRUE(has_event(events, "event=handoff_adopted old_pid=" + old_pid +
                                    R"( mode=transactional-v3 sessions=["s1", "a1"])"))
      << dump(events);
  EXPECT_TRUE(b.wait_audit(R"( pty_sessions=["s1"] agent_sessions=["a1"])"));

  // The same child, the screen the old daemon had, input still echoed.
  const auto after = listed(b, "s1");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->pid, before->pid);
  EXPECT_EQ(::kill(static_cast<pid_t>(after->pid), 0), 0);
  const Event snap = event_of(ask(b, R"({"type":"Snapshot","session_id":"s1"})"));
  const auto* snapshot = std::get_if<Event::Snapshot>(&snap.value);
  ASSERT_TRUE(snapshot);
  EXPECT_NE(snapshot->snapshot.vt.find("before handoff"), std::string::npos);
  auto new_viewer = b.connect();
  new_viewer.send(R"({"type":"AttachSnapshot","session_id":"s1","emulate_terminal":false})");
  ASSERT_TRUE(line_with(new_viewer, R"("type":"Snapshot")"));
  EXPECT_EQ(ask(b, input_line("s1", "after handoff\r")), R"({"type":"Ok"})");
  EXPECT_TRUE(output_until(new_viewer, "after handoff"));

  // The agent's journal goes on where it was, with the same tool process.
  auto agent_again = b.connect();
  agent_again.send(R"({"type":"AttachAgent","session_id":"a1","from_seq":0})");
  const auto history = line_with(agent_again, R"("type":"AgentSnapshot")");
  ASSERT_TRUE(history);
  EXPECT_NE(history->find(R"("text":"reply 1")"), std::string::npos) << *history;
  agent_again.send(R"({"type":"AgentInput","session_id":"a1","text":"more"})");
  const auto reply = line_with(agent_again, R"("type":"assistant_text")");
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->find(R"("text":"reply 2")"), std::string::npos) << *reply;
}

std::optional<std::string> screen_of(const DaemonHarness& daemon, const std::string& id) {
  const auto line = ask(daemon, fmt::format(R"({{"type":"Snapshot","session_id":"{}"}})", id));
  if (!line) return std::nullopt;
  auto e = json_deserialize_event(*line);
  if (!e) return std::nullopt;
  const auto* snapshot = std::get_if<Event::Snapshot>(&e->value);
  if (snapshot == nullptr) return std::nullopt;
  return snapshot->snapshot.vt;
}

bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 3000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

using Env = std::vector<std::pair<std::string, std::string>>;

// After the crash of a daemon whose recovery service mirrored s1: the screen
// the next daemon in its directories recovers, once it shows `last` (the
// service persists once its input ends).
std::string recovered_screen(const DaemonHarness& crashed, const Env& recovery, const std::string& last) {
  DaemonHarness next({.env = recovery, .daemon_dir = crashed.daemon_dir(), .runtime_dir = crashed.runtime_dir()});
  std::string screen;
  EXPECT_TRUE(eventually([&] {
    screen = screen_of(next, "s1").value_or("");
    return screen.find(last) != std::string::npos;
  })) << screen;
  return screen;
}

// The successor registers an adopted terminal with its recovery service,
// seeded with the handed screen, and mirrors what follows: after the
// successor's crash, the next daemon recovers both.
TEST(HandoffTakeover, AnAdoptedTerminalIsMirroredBySuccessorsRecoveryService) {
  const std::vector<std::pair<std::string, std::string>> recovery = {{"ORVEL_TERMINAL_RECOVERY_BIN", recovery_service()}};
  WithTerminal a({.env = recovery});
  ASSERT_TRUE(a.echoed(a.daemon, "before handoff"));
  DaemonHarness b(successor_of(a.daemon, recovery));
  ASSERT_TRUE(b.wait_serving()) << b.stderr_text();
  EXPECT_EQ(a.daemon.wait_exit(), 0);
  const auto child = listed(b, "s1");
  ASSERT_TRUE(child);
  auto viewer = b.connect();
  viewer.send(R"({"type":"AttachSnapshot","session_id":"s1","emulate_terminal":false})");
  ASSERT_TRUE(line_with(viewer, R"("type":"Snapshot")"));
  EXPECT_EQ(ask(b, input_line("s1", "after handoff\r")), R"({"type":"Ok"})");
  ASSERT_TRUE(output_until(viewer, "after handoff"));
  // The service answers a request after every chunk queued before it.
  (void)ask(b, R"({"type":"Snapshot","session_id":"probe"})");
  b.signal(SIGKILL);
  ASSERT_TRUE(b.wait_exit());

  const std::string screen = recovered_screen(a.daemon, recovery, "after handoff");
  EXPECT_NE(screen.find("before handoff"), std::string::npos) << screen;
  // The child lost its terminal with the successor; make sure it is gone.
  std::ifstream comm("/proc/" + std::to_string(child->pid) + "/comm");
  if (std::string name; std::getline(comm, name) && name == "cat") ::kill(static_cast<pid_t>(child->pid), SIGKILL);
}

// Once the successor serves, every recovery file of a handed session is the one
// it placed: the old daemon's service wrote what it held and was gone before the
// old daemon exited, instead of writing at the end of its input, after the
// successor's files. (The test takes orphans in: a service that outlives its
// daemon becomes the test's child.)
TEST(HandoffTakeover, EveryRecoveryFileAfterTheHandoffIsTheSuccessors) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct Reset {
    ~Reset() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  } reset;
  const std::vector<std::pair<std::string, std::string>> recovery = {{"ORVEL_TERMINAL_RECOVERY_BIN", recovery_service()}};
  DaemonHarness a({.env = recovery});
  TempDir work("orvel-handoff-recovery-files");
  const std::vector<std::string> ids = {"r0", "r1", "r2"};
  auto c = a.connect();
  for (const auto& id : ids) {
    // A history of some size: the old service has unsaved screens to write.
    const std::string written = work / id;
    c.send(spawn_line(id, fmt::format("seq 1 3000; : > {}; exec cat", written), 120, 40));
    ASSERT_EQ(c.read_line(), R"({"type":"SessionCreated","session_id":")" + id + R"("})");
    ASSERT_TRUE(test_support::wait_for([&] { return ::access(written.c_str(), F_OK) == 0; }));
  }
  // The service answers a request after every chunk queued before it.
  (void)ask(a, R"({"type":"Snapshot","session_id":"probe"})");
  const pid_t old_service = test_support::child_running(a.pid(), recovery_service());
  ASSERT_GT(old_service, 0);

  DaemonHarness b(successor_of(a, recovery));
  ASSERT_TRUE(b.wait_serving()) << b.stderr_text();
  EXPECT_EQ(a.wait_exit(), 0) << a.stderr_text();
  // The old daemon reaped its service: it never became the test's orphan.
  int status = 0;
  const pid_t orphan = ::waitpid(old_service, &status, WNOHANG);
  EXPECT_EQ(orphan, -1) << "the old recovery service outlived its daemon";
  if (orphan == 0) ::waitpid(old_service, &status, 0);  // let it write what it writes
  EXPECT_NE(a.log_text().find("[handoff] complete, exiting in 500ms"), std::string::npos);
  // The successor placed them once told of the commit, before the old daemon
  // exited: it wrote none of them itself.
  EXPECT_NE(b.log_text().find("[handoff] placed the handed sessions' recovery files (all: true)"), std::string::npos);
  EXPECT_NE(a.log_text().find("[handoff] successor placed the recovery files of the handed sessions"),
            std::string::npos)
      << a.log_text();

  // Each file is the successor's seed of the handed screen (saved at 0), not a
  // save of the old service (saved at its clock).
  for (const auto& id : ids) {
    const std::string file = read_file(a.daemon_dir() + "/terminal-recovery/" + id + ".json");
    EXPECT_NE(file.find(R"("savedAt":0,)"), std::string::npos) << id << ": " << file.substr(0, 200) << "..."
                                                               << file.substr(file.size() > 200 ? file.size() - 200 : 0);
    EXPECT_NE(file.find("3000"), std::string::npos) << id;
  }
  for (const auto& id : ids) {
    if (const auto s = listed(b, id)) ::kill(static_cast<pid_t>(s->pid), SIGKILL);
  }
}

// The successor serves without waiting for its recovery service to take the
// handed sessions (a service that never answers here): what a client asks
// meanwhile is answered from the successor's own terminals, whole, and the
// sessions take input and stream as before.
TEST(HandoffTakeover, TheSuccessorServesBeforeItsRecoveryServiceHasCaughtUp) {
  const std::vector<std::pair<std::string, std::string>> recovery = {{"ORVEL_TERMINAL_RECOVERY_BIN", recovery_service()}};
  DaemonHarness a({.env = recovery});
  TempDir work("orvel-handoff-deaf-recovery");
  const std::vector<std::string> ids = {"d0", "d1", "d2"};
  for (const auto& id : ids) {
    const std::string written = work / id;
    EXPECT_EQ(ask(a, spawn_line(id, fmt::format("seq 1 2000; : > {}; exec cat", written))),
              R"({"type":"SessionCreated","session_id":")" + id + R"("})");
    ASSERT_TRUE(test_support::wait_for([&] { return ::access(written.c_str(), F_OK) == 0; }));
  }
  // Reads its commands and answers none (its answer pipe kept open); ends with its input.
  const std::string deaf = work.write("deaf-recovery", "#!/bin/sh\nexec 3>&1 > /dev/null\nexec cat\n");
  ASSERT_EQ(::chmod(deaf.c_str(), 0700), 0);

  DaemonHarness b(successor_of(a, {{"ORVEL_TERMINAL_RECOVERY_BIN", deaf}}));
  // Each unanswered registration would hold start-up 20 s and more.
  ASSERT_TRUE(b.wait_serving(15s)) << b.stderr_text();
  EXPECT_EQ(a.wait_exit(), 0) << a.stderr_text();
  for (const auto& id : ids) {
    const auto screen = screen_of(b, id);
    ASSERT_TRUE(screen) << id;
    EXPECT_NE(screen->find("2000"), std::string::npos) << id;
    auto viewer = b.connect();
    viewer.send(fmt::format(R"({{"type":"AttachSnapshot","session_id":"{}","emulate_terminal":false}})", id));
    const auto attached = line_with(viewer, R"("type":"Snapshot")");
    ASSERT_TRUE(attached) << id;
    EXPECT_NE(attached->find("2000"), std::string::npos) << id;
    EXPECT_EQ(ask(b, input_line(id, "after handoff " + id + "\r")), R"({"type":"Ok"})");
    EXPECT_TRUE(output_until(viewer, "after handoff " + id)) << id;
  }
  for (const auto& id : ids) {
    if (const auto s = listed(b, id)) ::kill(static_cast<pid_t>(s->pid), SIGKILL);
  }
}

// Logical messages still queued when a handoff starts go to the successor,
// which writes each once; the old daemon does not first write them all (ten
// take three seconds, longer than its readers may take to settle).
TEST(HandoffTakeover, QueuedLogicalMessagesAreWrittenOnceBySuccessor) {
  WithTerminal a;
  std::vector<test_support::DaemonClient> senders;
  for (int i = 1; i <= 10; ++i) {
    senders.push_back(a.daemon.connect());
    senders.back().send(submit_line("s1", fmt::format("msg-{:02}", i)));
  }
  ASSERT_TRUE(output_until(a.viewer, "msg-"));
  DaemonHarness b(successor_of(a.daemon));
  ASSERT_TRUE(b.wait_serving()) << b.stderr_text();
  EXPECT_EQ(a.daemon.wait_exit(), 0);
  std::string screen;
  // Each one echoed by the terminal and printed by cat.
  const auto all_written = [&] {
    screen = screen_of(b, "s1").value_or("");
    for (int i = 1; i <= 10; ++i) {
      if (occurrences(screen, fmt::format("msg-{:02}", i)) < 2) return false;
    }
    return true;
  };
  ASSERT_TRUE(eventually(all_written)) << screen;
  std::this_thread::sleep_for(500ms);  // a message written twice would show by now
  screen = screen_of(b, "s1").value_or("");
  for (int i = 1; i <= 10; ++i) EXPECT_EQ(occurrences(screen, fmt::format("msg-{:02}", i)), 2u) << i << "\n" << screen;
  // Each sender learns that its message was delivered, whichever daemon wrote it:
  // a failure would make it send the message again.
  for (auto& sender : senders) EXPECT_EQ(sender.read_line(), R"({"type":"Ok"})");
}

std::optional<TerminalSnapshot> snapshot_of(const DaemonHarness& daemon, const std::string& id) {
  const Event e = event_of(ask(daemon, fmt::format(R"({{"type":"Snapshot","session_id":"{}"}})", id)));
  if (const auto* s = std::get_if<Event::Snapshot>(&e.value)) return s->snapshot;
  return std::nullopt;
}

// Records of whole histories make a HandoffReady line of several times the
// successor's first room for it (its pages are faulted in ahead of the reads
// from there on), from more sessions than the old daemon snapshots at once
// (its records' buffers go round): every row of every history reaches the
// successor as it was, each session with its child.
TEST(HandoffTakeover, EveryHistoryRowOfALongLineReachesTheSuccessor) {
  DaemonHarness a;
  TempDir work("orvel-handoff-long-line");
  const int kSessions = static_cast<int>(std::max(6u, std::thread::hardware_concurrency() + 2));
  const int kLines = 54000 / kSessions;
  const std::string filler(190, 'y');
  auto c = a.connect();
  for (int i = 0; i < kSessions; ++i) {
    const std::string id = fmt::format("long{}", i);
    const std::string written = work / id;
    // About 11 MB of records in all.
    c.send(spawn_line(id, fmt::format("seq -f '%05g{}{}' 1 {}; : > {}; exec cat", i, filler, kLines, written), 200,
                      40));
    ASSERT_EQ(c.read_line(), R"({"type":"SessionCreated","session_id":")" + id + R"("})");
    ASSERT_TRUE(test_support::wait_for([&] { return ::access(written.c_str(), F_OK) == 0; }, 300s));
  }
  std::vector<std::vector<std::string>> before;
  std::vector<std::uint32_t> children;
  for (int i = 0; i < kSessions; ++i) {
    const std::string id = fmt::format("long{}", i);
    const auto snapshot = snapshot_of(a, id);
    ASSERT_TRUE(snapshot);
    before.push_back(Screen(*snapshot).rows());
    const auto listed_before = listed(a, id);
    ASSERT_TRUE(listed_before);
    children.push_back(listed_before->pid);
  }

  DaemonHarness b(successor_of(a));
  ASSERT_TRUE(b.wait_serving(120s)) << b.stderr_text();
  EXPECT_EQ(a.wait_exit(180s), 0) << a.stderr_text();
  for (int i = 0; i < kSessions; ++i) {
    const std::string id = fmt::format("long{}", i);
    const auto snapshot = snapshot_of(b, id);
    ASSERT_TRUE(snapshot) << id;
    const auto rows = Screen(*snapshot).rows();
    EXPECT_EQ(rows, before[i]) << id;
    // The history the child printed, line for line (all of it fits).
    ASSERT_GE(rows.size(), static_cast<std::size_t>(kLines)) << id;
    for (int n = 1; n <= kLines; ++n) {
      ASSERT_EQ(rows[static_cast<std::size_t>(n - 1)], fmt::format("{:05}{}{}", n, i, filler)) << id;
    }
    const auto listed_after = listed(b, id);
    ASSERT_TRUE(listed_after) << id;
    EXPECT_EQ(listed_after->pid, children[i]) << id;
  }
  for (const std::uint32_t pid : children) ::kill(static_cast<pid_t>(pid), SIGKILL);
}

// A successor that stops reading in the middle of the sessions' records (here
// it stops itself) holds nothing for long: the old daemon gives the write up,
// rolls back, and serves and shuts down as before.
TEST(HandoffRollback, ASuccessorThatStopsReadingTheRecordsIsGivenUp) {
  WithTerminal a;
  TempDir work("orvel-handoff-wide");
  // Screens and history wide enough that the records overflow the socket's
  // buffers (a few MiB each way). A file tells that a session's child has
  // written it all (snapshots to look for it cost seconds each under the
  // sanitizers).
  auto c = a.daemon.connect();
  for (int i = 0; i < 6; ++i) {
    const std::string id = fmt::format("wide{}", i);
    const std::string written = work / id;
    c.send(spawn_line(id, fmt::format("head -c 1800000 /dev/urandom | base64 -w 200; : > {}; exec cat", written), 220,
                      50));
    ASSERT_EQ(c.read_line(), R"({"type":"SessionCreated","session_id":")" + id + R"("})");
    ASSERT_TRUE(test_support::wait_for([&] { return ::access(written.c_str(), F_OK) == 0; }, 300s));
  }
  DaemonHarness b(successor_of(a.daemon, {{"ORVEL_TEST_HANDOFF_STOP_AFTER_REQUEST", "1"}}));
  ASSERT_TRUE(a.daemon.wait_audit("event=handoff_rolled_back reason=", 120s)) << a.daemon.audit_text();
  // Records larger than the socket's buffers stall their write (reason
  // handoff_ready_write_failed); smaller ones wait for the ack (ack_timeout).
  EXPECT_NE(a.daemon.audit_text().find("reason=handoff_ready_write_failed"), std::string::npos) << a.daemon.audit_text();
  EXPECT_TRUE(a.echoed(a.daemon, "after rollback"));
  EXPECT_EQ(ask(a.daemon, spawn_line("s2", "exec cat")), R"({"type":"SessionCreated","session_id":"s2"})");
  b.signal(SIGKILL);
  a.daemon.signal(SIGTERM);
  EXPECT_EQ(a.daemon.wait_exit(60s), 0);
}

// Once the handoff is committed the old daemon reads nothing more from a
// handed agent's pipes: half a line written between the commit and the old
// daemon's exit reaches the successor with its other half.
TEST(HandoffTakeover, AnAgentLineWrittenAfterTheCommitReachesSuccessorWhole) {
  TempDir work("orvel-handoff-agent-line");
  const std::string first = work / "first-half";
  const std::string second = work / "second-half";
  const std::string script = work.write(
      "script", fmt::format("out {{\"type\":\"assistant\",\"message\":{{\"content\":[{{\"type\":\"text\",\"text\":\"ready\"}}]}}}}\n"
                            "wait-file {}\n"
                            "raw-out {{\"type\":\"assistant\",\"message\":{{\"content\":[{{\"type\":\"text\",\"text\":\"split \n"
                            "wait-file {}\n"
                            "raw-out line\"}}]}}}}\\n\n"
                            "serve\n",
                            first, second));
  // Time enough between the commit and the old daemon's exit.
  DaemonHarness a({.env = {{"ORVEL_TEST_HANDOFF_RELEASE_DELAY_MS", "1500"}}});
  auto client = a.connect();
  client.send(spawn_agent_line("a1", script));
  EXPECT_EQ(client.read_line(), R"({"type":"SessionCreated","session_id":"a1"})");
  client.send(R"({"type":"AttachAgent","session_id":"a1","from_seq":0})");
  ASSERT_TRUE(line_with(client, R"("text":"ready")"));

  DaemonHarness b(successor_of(a));
  ASSERT_TRUE(a.wait_audit("event=handoff_committed "));
  test_support::write_file(first, "");
  ASSERT_TRUE(b.wait_serving()) << b.stderr_text();
  EXPECT_EQ(a.wait_exit(), 0);
  test_support::write_file(second, "");
  auto again = b.connect();
  again.send(R"({"type":"AttachAgent","session_id":"a1","from_seq":0})");
  const auto whole = line_with(again, R"("text":"split line")");
  EXPECT_TRUE(whole);
}

// Half an agent line already read by the old daemon when a handoff asks for
// the gate: the old daemon reads on until the rest comes, so the line is
// published once, whole (the successor would get only the rest otherwise).
TEST(HandoffTakeover, HalfAnAgentLineReadBeforeTheHandoffIsPublishedWholeOnce) {
  TempDir work("orvel-handoff-half-line");
  const std::string first = work / "first-half";
  const std::string second = work / "second-half";
  const std::string script = work.write(
      "script", fmt::format("out {{\"type\":\"assistant\",\"message\":{{\"content\":[{{\"type\":\"text\",\"text\":\"ready\"}}]}}}}\n"
                            "wait-file {}\n"
                            "raw-out {{\"type\":\"assistant\",\"message\":{{\"content\":[{{\"type\":\"text\",\"text\":\"split \n"
                            "wait-file {}\n"
                            "raw-out line\"}}]}}}}\\n\n"
                            "out {{\"type\":\"assistant\",\"message\":{{\"content\":[{{\"type\":\"text\",\"text\":\"after\"}}]}}}}\n"
                            "serve\n",
                            first, second));
  DaemonHarness a;
  auto client = a.connect();
  client.send(spawn_agent_line("a1", script));
  EXPECT_EQ(client.read_line(), R"({"type":"SessionCreated","session_id":"a1"})");
  client.send(R"({"type":"AttachAgent","session_id":"a1","from_seq":0})");
  ASSERT_TRUE(line_with(client, R"("text":"ready")"));
  test_support::write_file(first, "");
  // Time for the old daemon to read the first half (had it not, the half would
  // simply pass to the successor: the test would prove nothing, not fail).
  std::this_thread::sleep_for(300ms);

  DaemonHarness b(successor_of(a));
  ASSERT_TRUE(a.wait_audit("event=handoff_authorized "));
  test_support::write_file(second, "");
  ASSERT_TRUE(b.wait_serving()) << b.stderr_text();
  EXPECT_EQ(a.wait_exit(), 0);
  auto again = b.connect();
  again.send(R"({"type":"AttachAgent","session_id":"a1","from_seq":0})");
  std::string replay;
  for (auto line = again.read_line(30s); line; line = again.read_line(30s)) {
    replay += *line + "\n";
    if (line->find(R"("text":"after")") != std::string::npos) break;
  }
  EXPECT_EQ(occurrences(replay, R"("text":"split line")"), 1u) << replay;
  EXPECT_EQ(occurrences(replay, R"("text":"after")"), 1u) << replay;
}

TEST(HandoffRefusals, AnAttachedViewerKeepsItsOutputWhenANonSuccessorAsks) {
  WithTerminal a;
  auto client = a.daemon.connect();
  client.send(R"({"type":"Handoff","version":3})");
  const auto reply = client.read_line();
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->find("handoff successor is not authorized: "), std::string::npos) << *reply;
  EXPECT_TRUE(a.echoed(a.daemon, "still streaming"));
}

TEST(HandoffRollback, ASuccessorGoneBeforeItsAckLeavesTheSessionStreaming) {
  WithTerminal a;
  DaemonHarness b(successor_of(a.daemon, {{"ORVEL_TEST_HANDOFF_ACK_DELAY_MS", "60000"}}));
  for (int i = 0; i < 3000 && b.stderr_text().find("TEST HOOK: delaying adoption") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  b.signal(SIGKILL);
  ASSERT_TRUE(a.daemon.wait_audit(
      R"(event=handoff_rolled_back reason=disconnect_before_ack sessions_retained=["s1"])"));
  EXPECT_TRUE(a.echoed(a.daemon, "after rollback"));
  EXPECT_EQ(ask(a.daemon, spawn_line("s2", "exec cat")), R"({"type":"SessionCreated","session_id":"s2"})");
}

TEST(HandoffStartup, PidFilesThatNameNoPredecessor) {
  const std::string dead = std::to_string(dead_pid());
  struct Case {
    std::optional<std::string> content;  // none: no file
    std::string audit;
  };
  const Case cases[] = {
      {std::nullopt, "event=handoff_skipped reason=no_pid_file error="},
      {"1", R"(event=handoff_skipped reason=invalid_pid_file content="1")"},
      {"0", R"(event=handoff_skipped reason=invalid_pid_file content="0")"},
      {"-5", R"(event=handoff_skipped reason=invalid_pid_file content="-5")"},
      {"abc", R"(event=handoff_skipped reason=invalid_pid_file content="abc")"},
      {"", R"(event=handoff_skipped reason=invalid_pid_file content="")"},
      {"4294967297", R"(event=handoff_skipped reason=invalid_pid_file content="4294967297")"},
      {" +" + dead + " \n", "event=handoff_skipped reason=incumbent_not_running old_pid=" + dead + " observed=None"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content.value_or("<no file>"));
    TempDir dir("orvel-handoff-pid");
    if (c.content) test_support::write_file(dir / "daemon.pid", *c.content);
    DaemonHarness::Options options;
    options.daemon_dir = dir.path();
    DaemonHarness daemon(options);
    const auto events = audit_of(daemon, daemon.pid());
    ASSERT_GE(events.size(), 4u) << dump(events);
    EXPECT_EQ(events[2], "event=handoff_check pid_file=" + dir / "daemon.pid" + " socket=" + daemon.socket_path());
    EXPECT_TRUE(events[3].starts_with(c.audit)) << events[3];
    EXPECT_EQ(read_file(dir / "daemon.pid"), std::to_string(daemon.pid()));
  }
}

TEST(HandoffRefusals, VersionMismatchAndAClientThatIsNoSuccessor) {
  DaemonHarness daemon;
  auto client = daemon.connect();
  client.send(R"({"type":"Handoff","version":4})");
  EXPECT_EQ(client.read_line(),
            R"({"type":"Error","code":"handoff_version_mismatch","message":"handoff version mismatch: expected 3 or 2, got 4"})");
  ASSERT_TRUE(daemon.wait_audit("event=handoff_refused reason=version_mismatch requested_version=4"));

  // The test process runs another executable than the daemon.
  client.send(R"({"type":"Handoff","version":3})");
  const auto reply = client.read_line();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->starts_with(R"({"type":"Error","code":"handoff_unauthorized","message":"handoff successor is )"
                                 R"(not authorized: successor executable mismatch (expected )"))
      << *reply;
  ASSERT_TRUE(daemon.wait_audit("event=handoff_refused reason=unauthorized error=successor executable mismatch"));
  // The connection stays usable and nothing was frozen.
  client.send(R"({"type":"List"})");
  EXPECT_EQ(client.read_line(), R"({"type":"SessionList","sessions":[]})");
  const auto events = audit_of(daemon, daemon.pid());
  EXPECT_TRUE(has_event(events, "event=handoff_request_received version=4 current_version=3")) << dump(events);
  EXPECT_FALSE(has_event(events, "event=handoff_snapshot")) << dump(events);
}

TEST(HandoffTakeover, ASuccessorTakesOverAndTheOldDaemonExits) {
  DaemonHarness a;
  auto watcher = a.connect();
  watcher.send(R"({"type":"Subscribe"})");
  EXPECT_EQ(watcher.read_line(), R"({"type":"Ok"})");

  DaemonHarness b(successor_of(a));
  ASSERT_TRUE(b.wait_serving()) << b.stderr_text();
  EXPECT_EQ(a.wait_exit(), 0) << a.stderr_text();
  EXPECT_EQ(read_file(a.daemon_dir() + "/daemon.pid"), std::to_string(b.pid()));
  // Subscribers of the old daemon learn that it is going.
  EXPECT_EQ(watcher.read_line(), R"({"type":"ShuttingDown"})");

  const std::string old_pid = std::to_string(a.pid());
  const auto new_events = audit_of(b, b.pid());
  EXPECT_TRUE(has_event(new_events, "event=handoff_attempt old_pid=" + old_pid +
                                        " mode=transactional-v3 timeout_ms=60000"))
      << dump(new_events);
  EXPECT_TRUE(has_event(new_events, "event=handoff_adopted old_pid=" + old_pid + " mode=transactional-v3 sessions=[]"))
      << dump(new_events);
  const auto old_events = audit_of(a, a.pid());
  for (const char* event : {"event=handoff_request_received version=3 current_version=3",
                            "event=handoff_authorized successor_pid=", "event=handoff_snapshot mode=transactional-v3",
                            "event=handoff_committed successor_pid=", "event=handoff_sender_exit successor_pid="}) {
    EXPECT_TRUE(has_event(old_events, event)) << event << "\n" << dump(old_events);
  }
  auto client = b.connect();
  client.send(R"({"type":"List"})");
  EXPECT_EQ(client.read_line(), R"({"type":"SessionList","sessions":[]})");
}

// The old daemon keeps everything and the successor refuses to start.
void expect_incumbent_kept(DaemonHarness& a, DaemonHarness& b, const std::string& refusal_start) {
  EXPECT_EQ(b.wait_exit(), 1) << b.stderr_text();
  EXPECT_NE(b.stderr_text().find("orvel-daemon: refusing to start: " + refusal_start), std::string::npos)
      << b.stderr_text();
  EXPECT_TRUE(has_event(audit_of(b, b.pid()), "event=startup_aborted phase=handoff reason="));
  EXPECT_TRUE(a.running());
  EXPECT_EQ(read_file(a.daemon_dir() + "/daemon.pid"), std::to_string(a.pid()));
  struct stat st {};
  EXPECT_EQ(::stat(a.socket_path().c_str(), &st), 0);
  auto client = a.connect();
  client.send(R"({"type":"List"})");
  EXPECT_EQ(client.read_line(), R"({"type":"SessionList","sessions":[]})");
}

TEST(HandoffRollback, WrongAckVersionRollsBackAndTheSuccessorRefuses) {
  DaemonHarness a;
  DaemonHarness b(successor_of(a, {{"ORVEL_TEST_HANDOFF_ACK_VERSION", "2"}}));
  expect_incumbent_kept(a, b, "old daemon pid " + std::to_string(a.pid()) + " is alive but handoff failed ambiguously: "
                                  "old daemon pid " + std::to_string(a.pid()) + " rolled the handoff back");
  EXPECT_TRUE(a.wait_audit("event=handoff_rolled_back reason=unexpected_ack ack=HandoffAdopted { version: 2 } "
                           "sessions_retained=[]"));
}

// In front of the real recovery service: marks a FlushAndShutdown with the
// file "flushed", then holds it for `hold` seconds, answers it with an Error in
// the service's place, or kills the service, as `kind` says ("slow", "failing",
// "dying").
std::string flush_proxy(const TempDir& tmp, std::string_view kind, int hold = 8) {
  std::string act;
  if (kind == "slow") act = fmt::format("sleep {}", hold);
  if (kind == "failing") act = R"(echo '{"type":"Error","message":"disk full"}'; continue)";
  if (kind == "dying") act = R"(kill -9 "$service"; exit 0)";
  const std::string path = tmp.write(fmt::format("{}-flush-service", kind), fmt::format(R"SH(#!/bin/bash
fifo=$(mktemp -u {0}/in.XXXXXX)
mkfifo -m 600 "$fifo"
"{1}" < "$fifo" &
service=$!
exec 3> "$fifo"
rm -f "$fifo"
while IFS= read -r line; do
  case "$line" in
    *'"type":"FlushAndShutdown"'*)
      touch {0}/flushed; {2}
      printf '%s\n' "$line" >&3
      break ;;
  esac
  printf '%s\n' "$line" >&3
done
exec 3>&-
wait
)SH",
                                                                             tmp.path(), recovery_service(), act));
  ::chmod(path.c_str(), 0755);
  return path;
}

// The numbers of the "tick N" rows of a screen, in order.
std::vector<int> ticks_of(const std::vector<std::string>& rows) {
  std::vector<int> out;
  for (const auto& row : rows) {
    if (row.starts_with("tick ")) out.push_back(std::atoi(row.c_str() + 5));
  }
  return out;
}

// The last tick a viewer of the printing session has seen so far, reading
// until it has seen one past `after`.
int tick_after(test_support::DaemonClient& viewer, int after, std::string& seen) {
  for (;;) {
    auto line = viewer.read_line(30s);
    if (!line) return -1;
    const Event e = event_of(line);
    if (const auto* o = std::get_if<Event::Output>(&e.value)) seen.append(o->data.begin(), o->data.end());
    const auto at = seen.rfind("tick ");
    const auto end = at == std::string::npos ? at : seen.find('\n', at);
    if (end == std::string::npos) continue;
    const int n = std::atoi(seen.c_str() + at + 5);
    if (n > after) return n;
  }
}

// How many times the real recovery service of a daemon directory has started.
// The recovery service's log, empty until the service has first started (a
// Spawn does not wait for it).
std::string recovery_log(const DaemonHarness& daemon) {
  const std::string path = daemon.daemon_dir() + "/terminal-recovery/orvel-terminal-recovery.log";
  return ::access(path.c_str(), F_OK) == 0 ? read_file(path) : std::string();
}

std::size_t recovery_starts(const DaemonHarness& daemon) { return occurrences(recovery_log(daemon), "startup: pid="); }

// The pid of the real recovery service of a daemon directory (its last start).
pid_t service_pid(const DaemonHarness& daemon) {
  const std::string log = recovery_log(daemon);
  const auto at = log.rfind("startup: pid=");
  return at == std::string::npos ? 0 : static_cast<pid_t>(std::atoi(log.c_str() + at + 13));
}

// Whether the process has exited (reaped, or a zombie).
bool gone(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return true;
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// Starts "s2", printing "tick N" lines every `every` seconds, and attaches
// `printer` to it; the last tick the printer saw once a few were printed.
int start_ticker(const DaemonHarness& daemon, test_support::DaemonClient& printer, std::string& printed,
                 std::string_view every = "0.05") {
  EXPECT_EQ(ask(daemon, spawn_line("s2", fmt::format("i=0; while :; do i=$((i+1)); echo \"tick $i\"; sleep {}; done",
                                                     every))),
            R"({"type":"SessionCreated","session_id":"s2"})");
  printer.send(R"({"type":"AttachSnapshot","session_id":"s2","emulate_terminal":false})");
  EXPECT_TRUE(line_with(printer, R"("type":"Snapshot")"));
  return tick_after(printer, 5, printed);
}

// A daemon of the old one's directories recovers "s2" from the files (once
// they show tick `at_least`), every tick from 1 in order.
void expect_every_tick_recovered(const DaemonHarness& next, int at_least) {
  std::vector<int> ticks;
  // The service that wrote them may still be writing (at the end of its input).
  EXPECT_TRUE(eventually([&] {
    const Event e = event_of(ask(next, R"({"type":"Snapshot","session_id":"s2"})"));
    const auto* snapshot = std::get_if<Event::Snapshot>(&e.value);
    ticks = snapshot != nullptr ? ticks_of(Screen(snapshot->snapshot).rows()) : std::vector<int>{};
    return !ticks.empty() && ticks.back() >= at_least;
  })) << (ticks.empty() ? -1 : ticks.back()) << " of " << at_least;
  for (std::size_t i = 0; i < ticks.size(); ++i) ASSERT_EQ(ticks[i], static_cast<int>(i) + 1) << "a line is missing";
}

// A fresh daemon of the old one's directories, with the real recovery service.
DaemonHarness::Options next_of(const DaemonHarness& old) {
  return {.env = {{"ORVEL_TERMINAL_RECOVERY_BIN", recovery_service()}},
          .daemon_dir = old.daemon_dir(),
          .runtime_dir = old.runtime_dir()};
}

// The handoff rolls back (the successor's acknowledgement is refused) and the
// old daemon carries on as before, its recovery service too, whatever a flush
// of that service would do (be held 8 s, fail, kill the service): the same
// service mirrors through the freeze and after it and is never asked to
// flush. Input typed during the freeze is answered at the rollback, the
// printing session goes on, and after the old daemon's end (a crash, or a
// SIGTERM whose flush fails) the next daemon recovers every line printed
// before, during and after the handoff, in order. The successor leaves none
// of the recovery files it had staged.
TEST(HandoffRollback, TheRecoveryServiceMirrorsOnThroughARollback) {
  struct Variant {
    const char* flush;
    int stop_signal;
  };
  for (const Variant variant : {Variant{"slow", SIGKILL}, Variant{"failing", SIGTERM}, Variant{"dying", SIGKILL}}) {
    SCOPED_TRACE(variant.flush);
    TempDir tmp("rollback-recovery");
    const Env recovery = {{"ORVEL_TERMINAL_RECOVERY_BIN", flush_proxy(tmp, variant.flush)}};
    WithTerminal a({.env = recovery});
    ASSERT_TRUE(a.echoed(a.daemon, "before handoff"));
    auto printer = a.daemon.connect();
    std::string printed;
    ASSERT_GT(start_ticker(a.daemon, printer, printed), 5);
    ASSERT_TRUE(eventually([&] { return recovery_starts(a.daemon) == 1; }));

    auto env = recovery;
    env.emplace_back("ORVEL_TEST_HANDOFF_ACK_VERSION", "2");
    env.emplace_back("ORVEL_TEST_HANDOFF_ACK_DELAY_MS", "1000");
    DaemonHarness b(successor_of(a.daemon, env));
    ASSERT_TRUE(eventually([&] { return b.stderr_text().find("TEST HOOK: delaying adoption") != std::string::npos; }))
        << b.stderr_text();
    EXPECT_EQ(ask(a.daemon, input_line("s1", "typed in the freeze\r")), R"({"type":"Ok"})");
    ASSERT_TRUE(output_until(a.viewer, "typed in the freeze"));
    EXPECT_EQ(b.wait_exit(), 1) << b.stderr_text();
    ASSERT_TRUE(a.daemon.wait_audit("event=handoff_rolled_back reason=unexpected_ack"));
    const int at_rollback = tick_after(printer, 0, printed);
    ASSERT_TRUE(a.echoed(a.daemon, "typed after the rollback"));
    EXPECT_GT(tick_after(printer, at_rollback + 3, printed), at_rollback + 3);
    EXPECT_FALSE(fs::exists(tmp / "flushed")) << "the service was asked to flush";
    EXPECT_EQ(recovery_starts(a.daemon), 1u) << "the service was replaced";
    for (const auto& entry : fs::directory_iterator(a.daemon.daemon_dir() + "/terminal-recovery")) {
      EXPECT_EQ(entry.path().filename().string().find(".tmp-" + std::to_string(b.pid()) + "-"), std::string::npos)
          << entry.path();
    }

    // A viewer sees a chunk before it goes to the service: once a later one is
    // seen, the one before is queued for it (each session's chunks are handled
    // one after another), and the service answers a request after every
    // chunk queued before it.
    const int last = tick_after(printer, 0, printed);
    EXPECT_GT(tick_after(printer, last, printed), last);
    ASSERT_TRUE(a.echoed(a.daemon, "sync"));
    (void)ask(a.daemon, R"({"type":"Snapshot","session_id":"probe"})");
    const auto child = listed(a.daemon, "s1");
    const pid_t service = service_pid(a.daemon);
    ASSERT_GT(service, 0);
    a.daemon.signal(variant.stop_signal);
    ASSERT_TRUE(a.daemon.wait_exit());
    // The service writes its files at the end of its input (or of the flush),
    // then exits.
    ASSERT_TRUE(test_support::wait_for([&] { return gone(service); }, 120s));
    DaemonHarness next(next_of(a.daemon));
    expect_every_tick_recovered(next, last);
    const std::string screen = screen_of(next, "s1").value_or("");
    for (const char* typed : {"before handoff", "typed in the freeze", "typed after the rollback"}) {
      EXPECT_NE(screen.find(typed), std::string::npos) << typed << ": " << screen;
    }
    if (child) ::kill(static_cast<pid_t>(child->pid), SIGKILL);
  }
}

// The last tick a viewer of the printing session saw before its daemon went
// (its connection ends then).
int last_tick_until_end(test_support::DaemonClient& viewer, std::string& seen) {
  (void)tick_after(viewer, std::numeric_limits<int>::max(), seen);
  int last = -1;
  std::istringstream lines(seen);
  for (std::string line; std::getline(lines, line);) {
    if (!lines.eof() && line.starts_with("tick ")) last = std::atoi(line.c_str() + 5);
  }
  return last;
}

// The successor dies right after the commit (killed while the old daemon
// delays its release), before it could place the files of the sessions it
// took: each of them still has a whole file, from the old daemon's service
// (its flush writes every session) or, when that flush fails or its service
// dies in it, from the old daemon's own screens. So it has when the successor
// stops at the commit and is killed only after the old daemon has gone: the
// old daemon does not leave the files to a successor that has not said they
// are in place. The next daemon recovers every line the old daemon showed, in
// order.
TEST(HandoffTakeover, ASuccessorThatDiesOrStallsAfterTheCommitLeavesEveryHandedSessionItsFile) {
  struct Variant {
    const char* flush;
    bool stall;
  };
  for (const Variant v : {Variant{"", false}, Variant{"failing", false}, Variant{"dying", false}, Variant{"", true}}) {
    SCOPED_TRACE(fmt::format("flush {} stall {}", v.flush, v.stall));
    TempDir tmp("successor-dies");
    Env env = {{"ORVEL_TERMINAL_RECOVERY_BIN", *v.flush ? flush_proxy(tmp, v.flush) : recovery_service()},
               {"ORVEL_TEST_HANDOFF_RELEASE_DELAY_MS", "1500"}};
    WithTerminal a({.env = env});
    ASSERT_TRUE(a.echoed(a.daemon, "before handoff"));
    auto printer = a.daemon.connect();
    std::string printed;
    ASSERT_GT(start_ticker(a.daemon, printer, printed, "0.025"), 5);
    const auto children = {listed(a.daemon, "s1"), listed(a.daemon, "s2")};

    DaemonHarness b(successor_of(a.daemon, {{"ORVEL_TERMINAL_RECOVERY_BIN", recovery_service()}}));
    ASSERT_TRUE(a.daemon.wait_audit("event=handoff_committed")) << b.stderr_text();
    if (v.stall) {
      b.signal(SIGSTOP);
      EXPECT_EQ(a.daemon.wait_exit(), 0);
      b.signal(SIGKILL);
      ASSERT_TRUE(b.wait_exit());
    } else {
      b.signal(SIGKILL);
      ASSERT_TRUE(b.wait_exit());
      EXPECT_EQ(a.daemon.wait_exit(), 0);
    }
    // Every tick the viewer saw was on the screen handed over.
    const int shown = last_tick_until_end(printer, printed);

    DaemonHarness next(next_of(a.daemon));
    expect_every_tick_recovered(next, shown);
    EXPECT_NE(screen_of(next, "s1").value_or("").find("before handoff"), std::string::npos);
    for (const auto& child : children) {
      if (child) ::kill(static_cast<pid_t>(child->pid), SIGKILL);
    }
  }
}

// The recovery service of the build under test (ORVEL_BINARY_DIR, as the
// daemon's, so that an older build can be run through the same scenario).
std::string service_binary() {
  const char* dir = std::getenv("ORVEL_BINARY_DIR");
  return dir != nullptr ? std::string(dir) + "/terminal-recovery/orvel-terminal-recovery" : recovery_service();
}

// The rows of a recovery file's screen (its history, then its screen).
std::vector<std::string> file_rows(const std::string& path) {
  auto file = json::from_text<recovery_protocol::RecoverySnapshot>(read_file(path));
  if (!file) return {};
  TerminalSnapshot snapshot;
  snapshot.rows = file->rows;
  snapshot.cols = file->cols;
  snapshot.cursor_row = file->cursor_row.value_or(0);
  snapshot.cursor_col = file->cursor_col.value_or(0);
  snapshot.cursor_visible = file->cursor_visible.value_or(true);
  snapshot.vt = file->serialized;
  return Screen(snapshot).rows();
}

// The numbers of the rows of `rows` that start with `prefix`, in order, and
// whether they follow one another without a gap.
std::vector<int> numbered(const std::vector<std::string>& rows, std::string_view prefix) {
  std::vector<int> out;
  for (const auto& row : rows) {
    if (row.starts_with(prefix)) out.push_back(std::atoi(row.c_str() + prefix.size()));
  }
  return out;
}
std::string gaps_of(const std::vector<int>& numbers) {
  std::string out;
  for (std::size_t i = 1; i < numbers.size(); ++i) {
    if (numbers[i] != numbers[i - 1] + 1) out += fmt::format(" {}..{}", numbers[i - 1], numbers[i]);
  }
  return out;
}

// Waits until the process, a child of the test's (an orphan it took in), has exited.
bool reaped(pid_t pid) {
  return test_support::wait_for([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }, 120s);
}

// The old daemon's recovery service outlives it, behind (stopped while a
// session floods its queue, so that it misses part of it), and runs once the
// successor has placed its files: at the end of its input it writes none of
// them over (a file keeps the successor's seed) and makes none, and the
// successor's own service, started only then, resumes from the seed: after
// the successor's crash the next daemon recovers every line, without a gap.
// Whether the old daemon is killed at its commit, or stopped there and killed
// by the successor after its grace; also with 30 sessions printing, the old
// service left to itself.
TEST(HandoffTakeover, AServiceThatOutlivesItsDaemonWritesNothingOverTheSuccessorsFiles) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct Reset {
    ~Reset() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  } reset;
  struct Row {
    const char* name;
    int printers;
    int burst;  // lines a printer prints at once, every 10 ms
    bool stop_service;
    int at_commit;  // SIGKILL, or SIGSTOP (the successor kills it)
  };
  // The issue's 30 flooding sessions with ORVEL_TEST_FLOODING_SESSIONS=30.
  const int flooding = std::atoi(std::getenv("ORVEL_TEST_FLOODING_SESSIONS") ?: "8");
  for (const Row row : {Row{"killed at its commit", 1, 1, true, SIGKILL},
                        Row{"stopped at its commit", 1, 1, true, SIGSTOP},
                        Row{"flooding, killed at its commit", flooding, 200, false, SIGKILL}}) {
    SCOPED_TRACE(row.name);
    TempDir tmp("orphan-service");
    // The successor's service starts once the gate exists (its commands wait in the pipe).
    const std::string gate = tmp / "may-start";
    const std::string gated = tmp.write("gated-service", fmt::format(R"SH(#!/bin/sh
while [ ! -e {} ]; do sleep 0.02; done
exec "{}"
)SH",
                                                                     gate, service_binary()));
    ::chmod(gated.c_str(), 0755);
    // The stopped service is the test's to resume or kill: the worker's bound
    // on a write it does not read is out of the way, also in a slow build.
    DaemonHarness a({.env = {{"ORVEL_TERMINAL_RECOVERY_BIN", service_binary()},
                             {"ORVEL_TEST_HANDOFF_RELEASE_DELAY_MS", "1500"},
                             {"ORVEL_DAEMON_TEST_RECOVERY_IO_TIMEOUT_MS", "300000"}}});
    const std::string dir = a.daemon_dir() + "/terminal-recovery";
    std::vector<std::string> printers;
    for (int i = 0; i < row.printers; ++i) {
      printers.push_back(fmt::format("p{}", i));
      EXPECT_EQ(ask(a, spawn_line(printers.back(), fmt::format("i=0; while :; do seq -f 'tick %g' $((i+1)) $((i+{0})); "
                                                               "i=$((i+{0})); sleep 0.01; done",
                                                               row.burst))),
                R"({"type":"SessionCreated","session_id":")" + printers.back() + R"("})");
    }
    const std::string flooded = tmp / "flooded";
    if (row.stop_service) {
      // Floods once told to (a request the stopped service would not answer
      // makes the daemon replace it).
      EXPECT_EQ(ask(a, spawn_line("q", fmt::format("read go; seq -f 'line %g' 1 400000; : > {}; exec cat", flooded))),
                R"({"type":"SessionCreated","session_id":"q"})");
    }
    (void)ask(a, R"({"type":"Snapshot","session_id":"probe"})");  // the service runs and has them
    const pid_t old_service = test_support::child_running(a.pid(), service_binary());
    ASSERT_GT(old_service, 0);
    if (row.stop_service) {
      ASSERT_EQ(::kill(old_service, SIGSTOP), 0);
      // More than the service's pipe and queue hold: it misses some.
      EXPECT_EQ(ask(a, input_line("q", "go\r")), R"({"type":"Ok"})");
      ASSERT_TRUE(test_support::wait_for([&] { return ::access(flooded.c_str(), F_OK) == 0; }, 120s));
    }
    ASSERT_TRUE(test_support::wait_for([&] { return snapshot_of(a, printers.back()).has_value(); }));

    DaemonHarness b(successor_of(a, {{"ORVEL_TERMINAL_RECOVERY_BIN", gated}}));
    ASSERT_TRUE(a.wait_audit("event=handoff_committed")) << b.stderr_text();
    a.signal(row.at_commit);
    ASSERT_TRUE(b.wait_serving(60s)) << b.stderr_text();
    ASSERT_TRUE(a.wait_exit(30s));
    std::vector<std::string> ids = printers;
    if (row.stop_service) ids.push_back("q");
    std::map<std::string, std::vector<std::string>> seeded;
    for (const auto& id : ids) seeded[id] = file_rows(dir + "/" + id + ".json");

    if (row.stop_service) {
      ASSERT_EQ(::kill(old_service, SIGCONT), 0);
    }
    ASSERT_TRUE(reaped(old_service));
    for (const auto& id : ids) {
      const auto rows = file_rows(dir + "/" + id + ".json");
      const auto ticks = numbered(rows, id == "q" ? "line " : "tick ");
      const auto before = numbered(seeded[id], id == "q" ? "line " : "tick ");
      EXPECT_EQ(rows, seeded[id]) << id << ": the file went from " << (before.empty() ? -1 : before.back())
                                  << " back to " << (ticks.empty() ? -1 : ticks.back()) << ", gaps:" << gaps_of(ticks);
    }

    // The successor's service starts, resuming from the seeds; the lines seen
    // by then are in it once it answers a request after them.
    test_support::write_file(gate, "");
    std::map<std::string, int> seen;
    std::vector<std::uint32_t> children;
    for (const auto& id : ids) {
      if (const auto s = listed(b, id)) children.push_back(s->pid);
    }
    // (A flood's lines after the handoff may still wait for their seed in the
    // successor when it is killed: every line up to the handoff is asked of it.)
    const std::vector<std::string> watched = row.printers == 1 ? printers : std::vector<std::string>{};
    for (const auto& id : watched) {
      const auto snapshot = snapshot_of(b, id);
      ASSERT_TRUE(snapshot) << id;
      const auto ticks = numbered(Screen(*snapshot).rows(), "tick ");
      ASSERT_FALSE(ticks.empty()) << id;
      seen[id] = ticks.back();
    }
    for (const auto& id : watched) {
      // A later line has been fed since: the one seen went to the service before it.
      ASSERT_TRUE(test_support::wait_for([&] {
        const auto now = snapshot_of(b, id);
        const auto ticks = now ? numbered(Screen(*now).rows(), "tick ") : std::vector<int>{};
        return !ticks.empty() && ticks.back() > seen[id];
      }));
    }
    (void)ask(b, R"({"type":"Snapshot","session_id":"probe"})");
    b.signal(SIGKILL);
    ASSERT_TRUE(b.wait_exit());

    DaemonHarness next({.env = {{"ORVEL_TERMINAL_RECOVERY_BIN", service_binary()}},
                        .daemon_dir = a.daemon_dir(),
                        .runtime_dir = a.runtime_dir()});
    for (const auto& id : ids) {
      std::vector<int> numbers;
      const std::string prefix = id == "q" ? "line " : "tick ";
      const auto handed = numbered(seeded[id], prefix);
      const int at_least = id == "q" ? 400000 : seen.contains(id) ? seen[id] : (handed.empty() ? 1 : handed.back());
      // The successor's service writes its files at the end of its input.
      EXPECT_TRUE(test_support::wait_for([&] {
        const auto snapshot = snapshot_of(next, id);
        numbers = snapshot ? numbered(Screen(*snapshot).rows(), prefix) : std::vector<int>{};
        // A flood's last line may have been cut mid-write by the kill ("tick 5500" after "tick 55003").
        if (numbers.size() >= 2 && numbers.back() <= numbers[numbers.size() - 2]) numbers.pop_back();
        return !numbers.empty() && numbers.back() >= at_least;
      })) << id << ": " << (numbers.empty() ? -1 : numbers.back()) << " of " << at_least;
      EXPECT_EQ(gaps_of(numbers), "") << id;
      // (A flood's first lines may have left the history.)
      if (id != "q" && row.printers == 1) {
        EXPECT_EQ(numbers.empty() ? -1 : numbers.front(), 1) << id;
      }
    }
    for (const std::uint32_t pid : children) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
}

// A successor whose recovery service cannot start (it exits at once until
// a gate exists) serves on; once a service runs, every session it took is
// given to it from the successor's screens, with what was printed since the
// handoff, so a crash of the successor then loses no line.
TEST(HandoffTakeover, TheSessionsOfASuccessorWithoutARecoveryServiceAreGivenToItOnceItRuns) {
  TempDir tmp("late-service");
  const std::string gate = tmp / "may-start";
  const std::string late = tmp.write("late-service", fmt::format(R"SH(#!/bin/sh
[ -e {0} ] || exit 1
exec "{1}"
)SH",
                                                                    gate, recovery_service()));
  ::chmod(late.c_str(), 0755);
  DaemonHarness a({.env = {{"ORVEL_TERMINAL_RECOVERY_BIN", recovery_service()}}});
  auto first_printer = a.connect();
  std::string printed;
  ASSERT_GT(start_ticker(a, first_printer, printed, "0.025"), 5);
  DaemonHarness b(successor_of(a, {{"ORVEL_TERMINAL_RECOVERY_BIN", late},
                                   {"ORVEL_DAEMON_LOG", "info,orvel_daemon::recovery=debug"}}));
  ASSERT_TRUE(b.wait_serving()) << b.stderr_text();
  auto printer = b.connect();
  printer.send(R"({"type":"AttachSnapshot","session_id":"s2","emulate_terminal":false})");
  ASSERT_TRUE(line_with(printer, R"("type":"Snapshot")"));
  printed.clear();
  ASSERT_GT(tick_after(printer, 0, printed), 0);
  ASSERT_TRUE(eventually([&] { return b.log_text().find("failed to start mirrored") != std::string::npos ||
                                      b.log_text().find("failed to start adopted session") != std::string::npos; }))
      << b.log_text();
  test_support::write_file(gate, "");
  // Given to the real service: after the last death of one that exited (each
  // is noticed before the next starts; a seed may have gone to a dying one).
  ASSERT_TRUE(eventually([&] { return recovery_starts(b) >= 1; }));
  ASSERT_TRUE(eventually([&] {
    const std::string log = b.log_text();
    const auto given = log.rfind("giving session s2 to the service from its screen");
    const auto died = log.rfind("recovery sidecar stopped");
    return given != std::string::npos && (died == std::string::npos || given > died);
  }));
  // And its last seed went to a real service (one that started, not one of
  // the refusing script's, which die before they log a start).
  ASSERT_TRUE(eventually([&] {
    const std::string log = b.log_text();
    const std::string seeded = "seed of session s2 written to the service (pid ";
    const auto at = log.rfind(seeded);
    if (at == std::string::npos) return false;
    const int pid = std::atoi(log.c_str() + at + seeded.size());
    return recovery_log(b).find(fmt::format("startup: pid={} ", pid)) != std::string::npos;
  })) << b.log_text();
  // A request the service answers comes after the seed; the ticks seen by
  // then are in the service.
  const int seen = tick_after(printer, 0, printed);
  (void)ask(b, R"({"type":"Snapshot","session_id":"probe"})");
  const auto child = listed(b, "s2");
  b.signal(SIGKILL);
  ASSERT_TRUE(b.wait_exit());
  DaemonHarness next(next_of(a));
  expect_every_tick_recovered(next, seen);
  if (child) ::kill(static_cast<pid_t>(child->pid), SIGKILL);
}

// The old daemon's recovery service flushes for 8 s at a commit: the old
// daemon stops it before the successor's patience runs out, so it exits by
// itself (status 0, not killed) and the service writes nothing more, where it
// would have written its files after the successor had placed its own.
TEST(HandoffTakeover, ASlowFlushAtTheCommitIsCutBeforeTheSuccessorsKill) {
  TempDir tmp("slow-commit-flush");
  const std::string service = tmp.write("slow-flush-service", fmt::format(R"SH(#!/bin/sh
while IFS= read -r line; do
  case "$line" in
    *'"type":"StartSession"'*) echo '{{"type":"Ok"}}' ;;
    *'"type":"FlushAndShutdown"'*) touch {0}/held; sleep 8; touch {0}/late; echo '{{"type":"Ok"}}'; exit 0 ;;
  esac
done
)SH",
                                                                          tmp.path()));
  ::chmod(service.c_str(), 0755);
  WithTerminal a({.env = {{"ORVEL_TERMINAL_RECOVERY_BIN", service}}});
  DaemonHarness b(successor_of(a.daemon, {{"ORVEL_TERMINAL_RECOVERY_BIN", recovery_service()}}));
  ASSERT_TRUE(b.wait_serving()) << b.stderr_text();
  EXPECT_EQ(a.daemon.wait_exit(), 0) << "the successor had to kill the old daemon";
  EXPECT_EQ(b.stderr_text().find("killing it"), std::string::npos) << b.stderr_text();
  EXPECT_NE(a.daemon.log_text().find("did not finish its flush within 3000ms of the acknowledgement; stopped it"),
            std::string::npos);
  ASSERT_TRUE(fs::exists(tmp / "held"));
  std::this_thread::sleep_for(9s);  // past the end of the flush it would have made
  EXPECT_FALSE(fs::exists(tmp / "late"));
  EXPECT_TRUE(listed(b, "s1"));
}

// A session whose queued input cannot be written (a terminal in raw mode that
// is never read) keeps its reader from pausing: the handoff rolls back and the
// successor is told so at once instead of waiting out its reply time.
TEST(HandoffRollback, AReaderThatCannotPauseRollsBackAndTheSuccessorHearsIt) {
  DaemonHarness a;
  auto c = a.connect();
  c.send(spawn_line("s1", "stty raw -echo; echo ready; exec sleep 600"));
  ASSERT_EQ(c.read_line(), R"({"type":"SessionCreated","session_id":"s1"})");
  ASSERT_TRUE(test_support::wait_for([&] {
    c.send(R"({"type":"Snapshot","session_id":"s1"})");
    return c.read_line().value_or("").find("ready") != std::string::npos;
  }));
  auto typist = a.connect();
  typist.send(input_line("s1", std::string(200000, 'x')));
  std::this_thread::sleep_for(500ms);  // the terminal's buffer is full
  DaemonHarness b(successor_of(a, {{"ORVEL_TEST_HANDOFF_REPLY_TIMEOUT_MS", "40000"}}));
  EXPECT_EQ(b.wait_exit(30s), 1) << b.stderr_text();
  EXPECT_NE(b.stderr_text().find("handoff failed ambiguously: old daemon refused: daemon handoff rolled back: "
                                 "terminal sessions did not pause in time; retry"),
            std::string::npos)
      << b.stderr_text();
  EXPECT_TRUE(a.wait_audit("event=handoff_rolled_back reason=pty_reader_quiesce_timeout"));
  EXPECT_TRUE(a.running());
  auto other = a.connect();
  other.send(R"({"type":"List"})");
  EXPECT_NE(other.read_line().value_or("").find(R"("session_id":"s1")"), std::string::npos);
}

TEST(HandoffRollback, SuccessorGoneBeforeItsAck) {
  DaemonHarness a;
  DaemonHarness b(successor_of(a, {{"ORVEL_TEST_HANDOFF_ACK_DELAY_MS", "60000"}}));
  // The successor holds the descriptors and sleeps before its acknowledgement.
  for (int i = 0; i < 3000 && b.stderr_text().find("TEST HOOK: delaying adoption") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(b.stderr_text().find("TEST HOOK: delaying adoption"), std::string::npos) << b.stderr_text();
  b.signal(SIGKILL);
  ASSERT_TRUE(a.wait_audit("event=handoff_rolled_back reason=disconnect_before_ack sessions_retained=[]"));
  // A later handoff starts afresh.
  DaemonHarness c(successor_of(a));
  ASSERT_TRUE(c.wait_serving()) << c.stderr_text();
  EXPECT_EQ(a.wait_exit(), 0);
}

TEST(HandoffAmbiguous, AStoppedOldDaemonKeepsItsFilesAndTheSuccessorRefuses) {
  DaemonHarness a;
  a.signal(SIGSTOP);
  DaemonHarness b(successor_of(a, {{"ORVEL_TEST_HANDOFF_REPLY_TIMEOUT_MS", "1000"}}));
  EXPECT_EQ(b.wait_exit(), 1) << b.stderr_text();
  a.signal(SIGCONT);
  expect_incumbent_kept(a, b, "old daemon pid " + std::to_string(a.pid()) +
                                  " is alive but handoff failed ambiguously: timeout reading handoff response");
  EXPECT_TRUE(has_event(audit_of(b, b.pid()), "event=handoff_aborted old_pid=" + std::to_string(a.pid()) +
                                                  " mode=transactional-v3 reason=timeout reading handoff response "
                                                  "incumbent_retained=true"));
}

// The acknowledgement is waited for as long as the successor keeps reading
// the records: one slowed down (a busy machine) past the 5 s given to the
// acknowledgement once everything is read still takes the sessions over,
// while one that stops reading is given up 5 s after its last read.
TEST(HandoffTakeover, TheAcknowledgementIsAwaitedWhileTheSuccessorKeepsReading) {
  DaemonHarness a;
  TempDir work("orvel-handoff-slow-read");
  const std::string written = work / "written";
  // A history of about a megabyte: some 8 s to read at 64 KiB every 500 ms.
  EXPECT_EQ(ask(a, spawn_line("s1", fmt::format("seq -f '%078g' 1 12000; : > {}; exec cat", written))),
            R"({"type":"SessionCreated","session_id":"s1"})");
  ASSERT_TRUE(test_support::wait_for([&] { return ::access(written.c_str(), F_OK) == 0; }, 120s));
  {
    DaemonHarness stopped(successor_of(a, {{"ORVEL_TEST_HANDOFF_STOP_AFTER_REQUEST", "1"}}));
    ASSERT_TRUE(a.wait_audit("event=handoff_rolled_back reason=ack_timeout", 60s)) << a.audit_text();
    stopped.signal(SIGKILL);
  }
  DaemonHarness b(successor_of(a, {{"ORVEL_TEST_HANDOFF_SLOW_READ_MS", "500"}}));
  ASSERT_TRUE(b.wait_serving(120s)) << b.stderr_text();
  EXPECT_EQ(a.wait_exit(), 0);
  EXPECT_NE(screen_of(b, "s1").value_or("").find(fmt::format("{:078}", 12000)), std::string::npos);
  const auto child = listed(b, "s1");
  ASSERT_TRUE(child);
  ::kill(static_cast<pid_t>(child->pid), SIGKILL);
}

TEST(HandoffAmbiguous, AnAckAfterTheOldDaemonRolledBackIsNoCommit) {
  DaemonHarness a;
  DaemonHarness b(successor_of(a, {{"ORVEL_TEST_HANDOFF_ACK_DELAY_MS", "5500"}}));
  expect_incumbent_kept(a, b, "old daemon pid " + std::to_string(a.pid()) + " is alive but handoff failed ambiguously: ");
  EXPECT_TRUE(a.wait_audit("event=handoff_rolled_back reason=ack_timeout sessions_retained=[]"));
  EXPECT_FALSE(has_event(audit_of(a, a.pid()), "event=handoff_committed"));
}

}  // namespace
}  // namespace orvel::daemon
