// Test support: a stand-in HTTP server on 127.0.0.1 that works in raw bytes.
// It records every request exactly as it arrived (request line, headers and
// body, byte for byte) and answers with scripted bytes, which may be anything:
// a well-formed answer, one without header lines, a half line, nothing at all,
// or an answer that never ends (the connection held open until the client leaves).
//
//   ScriptedHttpServer server;
//   server.reply(ScriptedHttpServer::json(200, R"({"path":"a.txt","content":"hi"})"));
//   ... the client under test talks to server.port() ...
//   EXPECT_EQ(server.requests()[0], "GET /v1/... HTTP/1.1\r\nHost: 127.0.0.1:...\r\n...");
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "os/fd.h"

namespace orvel::test_support {

class ScriptedHttpServer {
 public:
  struct Reply {
    std::string bytes;  // written as they are, then the connection is closed
    bool hang = false;  // after the bytes the connection stays open until the client closes it
  };
  // "HTTP/1.1 {status} X\r\nContent-Type: application/json\r\nContent-Length: {n}\r\n\r\n{body}".
  static Reply json(int status, const std::string& body);
  static Reply hang_up() { return Reply{"", true}; }

  ScriptedHttpServer();
  ~ScriptedHttpServer();
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  std::uint16_t port() const { return port_; }

  // The answer to every request from now on.
  void reply(Reply reply);
  // The answer chosen from the request's bytes.
  void reply_with(std::function<Reply(const std::string& request)> responder);

  // Every request so far, in the order they were complete.
  std::vector<std::string> requests() const;
  // Waits until `n` requests have arrived.
  bool wait_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  // Connections being served now (a hanging one counts until the client leaves).
  std::size_t open_connections() const { return open_.load(); }

 private:
  void accept_loop();
  void serve(os::Fd connection);

  os::Fd listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> open_{0};
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::function<Reply(const std::string&)> responder_;
  std::vector<std::string> requests_;
  std::vector<std::thread> workers_;  // under mu_
  std::thread acceptor_;
};

}  // namespace orvel::test_support
