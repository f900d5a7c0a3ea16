// The session daemon client against the real orvel-daemon, and the owner's
// observation loop against a scripted daemon for the corner cases.

#include "task-transfer/daemon_link/daemon_link.h"
#include "task-transfer/daemon_link/session_requests.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "daemon/paths.h"
#include "daemon/protocol/protocol.h"
#include "json/writer.h"
#include "os/async/oneshot.h"
#include "os/async/task.h"
#include "os/fd.h"
#include "testing/async_run.h"
#include "testing/daemon_commands.h"
#include "testing/daemon_harness.h"
#include "testing/wait.h"

namespace orvel::transfer_daemon_link {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using test_support::DaemonHarness;

// The value's text for comparisons: "ok", or the error's message.
template <class T>
std::string outcome(const std::expected<T, TransferError>& r) {
  return r ? "ok" : r.error().message();
}

// Lines from a blocking descriptor, each within a deadline.
class Lines {
 public:
  explicit Lines(os::Fd fd) : fd_(std::move(fd)) {}
  int fd() const { return fd_.get(); }
  void write(std::string_view bytes) { ASSERT_TRUE(os::send_all(fd_.get(), bytes).has_value()); }
  void close() { fd_ = os::Fd(); }
  // The next line without "\n"; nothing at the end or after the deadline.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_.get(), POLLIN, 0};
      if (left.count() <= 0 || !os::poll(std::span(&p, 1), static_cast<int>(left.count())).value_or(0)) return {};
      char chunk[65536];
      auto n = os::read_some(fd_.get(), chunk);
      if (!n || *n == 0) return {};
      buffer_.append(chunk, *n);
    }
  }
  // Every line up to the end of the stream.
  std::vector<std::string> rest() {
    std::vector<std::string> out;
    while (auto line = read_line()) out.push_back(*line);
    return out;
  }

 private:
  os::Fd fd_;
  std::string buffer_;
};

class DaemonLinkTest : public ::testing::Test {
 protected:
  DaemonLinkTest() { runtime_.start("daemon-link-test"); }

  template <class F>
  auto run(F make) {
    return test_support::run_for_result(runtime_.executor(), std::move(make));
  }

  // An observation served on its own task: the observer's end of its TCP
  // connection, and its result once it has ended. Its controls go to `sink`
  // (by default, kept in `taken` as lines, no receipt).
  struct Served {
    Lines observer;
    std::future<std::expected<void, TransferError>> result;
  };
  Served serve(DaemonConnection daemon, PeerTerminalEvent snapshot, ControlSink sink = nullptr) {
    if (!sink) sink = keep_controls();
    tcp::acceptor acceptor(runtime_.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    os::Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(acceptor.local_endpoint().port());
    EXPECT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    tcp::socket owner_end(runtime_.executor());
    acceptor.accept(owner_end);
    auto done = std::make_shared<std::promise<std::expected<void, TransferError>>>();
    auto result = done->get_future();
    async::spawn(runtime_.executor(), [owner_end = std::move(owner_end), daemon = std::move(daemon),
                                       snapshot = std::move(snapshot), sink = std::move(sink),
                                       done]() mutable -> asio::awaitable<void> {
      done->set_value(co_await serve_observation(owner_end, std::move(daemon), std::move(snapshot), std::move(sink)));
    });
    return Served{Lines(std::move(client)), std::move(result)};
  }

  ControlSink keep_controls() {
    return [this](PeerTerminalControl control) -> asio::awaitable<std::optional<PeerTerminalEvent>> {
      std::lock_guard lock(mu_);
      taken_ += transfer_protocol::peer_terminal_control_to_json(control) + "\n";
      co_return std::nullopt;
    };
  }
  std::string taken() {
    std::lock_guard lock(mu_);
    return taken_;
  }

  std::mutex mu_;
  std::string taken_;

  async::Runtime runtime_{2, async::Runtime::Layout::loop_per_thread};  // as the program runs
};

// ---------------------------------------------------------------- the real daemon

class RealDaemon : public DaemonLinkTest {
 protected:
  static DaemonHarness::Options options() {
    DaemonHarness::Options o;
    // The socket where this process looks for it.
    o.runtime_dir = daemon::runtime_dir();
    return o;
  }
  void spawn(const std::string& id, const std::string& script) {
    auto c = daemon_.connect();
    c.send(test_support::spawn_line(id, script));
    ASSERT_EQ(c.read_line(), R"({"type":"SessionCreated","session_id":")" + id + R"("})");
  }
  daemon::TerminalSnapshot snapshot(const std::string& id) {
    auto c = daemon_.connect();
    c.send(R"({"type":"Snapshot","session_id":")" + id + R"("})");
    auto event = daemon::json_deserialize_event(c.read_line().value_or("{}"));
    auto* s = event ? std::get_if<daemon::Event::Snapshot>(&event->value) : nullptr;
    return s ? s->snapshot : daemon::TerminalSnapshot{};
  }
  std::string dir() const { return daemon_.daemon_dir(); }

  DaemonHarness daemon_{options()};
};

// The text of the output events among observer lines.
std::string output_text(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) {
    auto event = transfer_protocol::parse_peer_terminal_event(line);
    if (auto* out = event ? std::get_if<PeerTerminalEvent::Output>(&event->value) : nullptr) {
      text.append(out->data.begin(), out->data.end());
    }
  }
  return text;
}

TEST_F(RealDaemon, InputResizeAndAnObservation) {
  spawn("s1", "stty -echo; while read x; do echo got-$x; stty size; done; exit 3");
  auto opened = run([&]() { return open_observation(dir(), "s1"); });
  ASSERT_TRUE(opened) << opened.error().message();
  // The observation's controls run as they come, each on a connection of its own.
  auto served = serve(std::move(opened->daemon), std::move(opened->snapshot),
                      [this](PeerTerminalControl c) -> asio::awaitable<std::optional<PeerTerminalEvent>> {
                        std::optional<DaemonConnection> own;
                        (void)co_await run_session_control(own, dir(), std::move(c));
                        co_return std::nullopt;
                      });
  auto first = served.observer.read_line();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->starts_with(R"({"type":"snapshot","session_id":"s1","snapshot":{"cols":80,)")) << *first;

  // Controls run one at a time on a connection kept while they come; one
  // that fails drops it, and the next connects again.
  std::optional<DaemonConnection> daemon;
  const auto control = [&](PeerTerminalControl c) {
    return outcome(run([&]() { return run_session_control(daemon, dir(), c); }));
  };
  EXPECT_EQ(control({PeerTerminalControl::Resize{"s1", 100, 30, std::nullopt}}), "ok");
  EXPECT_EQ(control({PeerTerminalControl::Input{"s1", {'a', '\r'}, true, true, std::nullopt}}), "ok");
  EXPECT_TRUE(daemon.has_value());
  EXPECT_EQ(control({PeerTerminalControl::Input{"nope", {'a'}, false, false, std::nullopt}}),
            "protocol error: session not found: nope");
  EXPECT_FALSE(daemon.has_value());
  EXPECT_EQ(snapshot("s1").cols, 100);

  // Terminal controls on the observation's connection.
  served.observer.write(R"({"type":"resize","session_id":"s1","cols":90,"rows":20})" "\n"
                        R"({"type":"input","session_id":"s1","data":[98,13]})" "\n");
  std::vector<std::string> lines;
  while (output_text(lines).find("got-b") == std::string::npos) {
    auto line = served.observer.read_line();
    ASSERT_TRUE(line) << output_text(lines);
    lines.push_back(*line);
  }
  EXPECT_NE(output_text(lines).find("got-a"), std::string::npos);
  EXPECT_EQ(snapshot("s1").cols, 90);

  // The session ends: its exit is the last line, then the owner closes.
  served.observer.write(R"({"type":"input","session_id":"s1","data":[4]})" "\n");
  lines = served.observer.rest();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), R"({"type":"exit","session_id":"s1","code":3})");
  EXPECT_EQ(outcome(served.result.get()), "ok");
}

TEST_F(DaemonLinkTest, NoDaemonNamesItsSocket) {
  const std::string dir = "/nonexistent/orvel-daemon-dir";
  std::optional<DaemonConnection> none;
  const std::string text = outcome(run([&]() {
    return run_session_control(none, dir, PeerTerminalControl{PeerTerminalControl::Resize{"s1", 80, 24, std::nullopt}});
  }));
  EXPECT_EQ(text, fmt::format("i/o error: cannot connect to the session daemon at {}: No such file or directory",
                              daemon::daemon_socket_name(dir)));
}

// ---------------------------------------------------------------- peer session requests

// A lookup that answers `version`; one that must not be reached fails the test.
VersionLookup version_is(std::uint32_t version) {
  return [version]() -> asio::awaitable<std::expected<std::uint32_t, TransferError>> { co_return version; };
}
VersionLookup never_asked() {
  return []() -> asio::awaitable<std::expected<std::uint32_t, TransferError>> {
    ADD_FAILURE() << "version asked after a refused binding";
    co_return 0u;
  };
}

json::Value payload_of(std::string_view text) { return json::Value::parse(text).value_or(json::Value()); }

// What an admitted request's control does once run.
TEST_F(RealDaemon, PeerRequestsReachTheSession) {
  spawn("s1", "stty -echo; while read x; do echo got-$x; done");
  std::optional<DaemonConnection> daemon;
  // Both flags: the control form, which the daemon takes like any input.
  PeerRequest::SendSessionInput input{"q1", "alpha", "s1", {'h', 'i', '\r'}, true, true, "sealed", std::nullopt};
  const json::Value input_payload =
      payload_of(R"({"session_id":"s1","data":[104,105,13],"submission_boundary":true,"control_input":true})");
  auto sent = run([&]() { return admit_session_request(input, input_payload, version_is(5), dir()); });
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(transfer_protocol::peer_terminal_control_to_json(sent->control),
            R"({"type":"input","session_id":"s1","data":[104,105,13],"submission_boundary":true,"control_input":true})");
  EXPECT_EQ(sent->order, std::nullopt);
  EXPECT_EQ(outcome(run([&]() { return run_session_control(daemon, dir(), sent->control); })), "ok");

  // A numbered one is ordered by what its requester sealed.
  const transfer_protocol::InputOrder order{"run", 7};
  PeerRequest::ResizeSession resize{"q2", "alpha", "s1", 101, 31, "sealed", order};
  const json::Value resize_payload =
      payload_of(R"({"session_id":"s1","cols":101,"rows":31,"input_order":{"run":"run","sequence":7}})");
  auto resized = run([&]() { return admit_session_request(resize, resize_payload, never_asked(), dir()); });
  ASSERT_TRUE(resized) << resized.error().message();
  EXPECT_EQ(resized->order, order);
  EXPECT_EQ(outcome(run([&]() { return run_session_control(daemon, dir(), resized->control); })), "ok");
  EXPECT_EQ(snapshot("s1").cols, 101);

  // A version 3 requester may observe, and sees the size set above.
  PeerRequest::ObserveSession observe{"q3", "alpha", "s1", "sealed", std::nullopt};
  const json::Value observe_payload = payload_of(R"({"session_id":"s1"})");
  auto opened = run([&]() { return open_session_observation(observe, observe_payload, version_is(3), dir()); });
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_NE(json::to_string(std::get<PeerTerminalEvent::Snapshot>(opened->snapshot.value).snapshot).find("\"cols\":101"),
            std::string::npos);
}

TEST_F(DaemonLinkTest, PeerSessionRequestGates) {
  const std::string missing = "/nonexistent/orvel-daemon-dir";
  const std::string no_daemon = fmt::format(
      "i/o error: cannot connect to the session daemon at {}: No such file or directory", daemon::daemon_socket_name(missing));
  const std::string input_refused =
      "protocol error: peer alpha uses task-transfer protocol v{} without explicit terminal submission/control "
      "semantics; upgrade the peer before sending terminal input";
  const std::string observe_refused =
      "protocol error: peer alpha uses task-transfer protocol v4 duplex terminal control without explicit "
      "submission/control semantics; upgrade the peer before observing terminal sessions";
  const PeerRequest::SendSessionInput input{"q1", "alpha", "s1", {1}, false, true, "sealed", std::nullopt};
  PeerRequest::SendSessionInput numbered = input;
  numbered.input_order = transfer_protocol::InputOrder{"run", 3};
  const PeerRequest::ObserveSession observe{"q2", "alpha", "s1", "sealed", "run"};
  const std::string bound_input = R"({"session_id":"s1","data":[1],"submission_boundary":false,"control_input":true})";
  auto send_as = [&](const PeerRequest::SendSessionInput& request, std::string payload, VersionLookup version,
                     std::string dir) {
    const json::Value p = payload_of(payload);
    auto r = run([&]() { return admit_session_request(request, p, version, dir); });
    return outcome(r);
  };
  auto send = [&](std::string payload, VersionLookup version, std::string dir) {
    return send_as(input, std::move(payload), std::move(version), std::move(dir));
  };
  auto watch = [&](std::uint32_t version, std::string dir) {
    const json::Value p = payload_of(R"({"session_id":"s1"})");
    auto r = run([&]() { return open_session_observation(observe, p, version_is(version), dir); });
    return outcome(r);
  };
  // Input needs version 5 or later; observation refuses version 4 alone.
  EXPECT_EQ(send(bound_input, version_is(3), missing), fmt::format(fmt::runtime(input_refused), 3));
  EXPECT_EQ(send(bound_input, version_is(4), missing), fmt::format(fmt::runtime(input_refused), 4));
  // Admitted: whether the daemon is there shows once it runs.
  EXPECT_EQ(send(bound_input, version_is(5), missing), "ok");
  EXPECT_EQ(send(bound_input, version_is(5), ""), "protocol error: daemon directory is not configured");
  EXPECT_EQ(send(R"({"session_id":"s1","data":[2]})", never_asked(), missing),
            "protocol error: data does not match authenticated payload");
  EXPECT_EQ(send(R"({"session_id":"s1","data":[1],"submission_boundary":false})", version_is(5), missing),
            "protocol error: authenticated payload is missing control_input");
  // A key's order is the sealed one, or none on both sides.
  const std::string sealed_order = R"(,"input_order":{"run":"run","sequence":3}})";
  const std::string bound_numbered = bound_input.substr(0, bound_input.size() - 1) + sealed_order;
  EXPECT_EQ(send_as(numbered, bound_numbered, version_is(5), missing), "ok");
  EXPECT_EQ(send_as(numbered, bound_input, version_is(5), missing),
            "protocol error: authenticated payload is missing input_order");
  EXPECT_EQ(send(bound_numbered, version_is(5), missing), "protocol error: input_order does not match authenticated payload");
  numbered.input_order->sequence = 2;
  EXPECT_EQ(send_as(numbered, bound_numbered, version_is(5), missing),
            "protocol error: input_order does not match authenticated payload");
  EXPECT_EQ(watch(3, missing), no_daemon);
  EXPECT_EQ(watch(4, missing), observe_refused);
  EXPECT_EQ(watch(5, missing), no_daemon);
}

// ---------------------------------------------------------------- a scripted daemon

TEST_F(DaemonLinkTest, ObservationCornerCases) {
  auto numbers = [](std::size_t n) {
    std::string data;
    for (std::size_t i = 0; i < n; ++i) data += i ? ",120" : "120";
    return data;
  };
  auto input = [&](std::size_t n, std::string_view session = "s") {
    return fmt::format(R"({{"type":"input","session_id":"{}","data":[{}]}})", session, numbers(n)) + "\n";
  };
  struct Case {
    std::string name;
    std::string daemon_writes;    // then the daemon end stays open (or closes: daemon_closes)
    bool daemon_closes = false;
    std::string observer_writes;  // then the observer closes its side
    std::vector<std::string> observer_lines;  // after the snapshot
    std::string commands;                     // what the sink took
    std::string result;
  };
  const std::vector<Case> cases = {
      {"events of the session only, up to its exit",
       R"({"type":"Output","session_id":"other","data":[1]})" "\n"
       R"({"type":"Output","session_id":"s","data":[104,105]})" "\r\n"
       R"({"type":"Exit","session_id":"s","code":0})" "\n",
       false, "",
       {R"({"type":"output","session_id":"s","data":[104,105]})", R"({"type":"exit","session_id":"s","code":0})"},
       "", "ok"},
      {"an error event ends it", R"({"type":"Error","message":"daemon is shutting down"})" "\n", false, "",
       {R"({"type":"error","session_id":"s","message":"daemon is shutting down"})"}, "", "ok"},
      {"the daemon closing", "", true, "",
       {R"({"type":"error","session_id":"s","message":"protocol error: daemon closed observer stream"})"}, "",
       "protocol error: daemon closed observer stream"},
      {"a daemon line that is no event", "garbage\n", false, "",
       {R"({"type":"error","session_id":"s","message":"json error: expected value at line 1 column 1"})"}, "",
       "json error: expected value at line 1 column 1"},
      {"a daemon line past 16 MiB without its end", std::string((16u << 20) + 1, 'x'), false, "",
       {R"({"type":"error","session_id":"s","message":"protocol error: daemon line exceeds 16777216 bytes"})"}, "",
       "protocol error: daemon line exceeds 16777216 bytes"},
      {"the four input forms and a resize",
       "", false,
       R"({"type":"input","session_id":"s","data":[1],"submission_boundary":true,"control_input":true})" "\n"
       R"({"type":"input","session_id":"s","data":[2],"submission_boundary":true})" "\r\n"
       R"({"type":"input","session_id":"s","data":[3]})" "\n"
       R"({"type":"resize","session_id":"s","cols":7,"rows":5})" "\n",
       {},
       R"({"type":"input","session_id":"s","data":[1],"submission_boundary":true,"control_input":true})" "\n"
       R"({"type":"input","session_id":"s","data":[2],"submission_boundary":true})" "\n"
       R"({"type":"input","session_id":"s","data":[3]})" "\n"
       R"({"type":"resize","session_id":"s","cols":7,"rows":5})" "\n",
       "ok"},
      {"4,096 input bytes pass, 4,097 end it", "", false, input(4096) + input(4097), {},
       R"({"type":"input","session_id":"s","data":[)" + numbers(4096) + "]}\n",
       "protocol error: terminal input exceeds 4096 bytes"},
      {"a control line past 65,536 bytes", "", false, "{\"type\":\"input\"," + std::string(65600, ' '), {}, "",
       "protocol error: terminal control line exceeds 65536 bytes"},
      {"a control of another session", "", false, input(1, "t") + input(1), {}, "",
       "protocol error: terminal control session does not match observation"},
      {"the observer closing mid-line", "", false, "{\"type\"", {}, "",
       "protocol error: terminal control line is missing newline"},
      {"a control that does not read", "", false, "{}\n", {}, "", "json error: missing field `type` at line 1 column 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu_);
      taken_.clear();
    }
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    Lines daemon_end{os::Fd(fds[1])};
    UnixSocket socket(runtime_.executor());
    socket.assign(asio::local::stream_protocol(), fds[0]);
    PeerTerminalEvent snapshot{PeerTerminalEvent::Snapshot{"s", json::Value::object()}};
    auto served = serve(DaemonConnection(std::move(socket)), snapshot);
    EXPECT_EQ(served.observer.read_line(), R"({"type":"snapshot","session_id":"s","snapshot":{}})");
    if (!c.observer_writes.empty()) {
      served.observer.write(c.observer_writes);
      served.observer.close();
      if (c.result == "ok") {
        // The observer left cleanly; what it asked for was passed on first.
        EXPECT_EQ(outcome(served.result.get()), "ok");
        EXPECT_EQ(taken(), c.commands);
        continue;
      }
    } else {
      daemon_end.write(c.daemon_writes);
      if (c.daemon_closes) daemon_end.close();
      EXPECT_EQ(served.observer.rest(), c.observer_lines);
    }
    EXPECT_EQ(outcome(served.result.get()), c.result);
    EXPECT_EQ(taken(), c.commands);
    // Nothing is written on the observation's own daemon connection.
    if (daemon_end.fd() >= 0) {
      EXPECT_EQ(daemon_end.rest(), std::vector<std::string>{});
    }
  }
}

// Receipts go out with the daemon's events, in the order they come; and an
// observer whose side fails to take what is written still has every control
// it sent taken (its kernel acknowledged them): the reading goes on to their
// end, here while the first control waits in the sink, the observer resets
// the connection, and the daemon's output fails to reach it.
TEST_F(DaemonLinkTest, ControlsAreReadToTheirEndAfterTheObserverCannotBeWritten) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  Lines daemon_end{os::Fd(fds[1])};
  UnixSocket socket(runtime_.executor());
  socket.assign(asio::local::stream_protocol(), fds[0]);
  auto [gate_tx, gate_rx] = async::oneshot<int>();
  auto gate = std::make_shared<async::OneShotReceiver<int>>(std::move(gate_rx));
  auto sink = [this, gate](PeerTerminalControl control) -> asio::awaitable<std::optional<PeerTerminalEvent>> {
    const auto sequence = transfer_protocol::control_sequence(control);
    const std::string line = transfer_protocol::peer_terminal_control_to_json(control) + "\n";
    {
      std::lock_guard lock(mu_);
      taken_ += line;
    }
    if (*sequence == 2) (void)co_await gate->recv();
    co_return PeerTerminalEvent{PeerTerminalEvent::InputReceipt{"s", *sequence, std::nullopt}};
  };
  auto served = serve(DaemonConnection(std::move(socket)), PeerTerminalEvent{PeerTerminalEvent::Snapshot{"s", json::Value::object()}},
                      sink);
  EXPECT_EQ(served.observer.read_line(), R"({"type":"snapshot","session_id":"s","snapshot":{}})");
  const auto control = [](int n) {
    return fmt::format(R"({{"type":"input","session_id":"s","data":[{}],"sequence":{}}})", 48 + n, n) + "\n";
  };
  served.observer.write(control(1));
  daemon_end.write(R"({"type":"Output","session_id":"s","data":[104]})" "\n");
  EXPECT_EQ(served.observer.read_line(), R"({"type":"input_receipt","session_id":"s","sequence":1})");
  EXPECT_EQ(served.observer.read_line(), R"({"type":"output","session_id":"s","data":[104]})");

  // The second control waits in the sink; three more wait unread.
  served.observer.write(control(2) + control(3) + control(4) + control(5));
  ASSERT_TRUE(test_support::wait_for([&] { return taken().find(control(2)) != std::string::npos; }));
  const linger reset{1, 0};
  ASSERT_EQ(::setsockopt(served.observer.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
  served.observer.close();
  // Output the observer no longer takes, more than the connections hold:
  // written once the owner has found its side gone and reads on.
  std::string data;
  for (int i = 0; i < 1000; ++i) data += i ? ",49" : "49";
  const std::string output = R"({"type":"Output","session_id":"s","data":[)" + data + "]}\n";
  for (int i = 0; i < 256; ++i) daemon_end.write(output);
  gate_tx.send(0);
  // (It ends with the reset, or an end of stream once the failed write took the reset's word.)
  served.result.wait();
  EXPECT_EQ(taken(), control(1) + control(2) + control(3) + control(4) + control(5));
}

}  // namespace
}  // namespace orvel::transfer_daemon_link
