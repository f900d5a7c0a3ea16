// Session commands in-process, on a daemon state of their own: a Kill that
// meets a natural exit, and the first attach of a session without an output
// task (an adopted one), failed and successful.
#include <gtest/gtest.h>

#include <asio/local/stream_protocol.hpp>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include "daemon/proc/test_support.h"
#include "daemon/server/commands.h"
#include "daemon/server/connection.h"
#include "daemon/server/test_connection.h"
#include "daemon/session/output.h"
#include "daemon/state.h"
#include "daemon/test_daemon.h"
#include "os/async/task.h"
#include "testing/async_run.h"

namespace orvel::daemon {
namespace {

using namespace std::chrono_literals;
using session::SessionPtr;

using Daemon = InProcessDaemon;

// A session in the table, without an output task (as adoption leaves one).
asio::awaitable<SessionPtr> add_session(DaemonState& daemon, const std::string& id, const std::string& script) {
  auto child = session::spawn_pty("/bin/sh", {"-c", script}, "/", {}, 80, 24);
  EXPECT_TRUE(child);
  auto main = session::HeadlessTerminal::create(80, 24, session::scrollback_budget(80, 24, session::kSessionHistoryRows));
  auto s = std::make_shared<session::Session>(session::SessionParts{
      std::move(*child), std::move(*main), std::nullopt, std::nullopt, false, true, AgentStatus::Idle, {}, {}});
  auto table = co_await daemon.sessions.lock();
  EXPECT_TRUE(table.insert(id, s));
  co_return s;
}

using Client = TestConnection;

TEST(KillCommand, NeverWaitsOnAnExitCleanupThatWaitsOnIt) {
  Daemon d;
  d.run([&]() -> asio::awaitable<void> {
    for (int round = 0; round < 20; ++round) {
      auto s = co_await add_session(d.state, "s1", "read x; exit 3");
      auto start = co_await session::prepare_output_task(*s);
      EXPECT_TRUE(start);
      (void)co_await session::launch_output_task(d.state, s, "s1", std::move(*start));
      const pid_t pid = co_await s->child_pid();
      // The Kill is first in line for the registration lock; the child ends
      // meanwhile, so the output task's exit clean-up queues behind the Kill.
      auto held = co_await d.state.sessions.lock_registration("s1");
      std::optional<Event> reply;
      // On this task's loop: the Kill waits for the lock before this task goes
      // on to end the child, whatever the other loops are doing.
      const auto own = co_await asio::this_coro::executor;
      auto kill = async::spawn(own, [&d, &reply]() -> asio::awaitable<void> {
        reply = co_await kill_command(d.state, "s1");
      });
      co_await async::sleep_for(std::chrono::milliseconds(round % 4 * 5));
      EXPECT_TRUE(s->input->send_raw_input("\r"));
      for (int i = 0; i < 3000 && ::kill(pid, 0) == 0 && proc::testing::state_of(pid) != 'Z'; ++i) {
        co_await async::sleep_for(1ms);
      }
      co_await async::sleep_for(std::chrono::milliseconds(round % 3 * 10));
      held = {};
      EXPECT_TRUE(co_await async::with_timeout(kill.join(), 30s)) << "round " << round;
      EXPECT_TRUE(reply && std::holds_alternative<Event::Ok>(reply->value)) << (reply ? json::to_string(*reply) : "");
      auto table = co_await d.state.sessions.lock();
      EXPECT_FALSE(table.contains("s1"));
      EXPECT_FALSE(table.is_teardown_in_flight("s1"));
    }
  }());
}

TEST(AttachSnapshotCommand, AFailedFirstAttachLeavesNoReaderBehind) {
  Daemon d;
  Client client(d.runtime.executor());
  d.run([&]() -> asio::awaitable<void> {
    auto s = co_await add_session(d.state, "s1", "exec sleep 100");
    auto taken = co_await s->take_pty_input_queue();  // someone else's task has it
    EXPECT_TRUE(taken);
    const Command::AttachSnapshot attach{"s1", false};
    co_await attach_snapshot_command(d.state, attach, *client.writer);
    EXPECT_EQ(co_await s->reader_control(), nullptr);
    const Event killed = co_await kill_command(d.state, "s1");
    EXPECT_TRUE(std::holds_alternative<Event::Ok>(killed.value)) << json::to_string(killed);
  }());
  EXPECT_EQ(client.line(), R"({"type":"Error","message":"PTY input queue already in use"})");
}

TEST(AttachSnapshotCommand, TheFirstAttachStartsTheOutputTask) {
  Daemon d;
  Client first(d.runtime.executor()), second(d.runtime.executor());
  d.run([&]() -> asio::awaitable<void> {
    (void)co_await add_session(d.state, "s1", "echo hello; exec sleep 100");
    const Command::AttachSnapshot attach{"s1", true};
    co_await attach_snapshot_command(d.state, attach, *first.writer);
    // A second attach finds the task running (a second start would find the
    // input queue taken and fail).
    co_await attach_snapshot_command(d.state, attach, *second.writer);
    EXPECT_TRUE(co_await d.state.clients.has_clients("s1"));
  }());
  for (Client* c : {&first, &second}) {
    auto snapshot = json_deserialize_event(c->line());
    ASSERT_TRUE(snapshot && std::holds_alternative<Event::Snapshot>(snapshot->value));
    EXPECT_EQ(c->line(), R"({"type":"StatusChanged","session_id":"s1","status":"idle"})");
    std::string seen = std::get<Event::Snapshot>(snapshot->value).snapshot.vt;
    while (seen.find("hello") == std::string::npos) {
      auto event = json_deserialize_event(c->line());
      ASSERT_TRUE(event && std::holds_alternative<Event::Output>(event->value));
      const auto& data = std::get<Event::Output>(event->value).data;
      seen.append(data.begin(), data.end());
    }
  }
  d.run([&]() -> asio::awaitable<void> {
    const Event killed = co_await kill_command(d.state, "s1");
    EXPECT_TRUE(std::holds_alternative<Event::Ok>(killed.value));
  }());
  EXPECT_EQ(first.line(), R"({"type":"Exit","session_id":"s1","code":137,"killed":true})");
  EXPECT_EQ(second.line(), R"({"type":"Exit","session_id":"s1","code":137,"killed":true})");
}

}  // namespace
}  // namespace orvel::daemon
