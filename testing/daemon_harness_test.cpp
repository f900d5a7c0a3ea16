// The daemon started the ways the README shows: `make run` (through
// scripts/run-daemon) and the launcher example.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "daemon/paths.h"
#include "os/files.h"
#include "testing/daemon_harness.h"
#include "testing/files.h"
#include "testing/wait.h"

namespace orvel::test_support {
namespace {

using namespace std::chrono_literals;

std::string script(const char* name) { return std::string(ORVEL_SOURCE_DIR) + "/../scripts/" + name; }

// The daemon scripts/run-daemon started: its pid once daemon.pid names a
// running process and the socket accepts (0 when that does not come).
pid_t daemon_serving(const std::string& daemon_dir, const std::string& socket_path) {
  pid_t pid = 0;
  wait_for([&] {
    const std::string text = os::read_regular_file(daemon_dir + "/daemon.pid").value_or("");
    pid = text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
    return pid > 0 && ::kill(pid, 0) == 0 && accepts_connections(socket_path);
  });
  return pid;
}

TEST(StartedAsUsersDo, MakeRunStartsTheDaemonWithItsRecoverySidecar) {
  DaemonHarness::Options options;
  options.program = script("run-daemon");
  options.args = {ORVEL_BINARY_DIR};
  options.unset = {"ORVEL_TERMINAL_RECOVERY_BIN"};  // the script alone names the sidecar
  options.wait_until_serving = false;  // the daemon is the script's child
  DaemonHarness daemon(options);
  ASSERT_GT(daemon_serving(daemon.daemon_dir(), daemon.socket_path()), 0) << daemon.stderr_text();
  const std::string log = daemon.daemon_dir() + "/terminal-recovery/orvel-terminal-recovery.log";
  EXPECT_TRUE(wait_for([&] { return os::read_regular_file(log).value_or("").find("startup: pid=") != std::string::npos; }))
      << daemon.stderr_text();
  EXPECT_EQ(daemon.stderr_text().find("recovery service is unavailable"), std::string::npos) << daemon.stderr_text();
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(60s), 0) << daemon.stderr_text();
}

// Ctrl-C in the terminal of `make run` reaches its whole foreground group: the
// daemon stops as on SIGTERM (its sidecar flushed, its files removed) and the
// script ends with status 0.
TEST(StartedAsUsersDo, CtrlCOfMakeRunStopsTheDaemonInOrder) {
  TempDir tmp("orvel-run-daemon");
  const std::string dir = tmp / "daemon";
  const std::string runtime = tmp / "run";
  ::mkdir(runtime.c_str(), 0700);
  const std::string out = tmp / "out.txt";
  const std::string program = script("run-daemon");
  const pid_t group = ::fork();
  ASSERT_GE(group, 0);
  if (group == 0) {
    ::setpgid(0, 0);  // a terminal's foreground group of its own
    ::setenv("ORVEL_DAEMON_DIR", dir.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ::unsetenv("ORVEL_TERMINAL_RECOVERY_BIN");
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::execl(program.c_str(), program.c_str(), ORVEL_BINARY_DIR, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::setpgid(group, group);
  const std::string socket = runtime + "/" + daemon::socket_file_name(dir);
  const pid_t daemon = daemon_serving(dir, socket);
  ASSERT_GT(daemon, 0) << read_file(out);
  const std::string recovery_log = dir + "/terminal-recovery/orvel-terminal-recovery.log";
  ASSERT_TRUE(wait_for([&] {
    return os::read_regular_file(recovery_log).value_or("").find("startup: pid=") != std::string::npos;
  }));

  ASSERT_EQ(::kill(-group, SIGINT), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(group, &status, 0), group);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << read_file(out);
  EXPECT_NE(::kill(daemon, 0), 0);
  EXPECT_FALSE(std::filesystem::exists(dir + "/daemon.pid"));
  EXPECT_FALSE(std::filesystem::exists(socket));
  EXPECT_NE(read_file(dir + "/orvel-daemon.log").find("orvel-daemon shutting down"), std::string::npos);
  EXPECT_NE(read_file(recovery_log).find("shutdown: service stopped cleanly"), std::string::npos)
      << read_file(recovery_log);
}

TEST(StartedAsUsersDo, TheLauncherExampleRunsToItsEnd) {
  TempDir tmp("orvel-launcher-example");
  const std::string out = tmp / "out.txt";
  const std::string command =
      fmt::format("'{}' '{}' > '{}' 2>&1", script("launcher-example"), ORVEL_BINARY_DIR, out);
  const int status = std::system(command.c_str());
  const std::string text = read_file(out);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  EXPECT_NE(text.find("spawned session demo\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  | $ echo hello from orvel\n  | hello from orvel\n"), std::string::npos) << text;
  EXPECT_NE(text.find("session demo ended: code 137, killed true\n"), std::string::npos) << text;
  EXPECT_NE(text.find("daemon stopped with status 0\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace orvel::test_support
