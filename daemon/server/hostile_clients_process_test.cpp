// Clients that misbehave, against the real daemon through its socket: clients
// that stop reading, close in the middle of a command's reply, open too many
// connections or send endless lines. None of them may hold up another client,
// a command of another connection or the daemon's shutdown.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <dirent.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <optional>
#include <random>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "daemon/protocol/protocol.h"
#include "testing/daemon_commands.h"
#include "testing/daemon_harness.h"
#include "testing/files.h"
#include "testing/rounds.h"
#include "testing/wait.h"

namespace orvel::daemon {
namespace {

using namespace std::chrono_literals;
using test_support::attach_line;
using test_support::count_of;
using test_support::created_line;
using test_support::DaemonClient;
using test_support::DaemonHarness;
using test_support::kOk;
using test_support::kSanitized;
using test_support::spawn_line;

std::string kill_line(const std::string& id) { return R"({"type":"Kill","session_id":")" + id + R"("})"; }

DaemonHarness::Options with_env(std::vector<std::pair<std::string, std::string>> env) {
  DaemonHarness::Options options;
  options.env = std::move(env);
  return options;
}

DaemonHarness::Options in_dirs(const std::string& root, std::vector<std::pair<std::string, std::string>> env = {}) {
  DaemonHarness::Options options = with_env(std::move(env));
  options.daemon_dir = root + "/d";
  options.runtime_dir = root + "/r";
  return options;
}

using test_support::wait_for;

// The entries of /proc/<pid>/<what> ("fd": descriptors, "task": threads).
std::size_t proc_entries(pid_t pid, std::string_view what) {
  std::size_t n = 0;
  if (DIR* dir = ::opendir(fmt::format("/proc/{}/{}", pid, what).c_str())) {
    while (const dirent* entry = ::readdir(dir)) n += entry->d_name[0] != '.';
    ::closedir(dir);
  }
  return n;
}
std::size_t open_descriptors(pid_t pid) { return proc_entries(pid, "fd"); }
std::size_t threads_of(pid_t pid) { return proc_entries(pid, "task"); }

bool listed(const DaemonHarness& daemon, const std::string& id) {
  auto c = daemon.connect();
  c.send(R"({"type":"List"})");
  const auto line = c.read_line();
  return line && line->find(R"("session_id":")" + id + '"') != std::string::npos;
}

// A client attached to a session printing without end that never reads: its
// socket and then its mailbox fill.
DaemonClient stalled_viewer(const DaemonHarness& daemon, const std::string& id) {
  auto c = daemon.connect();
  c.send(spawn_line(id, "exec yes"));
  EXPECT_EQ(c.read_line(60s), created_line(id));
  c.send(attach_line(id));
  std::this_thread::sleep_for(300ms);
  return c;
}

// A Spawn whose reply goes to a client that has gone (its earlier writes failed)
// holds nothing: the session can be killed, the connection's descriptors go,
// and SIGTERM still ends the daemon.
TEST(HostileClients, AClientClosingBehindItsStalledOutputWedgesNoCommand) {
  DaemonHarness daemon;
  auto other = daemon.connect();
  other.send(R"({"type":"List"})");
  ASSERT_TRUE(other.read_line());  // served: its descriptors count in the baseline
  const std::size_t baseline = open_descriptors(daemon.pid());
  // Spawns take seconds under the sanitizers on a loaded machine: fewer rounds there.
  for (int round = 0; round < test_support::rounds(4, 2); ++round) {
    const std::string noisy = fmt::format("noisy{}", round);
    const std::string late = fmt::format("late{}", round);
    {
      auto c = stalled_viewer(daemon, noisy);
      c.send(spawn_line(late, "exec cat"));
    }  // closed
    ASSERT_TRUE(wait_for([&] { return listed(daemon, late); })) << round;
    other.send(kill_line(late));
    ASSERT_EQ(other.read_line(60s), kOk) << "Kill of the session spawned by the closed client, round " << round;
    other.send(kill_line(noisy));
    ASSERT_EQ(other.read_line(60s), kOk) << round;
  }
  EXPECT_TRUE(wait_for([&] { return open_descriptors(daemon.pid()) <= baseline; }))
      << open_descriptors(daemon.pid()) << " descriptors, " << baseline << " before";
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(30s), 0);
}

// A client that is there but never reads holds its own replies only: the
// session its Spawn created can be killed at once, and after the stall limit
// its writing side is shut (it sees its stream end after what was sent).
TEST(HostileClients, AClientThatNeverReadsHoldsNoLockAndIsCutOff) {
  DaemonHarness daemon(with_env({{"ORVEL_DAEMON_TEST_CLIENT_WRITE_STALL_MS", "1500"}}));
  auto c = stalled_viewer(daemon, "noisy");
  c.send(spawn_line("late", "exec cat"));
  ASSERT_TRUE(wait_for([&] { return listed(daemon, "late"); }));
  auto other = daemon.connect();
  other.send(kill_line("late"));
  EXPECT_EQ(other.read_line(60s), kOk);
  // Reading only once the daemon has given the client's writes up.
  ASSERT_TRUE(wait_for([&] {
    return daemon.log_text().find("giving up its writes") !=
           std::string::npos;
  }));
  EXPECT_TRUE(c.wait_closed(60s));
  other.send(kill_line("noisy"));
  EXPECT_EQ(other.read_line(60s), kOk);
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(30s), 0);
}

// Beyond the connection limit a new connection is closed at once (logged once);
// once one ends a new one is served again.
TEST(HostileClients, ConnectionsBeyondTheLimitAreClosedAtOnce) {
  constexpr int kLimit = 6;
  DaemonHarness daemon(with_env({{"ORVEL_DAEMON_TEST_MAX_CONNECTIONS", std::to_string(kLimit)}}));
  std::vector<DaemonClient> clients;
  // (A connection that has just ended may still count for a moment.)
  for (int i = 0; i < kLimit; ++i) {
    ASSERT_TRUE(wait_for([&] {
      auto c = daemon.connect();
      c.send(R"({"type":"List"})");
      if (!c.read_line(5s)) return false;
      clients.push_back(std::move(c));
      return true;
    })) << i;
  }
  for (int i = 0; i < 2; ++i) {
    auto refused = daemon.connect();
    refused.send(R"({"type":"List"})");
    EXPECT_TRUE(refused.wait_closed(20s)) << i;
  }
  clients.pop_back();
  EXPECT_TRUE(wait_for([&] {
    auto c = daemon.connect();
    c.send(R"({"type":"List"})");
    return c.read_line(5s).has_value();
  }));
  const std::string needle = fmt::format("connection limit of {} reached", kLimit);
  std::string log;
  EXPECT_TRUE(wait_for([&] {
    log = daemon.log_text();
    return log.find(needle) != std::string::npos;
  }));
  EXPECT_EQ(log.find(needle), log.rfind(needle)) << "logged more than once";
}

// A connection that moved to its session's loop and ends there leaves the
// count of connections and its descriptors: with a limit of 3, attached clients
// one after another (each sending its lines and its end in one go) are all
// served.
TEST(HostileClients, ConnectionsThatFollowedTheirSessionLeaveTheCountWhenTheyEnd) {
  DaemonHarness daemon(with_env({{"ORVEL_DAEMON_TEST_MAX_CONNECTIONS", "3"}}));
  {
    auto c = daemon.connect();
    c.send(spawn_line("keys", "stty raw -echo; exec cat"));
    ASSERT_EQ(c.read_line(60s), created_line("keys"));
  }
  ASSERT_TRUE(wait_for([&] { return listed(daemon, "keys"); }));
  const std::size_t baseline = open_descriptors(daemon.pid());
  for (int n = 0; n < 12; ++n) {
    // (A connection that has just ended may still count for a moment.)
    ASSERT_TRUE(wait_for([&] {
      auto c = daemon.connect();
      c.send_raw(attach_line("keys") + "\n" + test_support::input_line("keys", "k") + "\n" +
                 R"({"type":"List"})" "\n");
      c.shutdown_write();
      std::vector<std::string> replies;
      while (const auto line = c.read_line(10s)) {
        if (line->starts_with(R"({"type":"Ok")") || line->starts_with(R"({"type":"SessionList")")) replies.push_back(*line);
      }
      if (replies.empty()) return false;  // refused at once
      EXPECT_EQ(replies.size(), 2u) << fmt::format("{}", fmt::join(replies, "\n"));
      return true;
    })) << n;
  }
  EXPECT_TRUE(wait_for([&] { return open_descriptors(daemon.pid()) <= baseline; }))
      << open_descriptors(daemon.pid()) << " descriptors, " << baseline << " before";
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(30s), 0);
}

// The bytes of unfinished command lines are bounded across connections: the
// connection that crosses the bound is closed, the others go on, and the bytes
// are free again once the lines are read.
TEST(HostileClients, UnfinishedLinesShareOneBound) {
  constexpr std::size_t kBudget = 1 << 20;
  DaemonHarness daemon(with_env({{"ORVEL_DAEMON_TEST_COMMAND_LINE_BUDGET_BYTES", std::to_string(kBudget)}}));
  const std::string head = R"({"type":"List")";
  const std::string padding(kBudget * 3 / 4, ' ');
  auto first = daemon.connect();
  ASSERT_TRUE(first.send_raw(head + padding));
  // The daemon holds all of it before the second line starts.
  ASSERT_TRUE(wait_for([&] {
    int unread = 0;
    return ::ioctl(first.fd(), SIOCOUTQ, &unread) == 0 && unread == 0;
  }));
  auto second = daemon.connect();
  second.send_raw(head + padding);
  EXPECT_TRUE(second.wait_closed(30s));
  ASSERT_TRUE(first.send("}"));
  const auto answer = first.read_line();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->starts_with(R"({"type":"SessionList")")) << *answer;
  auto third = daemon.connect();
  ASSERT_TRUE(third.send(head + padding + "}"));
  EXPECT_TRUE(third.read_line().has_value());
}

// A long command line is decoded beside the other clients' commands: while it
// is (slowly, through the test pause), other connections are answered.

TEST(HostileClients, ALongLineHoldsUpNoOtherClient) {
  DaemonHarness daemon(with_env({{"ORVEL_DAEMON_TEST_LONG_LINE_PAUSE_MS", "20000"}}));
  std::string values;
  for (int i = 0; i < 1'000'000; ++i) values += "7,";
  const std::string line = R"({"type":"Input","session_id":"none","data":[)" + values + "7]}";
  std::vector<DaemonClient> long_senders;
  for (int i = 0; i < 2; ++i) {
    long_senders.push_back(daemon.connect());
    ASSERT_TRUE(long_senders.back().send(line));
  }
  // Both lines read and being decoded (each held there 20 s).
  ASSERT_TRUE(test_support::wait_for([&] { return count_of(daemon.log_text(), "[long-line-test-pause]") == 2; }));
  auto other = daemon.connect();
  other.send(R"({"type":"List"})");
  EXPECT_EQ(other.read_line(60s), R"({"type":"SessionList","sessions":[]})");
  // Answered while the long lines were still being decoded: neither has its
  // answer yet.
  for (auto& c : long_senders) EXPECT_FALSE(c.read_line(0ms).has_value());
  for (auto& c : long_senders) {
    const auto reply = c.read_line(120s);
    ASSERT_TRUE(reply);
    EXPECT_NE(reply->find("session not found: none"), std::string::npos) << *reply;
  }
}

// A subscriber that reads all the time keeps its subscription while four
// connections spawn short sessions as fast as they are answered, and sees the
// Exit of every one of them.
TEST(HostileClients, ASubscriberThatKeepsUpSeesEveryExitUnderSpawningLoad) {
  DaemonHarness daemon;
  auto subscriber = daemon.connect();
  subscriber.send(R"({"type":"Subscribe"})");
  ASSERT_EQ(subscriber.read_line(), kOk);
  std::atomic<bool> stop{false};
  std::atomic<int> spawned{0};
  std::vector<std::thread> spawners;
  for (int t = 0; t < 4; ++t) {
    spawners.emplace_back([&, t] {
      auto c = daemon.connect();
      for (int i = 0; !stop.load(); ++i) {
        const std::string id = fmt::format("t{}-{}", t, i);
        c.send(spawn_line(id, fmt::format("sleep 0.{}; exit {}", (i * 7 + t) % 9, i % 5)));
        const auto reply = c.read_line(60s);
        if (!reply) break;
        if (*reply == created_line(id)) spawned.fetch_add(1);
      }
    });
  }
  std::set<std::string> exits;
  std::string ended;
  const auto until = std::chrono::steady_clock::now() + (kSanitized ? 3s : 10s);
  const auto read_one = [&](std::chrono::milliseconds timeout) {
    const auto line = subscriber.read_line(timeout);
    if (!line) return false;
    if (line->starts_with(R"({"type":"Exit")")) {
      const auto e = json_deserialize_event(*line);
      if (e) exits.insert(std::get<Event::Exit>(e->value).session_id);
    } else if (line->starts_with(R"({"type":"Error")")) {
      ended = *line;
      return false;
    }
    return true;
  };
  // A minimum number of sessions, however slow a loaded machine makes them (fewer under the sanitizers).
  const int at_least = test_support::rounds(20, 8);
  const auto give_up = std::chrono::steady_clock::now() + 120s;
  const auto going = [&] {
    const auto now = std::chrono::steady_clock::now();
    return now < give_up && (now < until || spawned.load() <= at_least);
  };
  while (going() && read_one(30s)) {
  }
  stop = true;
  for (auto& t : spawners) t.join();
  ASSERT_EQ(ended, "") << "the subscriber was dropped";
  // The last sessions end within a second.
  while (static_cast<int>(exits.size()) < spawned.load() && read_one(20s)) {
  }
  EXPECT_EQ(static_cast<int>(exits.size()), spawned.load()) << ended;
  EXPECT_GT(spawned.load(), at_least);
}

// Clients that fall behind a session that then ends are not cut off: once
// they have caught up they get the final screen and the Exit.
TEST(HostileClients, ClientsBehindWhenTheirSessionEndsSeeItsEnd) {
  DaemonHarness daemon(with_env({{"ORVEL_DAEMON_TEST_SUBSCRIBER_MAILBOX_MAX_BYTES", "65536"}}));
  auto control = daemon.connect();
  control.send(spawn_line("s1", "read go; head -c 3000000 /dev/zero | tr '\\0' x; echo; echo the-end"));
  ASSERT_EQ(control.read_line(), created_line("s1"));
  constexpr int kClients = 6;
  std::vector<DaemonClient> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(daemon.connect());
    clients.back().send(attach_line("s1"));
    ASSERT_TRUE(clients.back().read_line()) << i;  // the Snapshot
  }
  control.send(test_support::input_line("s1", "\r"));
  ASSERT_EQ(control.read_line(), kOk);
  // Nobody reads until the session has ended: every client has fallen behind.
  ASSERT_TRUE(wait_for([&] { return !listed(daemon, "s1"); }));
  // All read at once: each has a bounded time to catch up from the session's end.
  std::vector<int> snapshot_after_stall(kClients, 0), exited(kClients, 0);
  std::vector<std::thread> readers;
  for (int i = 0; i < kClients; ++i) {
    readers.emplace_back([&, i] {
      while (auto line = clients[i].read_line(60s)) {
        if (line->starts_with(R"({"type":"Snapshot")")) {
          const auto e = json_deserialize_event(*line);
          snapshot_after_stall[i] = e && std::get<Event::Snapshot>(e->value).snapshot.vt.find("the-end") != std::string::npos;
        }
        if (line->starts_with(R"({"type":"Exit")")) {
          exited[i] = 1;
          break;
        }
      }
    });
  }
  for (auto& r : readers) r.join();
  for (int i = 0; i < kClients; ++i) {
    EXPECT_TRUE(exited[i]) << "client " << i << " was cut off without the Exit";
    EXPECT_TRUE(snapshot_after_stall[i]) << "client " << i;
  }
}

std::size_t rss_kib(pid_t pid) {
  const std::string status = test_support::read_file(fmt::format("/proc/{}/status", pid));
  const auto at = status.find("VmRSS:");
  return at == std::string::npos ? 0 : std::stoul(status.substr(at + 6));
}

// What random commands name besides terminal session ids: agent sessions
// a0.. (the stand-in tool with one of a few scripts) and the processes an
// AuthorizeServer names.
struct Mix {
  int ids = 24;
  int agent_ids = 6;
  std::vector<std::string> agent_params;  // "params" objects of SpawnAgent
  std::vector<std::int64_t> server_pids;
};

// One random command line about one of a few session ids: every command a
// client may send.
std::string random_command(std::mt19937& rng, const Mix& mix) {
  const auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  const std::string id = fmt::format("h{}", pick(mix.ids));
  const std::string agent = fmt::format("a{}", pick(mix.agent_ids));
  const auto session = [&](std::string_view type) {
    return fmt::format(R"({{"type":"{}","session_id":"{}"}})", type, id);
  };
  const auto with_data = [&](std::string_view type, const std::string& target) {
    return fmt::format(R"({{"type":"{}","session_id":"{}","data":[104,105,13]}})", type, target);
  };
  switch (pick(48)) {
    case 0:
    case 1: {
      static const char* const scripts[] = {"sleep 0.{}; exit {}", "exec cat", "yes | head -c 200000; exit {}",
                                            "printf 'hello {}\\n'; sleep 1"};
      return spawn_line(id, fmt::format(fmt::runtime(scripts[pick(4)]), pick(9), pick(5)), 40 + pick(100), 10 + pick(40));
    }
    case 2: return kill_line(id);
    case 3: return R"({"type":"List"})";
    case 4: return test_support::input_line(id, "typed\r");
    case 5: return fmt::format(R"({{"type":"SubmitInput","session_id":"{}","data":[104,105]}})", id);
    case 6: return fmt::format(R"({{"type":"InputNoReply","session_id":"{}","data":[120]}})", id);
    case 7: return attach_line(id);
    case 8: return session("Detach");
    case 9: return session("Observe");
    case 10: return session("ObserveSnapshot");
    case 11: return session("Unobserve");
    case 12: return session("Snapshot");
    case 13: return fmt::format(R"({{"type":"Resize","session_id":"{}","cols":{},"rows":{}}})", id, 20 + pick(200), 5 + pick(80));
    case 14: return fmt::format(R"({{"type":"ResizeNoReply","session_id":"{}","cols":{},"rows":{}}})", id, 20 + pick(200), 5 + pick(80));
    case 15:
      return fmt::format(R"({{"type":"RegisterViewer","session_id":"{}","viewer_id":"v{}","role":"local","generation":{},"cols":{},"rows":{}}})",
                         id, pick(3), pick(5), 20 + pick(200), 5 + pick(80));
    case 16: return session(pick(2) ? "ActiveViewer" : pick(2) ? "TakeoverViewer" : "ReleaseViewer");
    case 17: return fmt::format(R"({{"type":"Signal","session_id":"{}","signal":"{}"}})", id, pick(2) ? "SIGINT" : "SIGWINCH");
    case 18: return R"({"type":"Subscribe"})";
    case 19: return R"({"type":"NegotiateRawInput","version":1})";
    case 20: return fmt::format(R"({{"type":"InputControl","session_id":"{}","data":[3]}})", id);
    case 21: return fmt::format(R"({{"type":"Input","session_id":"{}","data":[{}1]}})", id, std::string(pick(2) ? 200000 : 10, ' '));
    case 22: return fmt::format(R"({{"type":"{}","attempt_id":"none"}})", pick(2) ? "ReadAttemptArchive" : "ReleaseAttemptArchive");
    // Agent sessions.
    case 23:
    case 24:
      return fmt::format(R"({{"type":"SpawnAgent","session_id":"{}","params":{}}})", agent,
                         mix.agent_params[pick(static_cast<int>(mix.agent_params.size()))]);
    case 25: return fmt::format(R"({{"type":"AgentInput","session_id":"{}","text":"turn {}"}})", agent, pick(100));
    case 26: return fmt::format(R"({{"type":"AttachAgent","session_id":"{}","from_seq":{}}})", agent, pick(2) ? 0 : pick(50));
    case 27: return fmt::format(R"({{"type":"AgentInterrupt","session_id":"{}"}})", agent);
    case 28: return fmt::format(R"({{"type":"AgentSetModel","session_id":"{}","model":"m{}"}})", agent, pick(3));
    case 29: {
      static const char* const decisions[] = {R"({"kind":"allow"})", R"({"kind":"allow_session"})",
                                              R"({"kind":"deny","reason":"no"})"};
      return fmt::format(R"({{"type":"AgentPermission","session_id":"{}","request_id":"r{}","decision":{}}})", agent,
                         pick(3), decisions[pick(3)]);
    }
    case 30: return kill_line(agent);
    case 31: return fmt::format(R"({{"type":"Detach","session_id":"{}"}})", agent);
    // Authority and handoff: this process is the operator, but no daemon successor.
    case 32:
      return fmt::format(R"({{"type":"AuthorizeServer","pid":{}}})",
                         mix.server_pids[pick(static_cast<int>(mix.server_pids.size()))]);
    case 33: return R"({"type":"AdoptOperator"})";
    case 34: return fmt::format(R"({{"type":"Handoff","version":{}}})", pick(3) + 2);
    case 35: return R"({"type":"HandoffAdopted","version":3})";
    case 36: return R"({"type":"NegotiateProtectedInput","version":1})";
    case 37: return R"({"type":"NegotiateTerminalGeometry","version":1})";
    case 38: return with_data("OperatorInput", id);
    case 39: return with_data("SystemInput", id);
    case 40: return fmt::format(R"({{"type":"ClassifyInput","session_id":"{}","operator_input_only":{}}})", id, pick(2) ? "true" : "false");
    // The other input forms.
    case 41: return with_data(pick(2) ? "InputBoundary" : "InputBoundaryNoReply", id);
    case 42: return with_data("InputControlNoReply", id);
    case 43:
    case 44: {
      static const char* const types[] = {"InputIfSession", "SubmitInputIfSession", "RawInputIfSession"};
      static const char* const classes[] = {"draft", "submission", "control"};
      const int type = pick(3);
      return fmt::format(R"({{"type":"{}","session_id":"{}","expected_pid":{},"data":[120]{}}})", types[type], id,
                         pick(2) ? 1 : 4194304 + pick(1000),
                         type == 2 ? fmt::format(R"(,"class":"{}")", classes[pick(3)]) : "");
    }
    default: return pick(4) ? R"({"type":"List"})" : R"({"type":"Nonsense"})";  // the last ends the connection
  }
}

// `sleep 600`, as a process that AuthorizeServer may name; ended with the test.
class Sleeper {
 public:
  Sleeper() {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Sleeper() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

// Many clients doing anything at all for a while, half of them stopping
// reading or leaving in the middle, and daemons started beside it that try to
// take its sessions over (their handoffs roll back); a subscriber that reads
// all along sees the Exit of every session; the daemon answers throughout,
// gives back its descriptors, threads and memory, shuts down within its bound
// on SIGTERM, and leaves no child and nothing that keeps a new daemon from
// serving.
TEST(HostileClients, ManyClientsDoingAnythingThenSigterm) {
  const int clients = kSanitized ? 8 : 64;
  const auto run_for = kSanitized ? 5s : 60s;
  const int successors = kSanitized ? 1 : 2;
  test_support::TempDir dirs("orvel-hostile");
  Sleeper server_a, server_b;
  Mix mix;
  mix.server_pids = {server_a.pid(), server_b.pid(), ::getpid(), 1, 4294967295};
  {
    const std::string tool = std::string(ORVEL_BINARY_DIR) + "/daemon/agent/orvel_daemon_agent_fake_tool";
    const std::string init = R"(out {"type":"system","subtype":"init","session_id":"abc","model":"m1"})";
    const std::string text = R"(out {"type":"assistant","message":{"content":[{"type":"text","text":"hi"}]}})";
    const std::string result = R"(out {"type":"result","subtype":"success","num_turns":1})";
    // Serves every input line until its stdin closes; one turn and gone; a
    // flood of events; a crash.
    const std::vector<std::string> scripts = {init + "\nserve\n", init + "\nread\n" + text + "\n" + result + "\nexit 0\n",
                                              init + "\nflood 3000\nexit 0\n", init + "\nexit 3\n"};
    for (std::size_t i = 0; i < scripts.size(); ++i) {
      const std::string path = dirs.write(fmt::format("agent{}.script", i), scripts[i]);
      for (const char* provider : {"claude", "codex"}) {
        mix.agent_params.push_back(
            fmt::format(R"({{"agent_provider":"{}","prompt":"go","cwd":"{}","env":{{"FAKE_AGENT_SCRIPT":"{}"}},)"
                        R"("executable":"{}"}})",
                        provider, dirs.path(), path, tool));
      }
    }
  }
  std::optional<DaemonHarness> daemon;
  daemon.emplace(in_dirs(dirs.path(), {{"ORVEL_DAEMON_TEST_CLIENT_WRITE_STALL_MS", "3000"},
                                       {"ORVEL_SERVER_EXECUTABLE", "/bin/sleep"}}));
  const pid_t pid = daemon->pid();
  // Warm up what starts lazily, then take the baseline.
  {
    auto c = daemon->connect();
    c.send(spawn_line("warm", "exec cat"));
    ASSERT_EQ(c.read_line(), created_line("warm"));
    c.send(kill_line("warm"));
    ASSERT_EQ(c.read_line(), kOk);
  }
  auto subscriber = daemon->connect();
  subscriber.send(R"({"type":"Subscribe"})");
  ASSERT_EQ(subscriber.read_line(), kOk);
  std::this_thread::sleep_for(2s);
  const std::size_t fds = open_descriptors(pid), threads = threads_of(pid), rss = rss_kib(pid);

  std::atomic<bool> stop{false};
  std::map<std::string, int> created_ids, exited_ids;
  std::string subscriber_error;
  std::thread subscriber_thread([&] {
    while (auto line = subscriber.read_line(120s)) {
      auto e = json_deserialize_event(*line);
      if (!e) continue;
      if (auto* c = std::get_if<Event::SessionCreated>(&e->value)) ++created_ids[c->session_id];
      if (auto* x = std::get_if<Event::Exit>(&e->value)) {
        ++exited_ids[x->session_id];  // ids are used again: each creation has its Exit
        if (x->session_id == "the-last-one") break;
      }
      if (std::holds_alternative<Event::Error>(e->value)) subscriber_error = *line;
    }
  });

  std::atomic<int> unanswered{0};
  std::vector<std::thread> workers;
  for (int n = 0; n < clients; ++n) {
    workers.emplace_back([&, n] {
      std::mt19937 rng(1000 + n);
      const bool misbehaves = n % 2 == 1;
      while (!stop.load()) {
        auto c = daemon->connect();
        const int lifetime = std::uniform_int_distribution<int>(5, 200)(rng);
        const int stop_reading_at = misbehaves ? std::uniform_int_distribution<int>(0, lifetime)(rng) : lifetime + 1;
        for (int i = 0; i < lifetime && !stop.load(); ++i) {
          const std::string line = random_command(rng, mix);
          if (misbehaves && i == stop_reading_at && rng() % 2 == 0) {
            c.send_raw(line.substr(0, line.size() / 2));  // gone in the middle of a line
            break;
          }
          if (!c.send(line)) break;
          if (i < stop_reading_at) {
            while (c.read_line(i % 8 == 0 ? 50ms : 1ms)) {
            }
          }
        }
      }
    });
  }
  // Genuine successors that take every session, then acknowledge the wrong
  // version: the daemon rolls each handoff back and keeps serving.
  std::vector<std::string> handoff_outcomes;
  int started_successors = 0;
  std::thread successor_thread([&] {
    for (int n = 1; n <= successors; ++n) {
      std::this_thread::sleep_for(run_for / (successors + 1));
      if (stop.load()) break;
      DaemonHarness::Options options = in_dirs(dirs.path(), {{"ORVEL_TEST_HANDOFF_ACK_VERSION", "2"}});
      options.wait_until_serving = false;
      DaemonHarness successor(std::move(options));
      ++started_successors;
      const auto status = successor.wait_exit(120s);
      EXPECT_TRUE(status && *status != 0) << "successor " << n << " took over:\n" << successor.stderr_text();
      handoff_outcomes.push_back(fmt::format("exit {}", status.value_or(-1)));
    }
  });
  // The daemon answers throughout.
  const auto until = std::chrono::steady_clock::now() + run_for;
  while (std::chrono::steady_clock::now() < until) {
    auto probe = daemon->connect();
    probe.send(R"({"type":"List"})");
    if (!probe.read_line(30s)) ++unanswered;
    std::this_thread::sleep_for(500ms);
  }
  stop = true;
  for (auto& w : workers) w.join();
  successor_thread.join();
  EXPECT_EQ(unanswered.load(), 0);
  ASSERT_TRUE(daemon->running());
  // How the handoffs ended (the random clients' are refused), from the audit log.
  std::map<std::string, int> handoffs;
  const std::string audit = daemon->audit_text();
  for (const std::string_view kind : {"event=handoff_refused reason=", "event=handoff_rolled_back reason="}) {
    for (auto at = audit.find(kind); at != std::string::npos; at = audit.find(kind, at + 1)) {
      const auto end = audit.find_first_of(" \n", at + kind.size());
      ++handoffs[audit.substr(at + 6, end - at - 6)];
    }
  }
  int successor_handoffs = 0;  // each one refused or rolled back
  for (const auto& [outcome, n] : handoffs) {
    handoff_outcomes.push_back(fmt::format("{} x{}", outcome, n));
    if (outcome.starts_with("handoff_rolled_back") || outcome == "handoff_refused reason=gate_timeout") {
      successor_handoffs += n;
    }
  }
  EXPECT_EQ(successor_handoffs, started_successors) << audit;
  EXPECT_GT(started_successors, 0);

  // Every session ends; the subscriber saw each one's Exit. The daemon still
  // runs what a client sent before it left, a Spawn among it, so an empty list
  // counts only once every connection is drained: no descriptor above the
  // baseline, which had the subscriber's connection and no session.
  std::vector<pid_t> children;
  ASSERT_TRUE(wait_for(
      [&] {
        const bool drained = open_descriptors(pid) <= fds;
        auto c = daemon->connect();
        c.send(R"({"type":"List"})");
        const auto e = json_deserialize_event(c.read_line(30s).value_or("{}"));
        if (!e) return false;
        const auto& sessions = std::get<Event::SessionList>(e->value).sessions;
        for (const auto& s : sessions) {
          if (s.pid > 0) children.push_back(static_cast<pid_t>(s.pid));
          c.send(kill_line(s.session_id));
          (void)c.read_line(30s);
        }
        return drained && sessions.empty();
      },
      120s));
  {
    auto c = daemon->connect();
    c.send(spawn_line("the-last-one", "exit 0"));
    ASSERT_EQ(c.read_line(), created_line("the-last-one"));
  }
  subscriber_thread.join();
  EXPECT_EQ(subscriber_error, "");
  // An agent session ends once per child it ran (a later input starts the tool again).
  std::map<std::string, int> terminal_created, terminal_exited;
  std::size_t agent_sessions = 0;
  for (const auto& [id, n] : created_ids) {
    if (id.starts_with("a")) {
      agent_sessions += n;
      EXPECT_GE(exited_ids[id], n) << "agent session " << id;
    } else {
      terminal_created[id] = n;
    }
  }
  for (const auto& [id, n] : exited_ids) {
    if (!id.starts_with("a")) terminal_exited[id] = n;
  }
  EXPECT_EQ(terminal_exited, terminal_created);
  EXPECT_GT(terminal_created.size(), 10u);
  EXPECT_GT(agent_sessions, kSanitized ? 0u : 10u);

  // What the run took is given back.
  EXPECT_TRUE(wait_for([&] { return open_descriptors(pid) <= fds; }, 60s))
      << open_descriptors(pid) << " descriptors, " << fds << " before";
  EXPECT_TRUE(wait_for([&] { return threads_of(pid) <= threads; }, 60s))
      << threads_of(pid) << " threads, " << threads << " before";
  if (!kSanitized) {
    EXPECT_TRUE(wait_for([&] { return rss_kib(pid) <= rss + 50 * 1024; }, 60s))
        << rss_kib(pid) << " KiB resident, " << rss << " before";
  }
  std::printf("hostile run: %d clients for %llds, %zu terminal and %zu agent sessions; descriptors %zu before, %zu "
              "after; threads %zu before, %zu after; resident %zu KiB before, %zu KiB after\n",
              clients, static_cast<long long>(run_for.count()), terminal_created.size(), agent_sessions, fds,
              open_descriptors(pid), threads, threads_of(pid), rss, rss_kib(pid));
  std::printf("hostile run: handoffs: %s\n", fmt::format("{}", fmt::join(handoff_outcomes, "; ")).c_str());
  // Sessions still running at SIGTERM go with the daemon.
  for (int n = 0; n < 3; ++n) {
    auto c = daemon->connect();
    const std::string id = fmt::format("left{}", n);
    c.send(spawn_line(id, "exec sleep 600"));
    ASSERT_EQ(c.read_line(60s), created_line(id));
  }
  {
    auto c = daemon->connect();
    c.send(R"({"type":"List"})");
    const auto e = json_deserialize_event(c.read_line(30s).value_or("{}"));
    ASSERT_TRUE(e);
    const auto& sessions = std::get<Event::SessionList>(e->value).sessions;
    ASSERT_EQ(sessions.size(), 3u);
    for (const auto& s : sessions) children.push_back(static_cast<pid_t>(s.pid));
  }
  const auto sigterm_at = std::chrono::steady_clock::now();
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait_exit(60s), 0);
  const auto shutdown_took = std::chrono::steady_clock::now() - sigterm_at;
  EXPECT_LT(shutdown_took, 40s);
  std::printf("hostile run: SIGTERM to exit %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(shutdown_took).count()));
  for (const pid_t child : children) {
    EXPECT_TRUE(wait_for([&] { return ::kill(child, 0) != 0; }, 10s)) << "child " << child << " still there";
  }
  daemon.reset();
  DaemonHarness second(in_dirs(dirs.path()));
  auto c = second.connect();
  c.send(R"({"type":"List"})");
  EXPECT_EQ(c.read_line(), R"({"type":"SessionList","sessions":[]})");
}

}  // namespace
}  // namespace orvel::daemon
