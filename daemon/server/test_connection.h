#pragma once

// In-process command tests: one client connection as a socket pair, the
// daemon's ConnectionWriter on one end and the test's reading end on the other.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/local/stream_protocol.hpp>

#include <memory>
#include <string>

#include "daemon/server/connection.h"

namespace orvel::daemon {

struct TestConnection {
  explicit TestConnection(const asio::any_io_executor& ex) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    asio::local::stream_protocol::socket socket(ex);
    socket.assign(asio::local::stream_protocol(), fds[0]);
    writer = std::make_shared<ConnectionWriter>(std::move(socket));
    daemon_side = fds[0];
    peer = fds[1];
  }
  ~TestConnection() { ::close(peer); }
  TestConnection(const TestConnection&) = delete;
  TestConnection& operator=(const TestConnection&) = delete;

  // The next line written to the client (waits at most 30 s).
  std::string line() {
    for (;;) {
      if (const auto nl = text.find('\n'); nl != std::string::npos) {
        std::string out = text.substr(0, nl);
        text.erase(0, nl + 1);
        return out;
      }
      pollfd p{peer, POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) return "(nothing)";
      char buf[65536];
      const ssize_t n = ::read(peer, buf, sizeof buf);
      if (n <= 0) return "(closed)";
      text.append(buf, static_cast<std::size_t>(n));
    }
  }

  std::shared_ptr<ConnectionWriter> writer;
  int daemon_side = -1;  // the socket the daemon reads its peer from
  int peer = -1;
  std::string text;
};

}  // namespace orvel::daemon
