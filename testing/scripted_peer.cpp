#include "testing/scripted_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

namespace orvel::test_support {

ScriptedPeer::ScriptedPeer(Serve serve) : serve_(std::move(serve)) {
  listener_ = os::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(listener_.get(), 64), 0);
  socklen_t n = sizeof a;
  ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &n);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { accept_loop(); });
}

ScriptedPeer::~ScriptedPeer() {
  stopping_ = true;
  ::shutdown(listener_.get(), SHUT_RDWR);
  thread_.join();
  for (auto& t : workers_) t.join();
}

void ScriptedPeer::accept_loop() {
  while (!stopping_) {
    pollfd p{listener_.get(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    workers_.emplace_back([this, fd] { serve_connection(os::Fd(fd)); });
  }
}

void ScriptedPeer::serve_connection(os::Fd fd) {
  std::string line;
  char c;
  while (!stopping_) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if (::recv(fd.get(), &c, 1, 0) != 1) return;
    if (c == '\n') break;
    line.push_back(c);
  }
  if (stopping_) return;
  serve_(fd.get(), line);
  // Held open until the client leaves or the test ends.
  while (!stopping_) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 100) > 0 && ::recv(fd.get(), &c, 1, 0) <= 0) return;
  }
}

}  // namespace orvel::test_support
