// The accept loop of the real daemon when accepting fails (descriptor limit).
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <optional>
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


TEST(DaemonAccept, DescriptorExhaustionPausesAcceptsAndLogsOncePerRun) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime opens pipes to check memory; without descriptors
  // it reports every virtual call as invalid.
  GTEST_SKIP() << "needs a daemon that can run out of descriptors";
#endif
  DaemonHarness daemon;
  ASSERT_TRUE(daemon.wait_audit("event=daemon_published"));  // the log link is in place
  rlimit old{};
  ASSERT_EQ(::prlimit(daemon.pid(), RLIMIT_NOFILE, nullptr, &old), 0);
  const std::string first = "accept error: Too many open files; retrying every 100 ms while it lasts";
  std::optional<test_support::DaemonClient> client;
  // The lowest descriptor number the daemon does not use, as its soft limit:
  // every new descriptor (the accepted connection first) fails with EMFILE. A
  // descriptor the daemon closes meanwhile (the harness's probe connection)
  // spoils an attempt: try again.
  for (int attempt = 0; attempt < 50 && count_of(daemon.log_text(), first) == 0; ++attempt) {
    ASSERT_EQ(::prlimit(daemon.pid(), RLIMIT_NOFILE, &old, nullptr), 0);
    client.reset();
    std::this_thread::sleep_for(100ms);
    std::set<int> used;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(daemon.pid()) + "/fd")) {
      used.insert(std::stoi(entry.path().filename().string()));
    }
    int lowest_free = 0;
    while (used.contains(lowest_free)) ++lowest_free;
    rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(::prlimit(daemon.pid(), RLIMIT_NOFILE, &low, nullptr), 0);
    client.emplace(daemon.socket_path());  // queued by the kernel, not accepted
    for (int i = 0; i < 300 && count_of(daemon.log_text(), first) == 0; ++i) std::this_thread::sleep_for(10ms);
  }
  // A while of failing accepts: a loop without a pause would log thousands of lines.
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(::prlimit(daemon.pid(), RLIMIT_NOFILE, &old, nullptr), 0);

  client->send(R"({"type":"List"})");
  EXPECT_EQ(client->read_line(), R"({"type":"SessionList","sessions":[]})");
  const std::string log = daemon.log_text();
  EXPECT_EQ(count_of(log, "accept error:"), 1u) << log;
  EXPECT_EQ(count_of(log, "accepting connections again after "), 1u) << log;
}

}  // namespace
}  // namespace orvel::daemon
