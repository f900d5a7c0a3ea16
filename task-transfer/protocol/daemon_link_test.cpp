// The daemon link against a fake daemon at the other end of a socket pair.
#include "task-transfer/protocol/daemon_link.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "os/fd.h"

namespace orvel::transfer_protocol {
namespace {

// Both ends of a stream socket pair: the link's and the fake daemon's.
struct SocketPair {
  os::Fd link, daemon;
  SocketPair() {
    // As in the service: a peer that went away is an error, not a signal.
    ::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    link.reset(fds[0]);
    daemon.reset(fds[1]);
  }
  // What the link wrote, up to and including n line ends.
  std::string daemon_reads_lines(int n) {
    std::string got;
    char c;
    while (n > 0 && ::read(daemon.get(), &c, 1) == 1) {
      got.push_back(c);
      if (c == '\n') --n;
    }
    return got;
  }
  void daemon_writes(std::string_view text) { ASSERT_TRUE(os::write_all(daemon.get(), text).has_value()); }
};

PeerRequest::SendSessionInput input(bool boundary, bool control) {
  return {"r", "p", "s", {104, 105}, boundary, control, std::nullopt, std::nullopt};
}

TEST(DaemonLink, InputAndResizeRequests) {
  struct Case {
    bool boundary, control;
    std::string command;
  };
  const Case cases[] = {
      {true, true, R"({"type":"InputControl","session_id":"s","data":[104,105]})"},
      {true, false, R"({"type":"InputBoundary","session_id":"s","data":[104,105]})"},
      {false, false, R"({"type":"Input","session_id":"s","data":[104,105]})"},
  };
  for (const Case& c : cases) {
    SocketPair pair;
    pair.daemon_writes(" {\"type\":\"Ok\"} \r\n");
    DaemonLink link(pair.link.get());
    EXPECT_TRUE(link.send_input(input(c.boundary, c.control)).has_value());
    EXPECT_EQ(pair.daemon_reads_lines(1), c.command + "\n");
  }
  {
    SocketPair pair;
    pair.daemon_writes("{\"type\":\"Error\",\"code\":\"session_not_found\",\"message\":\"Session not found: s\"}\n");
    DaemonLink link(pair.link.get());
    EXPECT_EQ(link.send_input(input(false, false)).error(), "Session not found: s");
  }
  {
    SocketPair pair;
    pair.daemon_writes("{\"type\":\"ShuttingDown\"}\n");
    DaemonLink link(pair.link.get());
    EXPECT_EQ(link.resize({"r", "p", "s", 120, 40, std::nullopt, std::nullopt}).error(), "unexpected daemon resize response: ShuttingDown");
    EXPECT_EQ(pair.daemon_reads_lines(1), "{\"type\":\"Resize\",\"session_id\":\"s\",\"cols\":120,\"rows\":40}\n");
  }
  {
    SocketPair pair;
    pair.daemon_writes("{\"type\":\"Ok\"} {\"type\":\"Ok\"}\n");
    DaemonLink link(pair.link.get());
    EXPECT_EQ(link.send_input(input(false, false)).error(), "trailing characters at line 1 column 15");
  }
  {
    SocketPair pair;
    pair.daemon.reset();  // the daemon went away: the write fails, nothing ends the process
    DaemonLink link(pair.link.get());
    EXPECT_EQ(link.resize({"r", "p", "s", 1, 1, std::nullopt, std::nullopt}).error(), "Broken pipe (os error 32)");
  }
}

TEST(DaemonLink, ObservationStartsWithTheSnapshotOfTheSession) {
  const std::string snapshot =
      R"({"version":1,"rows":24,"cols":80,"cursor_row":0,"cursor_col":3,"cursor_visible":false,"saved_at":9,"sequence":4,"vt":""})";
  {
    SocketPair pair;
    pair.daemon_writes(R"({"type":"Snapshot","session_id":"s","snapshot":)" + snapshot + "}\n");
    DaemonLink link(pair.link.get());
    auto first = link.observe("s");
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(peer_terminal_event_to_json(*first),
              R"({"type":"snapshot","session_id":"s","snapshot":{"cols":80,"cursor_col":3,"cursor_row":0,"cursor_visible":false,"rows":24,"saved_at":9,"sequence":4,"version":1,"vt":""}})");
    EXPECT_EQ(pair.daemon_reads_lines(1), "{\"type\":\"ObserveSnapshot\",\"session_id\":\"s\"}\n");
  }
  {
    SocketPair pair;
    pair.daemon_writes("{\"type\":\"Ok\"}\n");
    DaemonLink link(pair.link.get());
    EXPECT_EQ(link.observe("s").error(), "unexpected daemon observe response: Ok");
  }
  {
    SocketPair pair;
    pair.daemon_writes(R"({"type":"Snapshot","session_id":"t","snapshot":)" + snapshot + "}\n");
    DaemonLink link(pair.link.get());
    auto other = link.observe("s");
    ASSERT_FALSE(other.has_value());
    EXPECT_TRUE(other.error().starts_with("unexpected daemon observe response: Snapshot { session_id: \"t\""))
        << other.error();
  }
  {
    SocketPair pair;
    pair.daemon_writes("{\"type\":\"Error\",\"message\":\"no\"}\n");
    DaemonLink link(pair.link.get());
    EXPECT_EQ(link.observe("s").error(), "no");
  }
  {
    SocketPair pair;
    ::shutdown(pair.daemon.get(), SHUT_WR);  // takes the command, then ends its stream
    DaemonLink link(pair.link.get());
    EXPECT_EQ(link.observe("s").error(), "daemon closed observer stream");
  }
}

TEST(DaemonLink, RelayingAnObservation) {
  SocketPair pair;
  DaemonLink link(pair.link.get());
  ObservationRelay relay("s");
  pair.daemon_writes(
      "{\"type\":\"Output\",\"session_id\":\"t\",\"data\":[1]}\n"
      "{\"type\":\"Output\",\"session_id\":\"s\",\"data\":[104,105]}\r\n"
      "{\"type\":\"ShuttingDown\"}\n"
      "{\"type\":\"Error\",\"message\":\"gone\"}\n");
  std::vector<std::string> sent;
  while (!relay.finished()) {
    auto line = link.next_line();
    ASSERT_TRUE(line.has_value()) << line.error();
    auto event = relay.on_daemon_line(*line);
    ASSERT_TRUE(event.has_value()) << event.error();
    if (*event) sent.push_back(peer_terminal_event_to_json(**event));
  }
  EXPECT_EQ(sent, (std::vector<std::string>{R"({"type":"output","session_id":"s","data":[104,105]})",
                                            R"({"type":"error","session_id":"s","message":"gone"})"}));
  ObservationRelay exiting("s");
  EXPECT_EQ(peer_terminal_event_to_json(exiting.on_daemon_line(R"({"type":"Exit","session_id":"s","code":-1})").value().value()),
            R"({"type":"exit","session_id":"s","code":-1})");
  EXPECT_TRUE(exiting.finished());
  EXPECT_EQ(exiting.on_daemon_line("{").error(), "EOF while parsing an object at line 1 column 1");
}

TEST(DaemonLink, ControlsOfAnObservation) {
  ObservationRelay relay("s");
  // The checked control's command (each replied to) and its number, if any.
  const auto command = [&](const std::string& control) {
    auto c = relay.on_control_line(control);
    if (!c) return c.error();
    const auto sequence = control_sequence(*c);
    std::string text = orvel::daemon::command_to_json_string(control_command(*c));
    return sequence ? fmt::format("{} #{}", text, *sequence) : text;
  };
  EXPECT_EQ(command(R"({"type":"input","session_id":"s","data":[104],"submission_boundary":true,"control_input":true})"),
            R"({"type":"InputControl","session_id":"s","data":[104]})");
  EXPECT_EQ(command(R"({"type":"input","session_id":"s","data":[104],"submission_boundary":true,"sequence":7})"),
            R"({"type":"InputBoundary","session_id":"s","data":[104]} #7)");
  EXPECT_EQ(command(R"({"type":"input","session_id":"s","data":[104]})"), R"({"type":"Input","session_id":"s","data":[104]})");
  EXPECT_EQ(command(R"({"type":"resize","session_id":"s","cols":100,"rows":30,"sequence":8})"),
            R"({"type":"Resize","session_id":"s","cols":100,"rows":30} #8)");
  EXPECT_EQ(command(R"({"type":"resize","session_id":"t","cols":100,"rows":30})"),
            "terminal control session does not match observation");

  const auto input_of = [](std::size_t n) {
    std::string data = "[";
    for (std::size_t i = 0; i < n; ++i) data += i == 0 ? "7" : ",7";
    return R"({"type":"input","session_id":"s","data":)" + data + "]}";
  };
  EXPECT_TRUE(relay.on_control_line(input_of(4096)).has_value());
  auto refused = relay.on_control_line(input_of(4097));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "terminal input exceeds 4096 bytes");
}

TEST(DaemonLink, ADaemonLineIsBounded) {
  SocketPair pair;
  DaemonLink link(pair.link.get());
  std::thread writer([&] {
    const std::string chunk(1 << 16, 'x');
    for (std::size_t sent = 0; sent <= kMaxDaemonLine; sent += chunk.size()) {
      if (!os::write_all(pair.daemon.get(), chunk)) return;
    }
  });
  auto line = link.next_line();
  pair.link.reset();
  writer.join();
  ASSERT_FALSE(line.has_value());
  EXPECT_EQ(line.error(), "daemon line exceeds 16777216 bytes");
}

}  // namespace
}  // namespace orvel::transfer_protocol
