// Agent children on real pipes: the start (program lookup, environment, working
// directory, own process group, first stdin line), output lines with their
// length limit, stdin that never blocks, handed-over pipe checks, and the
// signalling and kill batches under start identities.
#include "daemon/agent/pipes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <thread>

#include "daemon/agent/kill.h"
#include "daemon/proc/test_support.h"
#include "os/async/task.h"
#include "testing/async_run.h"
#include "testing/files.h"

namespace orvel::daemon::agent {
namespace {

using namespace std::chrono_literals;
using proc::testing::Child;
using proc::testing::LogCapture;
using proc::testing::wait_until;
using test_support::read_file;
using test_support::TempDir;

// ---------------------------------------------------------------- lines

std::vector<std::string> pieces(LineSplitter& s) {
  std::vector<std::string> out;
  while (auto p = s.next()) {
    if (auto* line = std::get_if<std::string>(&*p)) {
      out.push_back(*line);
    } else {
      out.push_back("<dropped " + std::to_string(std::get<LineSplitter::TooLong>(*p).bytes) + ">");
    }
  }
  return out;
}

TEST(LineSplitter, SplitsAtNewlinesAcrossReads) {
  LineSplitter s;
  s.feed("one\r\ntw");
  EXPECT_EQ(pieces(s), (std::vector<std::string>{"one"}));
  s.feed("o\n\nthree");
  EXPECT_EQ(pieces(s), (std::vector<std::string>{"two", ""}));
  s.finish();
  EXPECT_EQ(pieces(s), (std::vector<std::string>{"three"}));
}

TEST(LineSplitter, DropsLinesOverTheLimitAndReportsThemOnce) {
  LineSplitter s(10);
  s.feed("short\n0123456789");  // exactly the limit is still a line
  EXPECT_EQ(pieces(s), (std::vector<std::string>{"short"}));
  s.feed("\n");
  EXPECT_EQ(pieces(s), (std::vector<std::string>{"0123456789"}));
  s.feed("abcdefgh");
  s.feed("ijklmn");  // past the limit: dropped as it comes
  s.feed(std::string(1000, 'z'));
  EXPECT_TRUE(pieces(s).empty());
  s.feed("zz\nnext\nlast");
  EXPECT_EQ(pieces(s), (std::vector<std::string>{"<dropped 1016>", "next"}));
  s.feed(std::string(20, 'q'));
  s.finish();
  EXPECT_EQ(pieces(s), (std::vector<std::string>{"<dropped 24>"}));
}

// ---------------------------------------------------------------- children

struct Started {
  AgentChild child;
  std::string out_text() {
    (void)::fcntl(child.out.get(), F_SETFL, 0);
    return os::read_all(child.out.get()).value_or("<read error>");
  }
  int wait() {
    for (;;) {
      if (auto code = child.handle.poll()) return *code;
      std::this_thread::sleep_for(5ms);
    }
  }
};

Started start(const AgentChildCommand& command, const std::string& cwd,
              const std::map<std::string, std::string>& env = {}) {
  auto child = spawn_agent_child(command, cwd, env);
  EXPECT_TRUE(child.has_value()) << (child ? "" : child.error().text);
  return Started{std::move(*child)};
}

TEST(SpawnAgentChild, RunsInItsOwnGroupWithTheSessionEnvironmentAndDirectory) {
  TempDir dir("agent-child");
  ::setenv("ORVEL_AGENT_TEST_INHERITED", "daemon", 1);
  AgentChildCommand command{"sh",
                            {"-c", "echo $$ $(cut -d' ' -f5 /proc/$$/stat) $(pwd) $ORVEL_AGENT_TEST_INHERITED $A $B; cat"},
                            {{"B", "from-adapter"}, {"A", "adapter-wins"}},
                            "first line"};
  Started s = start(command, dir.path(), {{"A", "session"}, {"B", "session"}});
  ASSERT_TRUE(s.child.start);
  EXPECT_TRUE(s.child.in.valid());
  EXPECT_TRUE(s.child.bundle && s.child.bundle->has_stdin());
  s.child.in.reset();
  s.child.bundle.reset();
  const std::string text = s.out_text();
  std::istringstream words(text);
  std::string pid, pgid, cwd, inherited, a, b, echoed;
  words >> pid >> pgid >> cwd >> inherited >> a >> b;
  std::getline(words, echoed);
  std::getline(words, echoed);
  EXPECT_EQ(pid, std::to_string(s.child.pid));
  EXPECT_EQ(pgid, pid);
  EXPECT_EQ(std::filesystem::canonical(cwd), std::filesystem::canonical(dir.path()));
  EXPECT_EQ(inherited, "daemon");  // agent children keep the daemon's ORVEL_ variables
  EXPECT_EQ(a, "adapter-wins");
  EXPECT_EQ(b, "from-adapter");
  EXPECT_EQ(echoed, "first line");
  EXPECT_EQ(s.wait(), 0);
}

TEST(SpawnAgentChild, WithoutAFirstLineStdinIsClosedAtOnce) {
  Started s = start({"cat", {}, {}, std::nullopt}, "/");
  EXPECT_FALSE(s.child.in.valid());
  EXPECT_TRUE(s.child.bundle && !s.child.bundle->has_stdin());
  s.child.bundle.reset();
  EXPECT_EQ(s.out_text(), "");
  EXPECT_EQ(s.wait(), 0);
}

TEST(SpawnAgentChild, FailuresAreTheSystemsErrors) {
  TempDir dir("agent-child");
  dir.write("not-a-program", "x");
  // Not on PATH (and never tried relative to the working directory).
  auto missing = spawn_agent_child({"not-a-program", {}, {}, std::nullopt}, dir.path(), {{"PATH", "/nonexistent"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");
  auto no_dir = spawn_agent_child({"true", {}, {}, std::nullopt}, dir / "gone", {});
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().text, "No such file or directory (os error 2)");
  EXPECT_FALSE(no_dir.error().started);
}

TEST(SpawnAgentChild, ExitCodesAndSignals) {
  Started three = start({"sh", {"-c", "exit 3"}, {}, std::nullopt}, "/");
  EXPECT_EQ(three.wait(), 3);
  Started killed = start({"sleep", {"60"}, {}, std::nullopt}, "/");
  EXPECT_FALSE(killed.child.handle.poll());
  killed.child.handle.kill();
  EXPECT_EQ(killed.wait(), -1);
}

// ---------------------------------------------------------------- stdin

template <typename T>
T run(const asio::any_io_executor& ex, asio::awaitable<T> op) {
  return async::block_on(ex, [op = std::move(op)]() mutable { return std::move(op); });
}

TEST(AgentStdin, NeverBlocksAndKeepsTheOrder) {
  async::Runtime runtime(2);
  runtime.start("stdin-test");
  TempDir dir("agent-stdin");
  const std::string copy = dir / "copy";
  // The tool reads nothing for a while, then copies its input.
  Started s = start({"sh", {"-c", "sleep 1; cat > " + copy}, {}, "first"}, "/");
  auto in = AgentStdin::create(runtime.executor(), std::move(s.child.in));
  s.child.bundle.reset();
  const std::string big(1 << 20, 'x');
  auto first = in->submit(big + "\n");
  ASSERT_TRUE(first);
  ASSERT_TRUE(*first) << "a 1 MiB line cannot fit a pipe";
  auto second = in->submit("second\n");  // returns at once, queued behind
  ASSERT_TRUE(second && *second);
  auto done = run(runtime.executor(), [](AgentStdin::Completion c) -> asio::awaitable<bool> {
    auto r = co_await c.recv();
    co_return r && r->has_value();
  }(std::move(**second)));
  EXPECT_TRUE(done);
  in->close();
  EXPECT_EQ(s.wait(), 0);
  EXPECT_EQ(read_file(copy), "first\n" + big + "\nsecond\n");
  EXPECT_EQ(in->submit("late\n").error(), "stdin closed");
  runtime.stop();
}

TEST(AgentStdin, ClosingFailsWhatIsQueuedAndADeadReaderIsAnError) {
  std::signal(SIGPIPE, SIG_IGN);
  async::Runtime runtime(2);
  runtime.start("stdin-test");
  Started s = start({"sleep", {"30"}, {}, ""}, "/");
  auto in = AgentStdin::create(runtime.executor(), std::move(s.child.in));
  s.child.bundle.reset();
  auto queued = in->submit(std::string(1 << 20, 'x'));
  ASSERT_TRUE(queued && *queued);
  in->close();
  auto result = run(runtime.executor(), [](AgentStdin::Completion c) -> asio::awaitable<std::string> {
    auto r = co_await c.recv();
    co_return r && !r->has_value() ? r->error() : "no error";
  }(std::move(**queued)));
  EXPECT_EQ(result, "stdin closed");
  s.child.handle.kill();
  s.wait();

  Started gone = start({"sh", {"-c", "read line"}, {}, ""}, "/");
  auto dead = AgentStdin::create(runtime.executor(), std::move(gone.child.in));
  gone.child.bundle.reset();
  gone.wait();
  auto refused = dead->submit("line\n");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Broken pipe (os error 32)");
  runtime.stop();
}

// ---------------------------------------------------------------- handed-over pipes

TEST(AdoptedPipes, EveryDescriptorMustBeAPipeOfThePidInItsDirection) {
  LogCapture log;
  Started s = start({"sleep", {"30"}, {}, ""}, "/");
  ASSERT_TRUE(s.child.bundle);
  const std::vector<int> fds = s.child.bundle->descriptors();
  EXPECT_TRUE(verify_adopted_pipe_bundle("a1", s.child.pid, fds));
  EXPECT_TRUE(verify_adopted_pipe_bundle("a1", s.child.pid, std::span(fds).first(2)));
  EXPECT_FALSE(verify_adopted_pipe_bundle("a1", s.child.pid, std::span(fds).first(1)));
  TempDir dir("agent-pipes");
  auto file = os::open(dir.write("f", ""), O_RDONLY);
  ASSERT_TRUE(file);
  const std::vector<int> with_file{file->get(), fds[1]};
  EXPECT_FALSE(verify_adopted_pipe_bundle("a1", s.child.pid, with_file));
  EXPECT_TRUE(log.contains(fmt::format("[agent] adopted session a1: transferred stdout is not a pipe owned by pid {} "
                                       "in the expected direction; rejecting the whole bundle",
                                       s.child.pid)));
  const std::vector<int> swapped{fds[0], fds[1], fds[0]};  // stdin must be a write end
  EXPECT_FALSE(verify_adopted_pipe_bundle("a1", s.child.pid, swapped));
  s.child.handle.kill();
  s.wait();
}

// ---------------------------------------------------------------- signalling and kill batches

TEST(AgentSignals, RefusalTextsInTheirOrder) {
  Started s = start({"sleep", {"30"}, {}, std::nullopt}, "/");
  const auto start_id = s.child.start;
  EXPECT_EQ(signal_agent_group(1, start_id, true, SIGINT).error(), "agent pid 1 is out of range; refusing to signal");
  EXPECT_EQ(signal_agent_group(0, std::nullopt, false, SIGINT).error(),
            "agent pid 0 is out of range; refusing to signal");
  EXPECT_EQ(signal_agent_group(s.child.pid, start_id, false, SIGINT).error(),
            fmt::format("agent child {} has no owned handle, so its identity cannot be pinned across                  "
                        "signal delivery; refusing to signal (teardown remains available)",
                        s.child.pid));
  EXPECT_EQ(signal_agent_group(s.child.pid, std::nullopt, true, SIGINT).error(),
            fmt::format("agent pid {} has no start-time identity; refusing to signal", s.child.pid));
  const proc::StartIdentity other{start_id->first + 1, 0};
  EXPECT_EQ(signal_agent_group(s.child.pid, other, true, SIGINT).error(),
            fmt::format("agent pid {} no longer matches its recorded identity; refusing to signal", s.child.pid));
  EXPECT_FALSE(s.child.handle.poll());  // nothing was sent
  EXPECT_TRUE(signal_agent_group(s.child.pid, start_id, true, SIGINT));
  EXPECT_EQ(s.wait(), -1);
}

TEST(AgentSignals, ABatchKillsEveryVerifiedGroupAndReportsTheOthersInOrder) {
  // Each target leads a group with a child of its own.
  Started a = start({"sh", {"-c", "sleep 60 & wait"}, {}, std::nullopt}, "/");
  Started b = start({"sleep", {"60"}, {}, std::nullopt}, "/");
  Started c = start({"sh", {"-c", "sleep 60 & wait"}, {}, std::nullopt}, "/");
  std::this_thread::sleep_for(100ms);  // the shells start their children
  const std::vector<KillTarget> targets{{a.child.pid, a.child.start}, {b.child.pid, std::nullopt},
                                        {c.child.pid, c.child.start}};
  auto results = kill_agent_batch(targets);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_TRUE(results[0]);
  EXPECT_EQ(results[1].error(), fmt::format("agent pid {} has no start-time identity; refusing to signal", b.child.pid));
  EXPECT_TRUE(results[2]);
  EXPECT_EQ(a.wait(), -1);
  EXPECT_EQ(c.wait(), -1);
  EXPECT_FALSE(b.child.handle.poll());
  EXPECT_EQ(kill_agent_now(b.child.pid, b.child.start).has_value(), true);
  EXPECT_EQ(b.wait(), -1);
  EXPECT_EQ(kill_agent_now(1, std::nullopt).error(), "agent pid 1 is out of range; refusing to signal");
}

// Children the daemon lets go of end with their whole group: torn down at once
// (kill queue on the lifecycle executor, then the reaper), or handed to the
// reaper while still running (it kills them 400 ms later).
TEST(AgentTeardown, TheChildAndItsGroupEndAndTheReaperCollectsTheChild) {
  // The reaper and the kill worker are process-wide threads that post into the
  // runtime of the coroutines they complete, with nothing that orders their last
  // post before this test's end: the runtime lives for the process.
  async::Runtime& runtime = test_support::lasting_runtime();
  for (const bool tear_down : {true, false}) {
    SCOPED_TRACE(tear_down ? "tear_down_agent_child" : "hand_agent_child_to_reaper");
    Started s = start({"sh", {"-c", "sleep 60 & echo $!; wait"}, {}, std::nullopt}, "/");
    std::string line;
    char c;
    (void)::fcntl(s.child.out.get(), F_SETFL, 0);
    while (::read(s.child.out.get(), &c, 1) == 1 && c != '\n') line += c;
    const pid_t grandchild = std::stoi(line);
    const pid_t pid = s.child.pid;
    const auto start_id = s.child.start;
    // Waited for on the runtime's own loop: a future's completion would go
    // through asio's process-wide pool, which exit tears down under this
    // runtime's still-running threads.
    async::block_on(runtime.executor(), [&]() -> asio::awaitable<void> {
      if (tear_down) {
        EXPECT_TRUE(co_await tear_down_agent_child(pid, start_id, std::move(s.child.handle)));
      } else {
        co_await hand_agent_child_to_reaper(std::move(s.child.handle), start_id);
      }
    });
    auto gone = [](pid_t p) { return ::kill(p, 0) != 0 || proc::testing::state_of(p) == 'Z'; };
    EXPECT_TRUE(wait_until([&] { return gone(grandchild); }));
    // Reaped by the reaper, not just dead.
    EXPECT_TRUE(wait_until([&] { return ::kill(pid, 0) != 0; }));
  }
}

TEST(AgentEndLatch, ExactlyOneClaimsAndTheOthersWaitForTheEnd) {
  async::Runtime runtime(4);
  runtime.start("latch-test");
  AgentEndLatch latch;
  std::atomic<int> claimed{0};
  std::vector<std::future<void>> waiters;
  for (int i = 0; i < 8; ++i) {
    waiters.push_back(asio::co_spawn(
        runtime.executor(),
        [&]() -> asio::awaitable<void> {
          if (latch.try_claim_end()) {
            ++claimed;
            co_await async::sleep_for(20ms);
            latch.mark_end_done();
          } else {
            co_await latch.wait_end_done();
            EXPECT_TRUE(latch.end_done());
          }
        },
        asio::use_future));
  }
  for (auto& w : waiters) w.get();
  EXPECT_EQ(claimed.load(), 1);
  runtime.stop();
}

}  // namespace
}  // namespace orvel::daemon::agent
