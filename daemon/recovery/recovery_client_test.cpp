// The recovery client against real child processes: fake services written as
// shell scripts (to inject faults and see exactly what the daemon writes) and
// the real orvel-terminal-recovery.

#include <gtest/gtest.h>
#include <signal.h>

#include <csignal>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <numeric>
#include <regex>
#include <sstream>

#include "daemon/proc/test_support.h"
#include "daemon/recovery/client.h"
#include "daemon/recovery/test_fakes.h"
#include "os/async/task.h"
#include "testing/async_run.h"
#include "testing/files.h"

namespace orvel::daemon::recovery {
namespace {

namespace fs = std::filesystem;
using proc::testing::LogCapture;
using proc::testing::wait_until;
using test_support::TempDir;

const std::vector<std::uint8_t> kOneByte{'x'};
constexpr std::size_t kTestQueueBytes = std::size_t{1} << 20;

// A number in a log line after `prefix`, or -1.
long long logged_count(const LogCapture& log, std::string_view prefix) {
  for (const auto& line : log.lines()) {
    if (const auto at = line.find(prefix); at != std::string::npos) return std::atoll(line.c_str() + at + prefix.size());
  }
  return -1;
}


std::string real_sidecar() { return std::string(ORVEL_BINARY_DIR) + "/terminal-recovery/orvel-terminal-recovery"; }

class RecoveryClientTest : public ::testing::Test {
 protected:
  explicit RecoveryClientTest(unsigned threads = 2, async::Runtime::Layout layout = async::Runtime::Layout::shared)
      : runtime_(threads, layout) {}
  // A service that dies takes its pipe with it: EPIPE, as in the daemon.
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    runtime_.start("test-runtime");
  }
  void TearDown() override;

  // A client of the given program (a script body is written as an executable file first).
  RecoveryClient& make_client(std::string program, const os::Clock* clock = &os::system_clock(),
                              std::optional<std::string> inventory = std::nullopt) {
    RecoveryClient::Options options;
    options.snapshot_dir = snapshot_dir();
    options.sidecar = SidecarCommand{std::move(program), {}};
    options.clock = clock;
    // As small as the tests' floods fill at once.
    options.queue_bytes = kTestQueueBytes;
    if (inventory) options.inventory_path = *inventory;
    client_ = std::make_unique<RecoveryClient>(runtime_.executor(), std::move(options));
    return *client_;
  }
  std::string fake(std::string_view script) {
    const std::string path = tmp_.write(fmt::format("fake-{}.sh", fakes_++), script);
    ::chmod(path.c_str(), 0755);
    return path;
  }
  std::string snapshot_dir() const { return tmp_ / "terminal-recovery"; }

  // Runs a coroutine on the runtime and waits for its result.
  template <class F>
  auto run(F f) {
    return test_support::run_for_result(runtime_.executor(), std::move(f));
  }

  // The lines the fake services received ("START <pid>" marks each start).
  std::vector<std::string> received() const {
    std::ifstream in(snapshot_dir() + "/received.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::vector<std::string> starts() const {
    std::vector<std::string> pids;
    for (const auto& line : received()) {
      if (line.starts_with("START ")) pids.push_back(line.substr(6));
    }
    return pids;
  }
  // The real service logs each start in its directory.
  std::size_t real_service_starts() const {
    std::ifstream in(snapshot_dir() + "/orvel-terminal-recovery.log");
    std::size_t starts = 0;
    for (std::string line; std::getline(in, line);) starts += line.find("startup: pid=") != std::string::npos;
    return starts;
  }
  bool received_line(std::string_view needle) const {
    for (const auto& line : received()) {
      if (line.find(needle) != std::string::npos) return true;
    }
    return false;
  }

  // A fake that answers as kAnswering does; its services after the first take
  // WriteOutput with `on_output` (sh; "$n" is the service's number).
  std::string numbered_services(std::string_view on_output) {
    return fake(fake_script(fmt::format(R"(
    *'"type":"WriteOutput"'*) if [ "$n" -ge 2 ]; then {0}; fi ;;
{1})",
                                        on_output, kAnswering),
                            R"(n=$(grep -c '^START' "$log"))"));
  }
  // A service's life is counted from when it has taken what waited for it,
  // which may be after it has answered or logged it: the clock moves on only
  // from there.
  static void wait_running(const RecoveryClient& client) {
    ASSERT_TRUE(wait_until([&] { return client.service_state() == "running"; }));
  }

  // Starts the first service and kills it once it has run long enough (by
  // `clock`) not to count as a failed start; waits until that is noticed.
  void start_then_kill_first(RecoveryClient& client, const LogCapture& log, os::ManualClock& clock) {
    // A round trip: the service has started and logged it.
    run([&]() -> asio::awaitable<void> { EXPECT_TRUE(co_await client.get_snapshot("probe")); });
    wait_running(client);
    clock.advance(2 * kShortLivedService);
    ASSERT_EQ(::kill(std::stoi(starts().at(0)), SIGKILL), 0);
    ASSERT_TRUE(wait_until(
        [&] { return log.contains("recovery sidecar stopped: recovery sidecar closed stdout unexpectedly"); }));
  }
  // Seeds as the daemon gives them, of a screen that names its session.
  static void give_fake_seeds(RecoveryClient& client) {
    client.set_seed_source([&client](std::string id) {
      const std::string screen = "screen of " + id;
      client.enqueue_seed(id, [screen] { return SeedScreen{screen, 80, 24, 0, 0, true}; });
    });
  }
  static std::string seed_line(std::string_view id, std::uint64_t sequence) {
    return fmt::format(R"({{"type":"SeedSession","sessionId":"{0}","serialized":"screen of {0}","cols":80,"rows":24,)"
                       R"("cursorRow":0,"cursorCol":0,"cursorVisible":true,"sequence":{1}}})",
                       id, sequence);
  }
  // Output of a session that is not open, numbered in its data (padded, so
  // that a service's pipe takes a few thousand lines, or with 512 a few hundred).
  static std::vector<std::uint8_t> numbered(std::size_t i, std::size_t pad = 64) {
    const std::string text = std::to_string(i) + std::string(pad, '.');
    return std::vector<std::uint8_t>(text.begin(), text.end());
  }
  // The number of a WriteOutput line written by numbered(), or -1.
  static long long number_of(const std::string& line) {
    const auto at = line.find(R"("data":[)");
    if (at == std::string::npos || !line.starts_with(R"({"type":"WriteOutput")")) return -1;
    long long n = 0;
    for (std::size_t i = at + 8; i < line.size() && line[i] != ']';) {
      const std::size_t end = line.find_first_of(",]", i);
      const int byte = std::atoi(line.substr(i, end - i).c_str());
      if (byte < '0' || byte > '9') break;
      n = n * 10 + (byte - '0');
      i = line[end] == ',' ? end + 1 : end;
    }
    return n;
  }
  std::vector<long long> numbers_after_start(std::size_t start) const {
    auto lines = received();
    const auto pids = starts();
    std::vector<long long> numbers;
    if (start >= pids.size()) return numbers;
    auto it = std::find(lines.begin(), lines.end(), "START " + pids[start]);
    if (it == lines.end()) return numbers;
    for (++it; it != lines.end() && !it->starts_with("START "); ++it) {
      if (const long long n = number_of(*it); n >= 0) numbers.push_back(n);
    }
    return numbers;
  }

  TempDir tmp_{"recovery-client"};
  async::Runtime runtime_;
  // A clock the tests move on; it outlives the client, which reads it until its end.
  os::ManualClock manual_clock_;
  std::vector<std::unique_ptr<os::ManualClock>> more_clocks_;
  std::unique_ptr<RecoveryClient> client_;
  int fakes_ = 0;
};

void RecoveryClientTest::TearDown() {
  if (client_) run([this]() -> asio::awaitable<void> { co_await client_->flush_and_shutdown(); });
}

TEST_F(RecoveryClientTest, MirrorsASessionInOrderWithSequenceNumbers) {
  auto& client = make_client(fake(fake_script(kAnswering, R"(echo "DIR $ORVEL_TERMINAL_RECOVERY_DIR" >> "$log")")));
  const std::vector<std::uint8_t> chunk{'h', 'i'};
  auto snapshot = run([&]() -> asio::awaitable<std::expected<std::optional<Snapshot>, std::string>> {
    auto started = co_await client.start_session("s1", 80, 24, false);
    EXPECT_TRUE(started) << started.error();
    for (int i = 0; i < 3; ++i) co_await client.write_output("s1", chunk);
    co_return co_await client.get_snapshot("s1");
  });
  ASSERT_TRUE(snapshot) << snapshot.error();
  ASSERT_TRUE(*snapshot);
  EXPECT_EQ((*snapshot)->session_id, "s1");
  const std::vector<std::string> expected{
      "START " + starts().at(0),
      "DIR " + snapshot_dir(),
      R"({"type":"StartSession","sessionId":"s1","cols":80,"rows":24,"resumeFromDisk":false})",
      R"({"type":"WriteOutput","sessionId":"s1","data":[104,105],"sequence":1})",
      R"({"type":"WriteOutput","sessionId":"s1","data":[104,105],"sequence":2})",
      R"({"type":"WriteOutput","sessionId":"s1","data":[104,105],"sequence":3})",
      R"({"type":"GetSnapshot","sessionId":"s1"})"};
  EXPECT_EQ(received(), expected);
  EXPECT_EQ(run([&]() -> asio::awaitable<std::map<std::string, SessionSize>> { co_return co_await client.registered_sessions(); }),
            (std::map<std::string, SessionSize>{{"s1", {80, 24}}}));

  // Ended and started again: numbering starts over.
  run([&]() -> asio::awaitable<void> {
    co_await client.end_session("s1");
    EXPECT_TRUE(co_await client.start_session("s1", 80, 24, false));
    co_await client.write_output("s1", chunk);
    co_await client.get_snapshot("s1");
  });
  EXPECT_EQ(received().at(received().size() - 2),
            R"({"type":"WriteOutput","sessionId":"s1","data":[104,105],"sequence":1})");
}

// Loops as the daemon has them: output is queued from loops other than the worker's.
class RecoveryClientOnLoops : public RecoveryClientTest {
 protected:
  RecoveryClientOnLoops() : RecoveryClientTest(3, async::Runtime::Layout::loop_per_thread) {}
};

// Mirrored commands are written in batches, held back while output keeps
// coming: every chunk of two sessions queued from two loops arrives whole and
// in its order, and the last one, queued right after the burst, arrives
// although nothing is queued after it.
TEST_F(RecoveryClientOnLoops, BatchedOutputArrivesWholeInOrderWithoutMoreOutput) {
  auto& client = make_client(fake(fake_script(kAnswering)));
  constexpr int kChunks = 300;
  const auto chunk_of = [](const std::string& id, int i) {
    const std::string text = fmt::format("{}{}-", id, i);
    return std::vector<std::uint8_t>(text.begin(), text.end());
  };
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await client.start_session("a", 80, 24, false));
    EXPECT_TRUE(co_await client.start_session("b", 80, 24, false));
    std::vector<async::TaskHandle> writers;
    for (const std::string id : {"a", "b"}) {
      writers.push_back(async::spawn(runtime_.pick(id == "a" ? 1 : 2), [&, id]() -> asio::awaitable<void> {
        for (int i = 1; i <= kChunks; ++i) co_await client.write_output(id, chunk_of(id, i));
      }));
    }
    for (auto& w : writers) co_await w.join();
    co_await client.write_output("a", chunk_of("a", kChunks + 1));
  });
  const auto line_of = [&](const std::string& id, int i) {
    std::string data;
    for (std::uint8_t byte : chunk_of(id, i)) data += fmt::format("{}{}", data.empty() ? "" : ",", byte);
    return fmt::format(R"({{"type":"WriteOutput","sessionId":"{}","data":[{}],"sequence":{}}})", id, data, i);
  };
  ASSERT_TRUE(wait_until([&] { return received_line(line_of("a", kChunks + 1)); }));
  std::map<std::string, std::vector<std::string>> by_session;
  for (const auto& line : received()) {
    for (const std::string id : {"a", "b"}) {
      if (line.starts_with(R"({"type":"WriteOutput","sessionId":")" + id + '"')) by_session[id].push_back(line);
    }
  }
  for (const std::string id : {"a", "b"}) {
    const int expected = id == "a" ? kChunks + 1 : kChunks;
    ASSERT_EQ(by_session[id].size(), static_cast<std::size_t>(expected)) << id;
    for (int i = 1; i <= expected; ++i) EXPECT_EQ(by_session[id][i - 1], line_of(id, i));
  }
}

// The fault: an Error the service writes for a mirrored command used to be
// taken as the answer to the next request, and every later answer shifted.
TEST_F(RecoveryClientTest, ErrorsOfMirroredCommandsAreNotTakenAsAnswers) {
  LogCapture log;
  auto& client = make_client(fake(fake_script(std::string(R"(
    *'"type":"WriteOutput"'*|*'"type":"ResizeSession"'*|*'"type":"EndSession"'*)
      echo '{"type":"Error","message":"Unknown session: ghost","command":"ResizeSession","sessionId":"ghost"}' ;;)") +
                                               std::string(kAnswering))));
  // Enough errors to fill the service's output pipe many times over while
  // no request is waiting: the service must never stall on them.
  auto snapshot = run([&]() -> asio::awaitable<std::expected<std::optional<Snapshot>, std::string>> {
    EXPECT_TRUE(co_await client.start_session("s1", 80, 24, false));
    const std::vector<std::uint8_t> chunk(8, 'x');
    for (int i = 0; i < 1000; ++i) co_await client.write_output("ghost", chunk);
    co_await client.resize_session("ghost", 100, 30);
    co_return co_await client.get_snapshot("s1");
  });
  ASSERT_TRUE(snapshot) << snapshot.error();
  ASSERT_TRUE(*snapshot);
  EXPECT_EQ((*snapshot)->session_id, "s1");
  EXPECT_EQ(starts().size(), 1u);
  EXPECT_TRUE(log.contains(R"(recovery service failed ResizeSession for session "ghost": Unknown session: ghost )"
                           "(dropped; later errors of this session at debug level)"));
  // The second request is answered with its own answer too.
  auto again = run([&]() -> asio::awaitable<std::expected<std::optional<Snapshot>, std::string>> {
    co_return co_await client.get_snapshot("s2");
  });
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->session_id, "s2");
}

// A service that died is replaced without waiting for a command, and each
// open session is given to the new one from the daemon's screen (a seed, with
// the number of the last output it holds); their commands follow it.
TEST_F(RecoveryClientTest, AServiceThatDiedIsReplacedAndGivenEachSessionsScreen) {
  LogCapture log;
  os::ManualClock& clock = manual_clock_;
  auto& client = make_client(fake(fake_script(kAnswering)), &clock);
  give_fake_seeds(client);
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await client.start_session("a", 80, 24, false));
    EXPECT_TRUE(co_await client.start_session("b", 100, 30, false));
    co_await client.write_output("a", kOneByte);
  });
  ASSERT_TRUE(wait_until([&] { return received_line(R"("sequence":1})"); }));
  wait_running(client);
  clock.advance(2 * kShortLivedService);
  ASSERT_EQ(::kill(std::stoi(starts().at(0)), SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] { return starts().size() == 2 && received_line(seed_line("b", 0)); }));
  ASSERT_TRUE(wait_until([&] { return received_line(seed_line("a", 1)); }));
  EXPECT_TRUE(client.sessions_wanting_seeds().empty());
  run([&]() -> asio::awaitable<void> { co_await client.write_output("a", kOneByte); });
  ASSERT_TRUE(wait_until([&] { return received_line(R"("sequence":2})"); }));
  auto lines = received();
  auto restart = std::find(lines.begin(), lines.end(), "START " + starts().at(1));
  ASSERT_NE(restart, lines.end());
  std::vector<std::string> after(restart + 1, lines.end());
  std::sort(after.begin(), after.begin() + 2);  // the seeds have no fixed order
  const std::vector<std::string> expected{seed_line("a", 1), seed_line("b", 0),
                                          R"({"type":"WriteOutput","sessionId":"a","data":[120],"sequence":2})"};
  EXPECT_EQ(after, expected);
}

// A service that dies right after its start counts as a failed start: it is
// started again after the back-off, not in a loop.
TEST_F(RecoveryClientTest, AServiceThatDiesAtOnceIsRestartedAfterTheBackOff) {
  LogCapture log;
  os::ManualClock& clock = manual_clock_;
  auto& client = make_client(fake(fake_script(kAnswering)), &clock);
  give_fake_seeds(client);
  run([&]() -> asio::awaitable<void> { EXPECT_TRUE(co_await client.start_session("a", 80, 24, false)); });
  ASSERT_EQ(::kill(std::stoi(starts().at(0)), SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] { return client.service_state() == "idle"; }));
  EXPECT_EQ(starts().size(), 1u);
  EXPECT_EQ(client.sessions_wanting_seeds(), std::vector<std::string>{"a"});
  clock.advance(restart_delay(1));
  ASSERT_TRUE(wait_until([&] { return starts().size() == 2 && received_line(seed_line("a", 0)); }));
}

// Consecutive failures double the back-off, 200 ms up to 30 s, until a service
// has lived long enough: a service that refuses to start (it exits at once)
// and one that dies on its first output count as failed starts.
TEST_F(RecoveryClientTest, TheRestartBackOffDoublesUntilAServiceLivesLongEnough) {
  const struct {
    const char* name;
    std::string script;
  } cases[] = {
      {"exits at once", "#!/bin/sh\necho \"START $$\" >> \"$ORVEL_TERMINAL_RECOVERY_DIR/received.log\"\nexit 1\n"},
      {"dies on its first output", fake_script(std::string(R"(
    *'"type":"WriteOutput"'*) [ -e "$ORVEL_TERMINAL_RECOVERY_DIR/healthy" ] || exit 0 ;;)") +
                                               std::string(kAnswering))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(snapshot_dir() + "/received.log");
    std::filesystem::remove(snapshot_dir() + "/healthy");
    os::ManualClock& clock = *more_clocks_.emplace_back(std::make_unique<os::ManualClock>());
    auto& client = make_client(fake(c.script), &clock);
    const auto output = [&] { run([&]() -> asio::awaitable<void> { co_await client.write_output("x", kOneByte); }); };
    for (std::uint32_t n = 1; n <= 5; ++n) {
      output();  // starts service n, which dies of it
      ASSERT_TRUE(wait_until([&] { return starts().size() == n && client.service_state() == "idle"; }));
      // Nothing starts within the back-off; once it has passed, the next need starts one.
      clock.advance(restart_delay(n) - 1ms);
      output();
      EXPECT_EQ(client.service_state(), "idle");
      EXPECT_EQ(starts().size(), n) << "started again before " << restart_delay(n).count() << " ms";
      clock.advance(1ms);
    }
    EXPECT_EQ(restart_delay(5), 3200ms);
    // A service that lives long enough clears the count: the next death is restarted at once.
    if (c.name == std::string_view("dies on its first output")) {
      test_support::write_file(snapshot_dir() + "/healthy", "");
      output();
      ASSERT_TRUE(wait_until([&] { return starts().size() == 6 && received_line(R"("data":[120])"); }));
      wait_running(client);
      clock.advance(kShortLivedService);
      ASSERT_EQ(::kill(std::stoi(starts().at(5)), SIGKILL), 0);
      ASSERT_TRUE(wait_until([&] { return client.service_state() == "idle"; }));
      output();
      EXPECT_TRUE(wait_until([&] { return starts().size() == 7; }));
    }
    run([&]() -> asio::awaitable<void> { co_await client.stop_now(); });
  }
}

// A request that meets a dead service (one that had lived long enough) fails
// on it, then is answered by a new one.
TEST_F(RecoveryClientTest, ARequestRetriesOnceOnAFreshService) {
  // The first service dies on its first GetSnapshot; the others answer.
  const std::string marker = tmp_ / "died-once";
  os::ManualClock& clock = manual_clock_;
  auto& client = make_client(fake(fake_script(fmt::format(R"(
    *'"type":"GetSnapshot"'*)
      if [ ! -e {0} ]; then touch {0}; exit 0; fi
      echo '{{"type":"NotFound"}}' ;;
{1})",
                                                          marker, kAnswering))),
                             &clock);
  fs::create_directories(snapshot_dir());
  test_support::write_file(snapshot_dir() + "/s1.json",
                           R"({"sessionId":"s1","serialized":"from file","cols":80,"rows":24,"savedAt":1,"sequence":2})");
  run([&]() -> asio::awaitable<void> { EXPECT_TRUE(co_await client.start_session("s1", 80, 24, true)); });
  wait_running(client);
  clock.advance(kShortLivedService);
  auto snapshot = run([&]() -> asio::awaitable<std::expected<std::optional<Snapshot>, std::string>> {
    co_return co_await client.get_snapshot("s1");
  });
  ASSERT_TRUE(snapshot) << snapshot.error();
  ASSERT_TRUE(*snapshot);
  EXPECT_EQ((*snapshot)->serialized, "from file");  // NotFound: the file
  EXPECT_EQ(starts().size(), 2u);
}

TEST_F(RecoveryClientTest, FailedStartsBackOff) {
  LogCapture log;
  const std::string program = tmp_.write("not-executable", "#!/bin/sh\n");
  os::ManualClock& clock = manual_clock_;
  auto& client = make_client(program, &clock);
  auto attempt = [&] {
    return run([&]() -> asio::awaitable<std::expected<void, std::string>> {
      co_return co_await client.start_session("s1", 80, 24, false);
    });
  };
  auto failures = [&] {
    int n = 0;
    for (const auto& line : log.lines()) n += line.find("failed to start recovery sidecar: ") != std::string::npos;
    return n;
  };
  for (const int delay_ms : {200, 400, 800, 1600}) {
    const int before = failures();
    EXPECT_EQ(attempt().error(), "recovery service is unavailable");
    EXPECT_EQ(failures(), before + 1);
    clock.advance(std::chrono::milliseconds(delay_ms - 1));
    EXPECT_EQ(attempt().error(), "recovery service is unavailable");
    EXPECT_EQ(failures(), before + 1) << "started again before " << delay_ms << " ms";
    clock.advance(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(log.contains(fmt::format("failed to start recovery sidecar: failed to spawn recovery sidecar {}: "
                                       "Permission denied (os error 13)",
                                       program)));
  EXPECT_TRUE(log.contains("recovery request could not ensure sender on attempt 0"));
  // Output that finds no service to come is dropped, and counted (the open
  // session's is held by the seed it waits for).
  EXPECT_EQ(client.sessions_wanting_seeds(), std::vector<std::string>{"s1"});
  run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 5; ++i) co_await client.write_output("not-open", kOneByte);
    for (int i = 0; i < 5; ++i) co_await client.write_output("s1", kOneByte);
  });
  ASSERT_TRUE(wait_until([&] { return log.contains_suffix(" mirrored commands with no service to take them"); }));
  EXPECT_EQ(logged_count(log, "recovery dropped "), 5);
  EXPECT_EQ(restart_delay(8), std::chrono::milliseconds(25600));
  EXPECT_EQ(restart_delay(9), std::chrono::seconds(30));
  EXPECT_EQ(restart_delay(4000000000u), std::chrono::seconds(30));
}

// The open sessions are what a restarted service must be given, and nothing
// else: a session whose start failed is open (and waits for a seed), an ended
// one is not.
TEST_F(RecoveryClientTest, NoGhostSessionsAfterTheirEnd) {
  // "refused" fails to start; "slow" is accepted only after a second.
  auto& client = make_client(fake(fake_script(std::string(R"(
    *'"sessionId":"refused"'*'"type":"StartSession"'*|*'"type":"StartSession"'*'"sessionId":"refused"'*)
      echo '{"type":"Error","message":"Session already exists: refused"}' ;;
    *'"type":"StartSession"'*'"sessionId":"slow"'*) sleep 1; echo '{"type":"Ok"}' ;;)") +
                                               std::string(kAnswering))));
  using Registry = std::map<std::string, SessionSize>;
  auto registry = [&] {
    return run([&]() -> asio::awaitable<Registry> { co_return co_await client.registered_sessions(); });
  };
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await client.start_session("s1", 80, 24, false));
    co_await client.write_output("s1", kOneByte);
    co_await client.end_session("s1");
    co_await client.resize_session("s1", 100, 30);  // late: the session is over
    co_await client.write_output("s1", kOneByte);
    co_await client.resize_session("never-started", 100, 30);
    auto refused = co_await client.start_session("refused", 80, 24, false);
    EXPECT_EQ(refused.error(), "Session already exists: refused");
    co_await client.resize_session("refused", 90, 25);
  });
  EXPECT_EQ(registry(), (Registry{{"refused", {90, 25}}}));
  EXPECT_EQ(client.sessions_wanting_seeds(), std::vector<std::string>{"refused"});
  EXPECT_EQ(client.open_session_count(), 1u);

  // An end that overtakes the start's answer wins.
  auto executor = runtime_.executor();
  auto started = std::make_shared<std::promise<bool>>();
  async::spawn(executor, [&client, started]() -> asio::awaitable<void> {
    started->set_value((co_await client.start_session("slow", 80, 24, false)).has_value());
  });
  ASSERT_TRUE(wait_until([&] { return received_line(R"("sessionId":"slow")"); }));
  run([&]() -> asio::awaitable<void> { co_await client.end_session("slow"); });
  EXPECT_TRUE(started->get_future().get());
  EXPECT_EQ(registry(), (Registry{{"refused", {90, 25}}}));
}

TEST_F(RecoveryClientTest, SeededSpawnTellsTheMirrorTheSpawnedSize) {
  auto& client = make_client(fake(fake_script(kAnswering)));
  run([&]() -> asio::awaitable<void> {
    co_await mirror_spawned_session(&client, "seeded", SessionSize{80, 24}, SessionSize{120, 40});
    co_await mirror_spawned_session(&client, "same", SessionSize{80, 24}, SessionSize{80, 24});
    co_await mirror_spawned_session(&client, "fresh", SessionSize{80, 24}, std::nullopt);
    co_await client.get_snapshot("fresh");  // everything before it has been read
  });
  auto lines = received();
  const std::vector<std::string> expected{
      R"({"type":"StartSession","sessionId":"seeded","cols":120,"rows":40,"resumeFromDisk":true})",
      R"({"type":"ResizeSession","sessionId":"seeded","cols":80,"rows":24})",
      R"({"type":"StartSession","sessionId":"same","cols":80,"rows":24,"resumeFromDisk":true})",
      R"({"type":"StartSession","sessionId":"fresh","cols":80,"rows":24,"resumeFromDisk":false})",
      R"({"type":"GetSnapshot","sessionId":"fresh"})"};
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), expected);
}

TEST_F(RecoveryClientTest, AFullQueueDropsMirroredCommandsAndCountsThem) {
  LogCapture log;
  // Reads nothing: the pipe fills, the worker waits in its write.
  auto& client = make_client(fake("#!/bin/sh\necho \"START $$\" >> \"$ORVEL_TERMINAL_RECOVERY_DIR/received.log\"\nexec sleep 60\n"));
  // The queue is bounded by the output it holds: chunks of one size, none
  // of which fits once it is full.
  const std::vector<std::uint8_t> chunk(4096, 'x');
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await client.start_recovery_service());  // as the daemon starts it
    for (std::size_t i = 0; i < kTestQueueBytes / chunk.size() + 100; ++i) co_await client.write_output("s1", chunk);
  });
  // One line for the run of drops, not one per dropped chunk; its count
  // follows although no command comes after the run.
  const auto full_lines = [&] {
    std::size_t n = 0;
    for (const auto& line : log.lines()) n += line.ends_with(": recovery queue is full; dropping mirrored command");
    return n;
  };
  EXPECT_EQ(full_lines(), 1u);
  const auto counts = [&] {
    std::vector<std::uint64_t> n;
    const std::string prefix = ": recovery dropped ";
    for (const auto& line : log.lines()) {
      if (!line.ends_with(" mirrored commands on a full queue")) continue;
      n.push_back(std::stoull(line.substr(line.find(prefix) + prefix.size())));
    }
    return n;
  };
  const auto sum = [](const std::vector<std::uint64_t>& n) { return std::accumulate(n.begin(), n.end(), std::uint64_t{0}); };
  // The burst's count follows although no command comes after it.
  ASSERT_TRUE(wait_until([&] { return !counts().empty(); }));
  const std::uint64_t burst = sum(counts());
  EXPECT_GT(burst, 0u);
  // A run goes on as long as drops come less than a second apart: no new
  // first line, and its count once a second, then once more at its end.
  const std::size_t runs_before = full_lines();
  std::uint64_t paced = 0;
  auto longest_gap = std::chrono::steady_clock::duration::zero();
  const auto began = std::chrono::steady_clock::now();
  for (auto last = began; last - began < 2500ms;) {
    run([&]() -> asio::awaitable<void> { co_await client.write_output("s1", chunk); });
    ++paced;
    const auto now = std::chrono::steady_clock::now();
    longest_gap = std::max(longest_gap, now - last);
    last = now;
    std::this_thread::sleep_for(10ms);
  }
  // All counted (but those the worker took meanwhile, as the service's pipe
  // filled: a pipe's worth of 4 KiB chunks).
  constexpr std::uint64_t kTakenMeanwhile = 64;
  ASSERT_TRUE(wait_until([&] { return sum(counts()) + kTakenMeanwhile >= burst + paced; }));
  // No new run while the drops came less than a second apart (the burst's
  // may still have been going on when they began).
  const std::size_t runs = full_lines();
  if (longest_gap < kDropReportDelay) {
    EXPECT_LE(runs, runs_before + 1);
  }
  EXPECT_GE(counts().size(), 2u);
  EXPECT_EQ(starts().size(), 1u);
  // Stopped at once rather than after its write's 10 s; the next command
  // starts another.
  run([&]() -> asio::awaitable<void> {
    auto handle = co_await client.start_recovery_service();
    EXPECT_TRUE(handle);
    if (handle) co_await client.retire_recovery_worker(handle);
    co_await client.write_output("s1", std::vector<std::uint8_t>(1, 'y'));
  });
  EXPECT_TRUE(wait_until([&] { return starts().size() == 2; }));
  EXPECT_EQ(full_lines(), runs);
  run([&]() -> asio::awaitable<void> { co_await client.stop_now(); });
}

// While a service starts, what is mirrored waits in a bounded list: past its
// room commands are dropped, and counted.
TEST_F(RecoveryClientTest, TheListOfWaitingCommandsIsBoundedAndItsDropsCounted) {
  LogCapture log;
  os::ManualClock& clock = manual_clock_;
  // The services after the first log what they read as it comes (a shell
  // loop would take long for so many lines on a busy machine).
  auto& client = make_client(
      fake(fake_script(kAnswering, R"SH(if [ "$(grep -c '^START' "$log")" -ge 2 ]; then cat >> "$log"; exit 0; fi)SH")),
      &clock);
  start_then_kill_first(client, log, clock);
  const std::size_t sent = kWaitingCapacity + 100;
  {
    proc::testing::SpawnsHeld spawns;  // the next service's start waits
    run([&]() -> asio::awaitable<void> {
      for (std::size_t i = 0; i < sent; ++i) co_await client.write_output("not-open", numbered(i));
    });
    EXPECT_EQ(client.service_state(), "starting");
    ASSERT_TRUE(wait_until([&] { return log.contains_prefix("recovery dropped "); }));
    EXPECT_EQ(logged_count(log, "recovery dropped "), 100);
    EXPECT_TRUE(log.contains_suffix(" mirrored commands on a full queue"));
  }
  // What was kept reaches the service once it has started, in order.
  ASSERT_TRUE(wait_until(
      [&] {
        const auto numbers = numbers_after_start(1);
        return !numbers.empty() && numbers.back() == static_cast<long long>(kWaitingCapacity - 1);
      },
      std::chrono::seconds(120)));
  const auto numbers = numbers_after_start(1);
  ASSERT_EQ(numbers.size(), kWaitingCapacity);
  for (std::size_t i = 0; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], static_cast<long long>(i));
  EXPECT_EQ(client.service_state(), "running");
  run([&]() -> asio::awaitable<void> { co_await client.stop_now(); });
}

// A service that dies while it takes the commands that waited for its start is
// replaced at once, without another command: the next one is given what the
// dead one did not take, in order.
TEST_F(RecoveryClientTest, AServiceThatDiesTakingWhatWaitedIsReplacedAtOnce) {
  LogCapture log;
  os::ManualClock& clock = manual_clock_;
  auto& client = make_client(numbered_services(R"(if [ "$n" = 2 ]; then exit 0; fi; cat >> "$log")"), &clock);
  start_then_kill_first(client, log, clock);
  // More than the service's pipe takes: it dies with most of them still to give.
  constexpr std::size_t kChunks = 10000;
  {
    proc::testing::SpawnsHeld spawns;
    run([&]() -> asio::awaitable<void> {
      for (std::size_t i = 0; i < kChunks; ++i) co_await client.write_output("not-open", numbered(i, 512));
    });
  }
  ASSERT_TRUE(wait_until(
      [&] {
        if (starts().size() != 3) return false;
        const auto numbers = numbers_after_start(2);
        return !numbers.empty() && numbers.back() == static_cast<long long>(kChunks - 1);
      },
      std::chrono::seconds(60)));
  EXPECT_EQ(client.service_state(), "running");
  EXPECT_TRUE(log.contains("recovery sidecar stopped before taking the commands that waited for it; starting another"));
  // The third service got the rest in order, up to the last.
  const auto numbers = numbers_after_start(2);
  for (std::size_t i = 1; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], numbers[i - 1] + 1);
  run([&]() -> asio::awaitable<void> { co_await client.stop_now(); });
}

// A service that dies again while taking them: what waited is dropped and
// counted, and the back-off keeps it from being restarted in a loop.
TEST_F(RecoveryClientTest, AServiceThatKeepsDyingOnWhatWaitedIsNotRestartedInALoop) {
  LogCapture log;
  os::ManualClock& clock = manual_clock_;
  auto& client = make_client(numbered_services("exit 0"), &clock);
  start_then_kill_first(client, log, clock);
  {
    proc::testing::SpawnsHeld spawns;
    run([&]() -> asio::awaitable<void> {
      for (std::size_t i = 0; i < 10000; ++i) co_await client.write_output("not-open", numbered(i, 512));
    });
  }
  ASSERT_TRUE(wait_until([&] { return log.contains_suffix(" mirrored commands with no service to take them"); },
                         std::chrono::seconds(60)));
  EXPECT_TRUE(log.contains("recovery sidecar stopped again before taking the commands that waited for it; dropping them"));
  EXPECT_EQ(client.service_state(), "idle");
  EXPECT_EQ(starts().size(), 3u);
  // In back-off (the clock stands still): the next command starts nothing.
  run([&]() -> asio::awaitable<void> { co_await client.write_output("not-open", kOneByte); });
  EXPECT_EQ(client.service_state(), "idle");
  EXPECT_EQ(starts().size(), 3u);
}

// A shutdown that finds a service starting: the service takes what waited for
// it, then flushes and stops; nothing is started after.
TEST_F(RecoveryClientTest, AShutdownDuringAStartFlushesWhatWaited) {
  LogCapture log;
  os::ManualClock& clock = manual_clock_;
  auto& client = make_client(fake(fake_script(kAnswering)), &clock);
  start_then_kill_first(client, log, clock);
  std::future<void> shutdown;
  {
    proc::testing::SpawnsHeld spawns;
    run([&]() -> asio::awaitable<void> { co_await client.write_output("not-open", kOneByte); });
    EXPECT_EQ(client.service_state(), "starting");
    shutdown = std::async(std::launch::async, [&] {
      run([&]() -> asio::awaitable<void> { co_await client.flush_and_shutdown(); });
    });
    EXPECT_EQ(shutdown.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_EQ(client.service_state(), "starting");
  }
  shutdown.get();
  EXPECT_EQ(client.service_state(), "shut down");
  auto lines = received();
  auto second = std::find(lines.begin(), lines.end(), "START " + starts().at(1));
  ASSERT_NE(second, lines.end());
  const std::vector<std::string> expected{R"({"type":"WriteOutput","sessionId":"not-open","data":[120],"sequence":1})",
                                          R"({"type":"FlushAndShutdown"})"};
  EXPECT_EQ(std::vector<std::string>(second + 1, lines.end()), expected);
  run([&]() -> asio::awaitable<void> { co_await client.write_output("not-open", kOneByte); });
  EXPECT_EQ(starts().size(), 2u);
}

// stop_now finds a service still being started (it takes what waited slower
// than it comes): it is killed and reaped before stop_now returns, and nothing
// is started after.
TEST_F(RecoveryClientTest, StopNowKillsAServiceBeingStarted) {
  LogCapture log;
  os::ManualClock& clock = manual_clock_;
  // The second service reads nothing: the hand-over waits for room.
  auto& client = make_client(fake(fake_script(kAnswering, R"(n=$(grep -c '^START' "$log"); [ "$n" -ge 2 ] && exec sleep 60)")),
                             &clock);
  start_then_kill_first(client, log, clock);
  const std::vector<std::uint8_t> chunk(512, 'x');
  {
    proc::testing::SpawnsHeld spawns;
    run([&]() -> asio::awaitable<void> {
      for (int i = 0; i < 4000; ++i) co_await client.write_output("not-open", chunk);
    });
  }
  ASSERT_TRUE(wait_until([&] { return starts().size() == 2; }));
  EXPECT_EQ(client.service_state(), "starting");
  run([&]() -> asio::awaitable<void> { co_await client.stop_now(); });
  EXPECT_EQ(client.service_state(), "shut down");
  EXPECT_FALSE(fs::exists("/proc/" + starts().at(1)));
  run([&]() -> asio::awaitable<void> { co_await client.write_output("not-open", kOneByte); });
  EXPECT_EQ(starts().size(), 2u);
}

TEST_F(RecoveryClientTest, FlushAndShutdownKillsALingeringService) {
  LogCapture log;
  // Answers the flush but stays.
  auto& client = make_client(fake(fake_script(R"(
    *'"type":"FlushAndShutdown"'*) echo '{"type":"Ok"}'; exec sleep 60 ;;
    *'"type":"StartSession"'*) echo '{"type":"Ok"}' ;;)")));
  run([&]() -> asio::awaitable<void> { EXPECT_TRUE(co_await client.start_session("s1", 80, 24, false)); });
  const auto begin = std::chrono::steady_clock::now();
  run([&]() -> asio::awaitable<void> { co_await client.flush_and_shutdown(); });
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_TRUE(log.contains("recovery sidecar did not exit in time; killing it"));
  EXPECT_TRUE(received_line(R"({"type":"FlushAndShutdown"})"));
  EXPECT_FALSE(fs::exists("/proc/" + starts().at(0)));

  // Nothing starts again, and nothing is registered.
  auto after = run([&]() -> asio::awaitable<std::expected<void, std::string>> {
    co_await client.write_output("s1", kOneByte);
    co_return co_await client.start_session("s2", 80, 24, false);
  });
  EXPECT_EQ(after.error(), "recovery service is unavailable");
  EXPECT_EQ(starts().size(), 1u);
  EXPECT_TRUE(run([&]() -> asio::awaitable<std::map<std::string, SessionSize>> { co_return co_await client.registered_sessions(); }).empty());
}

// The service is in the process inventory from its start until it has been reaped.
TEST_F(RecoveryClientTest, TheServiceIsInventoriedWhileItRuns) {
  const std::string inventory = tmp_ / "state/process-inventory.json";
  auto& client = make_client(fake(fake_script(kAnswering)), &os::system_clock(), inventory);
  run([&]() -> asio::awaitable<void> { EXPECT_TRUE(co_await client.start_session("s1", 80, 24, false)); });
  const std::string text = test_support::read_file(inventory);
  EXPECT_NE(text.find(R"("label": "orvel-terminal-recovery")"), std::string::npos) << text;
  EXPECT_NE(text.find(fmt::format(R"("pid": {})", starts().at(0))), std::string::npos) << text;
  run([&]() -> asio::awaitable<void> { co_await client.flush_and_shutdown(); });
  EXPECT_FALSE(fs::exists(inventory));
}

TEST_F(RecoveryClientTest, UnsafeIdsAreRefusedBeforeAnythingIsSent) {
  LogCapture log;
  auto& client = make_client(fake(fake_script(kAnswering)));
  run([&]() -> asio::awaitable<void> {
    auto start = co_await client.start_session("Bad", 80, 24, false);
    EXPECT_EQ(start.error(), R"(refusing to start a recovery session with unsafe id "Bad")");
    auto snapshot = co_await client.get_snapshot("a/b");
    EXPECT_EQ(snapshot.error(), R"(refusing to send unsafe session id "a/b" to the recovery worker)");
    co_await client.write_output("..", kOneByte);
    co_await client.resize_session("..", 1, 1);
    co_await client.end_session("..");
  });
  EXPECT_TRUE(log.contains(R"([recovery] dropping output for unsafe session id "..")"));
  EXPECT_TRUE(log.contains(R"([recovery] ignoring resize for unsafe session id "..")"));
  EXPECT_TRUE(log.contains(R"([recovery] ignoring end for unsafe session id "..")"));
  EXPECT_TRUE(received().empty());  // nothing needed the service
}

// Output never waits for the service: while a new one is being started, each
// chunk is kept and then handed to it, in order.
TEST_F(RecoveryClientTest, OutputWaitsForNoRestart) {
  LogCapture log;
  os::ManualClock& clock = manual_clock_;
  auto& client = make_client(fake(fake_script(kAnswering)), &clock);
  start_then_kill_first(client, log, clock);
  {
    proc::testing::SpawnsHeld spawns;
    for (const std::uint8_t byte : std::string_view("abc")) {
      const std::vector<std::uint8_t> chunk{byte};
      run([&]() -> asio::awaitable<void> { co_await client.write_output("not-open", chunk); });
    }
    // All three returned while the new service cannot even be spawned.
    EXPECT_EQ(client.service_state(), "starting");
    EXPECT_EQ(starts().size(), 1u);
  }
  ASSERT_TRUE(wait_until([&] { return received_line(R"("data":[99])"); }));
  auto lines = received();
  auto restart = std::find(lines.begin(), lines.end(), "START " + starts().at(1));
  ASSERT_NE(restart, lines.end());
  const std::vector<std::string> expected{
      R"({"type":"WriteOutput","sessionId":"not-open","data":[97],"sequence":1})",
      R"({"type":"WriteOutput","sessionId":"not-open","data":[98],"sequence":1})",
      R"({"type":"WriteOutput","sessionId":"not-open","data":[99],"sequence":1})"};
  EXPECT_EQ(std::vector<std::string>(restart + 1, lines.end()), expected);
}

// Output dropped on a full queue is made good: once the queue has room, the
// session is given to the service from its screen (holding the dropped
// chunks), and its later output follows the seed.
TEST_F(RecoveryClientTest, ASessionThatLostOutputIsSeededWhenTheQueueHasRoom) {
  LogCapture log;
  const std::string gate = tmp_ / "read-now";
  // Stops reading at its first output until the gate exists (the pipe and
  // then the queue fill), then logs the rest as it comes.
  auto& client = make_client(fake(fake_script(fmt::format(R"(
    *'"type":"WriteOutput"'*) while [ ! -e {0} ]; do sleep 0.02; done; cat >> "$log"; exit 0 ;;
{1})",
                                                          gate, kAnswering))));
  give_fake_seeds(client);
  run([&]() -> asio::awaitable<void> { EXPECT_TRUE(co_await client.start_session("s1", 80, 24, false)); });
  // The service reads the line it is on, then waits: the rest fills up.
  const std::vector<std::uint8_t> chunk(2048, 'x');
  std::uint64_t written = 0;
  while (!log.contains("recovery queue is full; dropping mirrored command")) {
    run([&]() -> asio::awaitable<void> {
      for (int i = 0; i < 100; ++i) co_await client.write_output("s1", chunk);
    });
    written += 100;
  }
  test_support::write_file(gate, "");
  ASSERT_TRUE(wait_until([&] { return received_line(seed_line("s1", written)); }, std::chrono::seconds(120)));
  run([&]() -> asio::awaitable<void> { co_await client.write_output("s1", kOneByte); });
  const std::string next = fmt::format(R"({{"type":"WriteOutput","sessionId":"s1","data":[120],"sequence":{}}})",
                                       written + 1);
  ASSERT_TRUE(wait_until([&] { return received_line(next); }, std::chrono::seconds(120)));
  auto lines = received();
  EXPECT_EQ(lines.back(), next);
  EXPECT_EQ(*(lines.end() - 2), seed_line("s1", written));
}

// Seeds are paced: when many sessions are to be seeded at once (their service
// died), they share one budget of seed bytes a second, whatever their number.
TEST_F(RecoveryClientTest, SeedsShareABudgetOfBytesASecond) {
  LogCapture log;
  os::ManualClock& clock = manual_clock_;
  // The first service answers; the next ones log what they are given (their
  // output stays open: they live on).
  auto& client = make_client(
      fake(fake_script(kAnswering, R"SH(if [ "$(grep -c '^START' "$log")" -ge 2 ]; then cat >> "$log"; fi)SH")),
      &clock);
  constexpr int kSessions = 20;
  constexpr std::size_t kSeedBytes = std::size_t{1} << 20;
  // Seeds asked for, and the seconds the clock has moved on: never more than
  // each second's budget (two may be under way when it runs out).
  struct Count {
    std::atomic<int> asked{0};
    std::atomic<int> seconds{0};
  };
  auto count = std::make_shared<Count>();
  client.set_seed_source([&client, count](std::string id) {
    const int asked = ++count->asked;
    const auto budget = static_cast<int>(kSeedBytesPerSecond) / static_cast<int>(kSeedBytes);
    EXPECT_LE(asked, (count->seconds + 1) * budget + kSeedsAtOnce) << "seeds past the budget";
    client.enqueue_seed(id, [] { return SeedScreen{std::string(kSeedBytes, 's'), 80, 24, 0, 0, true}; });
  });
  run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < kSessions; ++i) EXPECT_TRUE(co_await client.start_session(fmt::format("s{}", i), 80, 24, false));
  });
  start_then_kill_first(client, log, clock);
  ASSERT_TRUE(wait_until([&] { return starts().size() == 2; }));
  const std::string written = fmt::format("written to the service (pid {})", starts().at(1));
  const auto seeds_written = [&] {
    int n = 0;
    for (const auto& line : log.lines()) n += line.find(written) != std::string::npos;
    return n;
  };
  int before = 0;
  while (before < kSessions) {
    // What this second's budget allows, all of it written, before the clock moves on.
    ASSERT_TRUE(wait_until([&] {
      const int asked = count->asked;
      return asked > before && seeds_written() == asked;
    })) << count->asked << " asked, " << seeds_written() << " written, " << client.sessions_wanting_seeds().size()
        << " wanting, " << client.service_state();
    before = count->asked;
    EXPECT_EQ(client.sessions_wanting_seeds().size(), static_cast<std::size_t>(kSessions - before));
    ++count->seconds;
    clock.advance(1s);
  }
  EXPECT_GE(count->seconds, 3) << "every seed given in the first seconds";
  run([&]() -> asio::awaitable<void> { co_await client.stop_now(); });  // it answers no flush
}

// A session started while no service can run (the program is missing) stays
// open and is given to the first service that starts, from its screen.
TEST_F(RecoveryClientTest, ASessionStartedWithoutAServiceIsSeededWhenOneStarts) {
  LogCapture log;
  const std::string program = tmp_ / "late-service";
  auto& client = make_client(program);
  give_fake_seeds(client);
  auto started = run([&]() -> asio::awaitable<std::expected<void, std::string>> {
    co_return co_await client.start_session("s1", 80, 24, false);
  });
  EXPECT_EQ(started.error(), "recovery service is unavailable");
  EXPECT_EQ(client.sessions_wanting_seeds(), std::vector<std::string>{"s1"});
  // Put in place whole: a start never finds half of it.
  const std::string ready = fake(fake_script(kAnswering));
  ASSERT_EQ(::rename(ready.c_str(), program.c_str()), 0);
  ASSERT_TRUE(wait_until([&] { return received_line(seed_line("s1", 0)); }, std::chrono::seconds(60)));
  EXPECT_TRUE(client.sessions_wanting_seeds().empty());
}

// ---------------------------------------------------------------- the real service

TEST_F(RecoveryClientTest, RealServiceMirrorsAndPersistsOnFlush) {
  LogCapture log;
  auto& client = make_client(real_sidecar());
  const std::string text = "hello\r\n\x1b[31mred\x1b[0m";
  auto snapshot = run([&]() -> asio::awaitable<std::expected<std::optional<Snapshot>, std::string>> {
    EXPECT_TRUE(co_await client.start_session("s1", 80, 24, false));
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    co_await client.write_output("s1", bytes);
    // Mirrored commands the service fails (it does not know the session):
    // their errors are not the snapshot's answer.
    co_await client.resize_session("ghost", 100, 30);
    co_await client.write_output("ghost", bytes);
    co_return co_await client.get_snapshot("s1");
  });
  ASSERT_TRUE(snapshot) << snapshot.error();
  ASSERT_TRUE(*snapshot);
  EXPECT_EQ((*snapshot)->session_id, "s1");
  EXPECT_NE((*snapshot)->serialized.find("hello"), std::string::npos);
  EXPECT_EQ((*snapshot)->cols, 80);
  EXPECT_EQ((*snapshot)->sequence, 1u);

  EXPECT_TRUE(log.contains(R"(recovery service failed ResizeSession for session "ghost": Unknown session: ghost )"
                           "(dropped; later errors of this session at debug level)"));
  run([&]() -> asio::awaitable<void> { co_await client.flush_and_shutdown(); });
  EXPECT_FALSE(log.contains("recovery sidecar did not exit in time; killing it"));
  auto file = read_snapshot_file(snapshot_dir(), "s1");
  ASSERT_TRUE(file && *file);
  EXPECT_EQ((*file)->serialized, (*snapshot)->serialized);
}

// A flush tells which open sessions' files the service could not make whole:
// those it missed commands of, or every one when the flush failed.
TEST_F(RecoveryClientTest, TheFlushTellsWhichFilesItCouldNotMakeWhole) {
  auto& client = make_client(real_sidecar());
  auto outcome = run([&]() -> asio::awaitable<FlushOutcome> {
    EXPECT_TRUE(co_await client.start_session("whole", 80, 24, false));
    EXPECT_TRUE(co_await client.start_session("missed", 80, 24, false));
    // The service refuses a second start of the session: it is to be seeded.
    EXPECT_FALSE(co_await client.start_session("missed", 80, 24, false));
    const std::vector<std::uint8_t> hi{'h', 'i'};
    co_await client.write_output("whole", hi);
    co_return co_await client.flush_and_shutdown();
  });
  EXPECT_TRUE(outcome.ended);
  EXPECT_TRUE(outcome.flushed);
  EXPECT_EQ(outcome.unwritten, std::vector<std::string>{"missed"});
  auto whole = read_snapshot_file(snapshot_dir(), "whole");
  ASSERT_TRUE(whole && *whole);
  EXPECT_NE((*whole)->serialized.find("hi"), std::string::npos);
  EXPECT_EQ(client.service_state(), "shut down");

  auto& failing = make_client(fake(fake_script(R"(
    *'"type":"FlushAndShutdown"'*) echo '{"type":"Error","message":"disk full"}' ;;
    *'"type":"StartSession"'*) echo '{"type":"Ok"}' ;;)")));
  outcome = run([&]() -> asio::awaitable<FlushOutcome> {
    EXPECT_TRUE(co_await failing.start_session("b", 80, 24, false));
    EXPECT_TRUE(co_await failing.start_session("a", 80, 24, false));
    co_return co_await failing.flush_and_shutdown();
  });
  EXPECT_FALSE(outcome.flushed);
  EXPECT_EQ(outcome.unwritten, (std::vector<std::string>{"a", "b"}));
}

// On a runtime of one thread, which also runs whatever lets the spawn mutex go.
class RecoveryClientOnOneThread : public RecoveryClientTest {
 protected:
  RecoveryClientOnOneThread() : RecoveryClientTest(1) {}
};

TEST_F(RecoveryClientOnOneThread, AStartWaitingForTheSpawnMutexHoldsUpNoRuntimeThread) {
  auto& client = make_client(fake(fake_script(kAnswering)));
  proc::testing::SpawnsHeld spawns;
  bool gave_up = false;
  run([&]() -> asio::awaitable<void> {
    auto start = async::spawn(runtime_.executor(), [&]() -> asio::awaitable<void> {
      EXPECT_TRUE(co_await client.start_session("s1", 80, 24, false));
    });
    co_await async::sleep_for(std::chrono::milliseconds(100));  // most often the start waits at the mutex by now
    spawns.release();
    gave_up = spawns.gave_up();
    co_await start.join();
  });
  EXPECT_FALSE(gave_up) << "the service's start held up the runtime's one thread at the spawn mutex";
  EXPECT_EQ(starts().size(), 1u);
}

// Every cell of the mirror states' table: the state an event leads to, or
// none where the event is ignored.
TEST(MirrorStates, EveryTransitionRowByRow) {
  using enum Mirror;
  using E = MirrorEvent;
  constexpr std::optional<Mirror> ignored;
  constexpr E events[] = {E::StartAccepted, E::StartFailed, E::Missed,      E::Lost,
                          E::SeedAsked,     E::SeedQueued,  E::SeedRefused, E::SeedAbandoned};
  struct Row {
    Mirror from;
    std::optional<Mirror> after[std::size(events)];
  };
  // Columns in the order of `events`.
  const Row rows[] = {
      {Starting, {Mirrored, NeedsSeed, NeedsSeed, NeedsSeed, ignored, ignored, ignored, ignored}},
      // A mirrored session missed something: its screen is to be given again.
      {Mirrored, {ignored, ignored, NeedsSeed, NeedsSeed, ignored, ignored, ignored, ignored}},
      // A session waiting for its seed misses nothing: the seed holds it.
      {NeedsSeed, {ignored, ignored, ignored, ignored, Seeding, Mirrored, NeedsSeed, ignored}},
      {Seeding, {ignored, ignored, ignored, ignored, ignored, Mirrored, NeedsSeed, NeedsSeed}},
  };
  for (const Row& row : rows) {
    for (std::size_t i = 0; i < std::size(events); ++i) {
      EXPECT_EQ(mirror_after(row.from, events[i]), row.after[i])
          << mirror_name(row.from) << " on " << mirror_event_name(events[i]);
    }
  }
}

// When a session is seeded again after it missed commands: at once the first
// time, then its wait after its seed doubles while it keeps overflowing the
// queue, and starts over after a quiet spell; a lost service adds no wait.
TEST(SeedPacing, ASessionThatKeepsOverflowingWaitsLonger) {
  enum What { Seeded, Overflowed, LostService };
  struct Step {
    int at_ms;
    What what;
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
    int waits_ms;  // after the last step, from its time (0: due now)
  } cases[] = {
      {"never seeded", {{5000, Overflowed}}, 0},
      {"once", {{0, Seeded}, {500, Overflowed}}, 500},
      {"again", {{0, Seeded}, {500, Overflowed}, {1000, Seeded}, {1100, Overflowed}}, 1900},
      {"and again",
       {{0, Seeded}, {500, Overflowed}, {1000, Seeded}, {1100, Overflowed}, {3000, Seeded}, {3100, Overflowed}},
       3900},
      {"up to the longest",
       {{0, Seeded}, {1, Overflowed}, {2, Seeded}, {3, Overflowed}, {4, Seeded}, {5, Overflowed}, {6, Seeded},
        {7, Overflowed}, {8, Seeded}, {9, Overflowed}, {10, Seeded}, {11, Overflowed}, {12, Seeded}, {13, Overflowed}},
       32000 - 1},
      {"after a quiet spell", {{0, Seeded}, {500, Overflowed}, {1000, Seeded}, {1100, Overflowed}, {2000, Seeded},
                               {62000, Overflowed}}, 0},
      {"its service lost", {{0, Seeded}, {100, LostService}}, 900},
      {"a lost service adds no wait", {{0, Seeded}, {100, LostService}, {2000, Seeded}, {2100, Overflowed}}, 900},
  };
  const auto t0 = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  for (const auto& c : cases) {
    SeedPacing pacing;
    for (const Step& step : c.steps) {
      const auto at = t0 + std::chrono::milliseconds(step.at_ms);
      if (step.what == Seeded) pacing.seeded(at);
      if (step.what == Overflowed) pacing.missed(MirrorEvent::Missed, at);
      if (step.what == LostService) pacing.missed(MirrorEvent::Lost, at);
    }
    const auto last = t0 + std::chrono::milliseconds(c.steps.back().at_ms);
    const auto waits = std::max(pacing.not_before - last, std::chrono::steady_clock::duration::zero());
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(waits).count(), c.waits_ms) << c.name;
  }
}

TEST(FindRecoverySidecar, UsesTheVariableOnlyWhenItsPathExists) {
  TempDir tmp("find-sidecar");
  const std::string present = tmp.write("sidecar", "");
  ::setenv("ORVEL_TERMINAL_RECOVERY_BIN", present.c_str(), 1);
  auto found = find_recovery_sidecar();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->program, present);
  EXPECT_TRUE(found->args.empty());
  ::setenv("ORVEL_TERMINAL_RECOVERY_BIN", (tmp / "missing").c_str(), 1);
  found = find_recovery_sidecar();  // the candidates beside this test program: none
  EXPECT_FALSE(found && found->program == tmp / "missing");
  ::unsetenv("ORVEL_TERMINAL_RECOVERY_BIN");
}

}  // namespace
}  // namespace orvel::daemon::recovery
