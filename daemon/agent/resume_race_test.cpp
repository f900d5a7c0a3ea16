// A resume (an AgentInput that starts the tool again) meeting a Kill of the
// same session, in-process on a daemon state of its own: the Kill lands while
// the resumed child is being started, so that child can only be an orphan;
// and a resume that replaces a turn still running ends that turn's whole
// process group. The resume's wait at the spawn mutex holds up no runtime
// thread: the Kill gets through on a runtime of one thread too.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "daemon/agent/agent_session.h"
#include "daemon/proc/subprocess.h"
#include "daemon/proc/test_support.h"
#include "daemon/server/commands_agent.h"
#include "daemon/server/peer.h"
#include "daemon/server/test_connection.h"
#include "daemon/state.h"
#include "os/async/task.h"
#include "testing/async_run.h"
#include "testing/files.h"

namespace orvel::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using proc::testing::SpawnsHeld;
using proc::testing::wait_until;
using test_support::TempDir;

// This test process is the daemon's operator, so it may start programs.
std::shared_ptr<OperatorTrustRoot> operator_is_this_process() {
  const auto self = live_process_identity(::getpid());
  EXPECT_TRUE(self);
  return std::make_shared<OperatorTrustRoot>(
      std::nullopt, ProcessIdentity{::getpid(), self ? self->start : proc::StartIdentity{},
                                    canonical_process_executable(::getpid()).value_or("")});
}

struct Daemon {
  explicit Daemon(unsigned threads = 4) : runtime(threads) {
    runtime.start("race-rt");
    state.executor = runtime.executor();
  }
  ~Daemon() { runtime.stop(); }
  void run(asio::awaitable<void> body) { test_support::run_until_done(runtime.executor(), std::move(body)); }

  // Runs one agent command for the client.
  asio::awaitable<void> send(TestConnection& client, std::string_view line) {
    auto command = json_deserialize_command(line);
    EXPECT_TRUE(command) << line;
    co_await agent_command(state, *command, *client.writer, client.daemon_side);
  }

  // A codex session "a1" of the stand-in tool running `script`.
  std::string spawn_line(const std::string& script) const {
    const auto tool = fs::read_symlink("/proc/self/exe").parent_path() / "orvel_daemon_agent_fake_tool";
    return fmt::format(
        R"({{"type":"SpawnAgent","session_id":"a1","params":{{"agent_provider":"codex","prompt":"p","cwd":"{}",)"
        R"("env":{{"FAKE_AGENT_SCRIPT":"{}"}},"executable":"{}"}}}})",
        dir.path(), script, tool.string());
  }

  // Reads the record of "a1" under the map's mutex.
  template <typename F>
  asio::awaitable<bool> session_is(F f) {
    auto guard = co_await state.agents.mutex.lock();
    co_return f(state.agents.find("a1"));
  }

  TempDir dir{"resume-race"};
  async::Runtime runtime;
  DaemonState state{dir.path(), dir / "daemon.pid", dir / "s.sock", operator_is_this_process(), {}};
};

// Replaced by rename: a tool that runs keeps reading the file it opened.
void write_script(const std::string& path, std::initializer_list<std::string> actions) {
  std::string text;
  for (const auto& a : actions) text += a + "\n";
  test_support::write_file(path + ".new", text);
  fs::rename(path + ".new", path);
}

std::vector<pid_t> pids_in(const std::string& path) {
  std::vector<pid_t> out;
  std::ifstream in(path);
  for (pid_t p; in >> p;) out.push_back(p);
  return out;
}

bool gone(pid_t pid) { return ::kill(pid, 0) != 0 || proc::testing::state_of(pid) == 'Z'; }

// Children of this process, running or not yet reaped (the tools the sessions
// started; their own children are not ours).
std::vector<pid_t> our_children() {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto info = proc::read_process_info(std::stoi(name));
    if (info && info->ppid == ::getpid()) out.push_back(info->pid);
  }
  return out;
}

// The first turn of a session: it names the tool's thread (recorded with the
// turn's first event) and either ends or keeps running with a process of its
// own group beside it. Each process appends its pid to `pids`.
enum class Turn { Ended, StillRunning };

void write_first_turn(const std::string& script, const std::string& pids, Turn turn) {
  if (turn == Turn::Ended) {
    write_script(script, {R"(out {"type":"thread.started","thread_id":"t1"})", fmt::format("pid {}", pids),
                          R"(out {"type":"turn.completed","usage":{"input_tokens":1,"output_tokens":1}})", "exit 0"});
  } else {
    write_script(script, {R"(out {"type":"thread.started","thread_id":"t1"})", R"(out {"type":"turn.started"})",
                          fmt::format("pid {}", pids), fmt::format("grandchild {}", pids), "sleep 600000"});
  }
}

// Waits until "a1" can be resumed: its thread is known and its processes have
// started (and, for an ended turn, its exit has been seen).
asio::awaitable<void> wait_resumable(Daemon& d, const std::string& pids, Turn turn) {
  const std::size_t processes = turn == Turn::Ended ? 1 : 2;
  for (int i = 0; i < 30000; ++i) {
    const bool ready = co_await d.session_is([&](agent::AgentSession* s) {
      return s != nullptr && s->provider_session_id && (turn == Turn::StillRunning || s->child_exited) &&
             pids_in(pids).size() == processes;
    });
    if (ready) co_return;
    co_await async::sleep_for(1ms);
  }
  ADD_FAILURE() << "a1 never became resumable";
}

void kill_while_the_resumed_child_starts(unsigned threads) {
  Daemon d(threads);
  TestConnection client(d.runtime.executor());
  auto events = d.state.events.subscribe();
  const std::string not_installed =
      R"({"type":"Error","code":"agent_spawn_failed","message":"agent session a1 could not install its resumed )"
      R"(child; the command was not accepted"})";
  const std::string disappeared =
      R"({"type":"Error","code":"session_not_found","message":"agent session a1 disappeared before resuming"})";
  int orphaned = 0;
  for (int round = 0; round < 20 && orphaned < 2; ++round) {
    const Turn turn = round % 2 == 0 ? Turn::Ended : Turn::StillRunning;
    SCOPED_TRACE(fmt::format("round {}, first turn {}", round, turn == Turn::Ended ? "ended" : "still running"));
    const std::string pids = d.dir / fmt::format("pids-{}", round);
    const std::string script = d.dir / fmt::format("script-{}", round);
    write_first_turn(script, pids, turn);
    std::string input_reply;
    bool spawns_stuck = false;
    d.run([&]() -> asio::awaitable<void> {
      co_await d.send(client, d.spawn_line(script));
      EXPECT_EQ(client.line(), R"({"type":"SessionCreated","session_id":"a1"})");
      co_await wait_resumable(d, pids, turn);
      write_script(script, {fmt::format("pid {}", pids), "sleep 600000"});

      // The resume waits at the spawn mutex while the Kill runs.
      SpawnsHeld spawns;
      TestConnection input(d.runtime.executor());
      auto resume = async::spawn(d.state.executor, [&]() -> asio::awaitable<void> {
        // A task may start inline; this one runs beside the test's.
        co_await async::sleep_for(1ms);
        co_await d.send(input, R"({"type":"AgentInput","session_id":"a1","text":"again"})");
      });
      for (int i = 0; i < 30000; ++i) {
        if (co_await d.session_is([](agent::AgentSession* s) { return s && s->reservation_pending; })) break;
        co_await async::sleep_for(1ms);
      }
      co_await async::sleep_for(20ms);  // most often the resume is at the spawn by now
      auto killed = co_await kill_agent_command(d.state, "a1");
      EXPECT_TRUE(killed && std::holds_alternative<Event::Ok>(killed->value));
      spawns.release();
      spawns_stuck = spawns.gave_up();
      EXPECT_TRUE(co_await async::with_timeout(resume.join(), 60s));
      input_reply = input.line();
      EXPECT_FALSE(co_await d.session_is([](agent::AgentSession* s) { return s != nullptr; }));
      auto guard = co_await d.state.agents.mutex.lock();
      EXPECT_TRUE(d.state.agents.tearing_down.empty());
    }());
    if (spawns_stuck) {
      ADD_FAILURE() << "the Kill only ran once the spawn mutex was let go: the resume held up a runtime thread";
      return;
    }
    EXPECT_TRUE(input_reply == not_installed || input_reply == disappeared) << input_reply;
    orphaned += input_reply == not_installed;

    // Whatever ran for the session is gone: both turns' tools (reaped) and
    // the processes they started.
    EXPECT_TRUE(wait_until([] { return our_children().empty(); })) << our_children().size() << " children left";
    for (pid_t p : pids_in(pids)) EXPECT_TRUE(wait_until([&] { return gone(p); })) << "pid " << p << " still runs";

    // One end of the session for the subscribers.
    int exits = 0;
    while (auto line = events.try_recv()) {
      if (*line && (*line)->find(R"("type":"Exit")") != std::string::npos) {
        EXPECT_EQ(**line, R"({"type":"Exit","session_id":"a1","code":-1,"killed":true})");
        ++exits;
      }
    }
    EXPECT_EQ(exits, 1);
  }
  // The window the test is after was met: the resume reached the spawn before the Kill.
  EXPECT_GE(orphaned, 1);
}

TEST(AgentResume, AKillWhileTheResumedChildStartsLeavesNothingRunning) { kill_while_the_resumed_child_starts(4); }

// The one thread also completes the test's wake-ups: a resume that waited for
// the spawn mutex on it would keep the Kill (and the release) from running.
TEST(AgentResume, AResumeWaitingToStartHoldsUpNoRuntimeThread) { kill_while_the_resumed_child_starts(1); }

TEST(AgentResume, AResumeOfATurnStillRunningEndsThatTurnsWholeGroup) {
  Daemon d;
  TestConnection client(d.runtime.executor());
  const std::string pids = d.dir / "pids";
  const std::string script = d.dir / "script";
  write_first_turn(script, pids, Turn::StillRunning);
  d.run([&]() -> asio::awaitable<void> {
    co_await d.send(client, d.spawn_line(script));
    EXPECT_EQ(client.line(), R"({"type":"SessionCreated","session_id":"a1"})");
    co_await wait_resumable(d, pids, Turn::StillRunning);
    write_script(script, {fmt::format("pid {}", pids), "sleep 600000"});
    co_await d.send(client, R"({"type":"AgentInput","session_id":"a1","text":"again"})");
    EXPECT_EQ(client.line(), R"({"type":"Ok"})");
  }());
  ASSERT_TRUE(wait_until([&] { return pids_in(pids).size() == 3; }));
  const auto all = pids_in(pids);
  // The turn the resume replaced: its tool and the process it started.
  EXPECT_TRUE(wait_until([&] { return gone(all[0]) && gone(all[1]); }));
  EXPECT_FALSE(gone(all[2]));
  d.run([&]() -> asio::awaitable<void> {
    auto killed = co_await kill_agent_command(d.state, "a1");
    EXPECT_TRUE(killed && std::holds_alternative<Event::Ok>(killed->value));
  }());
  EXPECT_TRUE(wait_until([] { return our_children().empty(); }));
}

}  // namespace
}  // namespace orvel::daemon
