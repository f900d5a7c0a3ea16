// orvel-daemon as a real process: flags, start-up, its files, framing on the
// real socket, authorisation from the launcher and from other processes,
// concurrent start-ups and SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <regex>
#include <thread>

#include "daemon/log.h"
#include "daemon/paths.h"
#include "os/fd.h"
#include "testing/daemon_commands.h"
#include "testing/daemon_harness.h"
#include "testing/wait.h"

namespace orvel::daemon {
namespace {

namespace fs = std::filesystem;
using test_support::DaemonClient;
using test_support::DaemonHarness;
using test_support::in_grandchild;
using test_support::read_file;
using test_support::TempDir;

// Runs the binary with arguments and no daemon expected; returns (status, stdout).
std::pair<int, std::string> run_flags(std::vector<std::string> args) {
  int out[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const std::string bin = test_support::daemon_binary();
  std::vector<std::string> all{bin};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::execv(bin.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[1024];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

// A child process that sleeps until killed (a live process that is no daemon).
struct Sleeper {
  explicit Sleeper(const char* program = "/bin/sleep") {
    pid = ::fork();
    if (pid == 0) {
      ::execl(program, program, "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Until the child runs the program (and not a copy of the test).
    const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    for (int i = 0; i < 3000; ++i) {
      std::error_code ec;
      if (fs::read_symlink(exe, ec).filename() == fs::path(program).filename()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~Sleeper() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  pid_t pid;
};

// Lines of the audit log without their "at_ms=.. pid=.. " prefix.
std::vector<std::string> audit_events(const std::string& text) {
  std::vector<std::string> out;
  const std::regex prefix(R"(^at_ms=\d+ pid=\d+ (event=.*)$)");
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, prefix)) << line;
    out.push_back(m[1]);
  }
  return out;
}

TEST(DaemonFlags, VersionAndHelpLookOnlyAtTheFirstArgument) {
  EXPECT_EQ(run_flags({"--version", "extra"}),
            std::make_pair(0, std::string("orvel-daemon 0.0.0 (unknown @ unknown)\n")));
  EXPECT_EQ(run_flags({"-V"}), std::make_pair(0, std::string("orvel-daemon 0.0.0 (unknown @ unknown)\n")));
  const std::string usage = "orvel-daemon\n\nUsage: orvel-daemon [--version] [--help]\n";
  EXPECT_EQ(run_flags({"-h"}), std::make_pair(0, usage));
  EXPECT_EQ(run_flags({"--help"}), std::make_pair(0, usage));
  DaemonHarness daemon({.args = {"extra", "--version"}});
  EXPECT_TRUE(daemon.running());
}

TEST(DaemonStartup, PublishesPidFileSocketLogsAndAuditInOrder) {
  DaemonHarness daemon;
  const std::string pid = std::to_string(daemon.pid());
  EXPECT_EQ(read_file(daemon.daemon_dir() + "/daemon.pid"), pid);
  EXPECT_TRUE(std::regex_match(fs::path(daemon.socket_path()).filename().string(),
                               std::regex(R"(orvel-[0-9a-f]{8}\.sock)")));
  EXPECT_EQ(fs::path(daemon.socket_path()).parent_path().string(), daemon.runtime_dir());
  struct stat st {};
  ASSERT_EQ(::stat(daemon.socket_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(daemon.wait_audit("event=daemon_published"));
  const auto events = audit_events(daemon.audit_text());
  const std::vector<std::string> expected_starts = {
      "event=startup_begin daemon_dir=" + daemon.daemon_dir(), "event=logger_ready",
      "event=handoff_check ", "event=handoff_skipped reason=no_pid_file",
      "event=current_log_published ", "event=daemon_published socket=" + daemon.socket_path()};
  ASSERT_EQ(events.size(), expected_starts.size()) << daemon.audit_text();
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_TRUE(events[i].starts_with(expected_starts[i])) << events[i];
  }
  EXPECT_TRUE(events.back().ends_with("pty_sessions=[] agent_sessions=[]"));

  const std::string link = daemon.daemon_dir() + "/orvel-daemon.log";
  ASSERT_TRUE(fs::is_symlink(link));
  const std::string target = fs::read_symlink(link).string();
  EXPECT_EQ(fs::path(target).filename().string(), "orvel-daemon_" + pid + "_rCURRENT.log");
  const std::regex line_format(
      R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} [+-]\d\d:\d\d\] (ERROR|WARN|INFO|DEBUG|TRACE) \[orvel_daemon::[a-z_:]+\] daemon/[a-z_/]+\.cpp:\d+: .*)");
  std::istringstream lines(read_file(target));
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    EXPECT_TRUE(std::regex_match(line, line_format)) << line;
  }
  EXPECT_GT(count, 0);
  EXPECT_NE(read_file(target).find("orvel-daemon v0.0.0 (unknown @ unknown) starting, pid=" + pid),
            std::string::npos);
}

TEST(DaemonStartup, InvalidOrStalePidFilesDoNotBlockStartUp) {
  {
    TempDir dir("orvel-daemon-dir");
    test_support::write_file(dir / "daemon.pid", "abc");
    DaemonHarness daemon({.daemon_dir = dir.path()});
    EXPECT_NE(daemon.audit_text().find(R"(event=handoff_skipped reason=invalid_pid_file content="abc")"),
              std::string::npos);
  }
  {
    // A live process of this user that is no daemon.
    Sleeper other;
    TempDir dir("orvel-daemon-dir");
    test_support::write_file(dir / "daemon.pid", std::to_string(other.pid));
    DaemonHarness daemon({.daemon_dir = dir.path()});
    EXPECT_NE(daemon.audit_text().find("event=handoff_skipped reason=stale_pid_file old_pid=" +
                                       std::to_string(other.pid) + " detail=not_an_orvel_daemon"),
              std::string::npos)
        << daemon.audit_text();
    EXPECT_EQ(read_file(dir / "daemon.pid"), std::to_string(daemon.pid()));
  }
}

TEST(DaemonStartup, ServesWithoutAnAuditLog) {
  TempDir dir("orvel-daemon-dir");
  fs::create_directory(dir / "orvel-daemon-lifecycle.log");  // cannot be opened as a file
  DaemonHarness daemon({.daemon_dir = dir.path()});
  EXPECT_NE(daemon.stderr_text().find("orvel-daemon: failed to initialize lifecycle audit in " + dir.path() + ": "),
            std::string::npos)
      << daemon.stderr_text();
  auto client = daemon.connect();
  client.send(R"({"type":"List"})");
  EXPECT_EQ(client.read_line(), R"({"type":"SessionList","sessions":[]})");
}

// The inputs of the "failed to deserialize command: … — input: {}" lines of
// standard error, in order.
std::vector<std::string> deserialize_inputs(const std::string& err) {
  constexpr std::string_view kLine = "failed to deserialize command: ", kInput = " \u2014 input: ";
  std::vector<std::string> inputs;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(kLine)) continue;
    const auto at = line.find(kInput);
    inputs.push_back(at == std::string::npos ? "(no input: " + line + ")" : line.substr(at + kInput.size()));
  }
  return inputs;
}

TEST(DaemonFraming, RepliesInOrderAndEndsOnBadOrBlankLines) {
  DaemonHarness daemon;
  {
    auto client = daemon.connect();
    client.send(R"({"type":"Subscribe"})");
    client.send(R"({"type":"Subscribe"})");
    client.send(R"({"type":"List"})");
    EXPECT_EQ(client.read_line(), R"({"type":"Ok"})");
    EXPECT_EQ(client.read_line(), R"({"type":"Ok"})");
    EXPECT_EQ(client.read_line(), R"({"type":"SessionList","sessions":[]})");
    // A line that is no command: no reply, the connection ends.
    client.send(R"({"type":"Nope","token":"s3cr3t-value"})");
    EXPECT_TRUE(client.wait_closed());
  }
  // Each of these ends its connection unanswered; standard error names the
  // problem and the trimmed line, escaped and cut as logged values are (a
  // blank line is not reported).
  const std::string long_line = R"({"type":"Nope","pad":")" + std::string(5000, 'x') + R"("})";
  const std::string lines[] = {
      R"({"type":"Input","session_id":"x","data":"hunter2"})",
      "   ",
      "  \t" R"({"type":"list"})" "  ",
      "{\"type\":\"Nope\x01\x7f\"}",
      long_line,
  };
  for (const std::string& line : lines) {
    auto client = daemon.connect();
    client.send(line);
    EXPECT_TRUE(client.wait_closed()) << line;
  }
  {
    // The last line without a line end is still executed.
    auto client = daemon.connect();
    client.send_raw(R"({"type":"List"})");
    client.shutdown_write();
    EXPECT_EQ(client.read_line(), R"({"type":"SessionList","sessions":[]})");
    EXPECT_TRUE(client.wait_closed());
  }
  {
    // Bytes that are not UTF-8 end the connection.
    auto client = daemon.connect();
    client.send_raw("{\"type\":\"List\xff\"}\n");
    EXPECT_TRUE(client.wait_closed());
  }
  std::string err;
  EXPECT_TRUE(test_support::wait_for([&] {
    err = daemon.stderr_text();
    return err.find("stream did not contain valid UTF-8") != std::string::npos;
  })) << err;
  EXPECT_NE(err.find("failed to deserialize command: unknown variant `Nope`"), std::string::npos) << err;
  EXPECT_NE(err.find("failed to deserialize command: invalid type: string (command Input)"), std::string::npos)
      << err;
  EXPECT_NE(err.find("error reading from socket: stream did not contain valid UTF-8"), std::string::npos);
  // Keys, the type and the shape are shown; values that may be tokens or
  // keystrokes are not.
  const std::vector<std::string> inputs = {
      R"({"type":"Nope","token":"…"})",
      R"({"type":"Input","session_id":"…","data":"…"})",
      R"({"type":"list"})",
      R"({"type":"Nope\x01\x7f"})",
      R"({"type":"Nope","pad":"…"})",
  };
  EXPECT_EQ(deserialize_inputs(err), inputs) << err;
  EXPECT_EQ(err.find("s3cr3t-value"), std::string::npos) << err;
  EXPECT_EQ(err.find("hunter2"), std::string::npos) << err;
  EXPECT_TRUE(daemon.running());
}

TEST(DaemonAuthority, LauncherIsOperatorOthersAreRefused) {
  Sleeper server;  // stands in for orvel-server: runs the pinned executable
  const std::string sleep_exe = fs::canonical("/bin/sleep").string();
  DaemonHarness daemon({.env = {{"ORVEL_SERVER_EXECUTABLE", sleep_exe}}});
  auto client = daemon.connect();
  client.send(R"({"type":"AdoptOperator"})");
  EXPECT_EQ(client.read_line(), R"({"type":"Ok"})");
  for (const char* pid : {"2147483648", "4294967295"}) {
    client.send(R"({"type":"AuthorizeServer","pid":)" + std::string(pid) + "}");
    EXPECT_EQ(client.read_line(),
              R"({"type":"Error","code":"input_unauthorized","message":"orvel-server pid is out of range"})")
        << pid;
  }
  client.send(R"({"type":"AuthorizeServer","pid":)" + std::to_string(::getpid()) + "}");
  EXPECT_EQ(client.read_line(),
            R"({"type":"Error","code":"input_unauthorized","message":"orvel-server process does not match the pinned executable"})");
  client.send(R"({"type":"AuthorizeServer","pid":)" + std::to_string(server.pid) + "}");
  EXPECT_EQ(client.read_line(), R"({"type":"Ok"})");
  EXPECT_TRUE(daemon.wait_audit("event=server_authorized server_pid=" + std::to_string(server.pid) +
                                " scope=protected_system_input"));
  Sleeper second;
  client.send(R"({"type":"AuthorizeServer","pid":)" + std::to_string(second.pid) + "}");
  EXPECT_EQ(client.read_line(),
            R"({"type":"Error","code":"input_unauthorized","message":"a different live orvel-server process is already pinned"})");
  // The operator may type into sessions: the session check comes next.
  client.send(R"({"type":"OperatorInput","session_id":"s1","data":[104]})");
  EXPECT_EQ(client.read_line(),
            R"({"type":"Error","code":"session_not_found","message":"session not found: s1"})");

  // A grandchild of the launcher running the same executable is not the operator.
  const std::string socket = daemon.socket_path();
  EXPECT_EQ(in_grandchild([&] {
              DaemonClient other(socket);
              const std::string pid = std::to_string(::getpid());
              const std::string expected_not_pinned =
                  R"({"type":"Error","code":"input_unauthorized","message":"operator socket peer is not the pinned desktop process: pid=)" +
                  pid + "\"}";
              other.send(R"({"type":"AdoptOperator"})");
              if (other.read_line() != expected_not_pinned) return 1;
              other.send(R"({"type":"AuthorizeServer","pid":2})");
              if (other.read_line() != expected_not_pinned) return 2;
              other.send(R"({"type":"OperatorInput","session_id":"s1","data":[104]})");
              if (other.read_line() != expected_not_pinned) return 3;
              other.send(R"({"type":"SystemInput","session_id":"s1","data":[104]})");
              if (other.read_line() !=
                  R"({"type":"Error","code":"input_unauthorized","message":"system-input peer is not the pinned orvel-server executable"})") {
                return 4;
              }
              other.send(R"({"type":"ClassifyInput","session_id":"s1","operator_input_only":true})");
              if (other.read_line() !=
                  R"({"type":"Error","code":"input_unauthorized","message":"system-input peer is not the pinned orvel-server executable"})") {
                return 5;
              }
              return 0;
            }),
            0);
}

TEST(DaemonNegotiation, VersionsAndAProtectedInputCandidateWaitsForItsAuthorization) {
  const std::string self = fs::canonical("/proc/self/exe").string();
  DaemonHarness daemon({.env = {{"ORVEL_SERVER_EXECUTABLE", self}}});
  auto client = daemon.connect();
  const std::pair<const char*, const char*> cases[] = {
      {R"({"type":"NegotiateRawInput","version":1})", R"({"type":"RawInputReady","version":1})"},
      {R"({"type":"NegotiateRawInput","version":2})",
       R"({"type":"Error","message":"unsupported raw-input protocol 2; this daemon speaks 1"})"},
      {R"({"type":"NegotiateTerminalGeometry","version":2})", R"({"type":"TerminalGeometryReady","version":2})"},
      {R"({"type":"NegotiateTerminalGeometry","version":1})",
       R"({"type":"Error","code":"protected_input_protocol_required","message":"unsupported terminal geometry protocol version 1"})"},
      {R"({"type":"NegotiateProtectedInput","version":2})",
       R"({"type":"Error","code":"protected_input_protocol_required","message":"protected-input protocol mismatch: expected 3, got 2"})"},
      // The operator itself passes without registering.
      {R"({"type":"NegotiateProtectedInput","version":3})", R"({"type":"ProtectedInputReady","version":3})"},
  };
  for (const auto& [command, reply] : cases) {
    client.send(command);
    EXPECT_EQ(client.read_line(), reply) << command;
  }

  // A process of the pinned server executable that the operator did not start
  // waits, without an answer, until the operator authorises it.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const std::string socket = daemon.socket_path();
  const pid_t child = ::fork();
  if (child == 0) {
    const pid_t grandchild = ::fork();
    if (grandchild == 0) {
      DaemonClient candidate(socket);
      candidate.send(R"({"type":"NegotiateProtectedInput","version":3})");
      const pid_t me = ::getpid();
      if (::write(ready[1], &me, sizeof me) != sizeof me) ::_exit(20);
      const auto reply = candidate.read_line(std::chrono::seconds(60));
      ::_exit(reply == R"({"type":"ProtectedInputReady","version":3})" ? 0 : 21);
    }
    int status = 0;
    ::waitpid(grandchild, &status, 0);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 99);
  }
  pid_t candidate_pid = 0;
  ASSERT_EQ(::read(ready[0], &candidate_pid, sizeof candidate_pid), static_cast<ssize_t>(sizeof candidate_pid));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // it is waiting (no answer yet)
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0);
  client.send(R"({"type":"AuthorizeServer","pid":)" + std::to_string(candidate_pid) + "}");
  EXPECT_EQ(client.read_line(), R"({"type":"Ok"})");
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST(DaemonAuthority, NoPinnedServerExecutable) {
  DaemonHarness daemon({.unset = {"ORVEL_SERVER_EXECUTABLE"}});
  auto client = daemon.connect();
  client.send(R"({"type":"AuthorizeServer","pid":)" + std::to_string(::getpid()) + "}");
  EXPECT_EQ(client.read_line(),
            R"({"type":"Error","code":"input_unauthorized","message":"daemon has no pinned orvel-server executable"})");
  client.send(R"({"type":"SystemInput","session_id":"s1","data":[104]})");
  EXPECT_EQ(client.read_line(),
            R"({"type":"Error","code":"input_unauthorized","message":"daemon has no pinned orvel-server executable"})");
}

TEST(DaemonAuthority, HandoffFromANonDaemonIsRefused) {
  DaemonHarness daemon;
  auto client = daemon.connect();
  client.send(R"({"type":"Handoff","version":3})");
  const auto reply = client.read_line();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->starts_with(
      R"({"type":"Error","code":"handoff_unauthorized","message":"handoff successor is not authorized: successor executable mismatch (expected )"))
      << *reply;
  client.send(R"({"type":"HandoffAdopted","version":3})");
  EXPECT_EQ(client.read_line(),
            R"({"type":"Error","message":"unexpected handoff adoption acknowledgement"})");
}

TEST(DaemonAuthority, DaemonReparentedToInitRefusesToStart) {
  TempDir dir("orvel-daemon-orphan");
  ::mkdir((dir / "run").c_str(), 0700);
  const std::string bin = test_support::daemon_binary();
  const std::string env_dir = "ORVEL_DAEMON_DIR=" + (dir / "d");
  const std::string env_run = "XDG_RUNTIME_DIR=" + (dir / "run");
  // The intermediate process exits; the orphan, re-parented, becomes the daemon.
  const pid_t child = ::fork();
  if (child == 0) {
    if (::fork() == 0) {
      for (int i = 0; i < 500 && ::getppid() != 1; ++i) ::usleep(10000);
      if (::getppid() != 1) ::_exit(0);  // a subreaper took it: cannot test here
      char* argv[] = {const_cast<char*>(bin.c_str()), nullptr};
      char* envp[] = {const_cast<char*>(env_dir.c_str()), const_cast<char*>(env_run.c_str()), nullptr};
      ::execve(bin.c_str(), argv, envp);
      ::_exit(127);
    }
    ::_exit(0);
  }
  ::waitpid(child, nullptr, 0);
  // The orphan cannot be waited for: look for its audit record instead.
  const std::string audit = dir / "d/orvel-daemon-lifecycle.log";
  std::string text;
  for (int i = 0; i < 1000 && text.find("startup_aborted") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (fs::exists(audit)) text = read_file(audit);
  }
  if (text.empty()) GTEST_SKIP() << "orphans are not re-parented to pid 1 here";
  EXPECT_NE(text.find("event=startup_aborted phase=successor_trust_root reason=trusted daemon launcher "
                      "process 1 is not live"),
            std::string::npos)
      << text;
  EXPECT_FALSE(fs::exists(dir / "d/daemon.pid"));
}

TEST(DaemonSecurity, AnotherUsersConnectionIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second uid";
  DaemonHarness daemon;
  // Open the way through the file system so that only the daemon's own check stands.
  const std::string temp_root = fs::path(daemon.runtime_dir()).parent_path().string();
  ::chmod(temp_root.c_str(), 0711);
  ::chmod(daemon.runtime_dir().c_str(), 0777);
  ::chmod(daemon.socket_path().c_str(), 0666);
  const std::string socket = daemon.socket_path();
  const int status = in_grandchild([&] {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) return 10;
    DaemonClient other(socket);
    if (!other.connected()) return 11;
    other.send(R"({"type":"List"})");
    if (other.read_line(std::chrono::seconds(5))) return 12;  // an answer: not refused
    return other.wait_closed() ? 0 : 13;
  });
  EXPECT_EQ(status, 0);
  // With the daemon's own permissions, the file system refuses the stranger first.
  ::chmod(daemon.runtime_dir().c_str(), 0700);
  EXPECT_EQ(in_grandchild([&] {
              if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) return 10;
              sockaddr_un addr{};
              addr.sun_family = AF_UNIX;
              std::memcpy(addr.sun_path, socket.data(), socket.size());
              const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
              return ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 1 : 0;
            }),
            0);
  EXPECT_TRUE(daemon.running());
}

TEST(DaemonStartup, TwoDaemonsAtOnceOneServes) {
  using namespace std::chrono_literals;
  TempDir dir("orvel-daemon-race");
  ::mkdir((dir / "run").c_str(), 0700);
  for (int round = 0; round < 3; ++round) {
    const std::string d = dir / ("d" + std::to_string(round));
    DaemonHarness a({.daemon_dir = d, .runtime_dir = dir / "run", .wait_until_serving = false});
    DaemonHarness b({.daemon_dir = d, .runtime_dir = dir / "run", .wait_until_serving = false});
    // One of them serves; the other exits: 1 with a clear message when it met
    // the other's start-up, 0 when it had started first and handed over. Two
    // sanitized daemons starting on a loaded machine take many seconds.
    for (int i = 0; i < 9000 && a.running() && b.running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::optional<int> a_exit = a.wait_exit(std::chrono::milliseconds(0));
    std::optional<int> b_exit = b.wait_exit(std::chrono::milliseconds(0));
    ASSERT_NE(a_exit.has_value(), b_exit.has_value()) << a.stderr_text() << b.stderr_text();
    DaemonHarness& server = a_exit ? b : a;
    DaemonHarness& other = a_exit ? a : b;
    const int status = a_exit ? *a_exit : *b_exit;
    if (status == 1) {
      EXPECT_NE(other.stderr_text().find("orvel-daemon: refusing to start: "), std::string::npos)
          << other.stderr_text();
    } else {
      EXPECT_EQ(status, 0) << other.stderr_text();
      EXPECT_TRUE(server.wait_audit("event=handoff_adopted old_pid=" + std::to_string(other.pid()), 90s));
    }
    EXPECT_TRUE(server.wait_serving(90s)) << server.stderr_text();
    server.signal(SIGTERM);
    // Its log tells a SIGTERM never taken from a shutdown stuck on its way.
    EXPECT_EQ(server.wait_exit(90s), 0) << server.stderr_text();
  }
}

TEST(DaemonShutdown, SigtermRemovesFilesAndExitsZero) {
  DaemonHarness daemon;
  auto client = daemon.connect();  // an open connection does not hold the daemon up
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0);
  EXPECT_NE(daemon.audit_text().find("event=sigterm_shutdown sessions_to_kill=[]"), std::string::npos);
  EXPECT_FALSE(fs::exists(daemon.daemon_dir() + "/daemon.pid"));
  EXPECT_FALSE(fs::exists(daemon.socket_path()));
}

TEST(DaemonShutdown, ABypassedDaemonLeavesItsSuccessorsFilesAlone) {
  TempDir dir("orvel-daemon-dir");
  TempDir run("orvel-daemon-run");
  DaemonHarness first({.daemon_dir = dir.path(), .runtime_dir = run.path()});
  // Its socket gone, the first daemon counts as stale: a second one serves beside it.
  ASSERT_EQ(::unlink(first.socket_path().c_str()), 0);
  DaemonHarness second({.daemon_dir = dir.path(), .runtime_dir = run.path()});
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait_exit(), 0);
  EXPECT_EQ(read_file(dir / "daemon.pid"), std::to_string(second.pid()));
  auto client = second.connect();
  client.send(R"({"type":"List"})");
  EXPECT_EQ(client.read_line(), R"({"type":"SessionList","sessions":[]})");
  second.signal(SIGTERM);
  EXPECT_EQ(second.wait_exit(), 0);
  EXPECT_FALSE(fs::exists(dir / "daemon.pid"));
  EXPECT_FALSE(fs::exists(second.socket_path()));
}


TEST(DaemonLogging, AnUnreadStandardErrorNeverHoldsTheDaemonUp) {
  auto pipe = os::make_pipe();
  ASSERT_TRUE(pipe);
  ::fcntl(pipe->write.get(), F_SETPIPE_SZ, 4096);
  DaemonHarness daemon({.stderr_fd = pipe->write.get()});
  pipe->write.reset();
  // Nobody reads the pipe. Each refused spawn logs a warning with its long id,
  // and a few of them fill the pipe.
  const std::string id(2000, 'X');
  std::vector<DaemonClient> clients;
  for (int i = 0; i < 32; ++i) {
    clients.push_back(daemon.connect());
    clients.back().send(test_support::spawn_line(id + std::to_string(i), "true"));
  }
  auto probe = daemon.connect();
  probe.send(R"({"type":"List"})");
  EXPECT_EQ(probe.read_line(), R"({"type":"SessionList","sessions":[]})");
  for (auto& client : clients) {
    const auto reply = client.read_line();
    EXPECT_TRUE(reply && reply->starts_with(R"({"type":"Error","code":"pty_spawn_failed","message":"invalid session id)"))
        << reply.value_or("(none)");
  }
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0);
  // The file log has every record.
  const std::string log = daemon.log_text();
  std::size_t refused = 0;
  for (auto at = log.find("rejecting unsafe session id"); at != std::string::npos;
       at = log.find("rejecting unsafe session id", at + 1)) {
    ++refused;
  }
  EXPECT_EQ(refused, 32u);
}

// Starting a program stats its working directory and walks PATH, which hang
// on a hung network mount: spawns stuck there (more of them than the daemon
// has threads) hold up no other command.
TEST(DaemonSpawn, SpawnsStuckInTheFileSystemHoldUpNoOtherCommand) {
  DaemonHarness daemon({.env = {{"ORVEL_DAEMON_TEST_SPAWN_PAUSE_MS", "60000"}}});
  const unsigned stuck = std::thread::hardware_concurrency() + 4;
  std::vector<DaemonClient> spawning;
  for (unsigned i = 0; i < stuck; ++i) {
    spawning.push_back(daemon.connect());
    spawning.back().send(test_support::spawn_line("stuck" + std::to_string(i), "true"));
  }
  const auto paused = [&] {
    const std::string log = daemon.log_text();
    std::size_t n = 0;
    for (auto at = log.find("[spawn-test-pause]"); at != std::string::npos; at = log.find("[spawn-test-pause]", at + 1)) {
      ++n;
    }
    return n == stuck;
  };
  ASSERT_TRUE(test_support::wait_for(paused, std::chrono::seconds(60)));
  auto probe = daemon.connect();
  probe.send(R"({"type":"List"})");
  EXPECT_EQ(probe.read_line(std::chrono::seconds(50)), R"({"type":"SessionList","sessions":[]})");
  EXPECT_FALSE(spawning.front().read_line(std::chrono::milliseconds(0)));  // still in the file system
}

TEST(DaemonLogging, ValuesCannotForgeRecordsOrMakeHugeOnes) {
  DaemonHarness daemon;
  auto client = daemon.connect();
  // Lower case, no "/": a valid id with a line end in it.
  client.send(test_support::spawn_line("s1\nforged record", "true"));
  EXPECT_EQ(client.read_line(), R"({"type":"SessionCreated","session_id":"s1\nforged record"})");
  auto big = daemon.connect();
  const std::string type(10 << 20, 'a');
  big.send(R"({"type":")" + type + R"("})");
  EXPECT_TRUE(big.wait_closed());
  std::string log;
  for (int i = 0; i < 3000 && log.find("bytes)") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    log = daemon.log_text();
  }
  EXPECT_NE(log.find("session=s1\\nforged record "), std::string::npos) << log;
  EXPECT_EQ(log.find("\nforged record"), std::string::npos) << log;
  EXPECT_NE(log.find("… ("), std::string::npos);
  EXPECT_LT(log.size(), 64u * 1024);
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0);
  const std::string err = daemon.stderr_text();
  EXPECT_EQ(err.find("\nforged record"), std::string::npos) << err;
  EXPECT_LT(err.size(), 64u * 1024);
}

TEST(DaemonFiles, PrivateAndNeverReachedThroughALink) {
  TempDir dir("orvel-daemon-dir");
  TempDir elsewhere("orvel-daemon-victim");
  ::chmod(dir.path().c_str(), 0777);
  test_support::write_file(elsewhere / "file", "victim");
  fs::create_directory(elsewhere / "dir");
  ::chmod((elsewhere / "dir").c_str(), 0755);
  fs::create_symlink(elsewhere / "file", dir / "orvel-daemon-lifecycle.log");
  fs::create_directory_symlink(elsewhere / "dir", dir / "terminal-recovery");
  const mode_t old_mask = ::umask(0);
  DaemonHarness daemon({.env = {{"ORVEL_TERMINAL_RECOVERY_BIN",
                                 std::string(ORVEL_BINARY_DIR) + "/terminal-recovery/orvel-terminal-recovery"}},
                        .daemon_dir = dir.path()});
  ::umask(old_mask);
  auto client = daemon.connect();
  client.send(test_support::spawn_line("r1", "echo recovered; sleep 30"));
  EXPECT_EQ(client.read_line(), R"({"type":"SessionCreated","session_id":"r1"})");
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0);

  EXPECT_EQ(read_file(elsewhere / "file"), "victim");
  EXPECT_TRUE(fs::is_empty(elsewhere / "dir"));
  struct stat st {};
  ASSERT_EQ(::stat((elsewhere / "dir").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    if (!entry.is_regular_file() || entry.is_symlink()) continue;
    ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u) << entry.path();
  }
}

TEST(DaemonFiles, AnotherUsersDaemonDirectoryIsRefused) {
  TempDir parent("orvel-daemon-dir");
  const std::string dir = parent / "daemon";
  fs::create_directory(dir);
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  DaemonHarness daemon({.daemon_dir = dir, .wait_until_serving = false});
  EXPECT_EQ(daemon.wait_exit(), 101);
  EXPECT_NE(daemon.stderr_text().find("Failed to create app support dir: daemon directory " + dir +
                                      " belongs to another user (uid 65534)"),
            std::string::npos)
      << daemon.stderr_text();
}

TEST(DaemonPaths, WithoutRuntimeDirTheSocketLivesInAPrivateDirectory) {
  DaemonHarness daemon({.unset = {"XDG_RUNTIME_DIR"}, .wait_until_serving = false});
  const std::string dir = fallback_runtime_dir();
  const std::string socket = join_path(dir, socket_file_name(daemon.daemon_dir()));
  // Serving: the pid file is this daemon's and the socket accepts (its file
  // appears a moment before it listens).
  const auto accepts = [&] {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socket.c_str(), std::min(socket.size(), sizeof addr.sun_path - 1));
    const os::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  };
  bool up = false;
  for (int i = 0; i < 3000 && !up; ++i) {
    up = fs::exists(socket) && read_file(daemon.daemon_dir() + "/daemon.pid") == std::to_string(daemon.pid()) &&
         accepts();
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(up) << daemon.stderr_text();
  struct stat st {};
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  DaemonClient client(socket);
  client.send(R"({"type":"List"})");
  EXPECT_EQ(client.read_line(), R"({"type":"SessionList","sessions":[]})");
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0);
  EXPECT_FALSE(fs::exists(socket));
}

}  // namespace
}  // namespace orvel::daemon
