#include "testing/scripted_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <span>

#include <fmt/format.h>

namespace orvel::test_support {

namespace {

// Waits up to 50 ms for `fd` to be readable; false on a time-out.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  auto n = os::poll(std::span(&p, 1), 50);
  return n && *n > 0;
}

// The Content-Length of a header block, 0 when it has none.
std::size_t content_length(const std::string& head) {
  std::string lower = head;
  std::ranges::transform(lower, lower.begin(), [](char c) { return char(std::tolower(static_cast<unsigned char>(c))); });
  const std::size_t at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  return std::strtoull(lower.c_str() + at + 17, nullptr, 10);
}

}  // namespace

ScriptedHttpServer::Reply ScriptedHttpServer::json(int status, const std::string& body) {
  return Reply{fmt::format("HTTP/1.1 {} X\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}", status,
                           body.size(), body)};
}

ScriptedHttpServer::ScriptedHttpServer() : responder_([](const std::string&) { return json(200, "{}"); }) {
  listener_ = os::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (!listener_.valid() || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listener_.get(), 128) != 0 ||
      ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    std::abort();
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

ScriptedHttpServer::~ScriptedHttpServer() {
  stopping_ = true;
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
}

void ScriptedHttpServer::reply(Reply reply) {
  reply_with([reply](const std::string&) { return reply; });
}

void ScriptedHttpServer::reply_with(std::function<Reply(const std::string& request)> responder) {
  std::lock_guard lock(mu_);
  responder_ = std::move(responder);
}

std::vector<std::string> ScriptedHttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool ScriptedHttpServer::wait_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void ScriptedHttpServer::accept_loop() {
  while (!stopping_) {
    if (!readable(listener_.get())) continue;
    os::Fd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection.valid()) continue;
    ++open_;
    std::lock_guard lock(mu_);
    workers_.emplace_back([this, c = std::move(connection)]() mutable { serve(std::move(c)); });
  }
}

void ScriptedHttpServer::serve(os::Fd connection) {
  std::string request;
  char buffer[8192];
  bool closed = false;
  // The request: its header block and as many body bytes as it announces.
  for (;;) {
    const std::size_t head_end = request.find("\r\n\r\n");
    if (head_end != std::string::npos && request.size() >= head_end + 4 + content_length(request.substr(0, head_end + 2))) {
      break;
    }
    if (stopping_) break;
    if (!readable(connection.get())) continue;
    auto n = os::read_some(connection.get(), buffer);
    if (!n || *n == 0) {
      closed = true;
      break;
    }
    request.append(buffer, *n);
  }
  Reply reply;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    reply = responder_(request);
  }
  changed_.notify_all();
  if (!closed) (void)os::send_all(connection.get(), reply.bytes);
  if (reply.hang) {
    // Held until the client leaves (or the server stops).
    while (!closed && !stopping_) {
      if (!readable(connection.get())) continue;
      auto n = os::read_some(connection.get(), buffer);
      closed = !n || *n == 0;
    }
  } else if (!closed) {
    ::shutdown(connection.get(), SHUT_WR);
  }
  connection = os::Fd();
  --open_;
}

}  // namespace orvel::test_support
