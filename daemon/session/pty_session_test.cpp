// PTY sessions of the real daemon, driven through its socket: Spawn, the input
// commands, the output task's replies and pacing, exit codes, the child's
// environment, and what a killed daemon leaves behind.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "daemon/protocol/protocol.h"
#include "testing/daemon_commands.h"
#include "testing/daemon_harness.h"
#include "testing/files.h"
#include "testing/wait.h"

namespace orvel::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::created_line;
using test_support::DaemonClient;
using test_support::DaemonHarness;
using test_support::TempDir;

std::string test_child() { return std::string(ORVEL_BINARY_DIR) + "/daemon/orvel_daemon_session_child"; }

struct SpawnOptions {
  std::vector<std::string> args{};
  std::map<std::string, std::string> env{{"PATH", "/usr/bin:/bin"}};
  std::string cwd = "/tmp";
  std::uint16_t cols = 80, rows = 24;
  bool operator_input_only = false;
};

std::string spawn_line(const std::string& id, const std::string& executable, SpawnOptions o = {}) {
  Command::Spawn s;
  s.session_id = id;
  s.executable = executable;
  s.args = std::move(o.args);
  s.cwd = std::move(o.cwd);
  s.env = std::move(o.env);
  s.cols = o.cols;
  s.rows = o.rows;
  s.operator_input_only = o.operator_input_only;
  return command_to_json_string(Command{std::move(s)});
}

template <typename C>
std::string input_line(const std::string& id, std::string_view data) {
  C c;
  c.session_id = id;
  c.data.assign(data.begin(), data.end());
  return command_to_json_string(Command{std::move(c)});
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

using test_support::wait_for;

// The next line that is not a SessionCreated of the event broadcast.
std::optional<std::string> next_exit(DaemonClient& subscriber) {
  for (;;) {
    auto line = subscriber.read_line();
    if (!line || line->find(R"("type":"Exit")") != std::string::npos) return line;
  }
}

// Every child of a process (all its threads).
std::set<pid_t> children_of(pid_t pid) {
  std::set<pid_t> out;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(tasks, ec)) {
    std::ifstream in(task.path() / "children");
    for (pid_t child; in >> child;) out.insert(child);
  }
  return out;
}

char state_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

class PtySessions : public ::testing::Test {
 protected:
  DaemonClient subscribe() {
    auto client = daemon.connect();
    client.send(R"({"type":"Subscribe"})");
    EXPECT_EQ(client.read_line(), R"({"type":"Ok"})");
    return client;
  }

  static DaemonHarness::Options options() {
    DaemonHarness::Options o;
    o.env = {{"NO_COLOR", "1"}, {"no_color", "2"}};
    return o;
  }
  DaemonHarness daemon{options()};
  TempDir dir{"pty-sessions"};
};

TEST_F(PtySessions, SpawnsAndTakesSubmittedInput) {
  auto subscriber = subscribe();
  auto client = daemon.connect();
  const std::string out = dir / "o";
  client.send(spawn_line("s1", "/bin/sh",
                         {.args = {"-c", "stty raw -echo; head -c 6 > \"$OUT\""},
                          .env = {{"OUT", out}, {"PATH", "/usr/bin:/bin"}}}));
  EXPECT_EQ(client.read_line(), created_line("s1"));
  EXPECT_EQ(subscriber.read_line(), created_line("s1"));
  // The shell opens the file once the terminal is raw: input sent earlier would
  // meet the line discipline's CR-to-NL translation.
  ASSERT_TRUE(wait_for([&] { return fs::exists(out); }));
  client.send(input_line<Command::SubmitInput>("s1", "hello"));
  EXPECT_EQ(client.read_line(), R"({"type":"Ok"})");
  // "killed" false is never written.
  EXPECT_EQ(subscriber.read_line(), R"({"type":"Exit","session_id":"s1","code":0})");
  EXPECT_EQ(read_file(out), "hello\r");
}

TEST_F(PtySessions, RefusesWhatItMustRefuse) {
  auto client = daemon.connect();
  client.send(spawn_line("S1", "/bin/sh"));
  EXPECT_EQ(client.read_line(), R"({"type":"Error","code":"pty_spawn_failed","message":"invalid session id: \"S1\""})");
  client.send(spawn_line("z", "/bin/sh", {.cols = 0}));
  EXPECT_EQ(client.read_line(),
            R"x({"type":"Error","code":"pty_spawn_failed","message":"failed to spawn PTY: terminal size 0x24 is out of range (1 to 2000 columns, 1 to 1000 rows)"})x");
  client.send(spawn_line("z", "/bin/sh", {.cols = 65535, .rows = 65535}));
  EXPECT_NE(client.read_line()->find("out of range"), std::string::npos);

  client.send(spawn_line("s1", "/bin/sh", {.args = {"-c", "read x"}}));
  EXPECT_EQ(client.read_line(), created_line("s1"));
  client.send(spawn_line("s1", "/bin/sh"));
  EXPECT_EQ(client.read_line(),
            R"({"type":"Error","code":"session_already_exists","message":"session already exists: s1"})");

  client.send(input_line<Command::Input>("nope", "x"));
  EXPECT_EQ(client.read_line(), R"({"type":"Error","code":"session_not_found","message":"session not found: nope"})");
  client.send(input_line<Command::InputNoReply>("nope", "x"));
  EXPECT_EQ(client.read_line(), R"({"type":"Error","code":"session_not_found","message":"session not found: nope"})");

  client.send(spawn_line("p1", "/bin/sh", {.args = {"-c", "read x"}, .operator_input_only = true}));
  EXPECT_EQ(client.read_line(), created_line("p1"));
  client.send(input_line<Command::Input>("p1", "x"));
  EXPECT_EQ(client.read_line(),
            R"({"type":"Error","code":"input_unauthorized","message":"session requires authenticated operator input: p1"})");
  client.send(input_line<Command::SubmitInput>("p1", "x"));
  EXPECT_EQ(client.read_line(),
            R"({"type":"Error","code":"input_unauthorized","message":"session requires authenticated operator input: p1"})");

  // A successful InputNoReply writes nothing: the next line is the next command's.
  client.send(input_line<Command::InputNoReply>("s1", "x"));
  client.send(input_line<Command::Input>("nope", "x"));
  EXPECT_EQ(client.read_line(), R"({"type":"Error","code":"session_not_found","message":"session not found: nope"})");

  Command::InputIfSession guarded;
  guarded.session_id = "s1";
  guarded.expected_pid = 1;
  client.send(command_to_json_string(Command{guarded}));
  const auto mismatch = client.read_line();
  ASSERT_TRUE(mismatch);
  EXPECT_TRUE(mismatch->starts_with(
      R"({"type":"Error","code":"session_incarnation_mismatch","message":"session incarnation changed for s1: expected pid 1, found )"))
      << *mismatch;
}

TEST_F(PtySessions, SpawnFromAnotherProcessNeedsTheProtectedInputNegotiation) {
  const std::string socket = daemon.socket_path();
  const std::string line = spawn_line("g1", "/bin/sh");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::fork() == 0) {
      DaemonClient client(socket);
      client.send(line);
      const std::string reply = client.read_line().value_or("");
      (void)!::write(fds[1], reply.data(), reply.size());
      ::_exit(0);
    }
    ::wait(nullptr);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string reply;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(reply.starts_with(
      R"({"type":"Error","code":"protected_input_protocol_required","message":"protected-input negotiation required before PTY spawn: )"))
      << reply;
  EXPECT_TRUE(children_of(daemon.pid()).empty());
}

TEST_F(PtySessions, EveryExitCarriesTheChildsCollectedStatus) {
  auto subscriber = subscribe();
  auto client = daemon.connect();
  constexpr int kSessions = 200;
  for (int i = 0; i < kSessions; ++i) {
    const std::string id = "e" + std::to_string(i);
    client.send(spawn_line(id, "/bin/sh", {.args = {"-c", "exit 3"}}));
    ASSERT_EQ(client.read_line(), created_line(id));
  }
  std::set<std::string> seen;
  for (int i = 0; i < kSessions; ++i) {
    const auto exit = next_exit(subscriber);
    ASSERT_TRUE(exit);
    const auto event = json_deserialize_event(*exit);
    ASSERT_TRUE(event) << *exit;
    const auto& e = std::get<Event::Exit>(event->value);
    EXPECT_EQ(e.code, 3) << *exit;
    seen.insert(e.session_id);
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kSessions));
  // Every child was reaped by the daemon itself.
  EXPECT_TRUE(wait_for([&] { return children_of(daemon.pid()).empty(); }));
}

TEST_F(PtySessions, AChildThatOutlivesItsTerminalIsNeverReportedAsZero) {
  auto subscriber = subscribe();
  auto client = daemon.connect();
  // Closes its terminal, exits a moment later: the exit code is still collected.
  client.send(spawn_line("c1", "/bin/sh", {.args = {"-c", "exec </dev/null >/dev/null 2>&1; sleep 0.1; exit 5"}}));
  EXPECT_EQ(client.read_line(), created_line("c1"));
  EXPECT_EQ(next_exit(subscriber), R"({"type":"Exit","session_id":"c1","code":5})");
  // Goes on running: handed to the reaper, and the unknown status is -1.
  client.send(spawn_line("c2", "/bin/sh", {.args = {"-c", "exec </dev/null >/dev/null 2>&1; sleep 3"}}));
  EXPECT_EQ(client.read_line(), created_line("c2"));
  EXPECT_EQ(next_exit(subscriber), R"({"type":"Exit","session_id":"c2","code":-1})");
  // The reaper collects it once it ends.
  EXPECT_TRUE(wait_for([&] { return children_of(daemon.pid()).empty(); }));
}

// A program that cannot start is refused with the system's reason: no
// session, no event, no child left; the id stays free for one that starts.
TEST_F(PtySessions, RefusesAProgramThatCannotStart) {
  auto subscriber = subscribe();
  auto client = daemon.connect();
  const std::pair<std::string, std::string> cases[] = {
      {"/nonexistent/program", "No such file or directory (os error 2)"},
      {"no-such-program-anywhere", "No such file or directory (os error 2)"},
      {"/etc/passwd", "Permission denied (os error 13)"},
      {"/tmp", "Permission denied (os error 13)"},
  };
  for (const auto& [program, reason] : cases) {
    SCOPED_TRACE(program);
    client.send(spawn_line("x1", program));
    EXPECT_EQ(client.read_line(),
              R"({"type":"Error","code":"pty_spawn_failed","message":"failed to spawn PTY: )" + reason + R"("})");
  }
  EXPECT_TRUE(children_of(daemon.pid()).empty());
  client.send(R"({"type":"List"})");
  EXPECT_EQ(client.read_line(), R"({"type":"SessionList","sessions":[]})");
  client.send(spawn_line("x1", "/bin/sh", {.args = {"-c", "exit 4"}}));
  EXPECT_EQ(client.read_line(), created_line("x1"));
  // The first event the subscriber sees is the one that started.
  EXPECT_EQ(subscriber.read_line(), created_line("x1"));
  EXPECT_EQ(next_exit(subscriber), R"({"type":"Exit","session_id":"x1","code":4})");
}

TEST_F(PtySessions, RefusesNulBytesWithoutStartingAChild) {
  auto client = daemon.connect();
  const std::string nul("a\0b", 3);
  const std::pair<SpawnOptions, std::string> cases[] = {
      {{.args = {"-c", nul}}, "failed to spawn PTY: argument 1 contains NUL byte"},
      {{.env = {{"K", nul}}}, "failed to spawn PTY: environment value for K contains NUL byte"},
      {{.cwd = "/tmp" + nul}, "failed to spawn PTY: cwd contains NUL byte"},
  };
  for (const auto& [options, text] : cases) {
    client.send(spawn_line("n1", "/bin/sh", options));
    EXPECT_EQ(client.read_line(), R"({"type":"Error","code":"pty_spawn_failed","message":")" + text + R"("})");
  }
  EXPECT_TRUE(children_of(daemon.pid()).empty());
  // The id stays free.
  client.send(spawn_line("n1", "/bin/sh", {.args = {"-c", "exit 0"}}));
  EXPECT_EQ(client.read_line(), created_line("n1"));
}

TEST_F(PtySessions, ChildEnvironmentDropsTheDaemonsOwnKeys) {
  auto subscriber = subscribe();
  auto client = daemon.connect();
  const std::string a = dir / "a", b = dir / "b";
  client.send(spawn_line("v1", "/bin/sh",
                         {.args = {"-c", "printf '%s|%s' \"$NO_COLOR\" \"$no_color\" > \"$OUT\""},
                          .env = {{"OUT", a}}}));
  EXPECT_EQ(client.read_line(), created_line("v1"));
  client.send(spawn_line("v2", "/bin/sh",
                         {.args = {"-c", "printf '%s|%s' \"$NO_COLOR\" \"$no_color\" > \"$OUT\""},
                          .env = {{"OUT", b}, {"NO_COLOR", "3"}}}));
  EXPECT_EQ(client.read_line(), created_line("v2"));
  ASSERT_TRUE(next_exit(subscriber));
  ASSERT_TRUE(next_exit(subscriber));
  EXPECT_EQ(read_file(a), "|2");
  EXPECT_EQ(read_file(b), "3|2");
}

TEST_F(PtySessions, TheChildHoldsNothingOfTheDaemonButItsTerminal) {
  auto subscriber = subscribe();
  auto client = daemon.connect();
  const std::string out = dir / "fds";
  client.send(spawn_line("f1", test_child(), {.args = {"fds", out}}));
  EXPECT_EQ(client.read_line(), created_line("f1"));
  ASSERT_TRUE(next_exit(subscriber));
  std::istringstream lines(read_file(out));
  std::map<int, std::string> fds;
  for (std::string line; std::getline(lines, line);) {
    fds[std::stoi(line)] = line.substr(line.find(' ') + 1);
  }
  ASSERT_EQ(fds.size(), 3u) << read_file(out);
  for (const auto& [fd, target] : fds) {
    EXPECT_LE(fd, 2) << target;
    EXPECT_TRUE(target.starts_with("/dev/pts/")) << fd << " " << target;
    EXPECT_EQ(target, fds.begin()->second);
  }
}

TEST_F(PtySessions, NoSizeBeyondSpawnsBoundEntersAnywhere) {
  auto client = daemon.connect();
  const std::string out = dir / "size";
  client.send(spawn_line("z1", "/bin/sh",
                         {.args = {"-c", "read line; stty size > \"$OUT\""},
                          .env = {{"OUT", out}, {"PATH", "/usr/bin:/bin"}}}));
  EXPECT_EQ(client.read_line(), created_line("z1"));
  Command::SeedSnapshot seed;
  seed.session_id = "z2";
  seed.snapshot.cols = 4000;
  seed.snapshot.rows = 2000;
  const struct {
    std::string line, size;
  } cases[] = {
      {R"({"type":"Resize","session_id":"z1","cols":4000,"rows":2000})", "4000x2000"},
      {R"({"type":"ResizeNoReply","session_id":"z1","cols":65535,"rows":1})", "65535x1"},
      {R"({"type":"RegisterViewer","session_id":"z1","viewer_id":"v","role":"local","generation":1,"cols":2001,"rows":50,"visible":true})",
       "2001x50"},
      {command_to_json_string(Command{seed}), "4000x2000"},
  };
  for (const auto& c : cases) {
    client.send(c.line);
    EXPECT_EQ(client.read_line(), R"({"type":"Error","message":"terminal size )" + c.size +
                                      R"x( is out of range (1 to 2000 columns, 1 to 1000 rows)"})x")
        << c.line;
  }
  client.send(R"({"type":"Resize","session_id":"z1","cols":2000,"rows":1000})");
  EXPECT_EQ(client.read_line(), R"({"type":"Ok"})");
  client.send(input_line<Command::SubmitInput>("z1", "x"));
  EXPECT_EQ(client.read_line(), R"({"type":"Ok"})");
  // The shell makes the file after reading the line, maybe well after the Ok.
  ASSERT_TRUE(wait_for([&] { return fs::exists(out) && read_file(out).ends_with("\n"); }));
  EXPECT_EQ(read_file(out), "1000 2000\n");
}

TEST_F(PtySessions, AnswersTerminalQueriesWhileNoClientEmulates) {
  auto subscriber = subscribe();
  auto client = daemon.connect();
  const std::string out = dir / "answer";
  client.send(spawn_line("q1", test_child(), {.args = {"query", out}}));
  EXPECT_EQ(client.read_line(), created_line("q1"));
  ASSERT_TRUE(next_exit(subscriber));
  const std::string answer = read_file(out);
  EXPECT_TRUE(answer.starts_with("\x1b[?") && answer.ends_with("c")) << answer;
}

TEST_F(PtySessions, PacesLogicalMessages) {
  auto subscriber = subscribe();
  auto client = daemon.connect();
  const std::string out = dir / "stamps";
  client.send(spawn_line("t1", test_child(), {.args = {"stamp", out, "4"}}));
  EXPECT_EQ(client.read_line(), created_line("t1"));
  ASSERT_TRUE(wait_for([&] { return fs::exists(out); }));  // created once the terminal is raw
  client.send(input_line<Command::SubmitInput>("t1", "ab"));
  EXPECT_EQ(client.read_line(), R"({"type":"Ok"})");
  client.send(input_line<Command::InputNoReply>("t1", "z"));
  ASSERT_TRUE(next_exit(subscriber));
  std::istringstream in(read_file(out));
  std::vector<std::pair<long, int>> stamps;
  for (long ms; in >> ms;) {
    int byte = 0;
    in >> byte;
    stamps.emplace_back(ms, byte);
  }
  ASSERT_EQ(stamps.size(), 4u);
  EXPECT_EQ(stamps[0].second, 'a');
  EXPECT_EQ(stamps[2].second, '\r');
  EXPECT_EQ(stamps[3].second, 'z');
  // 150 ms after the body and after the submission (measured by the child, so
  // with a margin for a late first read).
  EXPECT_GE(stamps[2].first - stamps[1].first, 100);
  EXPECT_GE(stamps[3].first - stamps[2].first, 100);
}

// Input goes to the PTY at once while the session has nothing queued, and is
// queued behind whatever the child has not taken yet: the child reads every
// byte in the order sent, across both paths and a large input that fills the
// terminal half way.
TEST_F(PtySessions, KeepsInputInOrderWhetherWrittenAtOnceOrQueued) {
  auto subscriber = subscribe();
  auto client = daemon.connect();
  const std::string out = dir / "o", ready = dir / "ready", go = dir / "go";
  std::string big(300 * 1024, ' ');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  const std::vector<std::pair<bool, std::string>> inputs = {
      {true, "first"}, {false, "second"}, {false, big}, {false, "third"}, {false, "FOURTH"}, {true, "last"}};
  std::string expected;
  for (const auto& [acked, text] : inputs) expected += text;
  client.send(spawn_line("o1", "/bin/sh",
                         {.args = {"-c", "stty raw -echo; touch \"$READY\"; while [ ! -e \"$GO\" ]; do sleep 0.02; "
                                         "done; exec head -c " + std::to_string(expected.size()) + " > \"$OUT\""},
                          .env = {{"OUT", out}, {"READY", ready}, {"GO", go}, {"PATH", "/usr/bin:/bin"}}}));
  EXPECT_EQ(client.read_line(), created_line("o1"));
  ASSERT_TRUE(wait_for([&] { return fs::exists(ready); }));
  for (const auto& [acked, text] : inputs) {
    if (&text == &inputs.back().second) {
      std::ofstream{go};  // the child reads from here on
    }
    client.send(acked ? input_line<Command::Input>("o1", text) : input_line<Command::InputNoReply>("o1", text));
    if (acked) {
      EXPECT_EQ(client.read_line(), R"({"type":"Ok"})");
    }
  }
  EXPECT_EQ(next_exit(subscriber), R"({"type":"Exit","session_id":"o1","code":0})");
  const std::string got = read_file(out);
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "first difference at byte "
                               << std::mismatch(got.begin(), got.end(), expected.begin()).first - got.begin();
}

TEST(PtySessionsCrash, AKilledDaemonLeavesNoZombieAndNoHalfWrittenFile) {
  // Orphans of the daemon come to this process, which reaps them.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  std::vector<pid_t> sessions;
  {
    DaemonHarness daemon;
    const std::string daemon_dir = daemon.daemon_dir();
    auto subscriber = daemon.connect();
    subscriber.send(R"({"type":"Subscribe"})");
    EXPECT_EQ(subscriber.read_line(), R"({"type":"Ok"})");
    auto client = daemon.connect();
    for (int i = 0; i < 5; ++i) {
      const std::string id = "r" + std::to_string(i);
      client.send(spawn_line(id, "/bin/sh", {.args = {"-c", "while :; do echo tick; sleep 0.01; done"}}));
      ASSERT_EQ(client.read_line(), created_line(id));
    }
    for (int i = 0; i < 5; ++i) {
      const std::string id = "d" + std::to_string(i);
      client.send(spawn_line(id, "/bin/sh", {.args = {"-c", "exit 1"}}));
      ASSERT_EQ(client.read_line(), created_line(id));
    }
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(next_exit(subscriber));
    // Exited children were reaped; only the five running ones remain.
    ASSERT_TRUE(wait_for([&] { return children_of(daemon.pid()).size() == 5; }));
    for (pid_t child : children_of(daemon.pid())) {
      EXPECT_NE(state_of(child), 'Z');
      sessions.push_back(child);
    }
    daemon.signal(SIGKILL);
    ASSERT_TRUE(daemon.wait_exit());
    for (const auto& entry : fs::recursive_directory_iterator(daemon_dir)) {
      const std::string name = entry.path().filename().string();
      EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    }
  }
  // Their terminals hung up: every session ends and is reaped here.
  for (pid_t child : sessions) {
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
}  // namespace orvel::daemon
