// Descriptor passing over a real Unix socket pair: order, counts, failures
// that leave nothing open, close-on-exec; and the agent descriptor-count rule.
#include "daemon/handoff/fd_passing.h"

#include <map>

#include "daemon/handoff/exchange.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace orvel::daemon::handoff {
namespace {

using namespace std::chrono_literals;

struct SocketPair {
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a = os::Fd(fds[0]);
    b = os::Fd(fds[1]);
  }
  os::Fd a, b;
};

std::unique_lock<std::mutex> no_spawns() {
  static std::mutex m;
  return std::unique_lock(m);
}

// The inode of what a descriptor refers to.
ino_t inode(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return st.st_ino;
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

HandoffSession record(SessionKind kind, std::uint8_t fds, std::string id = "s") {
  HandoffSession r;
  r.session_id = std::move(id);
  r.kind = kind;
  r.agent_fd_count = fds;
  return r;
}

TEST(FdPassing, EightDescriptorsArriveInOrderAndCloseOnExec) {
  SocketPair pair;
  // Three PTY masters, then agents of 2 and 3 pipes: 8 in record order.
  std::vector<os::Pipe> pipes;
  std::vector<int> sent;
  for (int i = 0; i < 8; ++i) {
    pipes.push_back(*os::make_pipe());
    sent.push_back(pipes.back().read.get());
  }
  const std::vector<HandoffSession> records = {record(SessionKind::Pty, 0), record(SessionKind::Pty, 0),
                                               record(SessionKind::Pty, 0), record(SessionKind::Agent, 2),
                                               record(SessionKind::Agent, 3)};
  ASSERT_EQ(expected_fd_count(records), 8u);
  ASSERT_FALSE(send_handoff_fds(pair.a.get(), sent));
  auto got = receive_handoff_fds(pair.b.get(), 8, no_spawns);
  ASSERT_TRUE(got) << got.error().text;
  ASSERT_EQ(got->size(), 8u);
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(inode(got->at(i).get()), inode(sent[i])) << i;
    EXPECT_NE(::fcntl(got->at(i).get(), F_GETFD) & FD_CLOEXEC, 0) << i;
  }
  // The sender's descriptors stay its own.
  for (const int fd : sent) EXPECT_GE(::fcntl(fd, F_GETFD), 0);
}

TEST(FdPassing, NothingIsWrittenOrReadForNoDescriptors) {
  SocketPair pair;
  ASSERT_FALSE(send_handoff_fds(pair.a.get(), {}));
  auto got = receive_handoff_fds(pair.b.get(), 0, no_spawns);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  char byte;
  EXPECT_EQ(::recv(pair.b.get(), &byte, 1, MSG_DONTWAIT), -1);
  EXPECT_EQ(errno, EAGAIN);
}

TEST(FdPassing, AClosedDescriptorFailsBeforeAnythingIsWritten) {
  SocketPair pair;
  auto pipe = *os::make_pipe();
  const int closed = ::dup(pipe.read.get());
  ::close(closed);
  const std::vector<int> fds = {pipe.read.get(), closed};
  const auto failed = send_handoff_fds(pair.a.get(), fds);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->kind, IoError::Kind::InvalidInput);
  EXPECT_EQ(failed->text, "invalid file descriptor: " + std::to_string(closed));
  char byte;
  EXPECT_EQ(::recv(pair.b.get(), &byte, 1, MSG_DONTWAIT), -1);
}

TEST(FdPassing, ReceiveFailuresLeaveNothingOpen) {
  auto pipe = *os::make_pipe();
  const std::vector<int> two = {pipe.read.get(), pipe.write.get()};
  {
    SocketPair pair;
    ASSERT_FALSE(send_handoff_fds(pair.a.get(), two));
    const std::size_t before = open_descriptors();
    auto got = receive_handoff_fds(pair.b.get(), 3, no_spawns);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, IoError::Kind::InvalidData);
    EXPECT_EQ(got.error().text, "expected 3 transferred fds, received 2");
    EXPECT_EQ(open_descriptors(), before);
  }
  {
    // More than the buffer holds: the control data is cut and everything closed.
    SocketPair pair;
    const std::vector<int> three = {pipe.read.get(), pipe.write.get(), pipe.read.get()};
    ASSERT_FALSE(send_handoff_fds(pair.a.get(), three));
    const std::size_t before = open_descriptors();
    auto got = receive_handoff_fds(pair.b.get(), 1, no_spawns);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, "control message truncated (MSG_CTRUNC)");
    EXPECT_EQ(open_descriptors(), before);
  }
  {
    SocketPair pair;
    ASSERT_EQ(::send(pair.a.get(), "x", 1, 0), 1);
    auto got = receive_handoff_fds(pair.b.get(), 1, no_spawns);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, "no control message received");
  }
  {
    SocketPair pair;
    pair.a.reset();
    auto got = receive_handoff_fds(pair.b.get(), 1, no_spawns);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, IoError::Kind::UnexpectedEof);
    EXPECT_EQ(got.error().text, "connection closed");
  }
  {
    // Nothing ever sent: the would-block error after the deadline.
    SocketPair pair;
    auto got = receive_handoff_fds(pair.b.get(), 1, no_spawns);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, IoError::Kind::WouldBlock);
  }
}

TEST(FdPassing, AMessageThatComesLateIsStillReceived) {
  SocketPair pair;
  auto pipe = *os::make_pipe();
  const std::vector<int> one = {pipe.read.get()};
  std::thread late([&] {
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(send_handoff_fds(pair.a.get(), one));
  });
  auto got = receive_handoff_fds(pair.b.get(), 1, no_spawns);
  late.join();
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(inode(got->at(0).get()), inode(pipe.read.get()));
}

TEST(FdPassing, AgentDescriptorCounts) {
  struct Case {
    std::vector<HandoffSession> records;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {{record(SessionKind::Agent, 0), record(SessionKind::Agent, 2), record(SessionKind::Agent, 3)}, std::nullopt},
      {{record(SessionKind::Pty, 7), record(SessionKind::Agent, 1, "a1")},
       "agent session a1 declares invalid fd count 1 (protocol allows 0, 2, or 3)"},
      {{record(SessionKind::Agent, 4, "a4"), record(SessionKind::Agent, 1, "a1")},
       "agent session a4 declares invalid fd count 4 (protocol allows 0, 2, or 3)"},
  };
  for (const Case& c : cases) EXPECT_EQ(check_agent_fd_counts(c.records), c.error);
}

TEST(HandoffExchange, LostSessionErrorsNameEveryRecordOfALostFailure) {
  const std::vector<HandoffSession> records = {record(SessionKind::Pty, 0, "s1"), record(SessionKind::Agent, 2, "a1"),
                                               record(SessionKind::Pty, 0, "s1")};
  const auto lost = lost_session_errors(HandoffResponseError::lost("failed to receive session fds: x", records));
  const std::map<std::string, std::string> expected = {
      {"a1", "session lost during daemon handoff: failed to receive session fds: x"},
      {"s1", "session lost during daemon handoff: failed to receive session fds: x"}};
  EXPECT_EQ(lost, expected);
  EXPECT_TRUE(lost_session_errors(HandoffResponseError::other("x")).empty());
  EXPECT_TRUE(lost_session_errors(HandoffResponseError::timeout()).empty());
}

TEST(HandoffExchange, TestHookValues) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
  };
  const Case cases[] = {{"250", 250},       {"+300", 300},      {"0", std::nullopt},  {"", std::nullopt},
                        {"+", std::nullopt}, {"12ms", std::nullopt}, {"-5", std::nullopt},
                        {"18446744073709551616", std::nullopt}, {"18446744073709551615", UINT64_MAX}};
  for (const Case& c : cases) {
    ::setenv("ORVEL_TEST_HOOK_PROBE", c.text, 1);
    EXPECT_EQ(test_hook_value("ORVEL_TEST_HOOK_PROBE"), c.value) << c.text;
  }
  ::unsetenv("ORVEL_TEST_HOOK_PROBE");
  EXPECT_EQ(test_hook_value("ORVEL_TEST_HOOK_PROBE"), std::nullopt);
}

TEST(HandoffExchange, RecordsAreSummarisedNeverShown) {
  HandoffSession s = record(SessionKind::Pty, 0, "s1");
  s.snapshot = TerminalSnapshot{};
  s.snapshot->vt = "secret screen";
  HandoffSession a = record(SessionKind::Agent, 3, "a1");
  a.agent_spawn = AgentSpawnParams{};
  a.agent_spawn->env = {{"TOKEN", "hunter2"}};
  const std::vector<HandoffSession> records = {s, a};
  const std::string summary = summarize_records(records);
  EXPECT_EQ(summary, R"(2 sessions ["s1", "a1"] (13 bytes of snapshots))");
}

}  // namespace
}  // namespace orvel::daemon::handoff
