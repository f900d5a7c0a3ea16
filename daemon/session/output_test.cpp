// The output task and the session commands in-process, on a daemon state of
// their own: waits that must not hold the handoff gate, repeated kills.
#include <gtest/gtest.h>

#include <asio/local/stream_protocol.hpp>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <future>

#include "daemon/proc/test_support.h"
#include "daemon/server/commands.h"
#include "daemon/server/connection.h"
#include "daemon/session/output.h"
#include "daemon/state.h"
#include "daemon/test_daemon.h"
#include "os/async/task.h"
#include "testing/async_run.h"

namespace orvel::daemon::session {
namespace {

using namespace std::chrono_literals;
using proc::testing::wait_until;

using Daemon = InProcessDaemon;

SessionPtr make_session(std::vector<std::string> args) {
  auto child = spawn_pty("/bin/sh", args, "/", {}, 80, 24);
  EXPECT_TRUE(child);
  auto main = HeadlessTerminal::create(80, 24, scrollback_budget(80, 24, kSessionHistoryRows));
  return std::make_shared<Session>(SessionParts{std::move(*child), std::move(*main), std::nullopt, std::nullopt,
                                                false, true, AgentStatus::Idle, {}, {}});
}

// A session as Spawn makes it, with its output task running.
asio::awaitable<SessionPtr> start_session(DaemonState& daemon, const std::string& id, std::vector<std::string> args) {
  auto session = make_session(std::move(args));
  auto start = co_await prepare_output_task(*session);
  EXPECT_TRUE(start);
  {
    auto table = co_await daemon.sessions.lock();
    EXPECT_TRUE(table.insert(id, session));
  }
  (void)co_await launch_output_task(daemon, session, id, std::move(*start));
  co_return session;
}

// Waits until the session's output task has stopped, so that no task
// outlives the test's runtime.
asio::awaitable<bool> wait_ended(const SessionPtr& session) {
  ReaderControl control;
  {
    auto guard = co_await session->state_lock.lock();
    control = session->state.reader_control;
  }
  co_return co_await async::with_timeout(wait_reader_stopped(control), 30s);
}

bool gone(pid_t pid) { return ::kill(pid, 0) != 0 || proc::testing::state_of(pid) == 'Z'; }

TEST(InputCommands, WaitingForTheWriteDoesNotHoldTheHandoffGate) {
  Daemon d;
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  const int peer = fds[1];
  asio::local::stream_protocol::socket socket(d.runtime.executor());
  socket.assign(asio::local::stream_protocol(), fds[0]);
  ConnectionWriter writer(std::move(socket));
  d.run([&d, &writer]() -> asio::awaitable<void> {
    // A child that never reads its terminal: a large input cannot be written.
    std::vector<std::string> args{"-c", "stty raw -echo; exec sleep 100"};
    auto session = co_await start_session(d.state, "s1", std::move(args));
    const pid_t pid = co_await session->child_pid();
    co_await async::sleep_for(200ms);
    Command::Input input;
    input.session_id = "s1";
    input.data.assign(256 * 1024, 'x');
    const Command command{input};
    auto waiting = async::spawn(d.state.executor, input_command(d.state, command, writer));
    co_await async::sleep_for(300ms);
    EXPECT_FALSE(waiting.finished());
    // A handoff could take the gate exclusively now.
    bool locked = false;
    auto exclusive = async::spawn(d.state.executor, [&d, &locked]() -> asio::awaitable<void> {
      auto guard = co_await d.state.handoff_gate.lock.lock();
      locked = true;
    });
    const bool taken = co_await async::with_timeout(exclusive.join(), 10s);
    EXPECT_TRUE(taken);
    EXPECT_TRUE(locked);
    // The child goes: the input is never written and the command says so.
    ::kill(pid, SIGKILL);
    const bool answered = co_await async::with_timeout(waiting.join(), 20s);
    EXPECT_TRUE(answered);
    EXPECT_TRUE(co_await wait_ended(session));
  }());
  std::string reply(256, '\0');
  const ssize_t n = ::read(peer, reply.data(), reply.size());
  ASSERT_GT(n, 0);
  reply.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(reply, R"({"type":"Error","code":"write_failed","message":"input write failed for session: s1"})"
                   "\n");
  ::close(peer);
}

TEST(SessionKill, KillsOnceAndARepeatedKillReportsTheFirstOutcome) {
  Daemon d;
  d.run([&]() -> asio::awaitable<void> {
    std::vector<std::string> args{"-c", "sleep 100 & sleep 100"};
    auto session = co_await start_session(d.state, "k1", args);
    const pid_t pid = co_await session->child_pid();
    co_await async::sleep_for(100ms);
    auto first = async::spawn(d.state.executor, [session]() -> asio::awaitable<void> {
      const auto outcome = co_await session->kill();
      EXPECT_TRUE(outcome);
    });
    const auto second = co_await session->kill();
    EXPECT_TRUE(second);
    co_await first.join();
    EXPECT_TRUE(wait_until([&] { return gone(pid); }));

    // A kill that comes while another one runs waits for its real outcome.
    args = {"-c", "sleep 100"};
    auto other = co_await start_session(d.state, "k2", args);
    other->kill_requested = true;  // a first kill is under way
    std::optional<std::expected<void, std::string>> seen;
    auto waiting = async::spawn(d.state.executor, [other, &seen]() -> asio::awaitable<void> {
      const auto outcome = co_await other->kill();
      seen = outcome;
    });
    co_await async::sleep_for(100ms);
    EXPECT_FALSE(seen);
    other->finish_kill(std::unexpected(std::string("PTY teardown worker stopped")));
    co_await waiting.join();
    EXPECT_TRUE(seen && !*seen && seen->error() == "PTY teardown worker stopped");
    ::kill(co_await other->child_pid(), SIGKILL);
    EXPECT_TRUE(co_await wait_ended(session));
    EXPECT_TRUE(co_await wait_ended(other));
  }());
}

TEST(SessionTable, RegistrationLocksAndInserts) {
  Daemon d;
  d.run([&]() -> asio::awaitable<void> {
    auto held = co_await d.state.sessions.lock_registration("a");
    bool second = false;
    auto waiter = async::spawn(d.state.executor, [&]() -> asio::awaitable<void> {
      auto again = co_await d.state.sessions.lock_registration("a");
      second = true;
    });
    auto other = co_await d.state.sessions.lock_registration("b");  // another id does not wait
    co_await async::sleep_for(100ms);
    EXPECT_FALSE(second);
    held = {};
    co_await waiter.join();
    EXPECT_TRUE(second);

    // No insert while a handoff transfer is being prepared.
    std::vector<SessionPtr> made;
    for (int i = 0; i < 3; ++i) made.push_back(make_session({"-c", "exit 0"}));
    d.state.sessions.set_handoff_in_flight();
    {
      auto table = co_await d.state.sessions.lock();
      EXPECT_FALSE(table.insert("b", made[0]));
      EXPECT_FALSE(table.contains("b"));
    }
    d.state.sessions.clear_handoff_in_flight();
    {
      auto table = co_await d.state.sessions.lock();
      EXPECT_TRUE(table.insert("b", made[0]));
      EXPECT_TRUE(table.insert("a", made[1]));
      EXPECT_TRUE(table.insert("ab", made[2]));
      // A replaced record is retired; only the very record is removed.
      EXPECT_FALSE(table.remove_if_same("b", made[1]));
    }
    const auto summaries = co_await d.state.sessions.summaries();
    std::vector<std::string> ids;
    for (const auto& summary : summaries) ids.push_back(summary.session_id);
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "ab", "b"}));
    const std::vector<SessionSummary> first{summaries.at(0)};
    EXPECT_EQ(format_open_master_summary(first),
              fmt::format("open_master_count=1 sessions=[a(pid={},master_fd={})]", summaries.at(0).pid,
                          summaries.at(0).master_fd));
    {
      auto table = co_await d.state.sessions.lock();
      EXPECT_TRUE(table.insert("b", made[1]));
      EXPECT_TRUE(made[0]->is_retired());
      EXPECT_TRUE(table.remove_if_same("b", made[1]));
      EXPECT_TRUE(made[1]->is_retired());
    }
    for (auto& session : made) {
      const int pid = co_await session->child_pid();
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  }());
}

}  // namespace
}  // namespace orvel::daemon::session
