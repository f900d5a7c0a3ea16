// The fan-out in-process: mailboxes and writers over real socket pairs.
#include <gtest/gtest.h>

#include <asio/this_coro.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "daemon/proc/test_support.h"
#include "daemon/server/connection.h"
#include "daemon/session/fanout.h"
#include "os/async/task.h"
#include "testing/async_run.h"

namespace orvel::daemon::session {
namespace {

using namespace std::chrono_literals;
using proc::testing::LogCapture;

void run(asio::awaitable<void> body) {
  async::Runtime rt(4);
  rt.start("test-rt");
  test_support::run_until_done(rt.executor(), std::move(body));
  rt.stop();
}

// ASSERT_* cannot return from a coroutine.
#define CO_ASSERT_EQ(a, b)      \
  do {                          \
    EXPECT_EQ(a, b);            \
    if (!((a) == (b))) co_return; \
  } while (0)

asio::awaitable<void> until(std::function<bool()> condition) {
  for (int i = 0; i < 20000 && !condition(); ++i) co_await async::sleep_for(1ms);
  EXPECT_TRUE(condition());
}

// One client connection: the daemon's writer on one end, the test reads the other.
struct Client {
  explicit Client(const asio::any_io_executor& ex, int send_buffer = 0) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
    if (send_buffer > 0) ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    asio::local::stream_protocol::socket socket(ex);
    socket.assign(asio::local::stream_protocol(), fds[0]);
    writer = std::make_shared<ConnectionWriter>(std::move(socket));
    peer = fds[1];
  }
  ~Client() { ::close(peer); }

  // Reads what has arrived (waits up to `wait` for the first byte).
  std::string read_available(std::chrono::milliseconds wait = 0ms) {
    std::string out;
    pollfd p{peer, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return out;
    char buf[65536];
    for (ssize_t n; (n = ::read(peer, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
  // Lines until `count` have arrived.
  asio::awaitable<std::vector<std::string>> lines(std::size_t count) {
    for (int i = 0; i < 20000 && std::count(text.begin(), text.end(), '\n') < static_cast<long>(count); ++i) {
      text += read_available();
      co_await async::sleep_for(1ms);
    }
    std::vector<std::string> out;
    std::size_t at = 0;
    for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
      out.push_back(text.substr(at, nl - at));
    }
    text.erase(0, at);
    co_return out;
  }
  // True once the daemon's side has shut its writing down (end of stream).
  bool at_end() {
    text += read_available(1ms);
    char c;
    return ::recv(peer, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  }

  std::shared_ptr<ConnectionWriter> writer;
  int peer = -1;
  std::string text;
};

Event output(std::string_view text) {
  return Event{Event::Output{"s1", Bytes(text.begin(), text.end())}};
}
template <class... E>
std::vector<std::string> texts(const E&... events) {
  std::vector<std::string> out;
  (out.push_back(json::to_string(events)), ...);
  return out;
}
EventLine line_of(const Event& e, std::uint64_t chunk = 0) {
  auto line = serialize_event_line(e, chunk, chunk);
  EXPECT_TRUE(line);
  return *line;
}

TEST(FanoutLimit, ParsesTheOverride) {
  const std::pair<const char*, std::uint64_t> cases[] = {
      {nullptr, 8388608}, {"", 8388608},      {"+1024", 1024},    {"1024", 1024},          {"0", 0},
      {"+", 8388608},     {"-1", 8388608},    {"1k", 8388608},    {" 1024", 8388608},      {"1024 ", 8388608},
      {"18446744073709551615", 18446744073709551615ull},          {"18446744073709551616", 8388608},
  };
  for (const auto& [text, limit] : cases) EXPECT_EQ(parse_mailbox_limit(text), limit) << (text ? text : "null");
}

// Mailboxes are bounded by line lengths, so a line holds no more memory than
// its length (Output was allocated for up to 4 bytes a byte).
TEST(Fanout, ALineHoldsNoMoreThanItsLength) {
  for (const auto& event : {output(std::string(4095, 'a')), output(std::string(4095, '\x01')), output("")}) {
    const EventLine line = line_of(event);
    EXPECT_EQ(line.bytes->capacity(), line.size());
  }
}

TEST(Fanout, LinesReachEveryRoleInOrderAfterTheInitialEvents) {
  run([]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    Client a(ex), b(ex);
    FanoutEntry entry(1 << 20);
    {
      auto guard = co_await entry.mutex.lock();
      entry.add_subscriber(ex, "s1", SubscriberRole::Attached, a.writer, {output("first")});
      entry.add_subscriber(ex, "s1", SubscriberRole::Attached, b.writer, {});
      // b observes too: it receives each line twice.
      entry.add_subscriber(ex, "s1", SubscriberRole::Observer, b.writer, {});
      for (int i = 0; i < 50; ++i) {
        const auto result = entry.deliver(line_of(output(std::to_string(i)), i + 1));
        EXPECT_TRUE(result.records.empty());
        EXPECT_FALSE(result.resync);
      }
    }
    const auto la = co_await a.lines(51);
    CO_ASSERT_EQ(la.size(), 51u);
    EXPECT_EQ(la[0], json::to_string(output("first")));
    for (int i = 0; i < 50; ++i) EXPECT_EQ(la[static_cast<std::size_t>(i) + 1], json::to_string(output(std::to_string(i))));
    const auto lb = co_await b.lines(100);
    EXPECT_EQ(lb.size(), 100u);

    // A second attach of the same connection replaces the first: later lines once.
    {
      auto guard = co_await entry.mutex.lock();
      entry.add_subscriber(ex, "s1", SubscriberRole::Attached, a.writer, {output("again")});
      EXPECT_EQ(entry.attached.size(), 2u);
      entry.deliver(line_of(output("x")));
    }
    EXPECT_EQ(co_await a.lines(2), texts(output("again"),
                                                             output("x")));
  }());
}

// An echo goes out within deliver when its writer is free on the loop, with
// no turn of the loop in between; a writer held up by its connection's other
// writes takes the line and writes it once the connection is free.
TEST(Fanout, AFreeWriterWritesTheLineWithinDeliver) {
  // One thread: a writer whose line has arrived waits on its mailbox again.
  test_support::run_until_done([]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    Client a(ex);
    FanoutEntry entry(1 << 20);
    {
      auto guard = co_await entry.mutex.lock();
      entry.add_subscriber(ex, "s1", SubscriberRole::Attached, a.writer, {output("first")});
    }
    EXPECT_EQ(co_await a.lines(1), texts(output("first")));
    {
      auto guard = co_await entry.mutex.lock();
      EXPECT_FALSE(entry.deliver(line_of(output("echo"))).waiting);
      EXPECT_EQ(a.read_available(), json::to_string(output("echo")) + "\n");
    }
    {
      auto reply = co_await a.writer->mutex().lock();
      {
        auto guard = co_await entry.mutex.lock();
        EXPECT_FALSE(entry.deliver(line_of(output("held"))).waiting);
      }
      EXPECT_EQ(a.read_available(), "");
    }
    EXPECT_EQ(co_await a.lines(1), texts(output("held")));
  }(), 1);
}

TEST(Fanout, AStalledClientIsSkippedThenResynchronisedAfterItDrains) {
  LogCapture log;
  run([&]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    Client slow(ex, 4096), fast(ex);
    FanoutEntry entry(16 * 1024);
    const std::string chunk(1000, 'x');
    std::uint64_t n = 0;
    DeliverResult stalled;
    {
      auto guard = co_await entry.mutex.lock();
      entry.add_subscriber(ex, "s1", SubscriberRole::Attached, slow.writer, {});
      entry.add_subscriber(ex, "s1", SubscriberRole::Observer, fast.writer, {});
    }
    // The slow client reads nothing: its socket fills, then its mailbox.
    while (stalled.records.empty() && n < 10000) {
      auto guard = co_await entry.mutex.lock();
      stalled = entry.deliver(line_of(output(chunk), ++n));
      guard.unlock();
      (void)co_await fast.lines(1);
      co_await async::sleep_for(1ms);
    }
    CO_ASSERT_EQ(stalled.records.size(), 1u);
    EXPECT_EQ(stalled.records[0].event, PerfEvent::Lag);
    EXPECT_EQ(stalled.records[0].description.stage, "attached_writer");
    EXPECT_EQ(stalled.records[0].description.chunk, n);
    EXPECT_EQ(stalled.records[0].description.queue_capacity, std::optional<std::uint64_t>(16 * 1024));
    EXPECT_FALSE(stalled.resync);  // bytes still pending
    const std::uint64_t last_queued = n - 1;
    {
      // Further lines skip it without more records.
      auto guard = co_await entry.mutex.lock();
      const auto more = entry.deliver(line_of(output(chunk), ++n));
      EXPECT_TRUE(more.records.empty());
      EXPECT_FALSE(entry.has_resync_target());
    }
    (void)co_await fast.lines(1);

    // It reads again: everything queued before the stall, then a wake-up.
    auto drained = entry.resync_notify->prepare();
    const auto before = co_await slow.lines(last_queued);
    CO_ASSERT_EQ(before.size(), last_queued);
    EXPECT_EQ(before.back(), json::to_string(output(chunk)));
    co_await drained.wait();
    std::vector<TerminalPerfRecord> recovered;
    {
      auto guard = co_await entry.mutex.lock();
      EXPECT_TRUE(entry.has_resync_target());
      EXPECT_TRUE(entry.deliver(line_of(output("skipped"))).resync);
      recovered = entry.deliver_resync({output("snapshot"), output("status")});
      entry.deliver(line_of(output("live")));
    }
    CO_ASSERT_EQ(recovered.size(), 1u);
    EXPECT_EQ(recovered[0].event, PerfEvent::Recovered);
    EXPECT_GT(recovered[0].duration, 0ns);
    EXPECT_EQ(co_await slow.lines(3),
              texts(output("snapshot"), output("status"),
                                        output("live")));
    // The fast observer saw every line and no resync.
    EXPECT_EQ((co_await fast.lines(2)).size(), 2u);
  }());
}

TEST(Fanout, ALineLargerThanTheLimitStallsAtOnceAndIsResyncedAtOnce) {
  run([]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    Client c(ex);
    FanoutEntry entry(100);
    auto guard = co_await entry.mutex.lock();
    entry.add_subscriber(ex, "s1", SubscriberRole::Observer, c.writer, {});
    const auto result = entry.deliver(line_of(output(std::string(200, 'y'))));
    EXPECT_EQ(result.records.size(), 1u);
    EXPECT_EQ(result.records[0].description.stage, "observer_write");
    EXPECT_TRUE(result.resync);
    // The resync lines are queued whatever their size.
    EXPECT_EQ(entry.deliver_resync({output(std::string(300, 'z'))}).size(), 1u);
    guard.unlock();
    EXPECT_EQ((co_await c.lines(1)).size(), 1u);
  }());
}

TEST(Fanout, FinalEventReachesHealthyClientsAndCutsOffStalledOnes) {
  run([]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    Client healthy(ex), stalled(ex), gone(ex);
    FanoutEntry entry(100);
    auto guard = co_await entry.mutex.lock();
    entry.add_subscriber(ex, "s1", SubscriberRole::Attached, healthy.writer, {output("a")});
    entry.add_subscriber(ex, "s1", SubscriberRole::Attached, stalled.writer, {});
    entry.add_subscriber(ex, "s1", SubscriberRole::Observer, gone.writer, {});
    entry.attached[1]->stalled_since = std::chrono::steady_clock::now();  // as an overflow leaves it
    entry.attached[1]->flags->stalled = true;
    ::close(gone.peer);  // its writer fails at the first write and ends
    gone.peer = -1;
    entry.deliver(line_of(output("b")));
    const Event exit{Event::Exit{"s1", 137, std::nullopt, true}};
    entry.publish_final(exit, std::nullopt);
    EXPECT_FALSE(entry.has_subscribers());
    guard.unlock();
    const std::vector<std::string> expected{json::to_string(output("a")), json::to_string(output("b")),
                                            json::to_string(exit)};
    EXPECT_EQ(co_await healthy.lines(3), expected);
    co_await until([&] { return stalled.at_end(); });
    EXPECT_EQ(stalled.text, "");
  }());
}

TEST(Fanout, DetachedSubscriptionsWriteNothingMoreAndGoneWritersAreDropped) {
  run([]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    Client c(ex), other(ex);
    FanoutEntry entry(1 << 20);
    auto hold = co_await c.writer->mutex().lock();  // the writer waits for the connection
    {
      auto guard = co_await entry.mutex.lock();
      entry.add_subscriber(ex, "s1", SubscriberRole::Attached, c.writer, {output("1"), output("2")});
      entry.add_subscriber(ex, "s1", SubscriberRole::Attached, other.writer, {});
      entry.add_subscriber(ex, "s1", SubscriberRole::Observer, c.writer, {});
      entry.remove_connection(SubscriberRole::Attached, c.writer.get());
      EXPECT_EQ(entry.attached.size(), 1u);
      EXPECT_EQ(entry.observers.size(), 1u);  // observing stays
      entry.deliver(line_of(output("3")));
    }
    hold.unlock();
    // Only the observer's line: the attached one's line in hand is dropped.
    EXPECT_EQ(co_await c.lines(1), texts(output("3")));
    co_await async::sleep_for(50ms);
    EXPECT_EQ(c.read_available(), "");

    // A client whose connection is gone: its writer ends at the first failed write.
    ::close(other.peer);
    other.peer = -1;
    {
      auto guard = co_await entry.mutex.lock();
      entry.deliver(line_of(output("4")));
    }
    co_await until([&] { return entry.attached[0]->mailbox.is_closed(); });
    auto guard = co_await entry.mutex.lock();
    entry.deliver(line_of(output("5")));
    EXPECT_TRUE(entry.attached.empty());
  }());
}

TEST(Fanout, ShuttingDownABusyConnectionGivesUpAfter100ms) {
  LogCapture log;
  run([]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    Client c(ex);
    auto hold = co_await c.writer->mutex().lock();
    co_await shutdown_subscriber_socket("s9", c.writer);
    hold.unlock();
    EXPECT_FALSE(c.at_end());
    co_await shutdown_subscriber_socket("s9", c.writer);
    co_await until([&] { return c.at_end(); });
  }());
  EXPECT_TRUE(log.contains("[fanout] timed out shutting down disconnected subscriber socket session=s9"));
}

}  // namespace
}  // namespace orvel::daemon::session
