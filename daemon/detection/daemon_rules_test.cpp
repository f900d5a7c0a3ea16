// The real orvel-daemon loads its detection rules at start-up and follows the
// override file while it runs.
#include <gtest/gtest.h>

#include <filesystem>

#include "daemon/proc/test_support.h"
#include "testing/daemon_harness.h"

namespace orvel::daemon::detection {
namespace {

namespace fs = std::filesystem;
using test_support::DaemonHarness;

// Waits until the daemon's standard error (which repeats its log) holds the text
// `count` times.
bool wait_stderr(const DaemonHarness& daemon, std::string_view text, std::size_t count = 1) {
  return proc::testing::wait_until(
      [&] {
        const std::string err = daemon.stderr_text();
        std::size_t found = 0;
        for (std::size_t at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) ++found;
        return found >= count;
      },
      std::chrono::seconds(30));
}

TEST(DaemonDetectionRules, LoadedAtStartAndReloadedWhileRunning) {
  DaemonHarness::Options options;
  options.unset = {"ORVEL_DAEMON_DETECTION_RULES"};
  DaemonHarness daemon(options);
  const std::string path = (fs::path(daemon.daemon_dir()) / "detection-rules.json").string();
  const std::string bundled = "[detection] using bundled agent-status rules; no override at " + path;
  EXPECT_TRUE(wait_stderr(daemon, bundled)) << daemon.stderr_text();

  test_support::write_file(path, R"({"schemaVersion":1,"providers":[{"provider":"codex","statusRows":5}]})");
  EXPECT_TRUE(wait_stderr(daemon, "[detection] merged agent-status rule override " + path)) << daemon.stderr_text();

  test_support::write_file(path, R"({"schemaVersion":2})");
  EXPECT_TRUE(wait_stderr(daemon, "[detection] keeping the rules already in force: the override " + path + " " +
                                      path + " declares schemaVersion 2 but this daemon understands 1"))
      << daemon.stderr_text();

  fs::remove(path);
  EXPECT_TRUE(wait_stderr(daemon, bundled, 2)) << daemon.stderr_text();
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0);
}

}  // namespace
}  // namespace orvel::daemon::detection
