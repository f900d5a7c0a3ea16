// The accept loop of the real daemon when accepting fails (descriptor limit).
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <set>
#include <thread>

#include "testing/daemon_harness.h"

namespace orvel::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::DaemonHarness;

std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

std::string daemon_log(const DaemonHarness& daemon) {
  return test_support::read_file(daemon.daemon_dir() + "/orvel-daemon.log");
}

TEST(DaemonAccept, DescriptorExhaustionPausesAcceptsAndLogsOncePerRun) {
  DaemonHarness daemon;
  // The lowest descriptor number the daemon does not use: as the soft limit,
  // every new descriptor (the accepted connection first) fails with EMFILE.
  std::set<int> used;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(daemon.pid()) + "/fd")) {
    used.insert(std::stoi(entry.path().filename().string()));
  }
  int lowest_free = 0;
  while (used.contains(lowest_free)) ++lowest_free;
  rlimit old{};
  ASSERT_EQ(::prlimit(daemon.pid(), RLIMIT_NOFILE, nullptr, &old), 0);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::prlimit(daemon.pid(), RLIMIT_NOFILE, &low, nullptr), 0);

  auto client = daemon.connect();  // queued by the kernel, not accepted
  const std::string first = "accept error: Too many open files; retrying every 100 ms while it lasts";
  for (int i = 0; i < 3000 && count_of(daemon_log(daemon), first) == 0; ++i) std::this_thread::sleep_for(10ms);
  // A while of failing accepts: a loop without a pause would log thousands of lines.
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(::prlimit(daemon.pid(), RLIMIT_NOFILE, &old, nullptr), 0);

  client.send(R"({"type":"List"})");
  EXPECT_EQ(client.read_line(), R"({"type":"SessionList","sessions":[]})");
  const std::string log = daemon_log(daemon);
  EXPECT_EQ(count_of(log, "accept error:"), 1u) << log;
  EXPECT_EQ(count_of(log, "accepting connections again after "), 1u) << log;
}

}  // namespace
}  // namespace orvel::daemon
