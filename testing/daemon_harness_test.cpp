// The daemon started the ways the README shows: `make run` (through
// scripts/run-daemon) and the launcher example.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "os/files.h"
#include "testing/daemon_harness.h"
#include "testing/files.h"
#include "testing/wait.h"

namespace orvel::test_support {
namespace {

using namespace std::chrono_literals;

std::string script(const char* name) { return std::string(ORVEL_SOURCE_DIR) + "/../scripts/" + name; }

TEST(StartedAsUsersDo, MakeRunStartsTheDaemonWithItsRecoverySidecar) {
  DaemonHarness::Options options;
  options.program = script("run-daemon");
  options.args = {ORVEL_BINARY_DIR};
  options.unset = {"ORVEL_TERMINAL_RECOVERY_BIN"};  // the script alone names the sidecar
  DaemonHarness daemon(options);
  const std::string log = daemon.daemon_dir() + "/terminal-recovery/orvel-terminal-recovery.log";
  EXPECT_TRUE(wait_for([&] { return os::read_regular_file(log).value_or("").find("startup: pid=") != std::string::npos; }))
      << daemon.stderr_text();
  EXPECT_EQ(daemon.stderr_text().find("recovery service is unavailable"), std::string::npos) << daemon.stderr_text();
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(60s), 0) << daemon.stderr_text();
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
