// The desktop server client against a stand-in server that records the exact
// request bytes and answers with scripted bytes.

#include "task-transfer/desktop/http.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "json/writer.h"
#include "os/async/task.h"
#include "os/fd.h"
#include "testing/async_run.h"
#include "testing/scripted_http.h"

namespace orvel::transfer_desktop {
namespace {

using namespace std::chrono_literals;
using test_support::ScriptedHttpServer;
using Reply = ScriptedHttpServer::Reply;

class DesktopHttp : public ::testing::Test {
 protected:
  DesktopHttp() { runtime_.start("http-test"); }

  template <class F>
  auto run(F make) {
    return test_support::run_for_result(runtime_.executor(), std::move(make));
  }

  // The value's compact JSON, or the error's text.
  template <class T>
  static std::string outcome(const std::expected<T, TransferError>& result) {
    if (!result) return result.error().message();
    if constexpr (std::is_void_v<T>) {
      return "ok";
    } else {
      return json::to_string(*result);
    }
  }

  std::string read(std::uint16_t port, DesktopCallLimits limits = {}, std::string_view task = "t1") {
    return outcome(run([&]() { return get_desktop_task_resource(port, std::string(task), "diff?scope=all", "task diff", limits); }));
  }
  std::string act(std::uint16_t port, DesktopCallLimits limits = {}, std::string_view task = "t1") {
    return outcome(run([&]() { return post_desktop_task_action(port, std::string(task), "close", json::Value::object(), limits); }));
  }
  std::string protocol(std::uint16_t port) {
    json::Value body = json::Value::object();
    body.set("operation", "capabilities");
    return outcome(run([&]() { return post_transfer_protocol(port, body); }));
  }

  async::Runtime runtime_{2, async::Runtime::Layout::loop_per_thread};  // as the program runs
  ScriptedHttpServer server_;
};

// A short deadline only where it is what the row waits for, so that a loaded
// machine cannot turn a prompt answer into a time-out.
std::chrono::milliseconds deadline_for(const std::string& outcome) {
  return outcome.find("timed out") != std::string::npos ? 300ms : 60s;
}

// A port nothing listens on.
std::uint16_t closed_port() {
  os::Fd s(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  ::bind(s.get(), reinterpret_cast<sockaddr*>(&a), n);
  ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

TEST_F(DesktopHttp, WritesTheRequestsByteForByte) {
  const auto port = server_.port();
  json::Value advance = json::Value::object();
  advance.set("source", "operator");
  advance.set("expectedTransitionRevision", "7");
  const std::string body = R"({"expectedTransitionRevision":"7","source":"operator"})";
  struct Case {
    std::function<std::string()> call;
    std::string request;
  };
  const std::vector<Case> cases = {
      {[&] { return read(port); },
       fmt::format("GET /v1/tasks/t1/diff?scope=all HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", port)},
      // The task id stays one path segment.
      {[&] { return read(port, {}, "../a b&c"); },
       fmt::format("GET /v1/tasks/..%2Fa%20b%26c/diff?scope=all HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                   "Connection: close\r\n\r\n",
                   port)},
      {[&] {
         return outcome(run([&]() { return post_desktop_task_action(port, "a/b", "advance-stage", advance, {}); }));
       },
       fmt::format("POST /v1/tasks/a%2Fb/actions/advance-stage HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                   "Content-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                   port, body.size(), body)},
      {[&] { return protocol(port); },
       fmt::format("POST /v1/transfers/protocol HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
                   "Content-Length: 28\r\nConnection: close\r\n\r\n{{\"operation\":\"capabilities\"}}",
                   port)},
  };
  server_.reply(ScriptedHttpServer::json(200, "{}"));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].call(), i == 2 ? "ok" : "{}") << i;
    ASSERT_TRUE(server_.wait_requests(i + 1));
    EXPECT_EQ(server_.requests()[i], cases[i].request) << i;
  }
}

TEST_F(DesktopHttp, ReadsResourceAnswers) {
  const std::string label_timeout = "protocol error: Orvel server task diff read timed out after 300ms";
  struct Case {
    Reply reply;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {{"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"a\":[1,2]}"}, R"({"a":[1,2]})"},
      // No header lines at all: the body still follows the blank line.
      {{"HTTP/1.1 200 OK\r\n\r\n[3]"}, "[3]"},
      {{"HTTP/1.0 +204 No Content\r\n\r\nnull"}, "null"},
      {{"HTTP/1.1 200 OK\r\nX-A: b"}, "protocol error: invalid Orvel server task diff response: EOF while parsing a "
                                       "value at line 1 column 0"},
      {{"HTTP/1.1 404 Not Found\r\nX: y\r\n\r\nmissing"},
       "protocol error: Orvel server task diff read failed with HTTP 404: missing"},
      {{""}, "protocol error: Orvel server closed without a response"},
      {{"HTTP/1.1 -200 OK\r\n\r\n{}"}, "protocol error: invalid Orvel server response: HTTP/1.1 -200 OK\r\n"},
      {{"HTTP/1.1 65536 X\r\n\r\n{}"}, "protocol error: invalid Orvel server response: HTTP/1.1 65536 X\r\n"},
      {{"garbage"}, "protocol error: invalid Orvel server response: garbage"},
      {{"HTTP/1.1 200 OK\r\n\r\n\"\xff\""}, "i/o error: stream did not contain valid UTF-8"},
      // Bounded: a desktop that floods or never answers costs the limits, no more.
      {{"HTTP/1.1 200 OK\r\n\r\n\"" + std::string(100, 'x') + "\""},
       "protocol error: Orvel server task diff response exceeds 64 bytes"},
      {{"HTTP/1.1 200 OK\r\n\r\n[", true}, label_timeout},
      {ScriptedHttpServer::hang_up(), label_timeout},
  };
  for (const auto& c : cases) {
    server_.reply(c.reply);
    EXPECT_EQ(read(server_.port(), {deadline_for(c.outcome), 64}), c.outcome) << c.reply.bytes;
  }
  EXPECT_EQ(read(closed_port()), "i/o error: Connection refused");
}

TEST_F(DesktopHttp, RunsActions) {
  struct Case {
    Reply reply;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {{"HTTP/1.1 204 No Content\r\n\r\n"}, "ok"},
      // Success is the status line; what follows it is never waited for.
      {{"HTTP/1.1 200 OK\r\n", true}, "ok"},
      {{"HTTP/1.1 409 Conflict\r\nContent-Type: text/plain\r\n\r\nstale"},
       "protocol error: Orvel server task action failed with HTTP 409: Content-Type: text/plain\r\n\r\nstale"},
      {{"HTTP/1.1 500 X\r\n\r\n" + std::string(100, 'x')},
       "protocol error: Orvel server task action response exceeds 64 bytes"},
      {{""}, "protocol error: Orvel server closed without a response"},
      {ScriptedHttpServer::hang_up(), "protocol error: Orvel server task action timed out after 300ms"},
  };
  for (const auto& c : cases) {
    server_.reply(c.reply);
    EXPECT_EQ(act(server_.port(), {deadline_for(c.outcome), 64}), c.outcome) << c.reply.bytes;
  }
  // A task id that cannot be a path segment never reaches the server.
  const auto before = server_.requests().size();
  EXPECT_EQ(act(server_.port(), {}, std::string(1025, 'a')),
            "protocol error: task ID exceeds 1024 UTF-8 bytes (received 1025)");
  EXPECT_EQ(act(server_.port(), {}, "a\tb"), "protocol error: task ID contains an ASCII control character");
  EXPECT_EQ(server_.requests().size(), before);
}

TEST_F(DesktopHttp, ReadsTransferProtocolAnswers) {
  const std::string incompatible =
      "protocol error: incompatible-transfer-version: upgrade Orvel on both machines (server and transfer sidecar) "
      "before retrying";
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  // An answer of exactly 65,536 bytes: a JSON string filling what the head leaves.
  const std::string fits = head + "\"" + std::string(kMaxTransferProtocolAnswer - head.size() - 2, 'x') + "\"";
  struct Case {
    Reply reply;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {ScriptedHttpServer::json(200, R"({"transfer_protocol":"x"})"), R"({"transfer_protocol":"x"})"},
      {ScriptedHttpServer::json(200, "nope"), "json error: expected ident at line 1 column 2"},
      {ScriptedHttpServer::json(404, "{}"), incompatible},
      {ScriptedHttpServer::json(405, "{}"), incompatible},
      {{"HTTP/1.1 +200 OK\r\n\r\n{}"}, "protocol error: transfer protocol server HTTP +200: {}"},
      {{""}, "protocol error: transfer protocol server HTTP : "},
      {{head + "\"\xff\""}, "protocol error: invalid transfer protocol response"},
      {{fits}, "\"" + std::string(kMaxTransferProtocolAnswer - head.size() - 2, 'x') + "\""},
      {{fits + " "}, "protocol error: transfer protocol server response too large"},
  };
  for (const auto& c : cases) {
    server_.reply(c.reply);
    EXPECT_EQ(protocol(server_.port()), c.outcome) << c.reply.bytes.substr(0, 40);
  }
}

}  // namespace
}  // namespace orvel::transfer_desktop
