// orvel-daemon as a real process with its recovery service: fake services
// where a fault must be injected, the real orvel-terminal-recovery otherwise.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/ranges.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <regex>
#include <sstream>
#include <thread>

#include "daemon/protocol/files.h"
#include "daemon/protocol/protocol.h"
#include "daemon/recovery/attempt_archives.h"
#include "daemon/recovery/protocol.h"
#include "daemon/recovery/test_fakes.h"
#include "os/clock.h"
#include "recovery-protocol/recovery_files.h"
#include "repaint-serializer/repaint.h"
#include "testing/daemon_commands.h"
#include "testing/daemon_harness.h"
#include "testing/screen_copy.h"
#include "testing/tmux_harness.h"
#include "testing/wait.h"

namespace orvel::daemon::recovery {
namespace {

namespace fs = std::filesystem;
using test_support::DaemonClient;
using test_support::DaemonHarness;
using test_support::read_file;
using test_support::TempDir;
using namespace std::chrono_literals;

// A recovery queue that sessions printing flat out fill in a moment (a
// sanitized build on a busy machine too) while the service is stopped.
const std::pair<std::string, std::string> kSmallQueue{"ORVEL_DAEMON_TEST_RECOVERY_QUEUE_BYTES", "1048576"};

std::string real_sidecar() { return std::string(ORVEL_BINARY_DIR) + "/terminal-recovery/orvel-terminal-recovery"; }

using test_support::wait_for;

// The last lines of the recovery client's log, to show what it did.
std::string recovery_lines(const std::string& log, std::size_t last = 60) {
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find("[orvel_daemon::recovery]") != std::string::npos) lines.push_back(line);
  }
  std::string out;
  for (std::size_t i = lines.size() > last ? lines.size() - last : 0; i < lines.size(); ++i) out += lines[i] + "\n";
  return out;
}

std::vector<std::string> lines_of(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Spawns a PTY session; false (the test skipped) while the daemon has no PTY sessions.
bool spawned(DaemonClient& client, daemon::Command::Spawn spawn) {
  const std::string id = spawn.session_id;
  EXPECT_TRUE(client.send(command_to_json_string(daemon::Command{std::move(spawn)})));
  const auto answer = client.read_line();
  if (answer && answer->find("PTY sessions are not available in this daemon yet") != std::string::npos) return false;
  EXPECT_EQ(answer, fmt::format(R"({{"type":"SessionCreated","session_id":"{}"}})", id));
  return answer == fmt::format(R"({{"type":"SessionCreated","session_id":"{}"}})", id);
}

// The numbers of the "tick N" rows, in order.
std::vector<int> ticks_of(const std::vector<std::string>& rows) {
  std::vector<int> out;
  for (const auto& row : rows) {
    if (row.starts_with("tick ")) out.push_back(std::atoi(row.c_str() + 5));
  }
  return out;
}

// The answer may wait minutes for a sanitized service on a busy machine.
std::optional<daemon::TerminalSnapshot> snapshot_of(DaemonClient& c, const std::string& id) {
  return test_support::snapshot_of(c, id, std::chrono::minutes(6));
}

// A PTY session of `cols` x `rows` running `script` in sh, in `cwd`.
daemon::Command::Spawn shell_session(std::string id, std::string script, const std::string& cwd,
                                     std::uint16_t cols = 80, std::uint16_t rows = 24) {
  daemon::Command::Spawn spawn;
  spawn.session_id = std::move(id);
  spawn.executable = "/bin/sh";
  spawn.args = {"-c", std::move(script)};
  spawn.cwd = cwd;
  spawn.env = {{"PATH", "/usr/bin:/bin"}};
  spawn.cols = cols;
  spawn.rows = rows;
  return spawn;
}

class RecoveryDaemonTest : public ::testing::Test {
 protected:
  // A daemon whose recovery service is `program` (unset: none can be found).
  std::unique_ptr<DaemonHarness> start_daemon(std::optional<std::string> program) {
    DaemonHarness::Options options;
    if (program) {
      options.env.emplace_back("ORVEL_TERMINAL_RECOVERY_BIN", *program);
    } else {
      options.unset.push_back("ORVEL_TERMINAL_RECOVERY_BIN");
    }
    return std::make_unique<DaemonHarness>(options);
  }
  std::string fake(std::string_view script) {
    const std::string path = tmp_.write(fmt::format("fake-{}.sh", fakes_++), script);
    ::chmod(path.c_str(), 0755);
    return path;
  }
  static std::string recovery_dir(const DaemonHarness& d) { return d.daemon_dir() + "/terminal-recovery"; }
  static std::vector<std::string> received(const DaemonHarness& d) { return lines_of(recovery_dir(d) + "/received.log"); }
  static int starts(const DaemonHarness& d) {
    int n = 0;
    for (const auto& line : received(d)) n += line.starts_with("START ");
    return n;
  }
  static std::string log_text(const DaemonHarness& d) {
    std::error_code ec;
    if (!fs::exists(d.daemon_dir() + "/orvel-daemon.log", ec)) return {};
    return read_file(d.daemon_dir() + "/orvel-daemon.log");
  }
  static bool wait_log(const DaemonHarness& d, std::string_view needle, std::chrono::milliseconds timeout = 30s) {
    return wait_for([&] { return log_text(d).find(needle) != std::string::npos; }, timeout);
  }

  // Once a request has been answered the service's start is over (a SIGTERM
  // during a start stops the new service without a flush). The answer comes
  // within the worker's bound of a round trip, which a test may lengthen to
  // minutes for a sanitized service on a busy machine.
  static void wait_installed(const DaemonHarness& d) {
    auto client = d.connect();
    ASSERT_TRUE(client.send(R"({"type":"Snapshot","session_id":"probe"})"));
    ASSERT_TRUE(client.read_line(std::chrono::minutes(6)));
  }

  TempDir tmp_{"recovery-daemon"};
  int fakes_ = 0;
};

TEST_F(RecoveryDaemonTest, TheServiceStartsWithTheDaemonInItsDirectory) {
  auto daemon = start_daemon(fake(fake_script(kAnswering, R"(echo "DIR $ORVEL_TERMINAL_RECOVERY_DIR" >> "$log"
echo "fake says hello" >&2)")));
  ASSERT_TRUE(wait_for([&] { return received(*daemon).size() >= 2; }));
  EXPECT_EQ(received(*daemon).at(1), "DIR " + recovery_dir(*daemon));
  EXPECT_TRUE(wait_log(*daemon, "[recovery] fake says hello"));
  struct stat st{};
  ASSERT_EQ(::stat(recovery_dir(*daemon).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // SIGTERM flushes it; nothing starts after.
  wait_installed(*daemon);
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait_exit(), 0);
  EXPECT_EQ(received(*daemon).back(), R"({"type":"FlushAndShutdown"})");
  EXPECT_EQ(starts(*daemon), 1);
}

TEST_F(RecoveryDaemonTest, SigtermKillsAServiceThatLingersAfterItsFlush) {
  auto daemon = start_daemon(fake(fake_script(R"(
    *'"type":"FlushAndShutdown"'*) echo '{"type":"Ok"}'; exec sleep 60 ;;
    *'"type":"GetSnapshot"'*) echo '{"type":"NotFound"}' ;;)")));
  wait_installed(*daemon);
  const auto begin = std::chrono::steady_clock::now();
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait_exit(), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 1900ms);
  EXPECT_NE(log_text(*daemon).find("recovery sidecar did not exit in time; killing it"), std::string::npos);
  EXPECT_EQ(received(*daemon).back(), R"({"type":"FlushAndShutdown"})");
  EXPECT_EQ(starts(*daemon), 1);
}

// A service that reads but never answers: the request gives up after its two
// attempts of 10 s each and the session's file is the answer (none here); the
// daemon goes on serving meanwhile.
TEST_F(RecoveryDaemonTest, ASilentServiceFailsTheRequestNotTheDaemon) {
  auto daemon = start_daemon(fake(fake_script("", R"(echo "silent fake here" >&2)")));
  auto asker = daemon->connect();
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(asker.send(R"({"type":"Snapshot","session_id":"s1"})"));
  auto other = daemon->connect();
  ASSERT_TRUE(other.send(R"({"type":"List"})"));
  EXPECT_EQ(other.read_line(5s), R"({"type":"SessionList","sessions":[]})");
  auto reply = asker.read_line(60s);
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(reply, R"({"type":"Error","code":"session_not_found","message":"session not found: s1"})");
  EXPECT_GE(took, 19s);
  EXPECT_LT(took, 60s);
  EXPECT_EQ(starts(*daemon), 2);  // the second attempt ran on a fresh service
  EXPECT_TRUE(wait_log(*daemon, "[recovery] silent fake here"));
}

// Starts that fail back off: 200, 400, 800 ms between attempts. Meanwhile a
// Snapshot is answered from the files.
TEST_F(RecoveryDaemonTest, FailedStartsAreSpacedOut) {
  const std::string program = tmp_.write("not-executable", "#!/bin/sh\n");
  auto daemon = start_daemon(program);
  auto client = daemon->connect();
  const std::regex failure(R"(^\[\d{4}-\d\d-\d\d (\d\d):(\d\d):(\d\d)\.(\d{6}) .*failed to start recovery sidecar: failed to spawn recovery sidecar .*Permission denied)");
  auto failure_times = [&] {
    std::vector<double> seconds;
    std::istringstream lines(log_text(*daemon));
    for (std::string line; std::getline(lines, line);) {
      std::smatch m;
      if (!std::regex_search(line, m, failure)) continue;
      seconds.push_back(std::stoi(m[1]) * 3600.0 + std::stoi(m[2]) * 60.0 + std::stoi(m[3]) + std::stoi(m[4]) / 1e6);
    }
    return seconds;
  };
  // Ask again and again: each request tries to start the service unless it is in back-off.
  while (failure_times().size() < 4) {
    ASSERT_TRUE(client.send(R"({"type":"Snapshot","session_id":"s1"})"));
    EXPECT_EQ(client.read_line(10s), R"({"type":"Error","code":"session_not_found","message":"session not found: s1"})");
    std::this_thread::sleep_for(10ms);
  }
  const auto times = failure_times();
  EXPECT_GE(times[1] - times[0], 0.2);
  EXPECT_GE(times[2] - times[1], 0.4);
  EXPECT_GE(times[3] - times[2], 0.8);
}

TEST_F(RecoveryDaemonTest, SeedingAndArchiveCommands) {
  auto daemon = start_daemon(std::nullopt);
  auto client = daemon->connect();
  auto ask = [&](std::string_view line) {
    EXPECT_TRUE(client.send(line));
    return client.read_line().value_or("<nothing>");
  };
  EXPECT_EQ(ask(R"({"type":"SeedSnapshot","session_id":"s1","snapshot":{"version":1,"rows":24,"cols":80,)"
                R"("cursor_row":1,"cursor_col":2,"cursor_visible":false,"saved_at":5,"sequence":6,"vt":"hi"}})"),
            R"({"type":"Ok"})");
  // Stamped with the daemon's generation, the last one claimed in its directory.
  const std::uint64_t generation = recovery_protocol::read_directory_state(recovery_dir(*daemon)).last;
  EXPECT_NE(generation, 0u);
  EXPECT_EQ(read_file(recovery_dir(*daemon) + "/s1.json"),
            R"({"sessionId":"s1","serialized":"hi","cols":80,"rows":24,"cursorRow":1,"cursorCol":2,)"
            R"("cursorVisible":false,"savedAt":5,"sequence":6,"generation":)" +
                std::to_string(generation) + "}");
  EXPECT_EQ(ask(R"({"type":"SeedSnapshot","session_id":"S1","snapshot":{"version":1,"rows":24,"cols":80,)"
                R"("cursor_row":0,"cursor_col":0,"vt":""}})"),
            R"({"type":"Error","message":"invalid session id: \"S1\""})");

  // Without a recovery service, Snapshot of a former session is its file.
  EXPECT_EQ(ask(R"({"type":"Snapshot","session_id":"s1"})"),
            R"({"type":"Snapshot","session_id":"s1","snapshot":{"version":1,"rows":24,"cols":80,"cursor_row":1,)"
            R"("cursor_col":2,"cursor_visible":false,"saved_at":5,"sequence":6,"vt":"hi"}})");
  EXPECT_EQ(ask(R"({"type":"Snapshot","session_id":"s2"})"),
            R"({"type":"Error","code":"session_not_found","message":"session not found: s2"})");
  EXPECT_EQ(ask(R"({"type":"Snapshot","session_id":"../x"})"),
            R"({"type":"Error","code":"session_not_found","message":"invalid session id: \"../x\""})");

  EXPECT_EQ(ask(R"({"type":"ReadAttemptArchive","attempt_id":"run-1"})"), R"({"type":"AttemptArchive","archive":null})");
  EXPECT_FALSE(fs::exists(recovery_dir(*daemon) + "/attempt-archives"));
  TerminalAttemptArchive archive;
  archive.binding = {"task-1", "run-1"};
  archive.session_id = "s1";
  archive.cwd = "/w";
  ASSERT_TRUE(write_attempt_archive(attempt_archive_dir(recovery_dir(*daemon)), archive));
  EXPECT_EQ(ask(R"({"type":"ReadAttemptArchive","attempt_id":"run-1"})"),
            R"({"type":"AttemptArchive","archive":)" + attempt_archive_file_text(archive) + "}");
  EXPECT_EQ(ask(R"({"type":"ReadAttemptArchive","attempt_id":"Run1"})"),
            R"({"type":"Error","message":"unsafe terminal attempt id"})");
  EXPECT_EQ(ask(R"({"type":"ReleaseAttemptArchive","attempt_id":"run-1"})"), R"({"type":"Ok"})");
  EXPECT_EQ(ask(R"({"type":"ReleaseAttemptArchive","attempt_id":"run-1"})"), R"({"type":"Ok"})");
  EXPECT_EQ(ask(R"({"type":"ReadAttemptArchive","attempt_id":"run-1"})"), R"({"type":"AttemptArchive","archive":null})");
}

// With the real service: Snapshot of an id it does not know falls back to the
// file; SIGTERM lets it persist and exit by itself.
TEST_F(RecoveryDaemonTest, RealServiceSnapshotFallbackAndShutdown) {
  auto daemon = start_daemon(real_sidecar());
  fs::create_directories(recovery_dir(*daemon));
  test_support::write_file(recovery_dir(*daemon) + "/old.json",
                           R"({"sessionId":"old","serialized":"before","cols":100,"rows":30,"savedAt":9,"sequence":4})");
  auto client = daemon->connect();
  ASSERT_TRUE(client.send(R"({"type":"Snapshot","session_id":"old"})"));
  EXPECT_EQ(client.read_line(),
            R"({"type":"Snapshot","session_id":"old","snapshot":{"version":1,"rows":30,"cols":100,"cursor_row":0,)"
            R"("cursor_col":0,"cursor_visible":true,"saved_at":9,"sequence":4,"vt":"before"}})");
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait_exit(), 0);
  EXPECT_EQ(log_text(*daemon).find("did not exit in time"), std::string::npos);
}

// A session that prints: its StartSession, then its output numbered 1, 2, 3 ...
TEST_F(RecoveryDaemonTest, ASessionIsMirroredInOrder) {
  auto daemon = start_daemon(fake(fake_script(kAnswering)));
  auto client = daemon->connect();
  const std::string script = "for i in 1 2 3 4 5; do echo line-$i; sleep 0.05; done; echo all-printed; exec sleep 600";
  if (!spawned(client, shell_session("p1", script, tmp_.path(), 100, 30))) {
    GTEST_SKIP() << "no PTY sessions in this daemon";
  }

  std::vector<std::string> lines;
  std::string printed;
  auto mirrored = [&] {
    lines.clear();
    printed.clear();
    for (const auto& line : received(*daemon)) {
      auto command = rp::parse_recovery_command(line);
      if (!command) continue;
      if (auto* start = std::get_if<StartSession>(&command->value)) {
        lines.push_back(fmt::format("start {} {}x{} resume={}", start->session_id, start->cols, start->rows,
                                    start->resume_from_disk));
      } else if (auto* output = std::get_if<WriteOutput>(&command->value)) {
        lines.push_back(fmt::format("output {} {}", output->session_id, output->sequence));
        printed.append(output->data.begin(), output->data.end());
      }
    }
    return printed.find("all-printed") != std::string::npos;
  };
  ASSERT_TRUE(wait_for(mirrored));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front(), "start p1 100x30 resume=false");
  for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i], fmt::format("output p1 {}", i));
  EXPECT_EQ(printed, "line-1\r\nline-2\r\nline-3\r\nline-4\r\nline-5\r\nall-printed\r\n");
}

// A Spawn waits for nothing of the recovery service's: the service takes the
// session's StartSession and then answers nothing, and the Spawn is answered
// before the worker gives that service up (10 s). The session is then given to
// the next service from the daemon's screen.
TEST_F(RecoveryDaemonTest, ASpawnIsAnsweredWithoutWaitingForTheService) {
  DaemonHarness::Options options;
  options.env = {{"ORVEL_TERMINAL_RECOVERY_BIN", fake(fake_script(std::string(R"(
    *'"type":"StartSession","sessionId":"late"'*) if [ "$n" = 1 ]; then exec sleep 600; fi; echo '{"type":"Ok"}' ;;)") +
                                                                   std::string(kAnswering),
                                                               R"(n=$(grep -c '^START' "$log"))"))},
                 {"ORVEL_DAEMON_LOG", "info,orvel_daemon::recovery=debug"}};
  auto daemon = std::make_unique<DaemonHarness>(options);
  wait_installed(*daemon);
  auto client = daemon->connect();
  if (!spawned(client, shell_session("late", "echo late-output; exec sleep 600", tmp_.path()))) {
    GTEST_SKIP() << "no PTY sessions in this daemon";
  }
  EXPECT_EQ(log_text(*daemon).find("did not answer within"), std::string::npos) << "the Spawn waited for the service";
  EXPECT_TRUE(wait_for([&] {
    for (const auto& line : received(*daemon)) {
      if (line.starts_with(R"({"type":"StartSession","sessionId":"late")")) return true;
    }
    return false;
  }));
  // Given to the next service.
  ASSERT_TRUE(wait_for([&] { return starts(*daemon) >= 2; }, 120s));
  std::string second;
  for (const auto& line : received(*daemon)) {
    if (line.starts_with("START ")) second = line.substr(6);
  }
  EXPECT_TRUE(wait_log(*daemon, fmt::format("seed of session late written to the service (pid {})", second), 120s));
}

// A stopped service (SIGSTOP) takes nothing while sessions print flat out:
// each run of dropped chunks makes one warning at its start and its count (at
// most once a second, and at its end), not a line each, and no line when the
// queue has room for a moment.
TEST_F(RecoveryDaemonTest, AStoppedServiceMakesOneLinePerRunOfDroppedOutput) {
  DaemonHarness::Options options;
  // Its service is stopped by the test alone: a sanitized one that falls
  // behind the floods on a busy machine is not given up.
  options.env = {{"ORVEL_TERMINAL_RECOVERY_BIN", real_sidecar()},
                 kSmallQueue,
                 {"ORVEL_DAEMON_TEST_RECOVERY_IO_TIMEOUT_MS", "300000"}};
  auto daemon = std::make_unique<DaemonHarness>(options);
  wait_installed(*daemon);
  auto client = daemon->connect();
  for (int i = 0; i < 4; ++i) {
    if (!spawned(client, shell_session(fmt::format("flood{}", i), "exec yes 'a line to mirror'", tmp_.path()))) {
      GTEST_SKIP() << "no PTY sessions in this daemon";
    }
  }
  wait_installed(*daemon);  // every start answered before the service stops
  const pid_t service = test_support::child_running(daemon->pid(), real_sidecar());
  ASSERT_GT(service, 0);
  ASSERT_EQ(::kill(service, SIGSTOP), 0);
  const std::string full = "recovery queue is full; dropping mirrored command";
  const std::string counted = " mirrored commands on a full queue";
  const auto count_in = [](const std::string& log, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  };
  const bool filled = wait_for([&] { return count_in(log_text(*daemon), full) > 0; }, 120s);
  // The run's count comes while it lasts.
  const bool reported = filled && wait_log(*daemon, counted, 60s);
  ::kill(service, SIGCONT);
  for (int i = 0; i < 4; ++i) {
    client.send(fmt::format(R"({{"type":"Kill","session_id":"flood{}"}})", i));
    (void)client.read_line();
  }
  ASSERT_TRUE(filled) << "the queue never filled";
  ASSERT_TRUE(reported);
  const std::string log = log_text(*daemon);
  // Each run has one first line and at least one count, the last run perhaps
  // not yet.
  EXPECT_GE(count_in(log, counted) + 1, count_in(log, full)) << log.substr(log.size() - std::min<std::size_t>(log.size(), 4000));
  EXPECT_EQ(count_in(log, "has room again"), 0u);
}

// A service that dies on every chunk of output is started again and again
// (spaced out by the back-off): meanwhile a Snapshot of a session that is not
// live is its file, and of an unknown id "session not found", never the
// service's failure.
TEST_F(RecoveryDaemonTest, ASnapshotIsAnsweredFromTheFilesWhileTheServiceKeepsDying) {
  auto daemon = start_daemon(fake(fake_script(R"(
    *'"type":"WriteOutput"'*) exit 0 ;;
    *'"type":"StartSession"'*) echo '{"type":"Ok"}' ;;
    *'"type":"GetSnapshot"'*) echo '{"type":"NotFound"}' ;;)")));
  wait_installed(*daemon);
  test_support::write_file(recovery_dir(*daemon) + "/old.json",
                           R"({"sessionId":"old","serialized":"before","cols":100,"rows":30,"savedAt":9,"sequence":4})");
  auto client = daemon->connect();
  if (!spawned(client, shell_session("printer", "while :; do echo line; sleep 0.01; done", tmp_.path()))) {
    GTEST_SKIP() << "no PTY sessions in this daemon";
  }
  const std::string old = R"({"type":"Snapshot","session_id":"old","snapshot":{"version":1,"rows":30,"cols":100,)"
                          R"("cursor_row":0,"cursor_col":0,"cursor_visible":true,"saved_at":9,"sequence":4,"vt":"before"}})";
  const std::string unknown = R"({"type":"Error","code":"session_not_found","message":"session not found: unknown"})";
  // Until the service has died a few times, asking all along.
  while (starts(*daemon) < 4) {
    ASSERT_TRUE(client.send(R"({"type":"Snapshot","session_id":"old"})"));
    EXPECT_EQ(client.read_line(), old);
    ASSERT_TRUE(client.send(R"({"type":"Snapshot","session_id":"unknown"})"));
    EXPECT_EQ(client.read_line(), unknown);
  }
  ASSERT_TRUE(client.send(R"({"type":"Kill","session_id":"printer"})"));
  (void)client.read_line();
}

// Sessions print while their recovery service stops (its queue overflows) and
// is killed twice: each time the service missed output, each session is given
// to it again from the daemon's screen. After the daemon's crash, the next
// daemon recovers every session with every line it printed, in order.
// They print flat out only to fill the stopped service's queue; otherwise at a
// rate a sanitized service on a busy machine keeps up with, since a seed is
// given only to a service that keeps up.
TEST_F(RecoveryDaemonTest, EveryLineSurvivesDropsAndServiceDeaths) {
  DaemonHarness::Options options;
  // Its services are stopped and killed by the test alone: a sanitized one
  // that takes long over a seed on a busy machine is not given up.
  options.env = {{"ORVEL_TERMINAL_RECOVERY_BIN", real_sidecar()},
                 {"ORVEL_DAEMON_LOG", "info,orvel_daemon::recovery=debug"},
                 kSmallQueue,
                 {"ORVEL_DAEMON_TEST_RECOVERY_IO_TIMEOUT_MS", "300000"}};
  auto daemon = std::make_unique<DaemonHarness>(options);
  wait_installed(*daemon);
  auto client = daemon->connect();
  const std::string stop = tmp_ / "stop";
  const std::string flat_out = tmp_ / "flat-out";
  constexpr int kSessions = 4;
  const auto id = [](int i) { return fmt::format("p{}", i); };
  for (int i = 0; i < kSessions; ++i) {
    // 20 lines, then a pause: 10 ms while flat-out exists, else 100 ms.
    const std::string script = fmt::format(
        "i=0; while [ ! -e {0} ]; do i=$((i+1)); printf 'tick %d %060d\n' $i 0; "
        "if [ $((i % 20)) = 0 ]; then if [ -e {1} ]; then sleep 0.01; else sleep 0.1; fi; fi; done; "
        "echo all-printed; exec sleep 600",
        stop, flat_out);
    if (!spawned(client, shell_session(id(i), script, tmp_.path()))) {
      GTEST_SKIP() << "no PTY sessions in this daemon";
    }
  }
  const auto count_in = [](const std::string& text, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  };
  // Every session's seed written to this service (the seeds of a service
  // that died may have gone with it).
  const auto all_seeded = [&](pid_t to) {
    const std::string log = log_text(*daemon);
    for (int i = 0; i < kSessions; ++i) {
      const auto line = fmt::format("seed of session {} written to the service (pid {})", id(i), to);
      if (log.find(line) == std::string::npos) return false;
    }
    return true;
  };

  wait_installed(*daemon);  // every start answered

  // The service stops reading: its queue overflows.
  pid_t service = test_support::child_running(daemon->pid(), real_sidecar());
  ASSERT_GT(service, 0);
  test_support::write_file(flat_out, "");
  ASSERT_EQ(::kill(service, SIGSTOP), 0);
  const bool filled = wait_for([&] { return count_in(log_text(*daemon), "recovery queue is full") > 0; }, 120s);
  fs::remove(flat_out);
  ::kill(service, SIGCONT);
  ASSERT_TRUE(filled);
  // The sessions that lost output to it are given to it again.
  ASSERT_TRUE(wait_log(*daemon, fmt::format("written to the service (pid {})", service), 180s))
      << recovery_lines(log_text(*daemon));
  // It is killed twice, each time with output it had not written.
  for (int death = 0; death < 2; ++death) {
    ::kill(service, SIGKILL);
    ASSERT_TRUE(wait_for([&] {
      const pid_t next = test_support::child_running(daemon->pid(), real_sidecar());
      if (next <= 0 || next == service) return false;
      service = next;
      return true;
    }, 180s));
    ASSERT_TRUE(wait_for([&] { return all_seeded(service); }, 180s)) << recovery_lines(log_text(*daemon));
  }

  test_support::write_file(stop, "");
  std::vector<std::vector<int>> live(kSessions);
  for (int i = 0; i < kSessions; ++i) {
    ASSERT_TRUE(wait_for([&] {
      auto snapshot = snapshot_of(client, id(i));
      if (!snapshot || snapshot->vt.find("all-printed") == std::string::npos) return false;
      live[i] = ticks_of(test_support::Screen(*snapshot).rows());
      return true;
    }, 180s));
  }
  wait_installed(*daemon);  // a request the service answers: every chunk before it is in the service
  daemon->signal(SIGKILL);
  ASSERT_TRUE(daemon->wait_exit());

  DaemonHarness::Options again;
  // Its service, resuming long histories, is not given up either.
  again.env = {{"ORVEL_TERMINAL_RECOVERY_BIN", real_sidecar()}, {"ORVEL_DAEMON_TEST_RECOVERY_IO_TIMEOUT_MS", "300000"}};
  again.daemon_dir = daemon->daemon_dir();
  again.runtime_dir = daemon->runtime_dir();
  DaemonHarness next(again);
  auto asker = next.connect();
  for (int i = 0; i < kSessions; ++i) {
    SCOPED_TRACE(id(i));
    std::vector<int> restored;
    // The old service writes its files once its input has ended.
    EXPECT_TRUE(wait_for([&] {
      auto snapshot = snapshot_of(asker, id(i));
      restored = snapshot ? ticks_of(test_support::Screen(*snapshot).rows()) : std::vector<int>{};
      return !restored.empty() && restored.back() == live[i].back();
    }, 180s)) << (restored.empty() ? -1 : restored.back()) << " of " << live[i].back();
    ASSERT_GE(restored.size(), std::min<std::size_t>(live[i].size(), 1000));
    for (std::size_t k = 1; k < restored.size(); ++k) ASSERT_EQ(restored[k], restored[k - 1] + 1) << "a line is missing";
  }
}

// The daemon dies with a session on screen; the next daemon of the directory
// repaints that screen and its history from what the recovery service kept.
TEST_F(RecoveryDaemonTest, ASessionSurvivesTheDaemonsCrash) {
  const std::string listing = tmp_ / "listing";
  fs::create_directories(listing + "/docs");
  for (const char* name : {"build.sh", "notes.txt", "README"}) test_support::write_file(listing + "/" + name, "x");
  ::chmod((listing + "/build.sh").c_str(), 0755);
  const std::string printed = tmp_ / "printed";

  DaemonHarness::Options options;
  options.env.emplace_back("ORVEL_TERMINAL_RECOVERY_BIN", real_sidecar());
  auto first = std::make_unique<DaemonHarness>(options);
  auto client = first->connect();
  daemon::Command::Spawn spawn;
  spawn.session_id = "e2e";
  spawn.executable = "/bin/sh";
  // What the session printed is kept in a file too: the screen to expect.
  spawn.args = {"-c", "{ ls --color=always -C -w 80 .; seq 1 2000; echo all-printed; } > \"$OUT\"; cat \"$OUT\"; "
                      "exec sleep 600"};
  spawn.cwd = listing;
  spawn.env = {{"OUT", printed}, {"PATH", "/usr/bin:/bin"}, {"LS_COLORS", "di=01;34:ex=01;32"}};
  spawn.cols = 80;
  spawn.rows = 24;
  if (!spawned(client, std::move(spawn))) GTEST_SKIP() << "no PTY sessions in this daemon";

  auto snapshot_of = [](DaemonClient& c, const std::string& id) -> std::optional<TerminalSnapshot> {
    if (!c.send(fmt::format(R"({{"type":"Snapshot","session_id":"{}"}})", id))) return std::nullopt;
    auto line = c.read_line();
    if (!line) return std::nullopt;
    auto event = json_deserialize_event(*line);
    if (!event) return std::nullopt;
    auto* snapshot = std::get_if<Event::Snapshot>(&event->value);
    if (snapshot == nullptr) return std::nullopt;
    return snapshot->snapshot;
  };
  ASSERT_TRUE(wait_for([&] {
    auto s = snapshot_of(client, "e2e");
    return s && s->vt.find("all-printed") != std::string::npos;
  }));
  // A request answered by the service comes after every chunk queued before it.
  ASSERT_TRUE(client.send(R"({"type":"Snapshot","session_id":"probe"})"));
  ASSERT_TRUE(client.read_line());
  first->signal(SIGKILL);
  ASSERT_TRUE(first->wait_exit());

  // The screen as the session's own bytes draw it (the terminal turned "\n" into "\r\n").
  std::string bytes;
  for (char c : read_file(printed)) bytes += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const std::uint64_t budget = std::uint64_t{20} * 80 * (24 + 10000);
  auto expected_terminal = vt::Terminal::create(80, 24, budget);
  ASSERT_TRUE(expected_terminal);
  expected_terminal->write(bytes);
  auto expected = test_support::tmux::capture_terminal(*expected_terminal);
  ASSERT_TRUE(expected) << expected.error();
  ASSERT_GT(expected->primary_history, 1900u);

  options.daemon_dir = first->daemon_dir();
  options.runtime_dir = first->runtime_dir();
  DaemonHarness second(options);
  auto asker = second.connect();
  // The first service persists once its input ends: ask until the file is whole.
  std::vector<std::string> differences{"no snapshot"};
  wait_for([&] {
    auto s = snapshot_of(asker, "e2e");
    if (!s) return false;
    auto restored = vt::Terminal::create(s->cols, s->rows, budget);
    if (!restored) return false;
    repaint::restore_repaint(*restored, s->vt, s->cursor_row, s->cursor_col, s->cursor_visible);
    auto got = test_support::tmux::capture_terminal(*restored);
    if (!got) return false;
    differences = test_support::tmux::compare(*expected, *got);
    return differences.empty();
  });
  EXPECT_EQ(fmt::format("{}", fmt::join(differences, "\n")), "");
}

// A session ends while its EndSession is lost with the service (stopped, then
// killed, the command unread in its pipe): the session's file does not answer
// for it. When a service starts again the end goes to it first; when none can
// start, a Snapshot still finds no session, and the daemon removes the file at
// its stop.
TEST_F(RecoveryDaemonTest, AnEndLostWithItsServiceLeavesNoFileToAnswerFor) {
  for (const bool restarts : {true, false}) {
    SCOPED_TRACE(restarts ? "a service starts again" : "no service starts again");
    const std::string gate = tmp_ / "may-start";
    test_support::write_file(gate, "");
    const std::string service = fake(fmt::format("#!/bin/sh\n[ -e {} ] || exit 1\nexec \"{}\"\n", gate, real_sidecar()));
    auto daemon = start_daemon(service);
    auto client = daemon->connect();
    const auto ask = [&](std::string_view line) {
      EXPECT_TRUE(client.send(line));
      return client.read_line().value_or("<nothing>");
    };
    // A session started from a seed: its file is there while it runs.
    EXPECT_EQ(ask(R"({"type":"SeedSnapshot","session_id":"s1","snapshot":{"version":1,"rows":24,"cols":80,)"
                  R"("cursor_row":0,"cursor_col":5,"cursor_visible":true,"saved_at":5,"sequence":6,"vt":"older"}})"),
              R"({"type":"Ok"})");
    ASSERT_TRUE(spawned(client, shell_session("s1", "exec cat", tmp_.path())));
    wait_installed(*daemon);
    const std::string file = recovery_dir(*daemon) + "/s1.json";
    ASSERT_TRUE(fs::exists(file));
    const pid_t service_pid = test_support::child_running(daemon->pid(), real_sidecar());
    ASSERT_GT(service_pid, 0);

    ASSERT_EQ(::kill(service_pid, SIGSTOP), 0);
    // Answered once its end is queued.
    EXPECT_EQ(ask(R"({"type":"Kill","session_id":"s1"})"), R"({"type":"Ok"})");
    if (!restarts) fs::remove(gate);
    ASSERT_EQ(::kill(service_pid, SIGKILL), 0);

    const std::string not_found = R"({"type":"Error","code":"session_not_found","message":"session not found: s1"})";
    EXPECT_EQ(ask(R"({"type":"Snapshot","session_id":"s1"})"), not_found);
    if (restarts) {
      // Removed by the next service, once it has started and taken the end
      // (a request starts one, when none runs); not found meanwhile.
      EXPECT_TRUE(wait_for(
          [&] { return ask(R"({"type":"Snapshot","session_id":"s1"})") == not_found && !fs::exists(file); }, 60s,
          50ms));
    } else {
      daemon->signal(SIGTERM);
      EXPECT_EQ(daemon->wait_exit(), 0);
      EXPECT_FALSE(fs::exists(file));
    }
  }
}

// ---------------------------------------------------------------- damaged recovery state

// A daemon directory whose recovery directory holds what `damage` makes at
// "generation", for the daemons of a test to start in.
struct DamagedHome {
  explicit DamagedHome(const std::function<void(const std::string&)>& damage) {
    fs::create_directories(recovery);
    fs::permissions(dir, fs::perms::owner_all);
    fs::permissions(recovery, fs::perms::owner_all);
    damage(recovery + "/generation");
  }
  TempDir home{"hrc-damaged-generation"};
  std::string dir = home / "daemon";
  std::string recovery = dir + "/terminal-recovery";
};

// Waits until the process, a child of the test's (an orphan it took in), has exited.
bool reaped(pid_t pid) {
  return wait_for([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }, 120s);
}

// Orphans (a recovery service that outlives its daemon) become the test's children.
struct Subreaper {
  Subreaper() { EXPECT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
  ~Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

bool shows(DaemonClient& client, const std::string& id, std::string_view text) {
  return wait_for([&] {
    auto snapshot = snapshot_of(client, id);
    return snapshot && snapshot->vt.find(text) != std::string::npos;
  });
}

// A generation file whose owner is ahead of the generation a daemon can claim
// (a day ahead, or the largest number) is refused, logged and rebuilt: the
// service of a daemon started there writes its sessions' files.
TEST_F(RecoveryDaemonTest, AnOwnerAheadOfEveryDaemonIsRefusedAndTheFilesAreWritten) {
  const std::uint64_t now = os::system_clock().wall_ms();
  for (const std::uint64_t owner : {now + 86400000, std::numeric_limits<std::uint64_t>::max()}) {
    SCOPED_TRACE(owner);
    DamagedHome home([&](const std::string& path) {
      test_support::write_file(path, fmt::format(R"({{"last":{},"owner":{}}})", now, owner));
    });
    DaemonHarness daemon({.env = {{"ORVEL_TERMINAL_RECOVERY_BIN", real_sidecar()}}, .daemon_dir = home.dir});
    auto client = daemon.connect();
    if (!spawned(client, shell_session("s1", "echo written-all-the-same; exec cat", tmp_.path()))) {
      GTEST_SKIP() << "no PTY sessions in this daemon";
    }
    ASSERT_TRUE(shows(client, "s1", "written-all-the-same"));
    wait_installed(daemon);
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait_exit(), 0);
    EXPECT_NE(read_file(home.recovery + "/s1.json").find("written-all-the-same"), std::string::npos);
    EXPECT_NE(log_text(daemon).find("[recovery] refused the generation file"), std::string::npos);
    const auto state = recovery_protocol::read_directory_state(home.recovery);
    EXPECT_LE(state.owner, state.last);
    EXPECT_LT(state.last, now + 86400000);
  }
}

// A damaged generation file (a number that cannot grow, a directory in its
// place) is rebuilt by the first daemon. Across a handoff whose old recovery
// service outlives its daemon (stopped behind a flood, so that the old
// daemon's flush stays queued, and the old daemon killed at its commit), the
// successor's generation is the greater and its take-over is recorded: at the
// end of its input the orphan replaces none of the successor's files and
// brings back no file of a session the successor ended.
TEST_F(RecoveryDaemonTest, AfterADamagedGenerationFileAnOrphanedServiceStaysFenced) {
  Subreaper subreaper;
  struct Row {
    const char* name;
    std::function<void(const std::string&)> damage;
  };
  const Row rows[] = {
      {"a number that cannot grow",
       [](const std::string& path) { test_support::write_file(path, R"({"last":18446744073709551614})"); }},
      {"a directory", [](const std::string& path) { fs::create_directories(path + "/inside"); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DamagedHome home(row.damage);
    const std::string flooded = home.home / "flooded";
    DaemonHarness a({.env = {{"ORVEL_TERMINAL_RECOVERY_BIN", real_sidecar()},
                             {"ORVEL_TEST_HANDOFF_RELEASE_DELAY_MS", "1500"},
                             {"ORVEL_DAEMON_TEST_RECOVERY_IO_TIMEOUT_MS", "300000"}},
                     .daemon_dir = home.dir});
    auto client = a.connect();
    const std::string flood =
        fmt::format("echo kept-screen; read go; seq -f 'line %g' 1 30000; : > {}; exec cat", flooded);
    if (!spawned(client, shell_session("kept", flood, tmp_.path()))) GTEST_SKIP() << "no PTY sessions in this daemon";
    ASSERT_TRUE(spawned(client, shell_session("ended", "echo ended-screen; exec cat", tmp_.path())));
    ASSERT_TRUE(shows(client, "kept", "kept-screen"));
    ASSERT_TRUE(shows(client, "ended", "ended-screen"));
    wait_installed(a);  // the service has both screens
    const pid_t old_service = test_support::child_running(a.pid(), real_sidecar());
    ASSERT_GT(old_service, 0);
    ASSERT_EQ(::kill(old_service, SIGSTOP), 0);
    ASSERT_TRUE(client.send(test_support::input_line("kept", "go\r")));
    EXPECT_EQ(client.read_line(), R"({"type":"Ok"})");
    ASSERT_TRUE(wait_for([&] { return fs::exists(flooded); }, 120s));

    DaemonHarness b({.env = {{"ORVEL_TERMINAL_RECOVERY_BIN", real_sidecar()}},
                     .daemon_dir = home.dir,
                     .runtime_dir = a.runtime_dir(),
                     .wait_until_serving = false});
    ASSERT_TRUE(a.wait_audit("event=handoff_committed")) << b.stderr_text();
    a.signal(SIGKILL);
    ASSERT_TRUE(b.wait_serving(60s)) << b.stderr_text();
    ASSERT_TRUE(a.wait_exit());
    auto successor = b.connect();
    ASSERT_TRUE(successor.send(R"({"type":"Kill","session_id":"ended"})"));
    EXPECT_EQ(successor.read_line(), R"({"type":"Ok"})");
    // Removed by the successor's service once it has started and taken the end.
    ASSERT_TRUE(wait_for([&] { return !fs::exists(home.recovery + "/ended.json"); }, 180s));
    const std::string kept = read_file(home.recovery + "/kept.json");

    ASSERT_EQ(::kill(old_service, SIGCONT), 0);
    ASSERT_TRUE(reaped(old_service));
    EXPECT_TRUE(read_file(home.recovery + "/kept.json") == kept) << "the orphan replaced the successor's file";
    EXPECT_FALSE(fs::exists(home.recovery + "/ended.json")) << "the orphan brought an ended session's file back";
    ASSERT_TRUE(successor.send(R"({"type":"Snapshot","session_id":"ended"})"));
    EXPECT_EQ(successor.read_line(),
              R"({"type":"Error","code":"session_not_found","message":"session not found: ended"})");
    EXPECT_NE(a.log_text().find("[recovery] refused the generation file"), std::string::npos);
    ASSERT_TRUE(successor.send(R"({"type":"Kill","session_id":"kept"})"));
    (void)successor.read_line();
  }
}

// A process stopped while it holds the recovery directory's lock holds the
// last writes up for the lock's bound at most: at a SIGTERM (the service's
// flush, the daemon's own screens) and at the daemon's crash (its service
// writes at the end of its input), every session's file is written all the
// same.
TEST_F(RecoveryDaemonTest, AStoppedHolderOfTheDirectoryLockStopsNoLastWrite) {
  Subreaper subreaper;
  for (const int signo : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signo);
    auto daemon = start_daemon(real_sidecar());
    auto client = daemon->connect();
    const std::vector<std::string> ids = {"s1", "s2"};
    for (const auto& id : ids) {
      if (!spawned(client, shell_session(id, "echo screen-of-" + id + "; exec cat", tmp_.path()))) {
        GTEST_SKIP() << "no PTY sessions in this daemon";
      }
      ASSERT_TRUE(shows(client, id, "screen-of-" + id));
    }
    wait_installed(*daemon);
    const pid_t service = test_support::child_running(daemon->pid(), real_sidecar());
    ASSERT_GT(service, 0);

    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const std::string dir = recovery_dir(*daemon);
    const pid_t holder = ::fork();
    if (holder == 0) {
      const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
      const char held = 1;
      if (::write(ready[1], &held, 1) != 1) ::_exit(1);
      ::raise(SIGSTOP);
      ::_exit(0);
    }
    ::close(ready[1]);
    char held = 0;
    EXPECT_EQ(::read(ready[0], &held, 1), 1);
    ::close(ready[0]);

    daemon->signal(signo);
    EXPECT_TRUE(daemon->wait_exit(60s));
    if (signo == SIGKILL) {
      EXPECT_TRUE(reaped(service));  // it writes at the end of its input
    }
    for (const auto& id : ids) {
      EXPECT_NE(read_file(dir + "/" + id + ".json").find("screen-of-" + id), std::string::npos) << id;
    }
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
  }
}

}  // namespace
}  // namespace orvel::daemon::recovery
