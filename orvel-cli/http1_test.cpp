// The plain http:// client against a raw socket server that answers with given
// bytes: URL shapes, the framings of an answer, kept and reopened connections.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "orvel-cli/http1.h"
#include "os/fd.h"

namespace orvel::cli::http {
namespace {

// Answers each request (head, then content-length bytes) with the next canned
// bytes; closes the connection after an answer when told so.
class RawServer {
 public:
  struct Answer {
    std::string bytes;
    bool close_after = false;
  };
  explicit RawServer(std::vector<Answer> answers) : answers_(answers.begin(), answers.end()) {
    listener_ = os::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_.get(), 8);
    socklen_t len = sizeof addr;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawServer() {
    stopping_ = true;
    ::shutdown(listener_.get(), SHUT_RDWR);
    // The client keeps its connection open between requests: end the one being served.
    {
      std::lock_guard lock(mu_);
      if (serving_ >= 0) ::shutdown(serving_, SHUT_RDWR);
    }
    thread_.join();
  }
  SimpleUrl url(const std::string& path = "/v1/x") const {
    return *parse_simple_url("http://127.0.0.1:" + std::to_string(port_) + path);
  }
  int accepted() const { return accepted_; }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    for (;;) {
      os::Fd c(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!c) return;
      ++accepted_;
      {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        serving_ = c.get();
      }
      std::string buffer;
      for (;;) {
        std::size_t end;
        while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
          char chunk[4096];
          auto n = os::read_some(c.get(), chunk);
          if (!n || *n == 0) break;
          buffer.append(chunk, *n);
        }
        if (end == std::string::npos) break;
        std::size_t length = 0;
        if (auto at = buffer.find("content-length: "); at != std::string::npos && at < end) {
          length = std::stoul(buffer.substr(at + 16));
        }
        while (buffer.size() < end + 4 + length) {
          char chunk[4096];
          auto n = os::read_some(c.get(), chunk);
          if (!n || *n == 0) break;
          buffer.append(chunk, *n);
        }
        Answer answer;
        {
          std::lock_guard lock(mu_);
          requests_.push_back(buffer.substr(0, end + 4 + length));
          if (answers_.empty()) {
            serving_ = -1;
            return;
          }
          answer = answers_.front();
          answers_.pop_front();
        }
        buffer.erase(0, end + 4 + length);
        (void)os::send_all(c.get(), answer.bytes);
        if (answer.close_after) break;
      }
      std::lock_guard lock(mu_);
      serving_ = -1;
    }
  }

  os::Fd listener_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stopping_{false};
  int serving_ = -1;  // the connection being served (under mu_)
  std::mutex mu_;
  std::deque<Answer> answers_;
  std::vector<std::string> requests_;
};

std::string outcome(const std::expected<Http1Response, Http1Error>& r) {
  if (!r) return "error: " + r.error().detail;
  return std::to_string(r->status) + " [" + r->content_type + "] " + r->body;
}

TEST(PlainHttp, UrlShapes) {
  struct Case {
    const char* url;
    const char* parsed;  // scheme host port target host-header, or nullptr
  };
  const Case cases[] = {
      {"http://127.0.0.1:48120", "http 127.0.0.1 48120 / 127.0.0.1:48120"},
      {"HTTP://LocalHost/v1/tasks?a=1&b=2#frag", "http localhost 80 /v1/tasks?a=1&b=2 localhost"},
      {"http://127.0.0.1:80?x", "http 127.0.0.1 80 /?x 127.0.0.1"},
      {"http://[::1]:8080/a", "http [::1] 8080 /a [::1]:8080"},
      {"https://H.example/v1", "https h.example 443 /v1 h.example"},
      {"http://127.0.0.1:1@127.0.0.2:9/x", nullptr},  // user information: libcurl's reading
      {"http://h:99999/", nullptr},
      {"http:///x", nullptr},
      {"http://h x/", nullptr},
      {"http://h/a b", nullptr},
      {"//h/", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    auto u = parse_simple_url(c.url);
    const std::string got = u ? u->scheme + " " + u->host + " " + u->port + " " + u->target + " " + u->host_header : "none";
    EXPECT_EQ(got, c.parsed ? c.parsed : "none") << c.url;
  }
}

TEST(PlainHttp, AnswerFramings) {
  struct Case {
    std::string bytes;
    const char* outcome;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}", "200 [application/json] {}"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\nA\r\n0123456789\r\n0\r\nT: t\r\n\r\n",
       "200 [] abc0123456789"},
      {"HTTP/1.0 200 OK\r\n\r\nto the end", "200 [] to the end"},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\ncontent-length: 3\r\n\r\nno!", "404 [] no!"},
      {"HTTP/1.1 204 No Content\r\n\r\n", "204 [] "},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", "error: connection closed before the answer was complete"},
      {"SSH-2.0-OpenSSH\r\n\r\n", "error: invalid HTTP response status line"},
      {"HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n", "error: invalid content-length in HTTP response"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "error: invalid chunk size in HTTP response"},
  };
  for (const Case& c : cases) {
    RawServer server({{c.bytes, true}});
    EXPECT_EQ(outcome(http1_send("GET", server.url(), {}, std::nullopt)), c.outcome) << c.bytes;
  }
}

TEST(PlainHttp, RequestsOnOneKeptConnectionAndAClosedOneReopened) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  // The second answer closes although nothing said so: the third request finds the
  // connection gone and goes out again on a new one.
  RawServer server({{ok}, {ok, true}, {ok}});
  EXPECT_EQ(outcome(http1_send("GET", server.url("/a"), {{"accept", "*/*"}}, std::nullopt)), "200 [] ok");
  EXPECT_EQ(outcome(http1_send("POST", server.url("/b"), {{"content-type", "application/json"}}, "{\"k\":1}")),
            "200 [] ok");
  EXPECT_EQ(outcome(http1_send("PATCH", server.url("/c"), {}, std::nullopt)), "200 [] ok");
  EXPECT_EQ(server.accepted(), 2);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  const std::string host = server.url().host_header;
  EXPECT_EQ(requests[0], "GET /a HTTP/1.1\r\nHost: " + host + "\r\naccept: */*\r\n\r\n");
  EXPECT_EQ(requests[1], "POST /b HTTP/1.1\r\nHost: " + host +
                             "\r\ncontent-type: application/json\r\ncontent-length: 7\r\n\r\n{\"k\":1}");
  EXPECT_EQ(requests[2], "PATCH /c HTTP/1.1\r\nHost: " + host + "\r\ncontent-length: 0\r\n\r\n");
}

TEST(PlainHttp, NothingListening) {
  auto url = parse_simple_url("http://127.0.0.1:1/v1/status");
  ASSERT_TRUE(url);
  EXPECT_EQ(outcome(http1_send("GET", *url, {}, std::nullopt)), "error: Failed to connect to 127.0.0.1 port 1: Connection refused");
}

}  // namespace
}  // namespace orvel::cli::http
