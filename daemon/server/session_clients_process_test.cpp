// Clients of PTY sessions on the real daemon, through its socket: attach and
// observe with their snapshots, resynchronisation of a client that stopped
// reading, Kill, Signal, List, the geometry commands, and many clients coming
// and going while sessions print.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include "daemon/protocol/protocol.h"
#include "testing/daemon_harness.h"
#include "testing/daemon_commands.h"
#include "testing/files.h"
#include "testing/screen_copy.h"
#include "testing/wait.h"

namespace orvel::daemon {
namespace {

using namespace std::chrono_literals;
using test_support::attach_line;
using test_support::count_of;
using test_support::created_line;
using test_support::DaemonClient;
using test_support::DaemonHarness;
using test_support::input_line;
using test_support::kOk;
using test_support::Screen;
using test_support::spawn_line;
using test_support::wait_for;

Event event_of(const std::optional<std::string>& line) {
  EXPECT_TRUE(line);
  auto event = json_deserialize_event(line.value_or("{}"));
  EXPECT_TRUE(event) << line.value_or("(no line)");
  return event ? std::move(*event) : Event{Event::Ok{}};
}

// An event for a failure message, cut short.
std::string brief(const Event& e) { return json::to_string(e).substr(0, 300); }

std::string output_text(const Event& e) {
  const auto* out = std::get_if<Event::Output>(&e.value);
  return out ? std::string(out->data.begin(), out->data.end()) : std::string();
}

TerminalSnapshot snapshot_of(const Event& e) {
  const auto* s = std::get_if<Event::Snapshot>(&e.value);
  EXPECT_TRUE(s);
  return s ? s->snapshot : TerminalSnapshot{};
}

// A live Snapshot through its own connection.
TerminalSnapshot live_snapshot(const DaemonHarness& daemon, const std::string& id) {
  auto c = daemon.connect();
  c.send(R"({"type":"Snapshot","session_id":")" + id + R"("})");
  return snapshot_of(event_of(c.read_line()));
}


bool log_shows(const DaemonHarness& daemon, std::string_view text) {
  return wait_for([&] { return daemon.log_text().find(text) != std::string::npos; });
}

class SessionClients : public ::testing::Test {
 protected:
  explicit SessionClients(DaemonHarness::Options options = {}) : daemon(std::move(options)) {}

  void spawn(const std::string& id, const std::string& script, std::uint16_t cols = 80, std::uint16_t rows = 24) {
    auto c = daemon.connect();
    c.send(spawn_line(id, script, cols, rows));
    ASSERT_EQ(c.read_line(), created_line(id));
  }
  std::optional<std::string> ask(const std::string& line) {
    auto c = daemon.connect();
    c.send(line);
    return c.read_line();
  }

  DaemonHarness daemon;
};

// Mailboxes of 4096 bytes: a client that stops reading soon overflows its own.
class SmallMailboxes : public SessionClients {
 protected:
  SmallMailboxes() : SessionClients(options()) {}
  static DaemonHarness::Options options() {
    DaemonHarness::Options o;
    o.env = {{"ORVEL_DAEMON_TEST_SUBSCRIBER_MAILBOX_MAX_BYTES", "4096"}};
    return o;
  }
};

// Every snapshot's serialisation first waits `ms` (the daemon's test pause).
DaemonHarness::Options slow_snapshots(std::string ms) {
  DaemonHarness::Options o;
  o.env = {{"ORVEL_DAEMON_TEST_SNAPSHOT_SERIALIZE_PAUSE_MS", std::move(ms)}};
  return o;
}

// A third of a second: output keeps coming while a snapshot is serialised.
class SlowSnapshots : public SessionClients {
 protected:
  SlowSnapshots() : SessionClients(slow_snapshots("300")) {}
};

// Connections with the moves of connections to their sessions' loops logged,
// and sessions that echo each byte typed as it comes.
class FollowingClients : public SessionClients {
 protected:
  FollowingClients() : SessionClients(options()) {}
  static DaemonHarness::Options options() {
    DaemonHarness::Options o;
    o.env = {{"ORVEL_DAEMON_LOG", "info,orvel_daemon::connection=debug"}};
    return o;
  }
  void spawn_echo(const std::string& id) {
    spawn(id, "stty raw -echo; echo ready; exec cat");
    ASSERT_TRUE(wait_for([&] { return live_snapshot(daemon, id).vt.find("ready") != std::string::npos; }));
  }
};

// A connection's lines sorted by who writes them: the connection's own replies
// in their order, each session's output joined, and the subscription's first
// events.
struct Received {
  std::vector<std::string> replies;
  std::map<std::string, std::string> output;
  std::vector<std::string> firsts;  // "Snapshot <id>", "StatusChanged <id>"

  std::string output_of(const std::string& id) const {
    const auto it = output.find(id);
    return it == output.end() ? std::string() : it->second;
  }
  // Reads until `done` holds; false when a line does not come.
  bool read_until(DaemonClient& c, const std::function<bool(const Received&)>& done) {
    while (!done(*this)) {
      const auto line = c.read_line(60s);
      if (!line) return false;
      const Event e = event_of(line);
      if (const auto* out = std::get_if<Event::Output>(&e.value)) {
        output[out->session_id] += output_text(e);
      } else if (const auto* snapshot = std::get_if<Event::Snapshot>(&e.value)) {
        firsts.push_back("Snapshot " + snapshot->session_id);
      } else if (const auto* status = std::get_if<Event::StatusChanged>(&e.value)) {
        firsts.push_back("StatusChanged " + status->session_id);
      } else {
        replies.push_back(*line);
      }
    }
    return true;
  }
};

// A connection attached to a session on another loop goes on there: the lines
// it sent behind its AttachSnapshot, in the daemon's buffer when it moves, are
// served in order, every key echoed once; then it types key by key. Connections
// are given to the loops in turn, so of three in a row at least one starts away
// from the session's loop and moves.
TEST_F(FollowingClients, AConnectionFollowsItsSessionWithTheLinesItSentAhead) {
  spawn_echo("keys");
  for (int n = 0; n < 3; ++n) {
    auto c = daemon.connect();
    std::string typed;
    std::string batch = attach_line("keys") + "\n";
    for (int i = 0; i < 40; ++i) {
      typed.push_back(static_cast<char>('a' + (n * 7 + i) % 26));
      batch += input_line("keys", typed.substr(typed.size() - 1)) + "\n";
    }
    batch += R"({"type":"List"})" "\n";
    ASSERT_TRUE(c.send_raw(batch));
    Received r;
    ASSERT_TRUE(r.read_until(c, [&](const Received& r) {
      return r.replies.size() == 41 && r.output_of("keys").size() >= typed.size();
    })) << n;
    EXPECT_EQ(r.output_of("keys"), typed) << n;
    EXPECT_EQ(std::count(r.replies.begin(), r.replies.begin() + 40, kOk), 40) << n;
    EXPECT_NE(r.replies.back().find(R"("type":"SessionList")"), std::string::npos) << r.replies.back();
    EXPECT_EQ(r.firsts, (std::vector<std::string>{"Snapshot keys", "StatusChanged keys"})) << n;
    for (const char key : std::string("0123456789")) {
      ASSERT_TRUE(c.send(input_line("keys", std::string(1, key))));
      typed.push_back(key);
      ASSERT_TRUE(r.read_until(c, [&](const Received& r) {
        return r.replies.size() == typed.size() + 1 && r.output_of("keys").size() >= typed.size();
      })) << n << " " << key;
      EXPECT_EQ(r.replies.back(), kOk);
      EXPECT_EQ(r.output_of("keys"), typed) << n;
    }
  }
  EXPECT_TRUE(log_shows(daemon, "[connection] following session keys to its loop"));
}

// A connection attached to two sessions (which may run on two loops) is served
// for both, in order; after it detaches from the first it still types into the
// second, and the first goes on for its other clients.
TEST_F(FollowingClients, AConnectionAttachedToTwoSessionsIsServedForBoth) {
  spawn_echo("one");
  spawn_echo("two");
  auto c = daemon.connect();
  std::map<std::string, std::string> typed;
  std::string batch = attach_line("one") + "\n" + attach_line("two") + "\n";
  for (int i = 0; i < 30; ++i) {
    const std::string id = i % 2 ? "two" : "one";
    const char key = static_cast<char>('a' + i % 26);
    typed[id].push_back(key);
    batch += input_line(id, std::string(1, key)) + "\n";
  }
  ASSERT_TRUE(c.send_raw(batch));
  Received r;
  ASSERT_TRUE(r.read_until(c, [&](const Received& r) {
    return r.replies.size() == 30 && r.output_of("one").size() >= 15 && r.output_of("two").size() >= 15;
  })) << fmt::format("{}\n{}\n{}\n{}", fmt::join(r.replies, "\n"), fmt::join(r.firsts, ", "), r.output_of("one"),
                     r.output_of("two"));
  EXPECT_EQ(r.output_of("one"), typed["one"]);
  EXPECT_EQ(r.output_of("two"), typed["two"]);
  EXPECT_EQ(std::count(r.replies.begin(), r.replies.end(), kOk), 30) << fmt::format("{}", fmt::join(r.replies, "\n"));
  auto firsts = r.firsts;
  std::sort(firsts.begin(), firsts.end());
  EXPECT_EQ(firsts, (std::vector<std::string>{"Snapshot one", "Snapshot two", "StatusChanged one",
                                              "StatusChanged two"}));

  c.send(R"({"type":"Detach","session_id":"one"})");
  ASSERT_TRUE(r.read_until(c, [](const Received& r) { return r.replies.size() == 31; }));
  EXPECT_EQ(r.replies.back(), kOk);
  auto other = daemon.connect();
  other.send(attach_line("one"));
  Received o;
  ASSERT_TRUE(o.read_until(other, [](const Received& o) { return o.firsts.size() == 2; }));
  for (const char key : std::string("xyz")) {
    ASSERT_TRUE(c.send(input_line("one", std::string(1, key))));
    ASSERT_TRUE(c.send(input_line("two", std::string(1, key))));
    typed["two"].push_back(key);
    ASSERT_TRUE(r.read_until(c, [&](const Received& r) { return r.output_of("two").size() >= typed["two"].size(); }));
    ASSERT_TRUE(o.read_until(other, [&](const Received& o) { return o.output_of("one").find(key) != std::string::npos; }));
  }
  ASSERT_TRUE(r.read_until(c, [&](const Received& r) { return r.replies.size() == 37; }));
  EXPECT_EQ(r.output_of("two"), typed["two"]);
  EXPECT_EQ(o.output_of("one"), "xyz");
  // Detached: what is typed into "one" since reaches its other client only.
  EXPECT_EQ(r.output_of("one"), typed["one"]);
  EXPECT_EQ(std::count(r.replies.begin(), r.replies.end(), kOk), 37);
}

TEST_F(SessionClients, AttachedClientsSeeEveryLineFromTheirAttachPointOnce) {
  constexpr int kLast = 20000;
  spawn("s1", "i=0; while [ $i -lt 20000 ]; do i=$((i+1)); echo $i; "
              "if [ $((i % 1000)) = 0 ]; then sleep 0.1; fi; done; echo END; exec sleep 600");
  std::mt19937 random(20260213);
  std::vector<std::thread> clients;
  std::vector<std::vector<std::string>> screens(10);
  for (std::size_t n = 0; n < screens.size(); ++n) {
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 250));
    clients.emplace_back([&, n] {
      auto c = daemon.connect();
      c.send(R"({"type":"AttachSnapshot","session_id":"s1","emulate_terminal":false})");
      // Attaches take full snapshots one after another: generous waits under the sanitizers.
      const TerminalSnapshot first = snapshot_of(event_of(c.read_line(120s)));
      ASSERT_GT(first.cols, 0);
      Screen screen(first);
      EXPECT_EQ(c.read_line(120s), R"({"type":"StatusChanged","session_id":"s1","status":"idle"})");
      std::string seen = first.vt;
      while (seen.find("END\r\n") == std::string::npos) {
        const Event e = event_of(c.read_line(120s));
        ASSERT_TRUE(std::holds_alternative<Event::Output>(e.value)) << brief(e);
        screen.terminal.write(output_text(e));
        seen = seen.substr(seen.size() - std::min<std::size_t>(seen.size(), 8)) + output_text(e);
      }
      // One unbroken run of numbers up to the last, then END.
      const auto rows = screen.rows();
      std::vector<int> numbers;
      for (const auto& row : rows) {
        if (row.empty() || row == "END") continue;
        numbers.push_back(std::stoi(row));
      }
      ASSERT_FALSE(numbers.empty());
      EXPECT_EQ(numbers.back(), kLast);
      for (std::size_t i = 1; i < numbers.size(); ++i) {
        ASSERT_EQ(numbers[i], numbers[i - 1] + 1) << "client " << n << " row " << i;
      }
      screens[n] = screen.screen();
    });
  }
  for (auto& t : clients) t.join();
  const auto final_screen = Screen(live_snapshot(daemon, "s1")).screen();
  for (const auto& s : screens) EXPECT_EQ(s, final_screen);
}

// The output that comes while a snapshot is being serialised reaches the client
// after it, every byte once: the client's screen is one unbroken run of numbers.
TEST_F(SlowSnapshots, OutputWhileASnapshotIsSerialisedFollowsItOnce) {
  spawn("s1", "i=0; while :; do i=$((i+1)); echo $i; done");
  ASSERT_TRUE(wait_for([&] { return Screen(live_snapshot(daemon, "s1")).rows().size() > 5000; }));
  const std::string commands[] = {
      R"({"type":"AttachSnapshot","session_id":"s1","emulate_terminal":false})",
      R"({"type":"AttachSnapshot","session_id":"s1","emulate_terminal":true})",
      R"({"type":"ObserveSnapshot","session_id":"s1"})",
  };
  std::vector<std::thread> clients;
  for (const std::string& command : commands) {
    clients.emplace_back([&] {
      auto c = daemon.connect();
      c.send(command);
      Screen screen(snapshot_of(event_of(c.read_line(120s))));
      if (command.find("Attach") != std::string::npos) {
        EXPECT_EQ(c.read_line(120s), R"({"type":"StatusChanged","session_id":"s1","status":"idle"})");
      }
      for (std::size_t bytes = 0; bytes < 64 * 1024;) {
        const Event e = event_of(c.read_line(120s));
        ASSERT_TRUE(std::holds_alternative<Event::Output>(e.value)) << command << ": " << brief(e);
        screen.terminal.write(output_text(e));
        bytes += output_text(e).size();
      }
      // The cursor's row may hold the start of a number.
      std::vector<int> numbers;
      for (const auto& row : screen.rows()) {
        if (!row.empty()) numbers.push_back(std::stoi(row));
      }
      numbers.pop_back();
      ASSERT_GT(numbers.size(), 10000u) << command;
      for (std::size_t i = 1; i < numbers.size(); ++i) {
        ASSERT_EQ(numbers[i], numbers[i - 1] + 1) << command << " row " << i;
      }
    });
  }
  for (auto& t : clients) t.join();
}

// A snapshot that takes long to serialise holds no output back: the other
// clients of the session get its output meanwhile.
TEST(StuckSnapshots, HoldNoOutputBack) {
  const std::string commands[] = {
      R"({"type":"AttachSnapshot","session_id":"s1","emulate_terminal":false})",
      R"({"type":"ObserveSnapshot","session_id":"s1"})",
      R"({"type":"Snapshot","session_id":"s1"})",
  };
  for (const std::string& command : commands) {
    DaemonHarness daemon(slow_snapshots("600000"));
    auto control = daemon.connect();
    control.send(spawn_line("s1", "while read line; do echo \"got:$line\"; done"));
    ASSERT_EQ(control.read_line(), created_line("s1"));
    auto observer = daemon.connect();
    observer.send(R"({"type":"Observe","session_id":"s1"})");
    ASSERT_EQ(observer.read_line(), R"({"type":"Ok"})");
    auto stuck = daemon.connect();
    stuck.send(command);
    ASSERT_TRUE(log_shows(daemon, "[snapshot-test-pause] session=s1")) << command;
    control.send(input_line("s1", "hello\r"));
    ASSERT_EQ(control.read_line(), R"({"type":"Ok"})") << command;
    std::string seen;
    while (seen.find("got:hello") == std::string::npos) {
      const Event e = event_of(observer.read_line(60s));
      ASSERT_TRUE(std::holds_alternative<Event::Output>(e.value)) << command << ": " << brief(e);
      seen += output_text(e);
    }
  }
}

TEST_F(SmallMailboxes, AClientThatStopsReadingIsResynchronised) {
  const std::string flood = "head -c 1000000 /dev/zero | tr '\\0' x; echo; ";
  spawn("s1", flood + "echo PHASE1; read x; " + flood + "echo READY; read y; echo LIVE$y; exec sleep 600");
  ASSERT_TRUE(wait_for([&] { return live_snapshot(daemon, "s1").vt.find("PHASE1") != std::string::npos; }));
  // A client that reads nothing: the first snapshot (with the flood's history)
  // fills its connection, so the next flood overflows its mailbox once.
  auto slow = daemon.connect();
  slow.send(R"({"type":"AttachSnapshot","session_id":"s1","emulate_terminal":false})");
  EXPECT_EQ(ask(input_line("s1", "a\r")), R"({"type":"Ok"})");
  ASSERT_TRUE(wait_for([&] { return live_snapshot(daemon, "s1").vt.find("READY") != std::string::npos; }));
  ASSERT_TRUE(wait_for([&] { return daemon.log_text().find("event=lag") != std::string::npos; }));

  EXPECT_EQ(snapshot_of(event_of(slow.read_line())).vt.find("READY"), std::string::npos);
  EXPECT_EQ(slow.read_line(), R"({"type":"StatusChanged","session_id":"s1","status":"idle"})");
  // What was queued before the stall, then a resynchronising snapshot; the
  // flood may outrun the writer again before READY is printed, and each time
  // its client is resynchronised once more, until a snapshot shows READY.
  Event e = event_of(slow.read_line());
  for (;;) {
    while (std::holds_alternative<Event::Output>(e.value)) e = event_of(slow.read_line());
    ASSERT_TRUE(std::holds_alternative<Event::Snapshot>(e.value)) << brief(e);
    const bool ready = snapshot_of(e).vt.find("READY") != std::string::npos;
    EXPECT_EQ(slow.read_line(), R"({"type":"StatusChanged","session_id":"s1","status":"idle"})");
    if (ready) break;
    e = event_of(slow.read_line());
  }
  EXPECT_EQ(ask(input_line("s1", "go\r")), R"({"type":"Ok"})");
  std::string live;
  while (live.find("LIVEgo") == std::string::npos) {
    e = event_of(slow.read_line());
    ASSERT_TRUE(std::holds_alternative<Event::Output>(e.value)) << brief(e);
    live += output_text(e);
  }
  const std::string log = daemon.log_text();
  const std::size_t lags = count_of(log, "stage=attached_writer event=lag");
  EXPECT_GE(lags, 1u);
  // Each lag and its recovery (the writer's stage records carry no queue).
  EXPECT_EQ(count_of(log, "queue_capacity=4096"), 2 * lags);
}

TEST_F(SessionClients, KillSignalAndList) {
  spawn("s1", "exec sleep 600");
  auto attached = daemon.connect();
  attached.send(R"({"type":"AttachSnapshot","session_id":"s1","emulate_terminal":true})");
  EXPECT_TRUE(std::holds_alternative<Event::Snapshot>(event_of(attached.read_line()).value));
  EXPECT_EQ(attached.read_line(), R"({"type":"StatusChanged","session_id":"s1","status":"idle"})");

  for (const char* name : {"SIGHUP", "sigterm", "TERM"}) {
    EXPECT_EQ(ask(R"({"type":"Signal","session_id":"s1","signal":")" + std::string(name) + R"("})"),
              R"({"type":"Error","code":"unknown_signal","message":"unknown signal: )" + std::string(name) + R"("})");
  }
  EXPECT_EQ(ask(R"({"type":"Signal","session_id":"nope","signal":"SIGINT"})"),
            R"({"type":"Error","code":"session_not_found","message":"session not found: nope"})");

  EXPECT_EQ(ask(R"({"type":"Kill","session_id":"s1"})"), R"({"type":"Ok"})");
  EXPECT_EQ(attached.read_line(), R"({"type":"Exit","session_id":"s1","code":137,"killed":true})");
  EXPECT_EQ(ask(R"({"type":"List"})"), R"({"type":"SessionList","sessions":[]})");
  EXPECT_EQ(ask(R"({"type":"Kill","session_id":"s1"})"), R"({"type":"Error","message":"session not found: s1"})");
  EXPECT_EQ(ask(R"({"type":"Detach","session_id":"s1"})"),
            R"({"type":"Error","code":"session_not_found","message":"session not found: s1"})");

  // A signal reaches the child itself (143: ended by SIGTERM), also right after its spawn.
  auto subscriber = daemon.connect();
  subscriber.send(R"({"type":"Subscribe"})");
  EXPECT_EQ(subscriber.read_line(), R"({"type":"Ok"})");
  for (int i = 0; i < 5; ++i) {
    spawn("s2", "exec sleep 600");
    EXPECT_EQ(subscriber.read_line(), created_line("s2"));
    EXPECT_EQ(ask(R"({"type":"Signal","session_id":"s2","signal":"SIGTERM"})"), R"({"type":"Ok"})");
    EXPECT_EQ(subscriber.read_line(), R"({"type":"Exit","session_id":"s2","code":143})");
  }
  EXPECT_EQ(ask(R"({"type":"List"})"), R"({"type":"SessionList","sessions":[]})");
}

TEST_F(SessionClients, SnapshotsAndObservation) {
  EXPECT_EQ(ask(R"({"type":"Snapshot","session_id":"a/b"})"),
            R"({"type":"Error","code":"session_not_found","message":"invalid session id: \"a/b\""})");
  spawn("s1", "echo first; read x; echo second$x; exec sleep 600");
  ASSERT_TRUE(wait_for([&] { return live_snapshot(daemon, "s1").vt.find("first") != std::string::npos; }));

  auto observer = daemon.connect();
  observer.send(R"({"type":"Unobserve","session_id":"never"})");
  EXPECT_EQ(observer.read_line(), R"({"type":"Ok"})");
  observer.send(R"({"type":"HandoffAdopted","version":1})");
  EXPECT_EQ(observer.read_line(), R"({"type":"Error","message":"unexpected handoff adoption acknowledgement"})");
  observer.send(R"({"type":"Observe","session_id":"nope"})");
  EXPECT_EQ(observer.read_line(), R"({"type":"Error","code":"session_not_found","message":"session not found: nope"})");
  observer.send(R"({"type":"ObserveSnapshot","session_id":"s1"})");
  Screen screen(snapshot_of(event_of(observer.read_line())));
  EXPECT_EQ(screen.screen()[0], "first");
  EXPECT_EQ(ask(input_line("s1", "!\r")), R"({"type":"Ok"})");
  std::string seen;
  while (seen.find("second!") == std::string::npos) seen += output_text(event_of(observer.read_line()));

  // Unobserve: no more output; the connection still answers.
  observer.send(R"({"type":"Unobserve","session_id":"s1"})");
  EXPECT_EQ(observer.read_line(), R"({"type":"Ok"})");
  EXPECT_EQ(ask(R"({"type":"Kill","session_id":"s1"})"), R"({"type":"Ok"})");
  observer.send(R"({"type":"List"})");
  EXPECT_EQ(observer.read_line(), R"({"type":"SessionList","sessions":[]})");
}

TEST_F(SessionClients, GeometryNegotiationViewersAndResizes) {
  const std::pair<std::string, std::string> negotiations[] = {
      {R"({"type":"NegotiateRawInput","version":2})",
       R"({"type":"Error","message":"unsupported raw-input protocol 2; this daemon speaks 1"})"},
      {R"({"type":"NegotiateTerminalGeometry","version":1})",
       R"({"type":"Error","code":"protected_input_protocol_required","message":"unsupported terminal geometry protocol version 1"})"},
      {R"({"type":"NegotiateTerminalGeometry","version":2})", R"({"type":"TerminalGeometryReady","version":2})"},
      {R"({"type":"NegotiateProtectedInput","version":2})",
       R"({"type":"Error","code":"protected_input_protocol_required","message":"protected-input protocol mismatch: expected 3, got 2"})"},
      {R"({"type":"NegotiateProtectedInput","version":3})", R"({"type":"ProtectedInputReady","version":3})"},
  };
  for (const auto& [line, reply] : negotiations) EXPECT_EQ(ask(line), reply) << line;

  spawn("s1", "while read x; do stty size; done");
  auto size_after = [&](const std::string& expected) {
    EXPECT_EQ(ask(input_line("s1", "\r")), R"({"type":"Ok"})");
    return wait_for([&] { return live_snapshot(daemon, "s1").vt.find(expected) != std::string::npos; });
  };
  // A legacy client.
  auto legacy = daemon.connect();
  legacy.send(R"({"type":"Resize","session_id":"s1","cols":100,"rows":30})");
  EXPECT_EQ(legacy.read_line(), R"({"type":"Ok"})");
  EXPECT_TRUE(size_after("30 100")) << "30 100";
  EXPECT_TRUE(log_shows(daemon, "cause=resize pid="));
  EXPECT_TRUE(log_shows(daemon, "previous=(80, 24) proposed=Some((100, 30)) applied=Some((100, 30)) outcome=applied"));

  // A viewer: its first visible registration decides; an older generation is ignored.
  std::optional<DaemonClient> viewer(daemon.connect());
  viewer->send(R"({"type":"RegisterViewer","session_id":"s1","viewer_id":"v1","role":"local","generation":5,"cols":120,"rows":40,"visible":true})");
  viewer->send(R"({"type":"RegisterViewer","session_id":"s1","viewer_id":"v1","role":"local","generation":4,"cols":90,"rows":20,"visible":true})");
  // Hidden viewers, retired commands and unregistered resizes change nothing and answer nothing.
  std::optional<DaemonClient> hidden(daemon.connect());
  hidden->send(R"({"type":"RegisterViewer","session_id":"s1","viewer_id":"v2","role":"remote","generation":1,"cols":50,"rows":10,"visible":false})");
  hidden->send(R"({"type":"ActiveViewer","session_id":"s1"})");
  hidden->send(R"({"type":"TakeoverViewer","session_id":"s1"})");
  hidden->send(R"({"type":"ReleaseViewer","session_id":"s1"})");
  legacy.send(R"({"type":"ResizeNoReply","session_id":"s1","cols":60,"rows":15})");
  auto minimised = daemon.connect();  // a hidden window reports 0 x 0
  minimised.send(R"({"type":"Resize","session_id":"s1","cols":0,"rows":0})");
  EXPECT_EQ(minimised.read_line(), R"({"type":"Ok"})");
  hidden->send(R"({"type":"List"})");
  EXPECT_NE(hidden->read_line()->find(R"("type":"SessionList")"), std::string::npos);
  viewer->send(R"({"type":"List"})");
  EXPECT_NE(viewer->read_line()->find(R"("type":"SessionList")"), std::string::npos);
  EXPECT_TRUE(size_after("40 120")) << "40 120";

  // The viewers leave; legacy sizes decide again, the hidden window's 0 x 0 left out.
  for (auto* gone : {&viewer, &hidden}) {
    (*gone)->shutdown_write();
    EXPECT_TRUE((*gone)->wait_closed());  // its clean-up is over
  }
  auto legacy2 = daemon.connect();
  legacy2.send(R"({"type":"Resize","session_id":"s1","cols":70,"rows":20})");
  EXPECT_EQ(legacy2.read_line(), R"({"type":"Ok"})");
  EXPECT_TRUE(size_after("15 60")) << "15 60";
  // The smallest client leaves: the next smallest decides.
  legacy.shutdown_write();
  EXPECT_TRUE(legacy.wait_closed());
  EXPECT_TRUE(size_after("20 70")) << "20 70";
  EXPECT_TRUE(log_shows(daemon, "cause=connection_cleanup"));

  // Resize of a session that is gone.
  EXPECT_EQ(ask(R"({"type":"Kill","session_id":"s1"})"), R"({"type":"Ok"})");
  minimised.send(R"({"type":"ResizeNoReply","session_id":"s1","cols":70,"rows":20})");
  minimised.send(R"({"type":"List"})");
  EXPECT_EQ(minimised.read_line(), R"({"type":"SessionList","sessions":[]})");
}

TEST_F(SessionClients, ManyClientsComeAndGoWhileSessionsPrint) {
  // Each attach serialises the screen and its history: keep the history short
  // (CSI 3 J), or the sanitizers' builds spend the test in snapshots.
  for (const char* id : {"p1", "p2", "p3"}) spawn(id, "while :; do seq 1 30; printf '\\033[3J'; sleep 0.02; done");
  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(t) * 7919u);
      for (int n = next++; n < 100; n = next++) {
        auto c = daemon.connect();
        const std::string id = "p" + std::to_string(1 + random() % 3);
        const bool observe = random() % 3 == 0;
        c.send(observe ? R"({"type":"ObserveSnapshot","session_id":")" + id + R"("})"
                       : R"({"type":"AttachSnapshot","session_id":")" + id + R"(","emulate_terminal":)" +
                             (random() % 2 ? "true" : "false") + "}");
        if (random() % 4 == 0) {
          c.send(R"({"type":"RegisterViewer","session_id":")" + id +
                 R"(","viewer_id":"v","role":"local","generation":1,"cols":90,"rows":30,"visible":true})");
        }
        for (int lines = static_cast<int>(random() % 50); lines > 0; --lines) ASSERT_TRUE(c.read_line());
        if (random() % 3 == 0) {
          c.send(R"({"type":"Detach","session_id":")" + id + R"("})");
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const char* id : {"p1", "p2", "p3"}) {
    EXPECT_EQ(ask(R"({"type":"Kill","session_id":")" + std::string(id) + R"("})"), R"({"type":"Ok"})");
  }
  EXPECT_EQ(ask(R"({"type":"List"})"), R"({"type":"SessionList","sessions":[]})");
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(60s), 0);  // the sanitizers' leak and race reports end it otherwise
}

}  // namespace
}  // namespace orvel::daemon
