#pragma once
// The stand-in desktop server of the orvel-cli tests: an HTTP/1.1 server (or HTTPS
// with a given certificate) on 127.0.0.1 and an ephemeral port, in this process.
// It answers from scripted replies and records every request it receives.

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvel::cli::testing {

struct Recorded {
  std::string method;
  std::string target;  // as sent: path and query, still percent-encoded
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  bool has(const std::string& name) const { return headers.count(name) != 0; }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct Reply {
  int status = 200;
  std::string body = "{}";
  std::string content_type = "application/json";
};

class FakeServer {
 public:
  FakeServer() : server_(std::make_unique<httplib::Server>()) { start(); }
  FakeServer(const std::string& cert, const std::string& key)
      : server_(std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str())) {
    start();
  }
  ~FakeServer() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  int port() const { return port_; }
  std::string base_url(const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_);
  }

  // The reply to every "METHOD /path" (the path as sent, without its query).
  void on(const std::string& method, const std::string& path, Reply reply) { on(method, path, std::vector{reply}); }
  // Replies to "METHOD /path", one per request in order; the last one repeats.
  void on(const std::string& method, const std::string& path, std::vector<Reply> replies) {
    std::lock_guard lock(mu_);
    routes_[method + " " + path] = std::deque<Reply>(replies.begin(), replies.end());
  }

  std::vector<Recorded> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // "METHOD target" of every request, in order.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const Recorded& r : requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

 private:
  void start() {
    // A reply goes out in several writes; without this, Nagle and delayed ACKs add
    // tens of milliseconds to every request.
    server_->set_tcp_nodelay(true);
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      Recorded rec{req.method, req.target, {}, req.body};
      for (const auto& [name, value] : req.headers) {
        std::string lower = name;
        std::ranges::transform(lower, lower.begin(), [](char c) { return char(std::tolower(static_cast<unsigned char>(c))); });
        if (lower == "remote_addr" || lower == "remote_port" || lower == "local_addr" || lower == "local_port") continue;
        rec.headers[lower] = value;
      }
      Reply reply{404, "no scripted reply", "text/plain"};
      {
        std::lock_guard lock(mu_);
        requests_.push_back(std::move(rec));
        auto it = routes_.find(req.method + " " + req.target.substr(0, req.target.find('?')));
        if (it != routes_.end() && !it->second.empty()) {
          reply = it->second.front();
          if (it->second.size() > 1) it->second.pop_front();
        }
      }
      res.status = reply.status;
      if (reply.status != 204) res.set_content(reply.body, reply.content_type.c_str());
    };
    server_->Get(".*", handle);
    server_->Post(".*", handle);
    server_->Patch(".*", handle);
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    for (int i = 0; i < 10000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::map<std::string, std::deque<Reply>> routes_;
  std::vector<Recorded> requests_;
};

}  // namespace orvel::cli::testing
