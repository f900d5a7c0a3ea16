// The connection's forwarding of the event broadcast, over a real socket pair.
#include <gtest/gtest.h>

#include <asio/this_coro.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>

#include "daemon/server/connection.h"
#include "os/async/task.h"
#include "testing/async_run.h"

namespace orvel::daemon {
namespace {

using namespace std::chrono_literals;

void run(asio::awaitable<void> body) { test_support::run_until_done(std::move(body)); }

// Everything the peer end receives until end of stream.
std::string read_to_end(int fd) {
  std::string text;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) break;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

TEST(ForwardBroadcast, ForwardsLinesThenTellsALaggingClientAndClosesItsConnection) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  std::string received;
  run([&]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    asio::local::stream_protocol::socket socket(ex);
    socket.assign(asio::local::stream_protocol(), fds[0]);
    auto writer = std::make_shared<ConnectionWriter>(std::move(socket));
    async::Broadcast<std::string> events(kEventBroadcastCapacity);
    auto receiver = events.subscribe();
    events.send(R"({"type":"first"})");
    // More than the capacity behind: the oldest values are gone for this receiver.
    for (std::size_t i = 0; i < kEventBroadcastCapacity + 10; ++i) events.send(R"({"type":"x"})");
    // The first value is already lost: the lag comes first.
    auto task = async::spawn(ex, forward_broadcast_events(std::move(receiver), writer));
    co_await task.join();
  }());
  received = read_to_end(fds[1]);
  ::close(fds[1]);
  EXPECT_EQ(received,
            R"({"type":"Error","message":"event subscription lost 11 events (more than 256 behind); reconnect and )"
            R"(subscribe again"})"
            "\n");
}

TEST(ForwardBroadcast, CopiesEachMessageAsOneLine) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  run([&]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    asio::local::stream_protocol::socket socket(ex);
    socket.assign(asio::local::stream_protocol(), fds[0]);
    auto writer = std::make_shared<ConnectionWriter>(std::move(socket));
    std::optional<async::Broadcast<std::string>> events(std::in_place, kEventBroadcastCapacity);
    auto task = async::spawn(ex, forward_broadcast_events(events->subscribe(), writer));
    events->send(R"({"type":"a"})");
    events->send(R"({"type":"b"})");
    events.reset();  // closed: the task ends after the values kept
    co_await task.join();
    (void)writer->shutdown(asio::socket_base::shutdown_send);
  }());
  EXPECT_EQ(read_to_end(fds[1]), "{\"type\":\"a\"}\n{\"type\":\"b\"}\n");
  ::close(fds[1]);
}

TEST(RedactedCommandLine, ShowsTheShapeAndTheTypeButNoValueThatMayBeSecret) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"type":"Nope","token":"s3cr3t"})", R"({"type":"Nope","token":"…"})"},
      {R"({"type":"Input","session_id":"x","data":[104,117,110]})", R"({"type":"Input","session_id":"…","data":[…]})"},
      {R"({"type":"Resize","cols":80,"rows":-1,"x":true,"y":null})",
       R"({"type":"Resize","cols":80,"rows":-1,"x":true,"y":null})"},
      {R"({"type":"Spawn","env":{"type":"s3cr3t","K":"v"}})", R"({"type":"Spawn","env":{"type":"…","K":"…"}})"},
      {R"({"type":"Spawn","args":[["a"],{"b":"c"}],"n":1})", R"({"type":"Spawn","args":[…],"n":1})"},
      {R"({"type":"X","s":"a\"b"})", R"({"type":"X","s":"…"})"},
      {R"({"type":"Input", hunter2})", R"({"type":"Input", …})"},
      {R"({"type":"Input","data":[1,2)", R"({"type":"Input","data":[…)"},
      {R"({"type":"Input","data":"unterminated)", R"({"type":"Input","data":"…")"},
      {"hunter2", "(7 bytes, not shown: not a JSON object)"},
      {"[1,2]", "(5 bytes, not shown: not a JSON object)"},
  };
  for (const auto& [line, shown] : cases) EXPECT_EQ(redacted_command_line(line), shown) << line;
}

}  // namespace
}  // namespace orvel::daemon
