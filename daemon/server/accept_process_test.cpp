// The accept loop of the real daemon when descriptors run short: its limit
// raised at start, a reserve kept for the operator, accept failures logged once
// per run.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <set>
#include <thread>

#include "daemon/protocol/protocol.h"
#include "os/fd_limit.h"
#include "testing/daemon_commands.h"
#include "testing/daemon_harness.h"
#include "testing/wait.h"

namespace orvel::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::count_of;
using test_support::DaemonClient;
using test_support::DaemonHarness;
using test_support::spawn_line;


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

// The soft limit of open descriptors of process `pid` (from /proc/<pid>/limits).
std::optional<rlim_t> soft_fd_limit_of(pid_t pid) {
  rlimit limit{};
  if (::prlimit(pid, RLIMIT_NOFILE, nullptr, &limit) != 0) return std::nullopt;
  return limit.rlim_cur;
}

// Started with the soft limit most desktop sessions pass on (1,024), the daemon
// still serves its documented 1,024 connections beside its sessions; their
// programs get the launcher's limit back.
TEST(DaemonAccept, ItsConnectionBoundIsReachableUnderTheUsualSoftLimit) {
  const auto own = os::raise_fd_limit();  // the test holds as many connections
  ASSERT_TRUE(own);
  if (own->now.soft < 2400) GTEST_SKIP() << "the test needs 2,400 descriptors of its own";
  DaemonHarness::Options options;
  options.fd_limit = os::FdLimit{1024, 4096};
  DaemonHarness daemon(options);
  EXPECT_EQ(soft_fd_limit_of(daemon.pid()), 4096u);

  std::vector<DaemonClient> clients;
  clients.reserve(1024);
  clients.push_back(daemon.connect());
  for (int i = 0; i < 20; ++i) {
    const std::string id = fmt::format("s{}", i);
    clients.front().send(spawn_line(id, "exec cat"));
    ASSERT_EQ(clients.front().read_line(), R"({"type":"SessionCreated","session_id":")" + id + R"("})");
  }
  while (clients.size() < 1024) clients.push_back(daemon.connect());
  for (std::size_t i = 0; i < clients.size(); ++i) {
    ASSERT_TRUE(clients[i].send(R"({"type":"Snapshot","session_id":"s7"})")) << i;
    const auto answer = clients[i].read_line();
    ASSERT_TRUE(answer && answer->starts_with(R"({"type":"Snapshot")")) << "connection " << i << ": "
                                                                           << answer.value_or("(none)");
  }
  // The bound itself still holds.
  DaemonClient over = daemon.connect();
  EXPECT_TRUE(over.wait_closed());

  clients.front().send(R"({"type":"List"})");
  const auto listed = clients.front().read_line();
  ASSERT_TRUE(listed);
  const auto event = json_deserialize_event(*listed);
  ASSERT_TRUE(event);
  const auto* list = std::get_if<Event::SessionList>(&event->value);
  ASSERT_TRUE(list);
  ASSERT_FALSE(list->sessions.empty());
  EXPECT_EQ(soft_fd_limit_of(static_cast<pid_t>(list->sessions.front().pid)), 1024u);
}

// With few descriptors (a hard limit of 256), another process's flood of
// connections is closed at once short of a reserve: the operator's commands,
// on a connection it had and on a new one, are still answered, and the log
// has one line for the run of closed connections and one at its end.
TEST(DaemonAccept, WhenDescriptorsRunShortTheOperatorIsStillAnswered) {
  DaemonHarness::Options options;
  options.fd_limit = os::FdLimit{256, 256};
  DaemonHarness daemon(options);
  DaemonClient operator_client = daemon.connect();
  ASSERT_TRUE(daemon.wait_audit("event=daemon_published"));  // the log link is in place

  // The flood: connections held open until the test lets go; each is answered
  // or closed at once (one left waiting ends the flood).
  int counts[2] = {0, 0};  // answered, closed
  int report[2], hold[2];
  ASSERT_EQ(::pipe(report), 0);
  ASSERT_EQ(::pipe(hold), 0);
  const pid_t flooder = ::fork();
  ASSERT_GE(flooder, 0);
  if (flooder == 0) {
    ::close(report[0]);
    ::close(hold[1]);
    std::vector<DaemonClient> held;
    int result[2] = {0, 0};
    for (int i = 0; i < 200; ++i) {
      held.emplace_back(daemon.socket_path());
      if (!held.back().send(R"({"type":"List"})")) {
        ++result[1];
      } else if (held.back().read_line(10s)) {
        ++result[0];
      } else if (held.back().wait_closed(100ms)) {
        ++result[1];
      } else {
        break;
      }
    }
    (void)!::write(report[1], result, sizeof result);
    char byte;
    (void)!::read(hold[0], &byte, 1);
    ::_exit(0);
  }
  ::close(report[1]);
  ::close(hold[0]);
  ASSERT_EQ(::read(report[0], counts, sizeof counts), static_cast<ssize_t>(sizeof counts));
  ::close(report[0]);
  EXPECT_GT(counts[0], 0);
  EXPECT_GT(counts[1], 0);
  EXPECT_EQ(counts[0] + counts[1], 200);

  operator_client.send(spawn_line("s1", "exec cat"));
  EXPECT_EQ(operator_client.read_line(), R"({"type":"SessionCreated","session_id":"s1"})");
  DaemonClient late = daemon.connect();
  late.send(spawn_line("s2", "exec cat"));
  EXPECT_EQ(late.read_line(), R"({"type":"SessionCreated","session_id":"s2"})");

  ::close(hold[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(flooder, &status, 0), flooder);
  // Once the flood has gone, another client is served again.
  EXPECT_EQ(test_support::in_grandchild([&] {
              const bool served = test_support::wait_for([&] {
                DaemonClient c(daemon.socket_path());
                c.send(R"({"type":"List"})");
                return c.read_line(10s).has_value();
              });
              return served ? 0 : 1;
            }),
            0);
  ASSERT_TRUE(test_support::wait_for(
      [&] { return daemon.log_text().find("serving client connections after closing ") != std::string::npos; }));
  const std::string log = daemon.log_text();
  EXPECT_EQ(count_of(log, "running out of descriptors"), 1u) << log;
  EXPECT_EQ(count_of(log, "serving client connections after closing "), 1u) << log;
  EXPECT_EQ(count_of(log, "failed to split client connection"), 0u) << log;
  EXPECT_EQ(count_of(log, "accept error"), 0u) << log;
}

}  // namespace
}  // namespace orvel::daemon
