// The peer wire through the real orvel-task-transfer: its listener driven by
// raw sockets, two nodes pairing on loopback in registry mode, a scripted
// responder that answers pairing with the wrong key, authenticated requests
// sealed by the test in the name of a paired node, hostile input from many
// clients at once, and a listener that runs out of descriptors.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "json/value.h"
#include "os/fd.h"
#include "task-transfer/crypto/keys.h"
#include "task-transfer/crypto/sealed.h"
#include "task-transfer/crypto/stream.h"
#include "task-transfer/discovery/registry.h"
#include "task-transfer/protocol/artifacts.h"
#include "task-transfer/protocol/base64.h"
#include "task-transfer/protocol/peer_request.h"
#include "task-transfer/protocol/peer_response.h"
#include "task-transfer/stores/artifacts.h"
#include "task-transfer/stores/identity.h"
#include "task-transfer/stores/replay_stores.h"
#include "task-transfer/stores/trusted_peers.h"
#include "task-transfer/companion/proof.h"
#include "testing/companion_fixture.h"
#include "testing/files.h"
#include "testing/rounds.h"
#include "testing/scripted_http.h"
#include "testing/scripted_peer.h"
#include "testing/transfer_harness.h"
#include "testing/wait.h"

namespace orvel::transfer_peer {
namespace {

using namespace std::chrono_literals;
using test_support::TempDir;
using test_support::TransferProcess;
using transfer_protocol::PeerRequest;
using transfer_protocol::PeerResponse;
using Env = std::map<std::string, std::string>;

using test_support::parse_line;
using test_support::string_member;

// ---------------------------------------------------------------- raw clients

// A raw TCP connection to a node's peer port, from 127.0.0.1 or from `from`
// (any address of 127.0.0.0/8: another peer for the node).
class Raw {
 public:
  // `receive_buffer`: the bytes its receive buffer holds (0: the system's
  // default), for a reader that never reads.
  explicit Raw(std::uint16_t port, const char* from = nullptr, int receive_buffer = 0)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (receive_buffer != 0) ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    if (from != nullptr) {
      sockaddr_in source{};
      source.sin_family = AF_INET;
      EXPECT_EQ(::inet_pton(AF_INET, from, &source.sin_addr), 1) << from;
      const int on = 1;
      ::setsockopt(fd_.get(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);  // the port comes at connect
      EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&source), sizeof source), 0) << from;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  bool connected() const { return connected_; }
  std::uint16_t local_port() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  int fd() const { return fd_.get(); }
  void send(std::string_view bytes) { (void)os::send_all(fd_.get(), bytes); }
  // Closed with a reset rather than an end of stream when it goes.
  void reset_on_close() {
    const linger hard{1, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }
  void close_write() { ::shutdown(fd_.get(), SHUT_WR); }
  // The next line without its "\n"; nothing when the node closes first or
  // `timeout` passes (closed() tells which).
  std::optional<std::string> line(std::chrono::milliseconds timeout = 60s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (const auto at = pending_.find('\n'); at != std::string::npos) {
        std::string got = pending_.substr(0, at);
        pending_.erase(0, at + 1);
        return got;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (ended_ || left.count() <= 0) return std::nullopt;
      read_some(static_cast<int>(left.count()));
    }
  }
  bool closed() const { return ended_; }
  // Whether the node has closed or reset the connection, without reading
  // what waits unread (a reader that never reads).
  bool gone_now() const {
    pollfd p{fd_.get(), POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }
  // Whether the node has closed the connection by now, without waiting (what
  // came before is kept for line()).
  bool closed_now() {
    while (!ended_ && read_some(0)) {
    }
    return ended_;
  }
  // What arrives until the node closes the connection (closed: true) or
  // `timeout` passes (closed: false).
  std::pair<std::string, bool> read_all(std::chrono::milliseconds timeout = 60s) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {got, false};
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      if (n <= 0) return {got, true};  // end, or reset
      got.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  // Waits up to `timeout_ms` for bytes and keeps them (or notes the end):
  // false when nothing came.
  bool read_some(int timeout_ms) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[65536];
    const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    if (n <= 0) {
      ended_ = true;
    } else {
      pending_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

  os::Fd fd_;
  bool connected_ = false;
  std::string pending_;
  bool ended_ = false;
};

// One request line, and everything the node answers before it closes.
std::string round_trip(std::uint16_t port, std::string_view bytes) {
  Raw raw(port);
  raw.send(bytes);
  return raw.read_all().first;
}

// ---------------------------------------------------------------- nodes

// A registry-mode node; every node of a test shares one state directory
// (identities, trusted peers and replay stores are kept per peer id there).
struct Node {
  std::unique_ptr<TransferProcess> process;
  std::string id;
  std::string public_key;
  std::uint16_t port = 0;
  std::deque<json::Value> unread;

  // The next output line of this type (lines of other types are kept).
  json::Value next(std::string_view type, std::chrono::seconds timeout = 120s) {
    for (auto it = unread.begin(); it != unread.end(); ++it) {
      if (string_member(*it, "type") == type) {
        json::Value v = std::move(*it);
        unread.erase(it);
        return v;
      }
    }
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      auto line = process->read_line(std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now()));
      if (!line) break;
      json::Value v = parse_line(*line);
      if (string_member(v, "type") == type) return v;
      unread.push_back(std::move(v));
    }
    ADD_FAILURE() << "no " << type << " line from " << id << "; stderr: " << process->stderr_text();
    return json::Value();
  }
};

class PeerTest : public ::testing::Test {
 protected:
  std::string state() const { return dir_ / "state"; }

  Env env(const std::string& id, const Env& extra = {}) const {
    Env e{{"HOME", dir_.path()},
          {"ORVEL_TRANSFER_ROOT", dir_ / "root"},
          {"ORVEL_TRANSFER_REGISTRY_DIR", state()},
          {"ORVEL_DB_PATH", dir_ / "orvel.db"},
          {"ORVEL_TRANSFER_DISCOVERY", "registry"},
          {"ORVEL_TRANSFER_PORT", "0"},
          {"ORVEL_TRANSFER_PEER_ID", id},
          {"ORVEL_TRANSFER_DISPLAY_NAME", "Node " + id}};
    for (const auto& [k, v] : extra) e[k] = v;
    return e;
  }

  // Starts a node and waits until it answers; its key and peer port.
  std::unique_ptr<Node> start(const std::string& id, const Env& extra = {}) {
    auto node = std::make_unique<Node>();
    node->id = id;
    node->process = std::make_unique<TransferProcess>(env(id, extra));
    const json::Value identity = parse_line(node->process->request(R"({"type":"get_local_identity","request_id":"id"})"));
    node->public_key = string_member(identity, "public_key");
    const json::Value entry =
        parse_line(test_support::read_file(transfer_discovery::registry_entry_path(state(), id)));
    const std::string endpoint = string_member(entry, "endpoint");
    node->port = static_cast<std::uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
    return node;
  }

  // Sends a control line and reads lines until its answer comes (events
  // arriving meanwhile are kept for next()).
  static json::Value ask(Node& node, const std::string& line) {
    const std::string id = string_member(parse_line(line), "request_id");
    node.process->write(line + "\n");
    const auto end = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < end) {
      auto got = node.process->read_line(120s);
      if (!got) break;
      json::Value v = parse_line(*got);
      if (string_member(v, "request_id") == id && !string_member(v, "type").starts_with("pairing_")) return v;
      node.unread.push_back(std::move(v));
    }
    ADD_FAILURE() << "no answer to " << line << "; stderr: " << node.process->stderr_text();
    return json::Value();
  }

  TempDir dir_{"peer"};
};

// ---------------------------------------------------------------- the listener

TEST_F(PeerTest, ListenerAnswersOneLinePerConnectionAndClosesOnLinesItCannotRead) {
  auto beta = start("beta", {{"ORVEL_TRANSFER_TEST_PEER_REQUEST_TIMEOUT_MS", "3000"}});
  // The epoch: 22 characters, the same for every caller during this run.
  const std::string epoch_line = round_trip(beta->port, R"({"type":"get_authenticated_request_epoch","request_id":"e1"})" "\n");
  const std::string epoch = string_member(parse_line(epoch_line), "epoch");
  EXPECT_EQ(epoch.size(), 22u);
  EXPECT_EQ(epoch_line, R"({"type":"authenticated_request_epoch","request_id":"e1","epoch":")" + epoch + "\"}\n");
  EXPECT_EQ(string_member(parse_line(round_trip(beta->port, R"({"request_id":"e2","type":"get_authenticated_request_epoch"})" "\r\n")),
                 "epoch"),
            epoch);

  struct Case {
    std::string name;
    std::string bytes;
    std::string answer;  // the answer's start; empty: no byte at all
  };
  const Case cases[] = {
      {"array", "[1]\n", R"({"type":"error","request_id":"","message":")"},
      {"unknown kind", R"({"type":"nope","request_id":"r7"})" "\n",
       R"({"type":"error","request_id":"r7","message":"unknown variant `nope`)"},
      {"a kind whose handler fails", R"({"type":"read_task_file","request_id":"q1","requester_peer_id":"zz","task_id":"t","path":"p"})" "\n",
       R"({"type":"error","request_id":"q1","message":"peer not found: zz"})" "\n"},
      {"a companion request from a peer nobody discovered",
       R"({"type":"observe_companion","request_id":"i1","requester_peer_id":"x","sealed_payload":"s"})" "\n",
       R"({"type":"error","request_id":"i1","message":"protocol error: requester peer x is not currently discovered"})" "\n"},
      // Read and found not to be a request on a blocking worker, which finds its id too.
      {"a long line that is not a request", R"({"type":"close_task","request_id":"L","pad":")" + std::string(200'000, 'a') + "\"}\n",
       R"({"type":"error","request_id":"L","message":"missing field `requester_peer_id`)"},
      // Echoed, never copied: refused with itself.
      {"a request id longer than a line's own 64 KiB",
       R"({"type":"get_authenticated_request_epoch","request_id":")" + std::string(70'000, 'r') + "\"}\n",
       R"({"type":"error","request_id":")" + std::string(70'000, 'r') +
           R"(","message":"protocol error: request id exceeds 65536 bytes"})" "\n"},
      {"65,537 bytes without a visible type", std::string(65'537, ' ') + "\n", ""},
      // Read 64 KiB at a time, the type shows in the second read.
      {"100,000 bytes before the type",
       R"({"request_id":"p","pad":")" + std::string(100'000, 'a') + R"(","type":"submit_transfer_payload"})" "\n", ""},
      {"no newline before the end", R"({"type":"get_authenticated_request_epoch")", ""},
      {"not UTF-8", "{\"type\":\"\xff\"}\n", ""},
      {"closed at once", "", ""},
  };
  for (const auto& c : cases) {
    Raw raw(beta->port);
    raw.send(c.bytes);
    raw.close_write();
    auto [got, closed] = raw.read_all();
    EXPECT_TRUE(closed) << c.name;
    if (c.answer.empty()) {
      EXPECT_EQ(got, "") << c.name;
    } else {
      EXPECT_TRUE(got.starts_with(c.answer)) << c.name << ": " << got;
      EXPECT_EQ(got.find('\n'), got.size() - 1) << c.name << ": one line";
    }
  }
  // A second line on the same connection is never read.
  EXPECT_EQ(round_trip(beta->port, R"({"type":"get_authenticated_request_epoch","request_id":"a"})" "\n"
                                 R"({"type":"get_authenticated_request_epoch","request_id":"b"})" "\n"),
            R"({"type":"authenticated_request_epoch","request_id":"a","epoch":")" + epoch + "\"}\n");

  // 32 silent connections from two addresses (16 each, an address's share)
  // fill the table: a 33rd from either takes the place of its own address's
  // oldest, one from a third address the place of another silent one; those
  // are closed with no byte. On a node whose silent connections wait a
  // minute, so that neither a slow accept nor a slow test thread can mistake a
  // time-out for a refusal: closed within 30 s means cut off.
  {
    auto gamma = start("gamma", {{"ORVEL_TRANSFER_TEST_PEER_REQUEST_TIMEOUT_MS", "60000"}});
    std::vector<std::unique_ptr<Raw>> held;
    for (int i = 0; i < 32; ++i) held.push_back(std::make_unique<Raw>(gamma->port, i < 16 ? "127.0.0.1" : "127.0.0.3"));
    Raw extra(gamma->port, "127.0.0.3");
    auto [oldest, closed] = held[16]->read_all(30s);
    EXPECT_TRUE(closed);
    EXPECT_EQ(oldest, "");
    EXPECT_FALSE(extra.closed_now());
    const std::string request = R"({"type":"get_authenticated_request_epoch","request_id":"g"})" "\n";
    Raw third(gamma->port, "127.0.0.2");
    third.send(request);
    EXPECT_TRUE(third.read_all().first.starts_with(R"({"type":"authenticated_request_epoch","request_id":"g")"));
    std::size_t cut = 0;
    for (auto& raw : held) {
      auto [got, ended] = raw->read_all(10ms);
      EXPECT_EQ(got, "");
      cut += ended ? 1 : 0;
    }
    EXPECT_EQ(cut, 2u);
  }
  // The silent ones are cut off after the request timeout (3 s here; those
  // still waiting for a serving permit get theirs then, and as long again for
  // their line), with no byte either.
  const auto opened = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<Raw>> silent;
  for (int i = 0; i < 32; ++i) silent.push_back(std::make_unique<Raw>(beta->port, i < 16 ? "127.0.0.1" : "127.0.0.3"));
  for (auto& raw : silent) {
    auto [got, ended] = raw->read_all();
    EXPECT_TRUE(ended);
    EXPECT_EQ(got, "");
  }
  EXPECT_GE(std::chrono::steady_clock::now() - opened, 2500ms);
  // And the listener serves again.
  EXPECT_EQ(round_trip(beta->port, R"({"type":"get_authenticated_request_epoch","request_id":"z"})" "\n"),
            R"({"type":"authenticated_request_epoch","request_id":"z","epoch":")" + epoch + "\"}\n");
}

// ---------------------------------------------------------------- pairing

std::string pairing_line(const std::string& id, const std::string& target) {
  return fmt::format(R"({{"type":"start_pairing","request_id":"{}","target_peer_id":"{}"}})", id, target);
}

TEST_F(PeerTest, TwoNodesPairWhenTheResponderAcceptsTheRightCode) {
  auto alpha = start("alpha");
  auto beta = start("beta");
  alpha->process->write(pairing_line("s1", "beta") + "\n");
  const json::Value requested = beta->next("pairing_requested");
  const json::Value started = alpha->next("pairing_started");
  const std::string code = string_member(started, "verification_code");
  const std::string pairing_id = string_member(requested, "request_id");
  EXPECT_TRUE(pairing_id.starts_with("incoming-pair-beta-")) << pairing_id;
  EXPECT_EQ(code.size(), 6u);
  EXPECT_EQ(string_member(requested, "verification_code"), code);
  EXPECT_EQ(string_member(requested, "peer_id"), "alpha");
  EXPECT_EQ(string_member(requested, "display_name"), "Node alpha");
  EXPECT_EQ(string_member(started, "peer_id"), "beta");

  // A wrong code leaves the pairing pending; the right one completes it.
  const std::string wrong = code == "000000" ? "000001" : "000000";
  const json::Value refused = ask(*beta, fmt::format(
      R"({{"type":"accept_pairing","request_id":"a1","pairing_request_id":"{}","verification_code":"{}"}})",
      pairing_id, wrong));
  EXPECT_EQ(string_member(refused, "message"),
            fmt::format("protocol error: pairing request {} verification code did not match", pairing_id));
  const json::Value accepted = ask(*beta, fmt::format(
      R"({{"type":"accept_pairing","request_id":"a2","pairing_request_id":"{}","verification_code":"{}"}})",
      pairing_id, code));
  EXPECT_EQ(string_member(accepted, "type"), "accept_pairing");
  EXPECT_EQ(string_member(accepted, "pairing_request_id"), pairing_id);
  EXPECT_EQ(string_member(beta->next("pairing_completed"), "peer_id"), "alpha");

  const json::Value paired = alpha->next("start_pairing");
  ASSERT_NE(paired.find("peer"), nullptr) << paired.find("message");
  EXPECT_EQ(string_member(paired, "verification_code"), code);
  const json::Value* trusted = paired.find("peer")->find("trusted");
  ASSERT_NE(trusted, nullptr);
  EXPECT_TRUE(trusted->as_bool());
  for (const char* id : {"alpha", "beta"}) {
    struct stat st{};
    ASSERT_EQ(::stat(transfer_stores::trusted_peers_path(state(), id).c_str(), &st), 0) << id;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << id;
  }
  // The decision is taken once.
  const json::Value again = ask(*beta, fmt::format(
      R"({{"type":"reject_pairing","request_id":"a3","pairing_request_id":"{}"}})", pairing_id));
  EXPECT_EQ(string_member(again, "message"), fmt::format("protocol error: pairing request {} is not pending", pairing_id));

  // Paired, alpha reads beta's task snapshot with an authenticated request.
  EXPECT_EQ(string_member(ask(*beta, R"({"type":"set_task_snapshot","request_id":"t1","snapshot":{"tasks":[7]}})"), "type"),
            "set_task_snapshot");
  const json::Value snapshots = ask(*alpha, R"({"type":"list_peer_task_snapshots","request_id":"l1"})");
  const json::Value* list = snapshots.find("snapshots");
  ASSERT_TRUE(list && list->is_array() && list->as_array().size() == 1u) << alpha->process->stderr_text();
  const json::Value& entry = list->as_array()[0];
  EXPECT_EQ(string_member(entry, "peer_id"), "beta");
  EXPECT_EQ(string_member(entry, "display_name"), "Node beta");
  EXPECT_EQ(*entry.find("snapshot"), parse_line(R"({"tasks":[7]})"));

  // A rejected pairing reaches the initiator as the responder's refusal.
  alpha->process->write(pairing_line("s2", "beta") + "\n");
  const std::string second = string_member(beta->next("pairing_requested"), "request_id");
  EXPECT_EQ(string_member(ask(*beta, fmt::format(R"({{"type":"reject_pairing","request_id":"r1","pairing_request_id":"{}"}})",
                                        second)),
                 "type"),
            "reject_pairing");
  EXPECT_EQ(string_member(alpha->next("error"), "message"), "protocol error: pairing request was not accepted");
}

TEST_F(PeerTest, AResponderThatNeverDecidesAnswersNotAcceptedBeforeTheInitiatorGivesUp) {
  auto alpha = start("alpha");
  auto beta = start("beta", {{"ORVEL_TRANSFER_TEST_PEER_REQUEST_TIMEOUT_MS", "1500"}});
  alpha->process->write(pairing_line("s1", "beta") + "\n");
  const json::Value requested = beta->next("pairing_requested");
  EXPECT_EQ(string_member(alpha->next("error"), "message"), "protocol error: pairing request was not accepted");
  // The prompt is gone: a late decision finds nothing, and nothing was stored.
  const std::string id = string_member(requested, "request_id");
  const json::Value late = ask(*beta, fmt::format(
      R"({{"type":"accept_pairing","request_id":"a1","pairing_request_id":"{}","verification_code":"{}"}})", id,
      string_member(requested, "verification_code")));
  EXPECT_EQ(string_member(late, "message"), fmt::format("protocol error: pairing request {} is not pending", id));
  EXPECT_FALSE(std::filesystem::exists(transfer_stores::trusted_peers_path(state(), "alpha")));
  EXPECT_FALSE(std::filesystem::exists(transfer_stores::trusted_peers_path(state(), "beta")));
}

// A peer that takes every request and never answers: the owner epoch waits
// out the request time-out, then the pairing its own, and the answer names
// the time the two took, not the pairing's alone.
TEST_F(PeerTest, APairingWithASilentPeerNamesTheWholeWait) {
  std::mutex mu;
  std::vector<std::string> asked;
  test_support::ScriptedPeer silent([&](int, const std::string& line) {
    std::lock_guard lock(mu);
    asked.push_back(string_member(parse_line(line), "type"));
  });
  auto alpha = start("alpha", {{"ORVEL_TRANSFER_TEST_PEER_REQUEST_TIMEOUT_MS", "1000"},
                               {"ORVEL_TRANSFER_TEST_PAIRING_TIMEOUT_MS", "1500"}});
  const std::string key = transfer_crypto::encode_public_key(transfer_crypto::random_key_pair().public_key);
  const json::Value upserted = ask(*alpha, fmt::format(R"({{"type":"upsert_external_peer","request_id":"u","peer":{{"peer_id":"ext","display_name":"E","endpoint":"127.0.0.1:{}","public_key":"{}","accepting_transfers":true,"protocol_version":1}}}})",
                                                       silent.port(), key));
  ASSERT_EQ(string_member(upserted, "type"), "upsert_external_peer") << string_member(upserted, "message");
  const auto sent = std::chrono::steady_clock::now();
  const json::Value answer = ask(*alpha, pairing_line("p1", "ext"));
  const auto took = std::chrono::steady_clock::now() - sent;
  const std::string message = string_member(answer, "message");
  constexpr std::string_view kPrefix = "peer request to ext timed out after ";
  ASSERT_TRUE(message.starts_with(kPrefix) && message.ends_with("ms")) << message;
  const std::chrono::milliseconds named(std::stoull(message.substr(kPrefix.size())));
  EXPECT_GE(named, 2500ms) << message;  // both waits ran out
  EXPECT_LE(named, took) << message;
  std::lock_guard lock(mu);
  EXPECT_EQ(asked, (std::vector<std::string>{"get_authenticated_request_epoch", "start_pairing"}));
}

// A responder's owner epoch, answering `request`.
std::string epoch_answer(const json::Value& request) {
  return R"({"type":"authenticated_request_epoch","request_id":")" + string_member(request, "request_id") +
         R"(","epoch":"AAAAAAAAAAAAAAAAAAAAAA"})" "\n";
}

// A responder whose places a crowd holds ends a newcomer's connection before
// reading it. The initiator sends again what was cut so: its owner epoch comes,
// and its pairing goes with the proof of its key, not as an unknown one's.
TEST_F(PeerTest, APairingWhoseConnectionsAreCutUnreadIsSentAgainWithItsProof) {
  std::mutex mu;
  std::vector<std::string> asked;
  bool proven = false;
  test_support::ScriptedPeer cutting([&](int fd, const std::string& line) {
    const json::Value request = parse_line(line);
    const std::string type = string_member(request, "type");
    std::lock_guard lock(mu);
    const bool first = std::find(asked.begin(), asked.end(), type) == asked.end();
    asked.push_back(type);
    if (first) {
      ::shutdown(fd, SHUT_RDWR);
    } else if (type == "get_authenticated_request_epoch") {
      (void)os::send_all(fd, epoch_answer(request));
    } else {
      proven = request.find("sealed_payload") != nullptr;
      (void)os::send_all(fd, transfer_protocol::peer_response_to_json(PeerResponse{PeerResponse::Error{
                                 string_member(request, "request_id"), "pairing request was not accepted"}}) +
                                 "\n");
    }
  });
  auto alpha = start("alpha");
  const std::string key = transfer_crypto::encode_public_key(transfer_crypto::random_key_pair().public_key);
  const json::Value upserted = ask(*alpha, fmt::format(R"({{"type":"upsert_external_peer","request_id":"u","peer":{{"peer_id":"ext","display_name":"E","endpoint":"127.0.0.1:{}","public_key":"{}","accepting_transfers":true,"protocol_version":1}}}})",
                                                       cutting.port(), key));
  ASSERT_EQ(string_member(upserted, "type"), "upsert_external_peer") << string_member(upserted, "message");
  const json::Value answer = ask(*alpha, pairing_line("p1", "ext"));
  EXPECT_EQ(string_member(answer, "message"), "protocol error: pairing request was not accepted") << json::to_string(answer);
  std::lock_guard lock(mu);
  EXPECT_EQ(asked, (std::vector<std::string>{"get_authenticated_request_epoch", "get_authenticated_request_epoch",
                                              "start_pairing", "start_pairing"}));
  EXPECT_TRUE(proven);
}

// A listening socket on loopback; connections wait in its backlog until
// someone accepts them (a silent peer when nobody does).
class SilentListener {
 public:
  SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_.get(), 8), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  int fd() const { return fd_.get(); }
  std::uint16_t port() const { return port_; }

 private:
  os::Fd fd_;
  std::uint16_t port_ = 0;
};

// A listener standing in for "beta": reads each connection's line and answers
// what the case makes of it, until it goes; one that `gives_epoch` gives its
// owner epoch to whoever asks first (a pairing initiator proves its key for it).
class ScriptedResponder {
 public:
  explicit ScriptedResponder(std::function<std::string(const json::Value&)> answer, bool gives_epoch = false) {
    thread_ = std::thread([this, answer = std::move(answer), gives_epoch] {
      for (;;) {
        os::Fd c(::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC));
        if (c.get() < 0) return;  // shut down
        std::string line;
        char ch;
        while (::recv(c.get(), &ch, 1, 0) == 1 && ch != '\n') line.push_back(ch);
        const json::Value request = parse_line(line);
        if (gives_epoch && string_member(request, "type") == "get_authenticated_request_epoch") {
          (void)os::send_all(c.get(), epoch_answer(request));
          continue;
        }
        (void)os::send_all(c.get(), answer(request));
      }
    });
  }
  ~ScriptedResponder() {
    ::shutdown(listener_.fd(), SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t port() const { return listener_.port(); }

 private:
  SilentListener listener_;
  std::thread thread_;
};

TEST_F(PeerTest, PairingStoresTheAnsweringPeerOnlyWhenItsAnswerHoldsTogether) {
  const std::string announced_key = transfer_crypto::encode_public_key(transfer_crypto::random_key_pair().public_key);
  const std::string other_key = transfer_crypto::encode_public_key(transfer_crypto::random_key_pair().public_key);
  auto alpha = start("alpha");
  struct Case {
    std::string name;
    std::function<std::string(const json::Value&)> answer;
    std::string error;
  };
  // The answer a real beta with `key` would give, with one thing changed.
  const auto answer = [&](std::string key, std::string code_key, std::string id_suffix, std::string name = "B") {
    return [=](const json::Value& request) {
      const std::string code = transfer_stores::pairing_verification_code(
          string_member(request, "source_peer_id"), string_member(request, "source_public_key"), "beta", code_key);
      return fmt::format(
          R"({{"type":"start_pairing","request_id":"{}{}","peer":{{"peer_id":"beta","display_name":"{}","public_key":"{}","capabilities_json":"{{}}"}},"verification_code":"{}"}})"
          "\n",
          string_member(request, "request_id"), id_suffix, name, key, code);
    };
  };
  const Case cases[] = {
      {"another key than the announced one", answer(other_key, other_key, ""),
       fmt::format("protocol error: mismatched public key in pairing response: expected {}, got {}", announced_key,
                   other_key)},
      {"a code made with another key", answer(announced_key, other_key, ""),
       "protocol error: mismatched verification code in pairing response: expected "},
      {"another request id", answer(announced_key, announced_key, "x"),
       "protocol error: mismatched request id in pairing response: expected "},
      {"a name longer than mDNS carries", answer(announced_key, announced_key, "", std::string(243, 'n')),
       "protocol error: pairing peer display name exceeds 242 bytes (received 243)"},
      {"no answer", [](const json::Value&) { return std::string(); },
       "protocol error: peer beta closed the connection without a response"},
  };
  int n = 0;
  for (const auto& c : cases) {
    ScriptedResponder responder(c.answer, true);
    ASSERT_TRUE(transfer_discovery::publish_peer_registry_entry(
                    state(), {"beta", "B", fmt::format("127.0.0.1:{}", responder.port()),
                              static_cast<std::uint32_t>(::getpid()), announced_key, 5, true})
                    .has_value());
    const json::Value got = ask(*alpha, pairing_line(fmt::format("s{}", ++n), "beta"));
    EXPECT_TRUE(string_member(got, "message").starts_with(c.error)) << c.name << ": " << string_member(got, "message");
    EXPECT_FALSE(std::filesystem::exists(transfer_stores::trusted_peers_path(state(), "alpha"))) << c.name;
  }
}

// A display name is at most what the mDNS record carries (242 bytes), wherever
// it comes from: a pairing request (the desktop is not prompted), an external
// peer, another node's registry entry.
TEST_F(PeerTest, DisplayNamesLongerThanMdnsCarriesAreRefused) {
  auto beta = start("beta");
  const std::string key = transfer_crypto::encode_public_key(transfer_crypto::random_key_pair().public_key);
  const auto pairing = [&](const std::string& from, std::size_t name_bytes) {
    return transfer_protocol::peer_request_to_json(PeerRequest{PeerRequest::StartPairing{
               "s-" + from, from, std::string(name_bytes, 'n'), key, "{}", std::nullopt}}) +
           "\n";
  };
  EXPECT_EQ(round_trip(beta->port, pairing("p1", 243)),
            R"x({"type":"error","request_id":"s-p1","message":"protocol error: pairing peer display name exceeds 242 bytes (received 243)"})x"
            "\n");
  EXPECT_EQ(string_member(parse_line(round_trip(beta->port, pairing("p2", 60'000))), "message"),
            "protocol error: pairing peer display name exceeds 242 bytes (received 60000)");
  // A pairing request line holds 65,536 bytes at most: a longer one gets no answer.
  EXPECT_EQ(round_trip(beta->port, pairing("p4", 7 << 20)), "");
  Raw fits(beta->port);
  fits.send(pairing("p3", 242));
  const json::Value requested = beta->next("pairing_requested");
  EXPECT_EQ(string_member(requested, "peer_id"), "p3");  // the only prompt
  EXPECT_EQ(string_member(requested, "display_name"), std::string(242, 'n'));

  const auto upsert = [&](const std::string& id, std::size_t name_bytes) {
    return string_member(
        ask(*beta, R"({"type":"upsert_external_peer","request_id":"u-)" + id + R"(","peer":{"peer_id":")" + id +
                       R"(","display_name":")" + std::string(name_bytes, 'e') +
                       R"(","endpoint":"127.0.0.1:9","public_key":")" + key +
                       R"(","accepting_transfers":true,"protocol_version":1}})"),
        "message");
  };
  EXPECT_EQ(upsert("x1", 243), "invalid runtime config: external peer display name exceeds 242 bytes (received 243)");
  EXPECT_EQ(upsert("x2", 242), "");

  // Registry entries of live processes: the one with the longer name is
  // dropped like any unusable entry.
  for (const auto& [id, name_bytes] : {std::pair{"r1", 243}, std::pair{"r2", 242}}) {
    ASSERT_TRUE(transfer_discovery::publish_peer_registry_entry(
                    state(), {id, std::string(static_cast<std::size_t>(name_bytes), 'r'), "127.0.0.1:9",
                              static_cast<std::uint32_t>(::getpid()), key, 5, true})
                    .has_value());
  }
  const json::Value listed = ask(*beta, R"({"type":"list_peers","request_id":"l"})");
  std::vector<std::string> ids;
  for (const json::Value& peer : listed.find("peers")->as_array()) ids.push_back(string_member(peer, "peer_id"));
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"r2", "x2"})) << json::to_string(listed);
  EXPECT_FALSE(std::filesystem::exists(transfer_discovery::registry_entry_path(state(), "r1")));
}

TEST_F(PeerTest, ARequestToASilentPeerHoldsTheOnlyPermitUntilItsDeadline) {
  // "x" is discovered (its registry entry names this process) and trusted by
  // alpha, and never answers: asking it for its task snapshot waits out the
  // peer request deadline (1 s here, 15 s unless a test shortens it).
  SilentListener silent;
  const std::string key = transfer_crypto::encode_public_key(transfer_crypto::random_key_pair().public_key);
  ASSERT_TRUE(transfer_discovery::publish_peer_registry_entry(
                  state(), {"x", "X", fmt::format("127.0.0.1:{}", silent.port()),
                            static_cast<std::uint32_t>(::getpid()), key, 5, true})
                  .has_value());
  const transfer_protocol::PeerRecord record{"x", "X", key, std::string(transfer_protocol::local_capabilities_json()),
                                             "2025-01-01T00:00:00+00:00", std::nullopt, std::nullopt};
  ASSERT_TRUE(transfer_stores::store_trusted_peer(transfer_stores::trusted_peers_path(state(), "alpha"), record));
  auto alpha = start("alpha", {{"ORVEL_TRANSFER_CONTROL_MAX_IN_FLIGHT", "1"},
                               {"ORVEL_TRANSFER_TEST_PEER_REQUEST_TIMEOUT_MS", "1000"}});

  // A permit goes back just after its answer line, so the first request of an
  // attempt may still find the permit of the one before: then it is refused
  // at once and the attempt starts again.
  constexpr std::string_view kFull = "too many transfer controls are already in flight";
  std::map<std::string, std::pair<json::Value, std::string>> answers;  // id to the answer and its line
  std::string slow, meanwhile;
  std::chrono::steady_clock::duration took{};
  for (int attempt = 0; attempt < 100; ++attempt) {
    slow = fmt::format("slow-{}", attempt);
    meanwhile = fmt::format("meanwhile-{}", attempt);
    answers.clear();
    const auto sent = std::chrono::steady_clock::now();
    alpha->process->write(fmt::format(R"({{"type":"list_peer_task_snapshots","request_id":"{}"}})" "\n"
                                      R"({{"type":"list_peers","request_id":"{}"}})" "\n",
                                      slow, meanwhile));
    while (answers.size() < 2) {
      auto line = alpha->process->read_line();
      ASSERT_TRUE(line.has_value()) << alpha->process->stderr_text();
      json::Value v = parse_line(*line);
      const std::string id = string_member(v, "request_id");
      answers[id] = {std::move(v), *line};
    }
    took = std::chrono::steady_clock::now() - sent;
    if (string_member(answers[slow].first, "message") != kFull) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(string_member(answers[meanwhile].first, "message"), kFull) << answers[meanwhile].second;
  const json::Value& answer = answers[slow].first;
  EXPECT_GE(took, 1000ms);
  EXPECT_EQ(string_member(answer, "type"), "list_peer_task_snapshots") << answers[slow].second;
  const json::Value* issues = answer.find("issues");
  ASSERT_TRUE(issues && issues->is_array() && issues->as_array().size() == 1u) << answers[slow].second;
  EXPECT_EQ(string_member(issues->as_array()[0], "peer_id"), "x");
  EXPECT_EQ(string_member(issues->as_array()[0], "message"), "peer request to x timed out after 1000ms");
}

// Bytes that arrived on the node's side of a loopback connection and that the
// node has not read yet (/proc/net/tcp's rx_queue); nothing when not listed.
std::optional<std::size_t> unread_bytes(std::uint16_t node_port, std::uint16_t client_port) {
  std::istringstream table(test_support::read_file("/proc/net/tcp"));
  std::string row;
  std::getline(table, row);  // the heading
  while (std::getline(table, row)) {
    std::istringstream fields(row);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    const auto port = [](const std::string& address) { return std::stoul(address.substr(address.find(':') + 1), nullptr, 16); };
    if (port(local) == node_port && port(remote) == client_port) {
      return std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
  }
  return std::nullopt;
}

TEST_F(PeerTest, RequestLinesOfAllConnectionsShareOneByteBudget) {
  // 200,000 bytes for the lines of all connections (256 MiB unless a test
  // lowers it), half of them for one address, past each line's own first
  // 64 KiB: lines counting 90,000 bytes from addresses 2 and 3 are held; a
  // second one from 2 would pass its half and is closed without a byte; one
  // from address 4 is refused too while the two are arriving, and once they
  // have stalled (nothing for four seconds) it cuts off the older of the two
  // (each holding more than 4 would), which is closed without a byte as well.
  auto beta = start("beta", {{"ORVEL_TRANSFER_TEST_REQUEST_LINE_BUDGET", "200000"},
                             {"ORVEL_TRANSFER_TEST_PEER_REQUEST_TIMEOUT_MS", "60000"}});
  std::string head = R"({"type":"close_task","request_id":"b","x":")";
  head.resize(65'536 + 90'000, 'a');
  const std::string tail = "\"}\n";
  // Each next step once the node has read all of a line's bytes (none left in
  // the node's receive queue of that connection).
  const auto held = [&](Raw& raw) {
    return test_support::wait_for([&] { return unread_bytes(beta->port, raw.local_port()) == 0; });
  };
  const auto refused = [](Raw& raw) {
    auto [got, closed] = raw.read_all();
    EXPECT_TRUE(closed);
    EXPECT_EQ(got, "");
  };
  Raw a(beta->port, "127.0.0.2");
  a.send(head);
  EXPECT_TRUE(held(a));
  Raw b(beta->port, "127.0.0.3");
  b.send(head);
  EXPECT_TRUE(held(b));
  const auto sent = std::chrono::steady_clock::now();
  Raw a_again(beta->port, "127.0.0.2");
  a_again.send(head);
  refused(a_again);
  if (std::chrono::steady_clock::now() - sent < 900ms) {
    Raw early(beta->port, "127.0.0.4");
    early.send(head);
    refused(early);
  }
  // Stalled: what a line moved lately is what came in the last four seconds.
  std::this_thread::sleep_until(sent + 5000ms);
  Raw c(beta->port, "127.0.0.4");
  c.send(head);
  refused(a);
  for (Raw* raw : {&b, &c}) {
    raw->send(tail);
    auto [answer, ended] = raw->read_all();
    EXPECT_TRUE(ended);
    EXPECT_TRUE(answer.starts_with(R"({"type":"error","request_id":"b")")) << answer.substr(0, 200);
  }
  // Their bytes went back with their requests: a line as long is read again.
  EXPECT_TRUE(round_trip(beta->port, head + tail).starts_with(R"({"type":"error","request_id":"b")"));
}

TEST_F(PeerTest, PendingPairingPromptsAreCappedAndOnePerInitiatorAndKey) {
  // Three prompts at most here (256 unless a test lowers it); each waits for
  // the desktop's decision (60 s here).
  auto beta = start("beta", {{"ORVEL_TRANSFER_TEST_PENDING_PAIRING_CAPACITY", "3"},
                             {"ORVEL_TRANSFER_TEST_PEER_REQUEST_TIMEOUT_MS", "60000"}});
  const auto key = [] { return transfer_crypto::encode_public_key(transfer_crypto::random_key_pair().public_key); };
  const auto request = [](const std::string& from, const std::string& with_key, const std::string& id) {
    return transfer_protocol::peer_request_to_json(
               PeerRequest{PeerRequest::StartPairing{id, from, "Node " + from, with_key, "{}", std::nullopt}}) +
           "\n";
  };
  std::vector<std::unique_ptr<Raw>> waiting;
  std::vector<std::string> prompt;  // pairing ids, as they came
  int address = 2;
  const auto pend = [&](const std::string& from, const std::string& with_key) {
    waiting.push_back(std::make_unique<Raw>(beta->port, fmt::format("127.0.0.{}", address++).c_str()));
    waiting.back()->send(request(from, with_key, "s-" + from));
    const json::Value requested = beta->next("pairing_requested");
    EXPECT_EQ(string_member(requested, "peer_id"), from);
    prompt.push_back(string_member(requested, "request_id"));
  };
  const std::string p1_key = key();
  pend("p1", p1_key);
  EXPECT_EQ(string_member(parse_line(round_trip(beta->port, request("p1", p1_key, "again"))), "message"),
            "protocol error: a pairing request from peer p1 is already pending");
  // The same name under another key is another initiator: it waits too.
  pend("p1", key());
  pend("p2", key());
  EXPECT_EQ(string_member(parse_line(round_trip(beta->port, request("p3", key(), "s3"))), "message"),
            "pending pairing request capacity 3 is exhausted");

  // A decision frees its place.
  EXPECT_EQ(string_member(ask(*beta, fmt::format(R"({{"type":"reject_pairing","request_id":"r","pairing_request_id":"{}"}})",
                                                 prompt[0])),
                          "type"),
            "reject_pairing");
  EXPECT_EQ(string_member(parse_line(waiting[0]->read_all().first), "message"), "pairing request was not accepted");
  Raw third(beta->port, "127.0.0.9");
  third.send(request("p3", key(), "s3"));
  EXPECT_EQ(string_member(beta->next("pairing_requested"), "peer_id"), "p3");
}

// ---------------------------------------------------------------- hostile input

std::size_t open_descriptors(pid_t pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid))) ++n;
  return n;
}

// Its sockets alone: the sanitizers open pipes of their own now and then.
std::size_t open_sockets(pid_t pid) {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid))) {
    std::error_code gone;
    n += std::filesystem::read_symlink(entry.path(), gone).string().starts_with("socket:") ? 1 : 0;
  }
  return n;
}

std::size_t resident_kib(pid_t pid) {
  const std::string status = test_support::read_file(fmt::format("/proc/{}/status", pid));
  const std::size_t at = status.find("VmRSS:");
  return at == std::string::npos ? 0 : std::stoul(status.substr(at + 6));
}

// Request lines of every shape a listener sees, mutated at random: cut
// short, bytes flipped, invalid UTF-8, deep nesting, far too long, members
// of the wrong type, random bytes, no line end.
class HostileLines {
 public:
  explicit HostileLines(std::uint32_t seed) : rng_(seed) {}

  std::string next() {
    static const std::string seeds[] = {
        R"({"type":"get_authenticated_request_epoch","request_id":"e"})",
        R"({"type":"read_task_file","request_id":"r","requester_peer_id":"alpha","task_id":"t","path":"p","sealed_payload":"x"})",
        R"({"type":"close_task","request_id":"c","requester_peer_id":"x","task_id":"t"})",
        R"({"type":"submit_transfer_payload","request_id":"s","transfer_id":"t","sealed_payload":"{"version":1}"})",
        R"({"type":"prepare_transfer","request_id":"p","source_peer_id":"x","sealed_payload":"y"})",
        R"({"type":"send_session_input","request_id":"i","requester_peer_id":"x","session_id":"s","data":[104,105]})",
        R"({"type":"read_task_directory","request_id":"d","requester_peer_id":"x","task_id":"t","path":"/","show_all_files":true,"offset":0,"limit":10})",
        R"({"type":"observe_companion","request_id":"o","requester_peer_id":"x","sealed_payload":"z"})",
        R"({"type":"fetch_transfer_artifact","request_id":"f","transfer_id":"t","requester_peer_id":"x","sealed_payload":"z"})",
        R"({"type":"get_task_snapshot","request_id":"g","requester_peer_id":"alpha"})",
    };
    std::string line = seeds[pick(std::size(seeds))];
    switch (pick(10)) {
      case 0: break;
      case 1: line.resize(pick(line.size())); break;
      case 2:
        for (int i = 0, n = 1 + static_cast<int>(pick(4)); i < n; ++i) line[pick(line.size())] = static_cast<char>(pick(256));
        break;
      case 3: {
        static const std::string bad[] = {"\xff", "\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82"};
        line.insert(pick(line.size()), bad[pick(std::size(bad))]);
        break;
      }
      case 4: {
        const std::size_t depth = 100 + pick(100'000);
        line = R"({"type":"close_task","x":)" + std::string(depth, '[') + std::string(pick(2) ? depth : 0, ']') + "}";
        break;
      }
      case 5:
        // Far too long: mostly untyped; now and then typed past 8 MiB.
        line = pick(500) == 0 ? R"({"type":"close_task","x":")" + std::string(8'500'000, 'a') + "\"}"
                              : std::string(65'537 + pick(10'000), 'a');
        break;
      case 6: {
        static const std::string wrong[] = {"5", "[]", "{}", "null", "-1.5e400", "true", "\"\\ud800\""};
        const std::size_t colon = line.find(':', pick(line.size()));
        if (colon != std::string::npos) {
          const std::size_t end = line.find_first_of(",}", colon);
          line.replace(colon + 1, end == std::string::npos ? 0 : end - colon - 1, wrong[pick(std::size(wrong))]);
        }
        break;
      }
      case 7:
        line.resize(pick(300));
        for (char& c : line) c = static_cast<char>(pick(256));
        break;
      case 8: return line;  // no line end: the connection ends first
      case 9: line = " \t" + line + " \r"; break;
    }
    return line + "\n";
  }

 private:
  std::size_t pick(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  std::mt19937 rng_;
};

TEST_F(PeerTest, HostileLinesFromManyClientsLeaveTheListenerServing) {
  auto beta = start("beta", {{"ORVEL_TRANSFER_TEST_PEER_REQUEST_TIMEOUT_MS", "2000"}});
  const pid_t pid = beta->process->pid();
  const std::string epoch_request = R"({"type":"get_authenticated_request_epoch","request_id":"e"})" "\n";
  for (int i = 0; i < 100; ++i) (void)round_trip(beta->port, epoch_request);
  const std::size_t descriptors = open_descriptors(pid);
  const std::size_t resident = resident_kib(pid);

  // 100,000 lines (fewer under the sanitizers) from 32 clients at once, one
  // connection each; every connection must end.
  const auto total = static_cast<std::size_t>(test_support::rounds(100'000, 4'000, "ORVEL_PEER_HOSTILE_LINES"));
  std::atomic<std::size_t> sent{0}, hung{0};
  std::vector<std::thread> clients;
  for (std::uint32_t t = 0; t < 32; ++t) {
    clients.emplace_back([&, t] {
      HostileLines lines(t + 1);
      while (sent++ < total) {
        Raw raw(beta->port);
        raw.send(lines.next());
        raw.close_write();
        if (!raw.read_all(60s).second) ++hung;
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(hung.load(), 0u);

  // Still serving, and back to what it held before.
  EXPECT_TRUE(round_trip(beta->port, epoch_request).starts_with(R"({"type":"authenticated_request_epoch")"));
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (open_descriptors(pid) > descriptors && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LE(open_descriptors(pid), descriptors);
  // The sanitizers' allocators keep freed memory in quarantine: memory is
  // judged in the optimised build only.
  if (!test_support::kSanitized) {
    EXPECT_LE(resident_kib(pid), resident + 16 * 1024) << "resident KiB before: " << resident;
  }
  beta->process->close_input();
  EXPECT_EQ(beta->process->wait(), 0) << beta->process->stderr_text();
}

TEST_F(PeerTest, TheListenerAcceptsAgainOnceDescriptorsAreFree) {
#if defined(__SANITIZE_ADDRESS__)
  // The undefined-behaviour checker probes memory through a pipe: out of
  // descriptors, it reports every virtual call as a bad one.
  GTEST_SKIP() << "needs descriptors the undefined-behaviour checker would take";
#endif
  auto beta = start("beta", {{"ORVEL_TRANSFER_TEST_PEER_REQUEST_TIMEOUT_MS", "2000"}});
  const pid_t pid = beta->process->pid();
  // Room for two more descriptors: a few silent clients take them, the rest
  // wait in the backlog while accepting fails.
  const rlimit low{open_descriptors(pid) + 2, open_descriptors(pid) + 2};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &low, nullptr), 0);
  std::vector<std::unique_ptr<Raw>> silent;
  constexpr std::size_t silent_count = 8;
  for (std::size_t i = 0; i < silent_count; ++i) silent.push_back(std::make_unique<Raw>(beta->port));
  const auto seen = [&](std::string_view what) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (beta->process->stderr_text().find(what) == std::string::npos && std::chrono::steady_clock::now() < end) {
      (void)beta->process->read_line(100ms);  // collects standard error meanwhile
    }
    return beta->process->stderr_text().find(what) != std::string::npos;
  };
  EXPECT_TRUE(seen("[task-transfer] peer listener cannot accept connections: Too many open files; retrying every 100 ms"));
  silent.clear();
  EXPECT_EQ(round_trip(beta->port, R"({"type":"get_authenticated_request_epoch","request_id":"e"})" "\n").substr(0, 37),
            R"({"type":"authenticated_request_epoch")");
  EXPECT_TRUE(seen("[task-transfer] peer listener accepts connections again after "));
  // One line when a run of failures starts and one when it ends, not one per
  // attempt (one every 100 ms).
  const std::string err = beta->process->stderr_text();
  const auto count = [&](std::string_view what) {
    std::size_t n = 0;
    for (auto at = err.find(what); at != std::string::npos; at = err.find(what, at + 1)) ++n;
    return n;
  };
  // (The limit is still low: a run may have begun again since.)
  EXPECT_LE(count("accepts connections again"), count("cannot accept connections")) << err;
  EXPECT_LE(count("cannot accept connections"), count("accepts connections again") + 1) << err;
  EXPECT_LE(count("cannot accept connections"), silent_count) << err;
}

// ---------------------------------------------------------------- authentication

// The test speaks for "alpha": alpha's identity, a registry entry naming this
// process (so beta finds alpha among the discovered peers) and, once trusted,
// beta's trusted-peer record of alpha. Requests are sealed here with alpha's key.
class AuthTest : public PeerTest {
 protected:
  void start_beta(const Env& extra = {}) {
    beta_ = start("beta", extra);
    auto key = transfer_crypto::decode_public_key(beta_->public_key);
    ASSERT_TRUE(key.has_value());
    beta_key_ = *key;
    epoch_ = string_member(parse_line(round_trip(beta_->port, R"({"type":"get_authenticated_request_epoch","request_id":"e"})" "\n")),
                  "epoch");
    ASSERT_EQ(epoch_.size(), 22u);
  }

  void SetUp() override {
    auto alpha = transfer_stores::load_or_create_transfer_identity(state(), "alpha");
    ASSERT_TRUE(alpha.has_value());
    alpha_ = std::move(*alpha);
    ASSERT_TRUE(transfer_discovery::publish_peer_registry_entry(
                    state(), {"alpha", "Alpha", "127.0.0.1:9", static_cast<std::uint32_t>(::getpid()),
                              transfer_crypto::encode_public_key(alpha_.public_key), 5, true})
                    .has_value());
  }

  // A node of this user's the test speaks for: its identity, announced in
  // the registry.
  transfer_crypto::NodeKeyPair registered_peer(const std::string& id) {
    auto keys = transfer_stores::load_or_create_transfer_identity(state(), id);
    EXPECT_TRUE(keys.has_value());
    EXPECT_TRUE(transfer_discovery::publish_peer_registry_entry(
                    state(), {id, id, "127.0.0.1:9", static_cast<std::uint32_t>(::getpid()),
                              transfer_crypto::encode_public_key(keys->public_key), 5, true})
                    .has_value());
    return std::move(*keys);
  }

  // Another paired peer the test speaks for: registered, and trusted by beta.
  transfer_crypto::NodeKeyPair paired_peer(const std::string& id) {
    transfer_crypto::NodeKeyPair keys = registered_peer(id);
    const transfer_protocol::PeerRecord record{id, id, transfer_crypto::encode_public_key(keys.public_key),
                                               std::string(transfer_protocol::local_capabilities_json()),
                                               "2025-01-01T00:00:00+00:00", std::nullopt, std::nullopt};
    EXPECT_TRUE(transfer_stores::store_trusted_peer(transfer_stores::trusted_peers_path(state(), "beta"), record));
    return keys;
  }

  void trust_alpha() {
    const transfer_protocol::PeerRecord record{"alpha", "Alpha", transfer_crypto::encode_public_key(alpha_.public_key),
                                               std::string(transfer_protocol::local_capabilities_json()),
                                               "2025-01-01T00:00:00+00:00", std::nullopt, std::nullopt};
    ASSERT_TRUE(transfer_stores::store_trusted_peer(transfer_stores::trusted_peers_path(state(), "beta"), record));
  }

  static std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
  }

  json::Value payload(std::string_view action, std::string_view request_id) const {
    json::Value v = json::Value::object();
    v.set("action", json::Value(action));
    v.set("request_id", json::Value(request_id));
    v.set("owner_epoch", json::Value(epoch_));
    v.set("issued_at_unix_ms", json::Value(now_ms()));
    v.set("task_id", json::Value("t1"));
    v.set("path", json::Value("a.txt"));
    return v;
  }

  std::string seal(const json::Value& v, const transfer_crypto::NodeKeyPair* by = nullptr) const {
    auto sealed = transfer_crypto::seal_json(by ? *by : alpha_, beta_key_, v);
    EXPECT_TRUE(sealed.has_value());
    return sealed.value_or("");
  }

  static std::string line(PeerRequest request) { return transfer_protocol::peer_request_to_json(request) + "\n"; }

  std::string read_file(std::string_view id, std::optional<std::string> sealed) const {
    return line(PeerRequest{PeerRequest::ReadTaskFile{std::string(id), "alpha", "t1", "a.txt", std::move(sealed)}});
  }

  std::string snapshot(std::string_view id) const {
    return line(PeerRequest{PeerRequest::GetTaskSnapshot{std::string(id), "alpha", seal(payload("get_task_snapshot", id))}});
  }

  std::string close(std::string_view id) const {
    return line(PeerRequest{PeerRequest::CloseTask{std::string(id), "alpha", "t1", seal(payload("close_task", id))}});
  }

  std::string answer(const std::string& request) const { return string_member(parse_line(round_trip(beta_->port, request)), "message"); }

  std::string record_file(std::string_view action, std::string_view id) const {
    const auto settings = transfer_stores::replay_store_paths(state(), "beta", {}, {}, 0, 0, 0);
    return settings.store_dir + "/authenticated-peer-requests/" +
           transfer_stores::replay_record_file_name(fmt::format("alpha\n{}\n{}", action, id));
  }

  transfer_crypto::NodeKeyPair alpha_;
  std::unique_ptr<Node> beta_;
  transfer_crypto::PublicKey beta_key_{};
  std::string epoch_;
};

// Authenticated and bound, the request then needs the desktop server, which
// these nodes are not given.
constexpr std::string_view kNotServedYet = "protocol error: Orvel server port is not configured";

TEST_F(AuthTest, OnlyTrustedPeersGetTheirRequestsOpened) {
  start_beta();
  EXPECT_EQ(answer(read_file("q1", seal(payload("read_task_file", "q1")))), "protocol error: peer alpha is not trusted");
  EXPECT_EQ(answer(line(PeerRequest{PeerRequest::ReadTaskFile{"q2", "ghost", "t1", "a.txt", std::nullopt}})),
            "peer not found: ghost");
  trust_alpha();
  EXPECT_EQ(answer(read_file("q3", seal(payload("read_task_file", "q3")))), kNotServedYet);
}

TEST_F(AuthTest, OneAddressGetsAShareOfTheListenerAndAnotherPeerIsServed) {
  // Idle connections keep their places for the request timeout (60 s here,
  // longer than the test takes).
  start_beta({{"ORVEL_TRANSFER_TEST_PEER_REQUEST_TIMEOUT_MS", "60000"}});
  trust_alpha();
  const auto closed_now = [](Raw& raw) { return raw.read_all(10ms).second; };
  // 32 idle connections from one address: 16 are kept (the address's share of
  // the 32), the others closed at once without a byte.
  std::vector<std::unique_ptr<Raw>> idle;
  for (int i = 0; i < 32; ++i) idle.push_back(std::make_unique<Raw>(beta_->port, "127.0.0.2"));
  // The trusted peer, from another address, is served at once: the kept ones
  // hold places, and no serving turn while they send nothing.
  const auto sent = std::chrono::steady_clock::now();
  EXPECT_EQ(answer(read_file("q1", seal(payload("read_task_file", "q1")))), kNotServedYet);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 15s);
  const auto count_closed = [&] {
    std::size_t n = 0;
    for (auto& raw : idle) n += closed_now(*raw) ? 1 : 0;
    return n;
  };
  EXPECT_TRUE(test_support::wait_for([&] { return count_closed() >= 16; }));
  EXPECT_EQ(count_closed(), 16u);
  for (auto& raw : idle) EXPECT_EQ(raw->read_all(10ms).first, "");
  // The address gets no more than its share: one more takes the place of its
  // oldest idle connection. A third address is served.
  Raw more(beta_->port, "127.0.0.2");
  EXPECT_TRUE(test_support::wait_for([&] { return count_closed() >= 17; }));
  EXPECT_EQ(count_closed(), 17u);
  EXPECT_FALSE(more.closed_now());
  Raw third(beta_->port, "127.0.0.3");
  third.send(read_file("q2", seal(payload("read_task_file", "q2"))));
  EXPECT_EQ(string_member(parse_line(third.read_all().first), "message"), kNotServedYet);
}

// A crowd from a few addresses holds what the listener lets it, its
// connections idle (sending nothing), slow (a line that never ends) or asking
// to pair (waiting for a user who never answers), for longer than the test
// takes (the request time-out is a minute here): a paired peer from another
// address is still served at once, with no wait for the crowd's time-outs.
// When the crowd is larger than the table, every address keeps a share.
// Pairings wait outside the table, two of one address, the others refused.
TEST_F(AuthTest, AFewAddressesCannotCrowdOutAPairedPeer) {
  start_beta({{"ORVEL_TRANSFER_TEST_PEER_REQUEST_TIMEOUT_MS", "60000"}});
  trust_alpha();
  const pid_t pid = beta_->process->pid();
  enum class Kind { Idle, Slow, Pairing };
  struct Case {
    std::string name;
    Kind kind;
    int addresses;
    int per_address;
  };
  // (Pairing last: its waits hold their places to the end of the test.)
  const Case cases[] = {
      {"idle, 8 addresses", Kind::Idle, 8, 16},
      {"slow, 2 addresses at their share of turns", Kind::Slow, 2, 8},
      {"slow, 8 addresses", Kind::Slow, 8, 16},
      {"pairing, 8 addresses", Kind::Pairing, 8, 16},
  };
  struct Member {
    int address;
    std::unique_ptr<Raw> raw;
  };
  const auto closed = [](Member& m) { return m.raw->closed_now(); };
  const std::size_t descriptors = open_descriptors(pid);
  int serial = 0;
  for (const auto& c : cases) {
    // The crowd before has gone.
    ASSERT_TRUE(test_support::wait_for([&] { return open_descriptors(pid) <= descriptors; })) << c.name;
    std::vector<Member> crowd;
    for (int a = 0; a < c.addresses; ++a) {
      for (int i = 0; i < c.per_address; ++i) {
        auto raw = std::make_unique<Raw>(beta_->port, fmt::format("127.0.0.{}", a + 2).c_str());
        if (c.kind == Kind::Slow) raw->send(R"({"type":"get_authenticated_request_epoch",)");
        if (c.kind == Kind::Pairing) {
          const std::string id = fmt::format("crowd-{}", serial++);
          const std::string key = transfer_crypto::encode_public_key(transfer_crypto::random_key_pair().public_key);
          raw->send(line(PeerRequest{PeerRequest::StartPairing{id, id, id, key, "{}", std::nullopt}}));
        }
        crowd.push_back({a, std::move(raw)});
      }
    }
    // The node has taken every connection: those it kept (32 at most, or two
    // pairings an address) are open on its side, the others closed (a
    // pairing refused is answered first; one that had not come whole when
    // a newcomer came may have given way to it).
    const std::size_t kept = c.kind == Kind::Pairing ? static_cast<std::size_t>(c.addresses) * 2
                                                     : std::min<std::size_t>(crowd.size(), 32);
    const auto count_open = [&] {
      std::size_t n = 0;
      for (auto& m : crowd) n += closed(m) ? 0 : 1;
      return n;
    };
    ASSERT_TRUE(test_support::wait_for([&] {
      const std::size_t open = count_open();
      return (c.kind == Kind::Pairing ? open <= kept : open == kept) && open_descriptors(pid) >= descriptors + open;
    })) << c.name << ": " << count_open() << " open";

    const std::string id = fmt::format("q{}", serial++);
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_EQ(answer(read_file(id, seal(payload("read_task_file", id)))), kNotServedYet) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 15s) << c.name;
    if (crowd.size() > kept) {
      std::map<int, std::size_t> open;
      for (auto& m : crowd) open[m.address] += closed(m) ? 0 : 1;
      for (int a = 0; a < c.addresses; ++a) {
        if (c.kind == Kind::Pairing) {
          EXPECT_LE(open[a], 2u) << c.name << ": address " << a;
        } else {
          EXPECT_GE(open[a], 3u) << c.name << ": address " << a;
        }
      }
    }
  }
}

// A line of many tiny values ("[]," is 3 bytes of text, and would be 32 bytes
// read) costs at most the limit of its kind to read, and what it made the node
// hold goes back once it is answered: after six such lines, one at a time and
// two at once, the node holds within 64 MiB of what it held idle, and a trusted
// peer is served throughout.
TEST_F(AuthTest, LinesOfTinyValuesGiveBackWhatTheyCostToRead) {
  // Reading such a line takes the sanitizers on a busy machine longer than the
  // request time-out of 15 s, which would close the connection unanswered.
  start_beta({{"ORVEL_TRANSFER_TEST_PEER_REQUEST_TIMEOUT_MS", "600000"}});
  trust_alpha();
  const pid_t pid = beta_->process->pid();
  const auto trusted = [this](const std::string& id) { return answer(read_file(id, seal(payload("read_task_file", id)))); };
  for (int i = 0; i < 20; ++i) EXPECT_EQ(trusted(fmt::format("warm{}", i)), kNotServedYet);
  const std::size_t idle = resident_kib(pid);

  std::string tiny =
      R"({"type":"submit_transfer_payload","request_id":"x","transfer_id":"t","requester_peer_id":"q","sealed_payload":"s","x":[)";
  while (tiny.size() < (std::size_t(63) << 20)) tiny += "[],";
  tiny += "[]]}\n";
  std::atomic<bool> sending{true};
  std::atomic<int> served{0};
  // A request every 100 ms or so (as fast as it can, it would fill its share of
  // the replay table).
  std::thread peer([&] {
    for (int i = 0; sending; ++i) {
      const std::string got = trusted(fmt::format("q{}", i));
      EXPECT_EQ(got, kNotServedYet);
      if (got == kNotServedYet) ++served;
      std::this_thread::sleep_for(100ms);
    }
  });
  const auto send = [&] {
    Raw raw(beta_->port);
    raw.send(tiny);
    auto [got, closed] = raw.read_all(600s);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(string_member(parse_line(got), "message").starts_with(
        "values of the JSON text take more than 67108864 bytes at line 1 column "))
        << got;
  };
  // Each round takes the same paths: the sanitizers see them in one.
  for (int one = 0; one < test_support::rounds(2, 1); ++one) send();
  for (int pair = 0; pair < test_support::rounds(2, 1); ++pair) {
    std::thread a(send), b(send);
    a.join();
    b.join();
  }
  const int before = served;
  EXPECT_TRUE(test_support::wait_for([&] { return served > before; }));
  sending = false;
  peer.join();
  // The sanitizers' allocators keep freed memory in quarantine: memory is
  // judged in the optimised build only.
  if (!test_support::kSanitized) {
    EXPECT_TRUE(test_support::wait_for([&] { return resident_kib(pid) <= idle + 64 * 1024; }, 10s))
        << "resident KiB idle: " << idle << ", now: " << resident_kib(pid);
  }
}

TEST_F(AuthTest, PayloadsMustNameThisRequestThisRunAndATimeWithinTheWindow) {
  start_beta();
  trust_alpha();
  const auto other_key = transfer_crypto::random_key_pair();
  struct Case {
    std::string name;
    std::function<void(json::Value&)> change;  // none: the payload is left out
    std::string message;
    const transfer_crypto::NodeKeyPair* sealed_by = nullptr;
  };
  const auto issued = [](std::int64_t offset_ms) {
    return [offset_ms](json::Value& v) {
      v.set("issued_at_unix_ms", json::Value(static_cast<std::uint64_t>(static_cast<std::int64_t>(now_ms()) + offset_ms)));
    };
  };
  const auto member = [](std::string key, json::Value value) {
    return [key, value](json::Value& v) { v.set(key, value); };
  };
  const Case cases[] = {
      {"issued 290 s ago", issued(-290'000), std::string(kNotServedYet)},
      {"issued 301 s ago", issued(-301'000), "protocol error: stale authenticated read_task_file request"},
      {"issued 310 s ahead", issued(310'000),
       "protocol error: authenticated read_task_file request was issued too far in the future"},
      {"another run's epoch", member("owner_epoch", json::Value("AAAAAAAAAAAAAAAAAAAAAA")),
       "protocol error: authenticated read_task_file request targets a stale owner epoch"},
      {"another action", member("action", json::Value("close_task")),
       "protocol error: authenticated payload action does not match read_task_file"},
      {"another request id", member("request_id", json::Value("other")),
       "protocol error: authenticated payload request_id does not match outer request"},
      {"a fractional time", member("issued_at_unix_ms", json::Value(1.5)),
       "protocol error: authenticated read_task_file payload is missing issued_at_unix_ms"},
      {"a negative time", member("issued_at_unix_ms", json::Value(-1)),
       "protocol error: authenticated read_task_file payload is missing issued_at_unix_ms"},
      {"a time as text", member("issued_at_unix_ms", json::Value("1700000000000")),
       "protocol error: authenticated read_task_file payload is missing issued_at_unix_ms"},
      {"no payload", nullptr, "protocol error: read_task_file request is missing authenticated payload"},
      {"sealed by another key", [](json::Value&) {}, "crypto error: ", &other_key},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = fmt::format("q{}", ++n);
    std::optional<std::string> sealed;
    if (c.change) {
      json::Value v = payload("read_task_file", id);
      c.change(v);
      sealed = seal(v, c.sealed_by);
    }
    EXPECT_TRUE(answer(read_file(id, sealed)).starts_with(c.message)) << c.name;
  }
  // The same request again, within its window: refused as a replay.
  const std::string request = read_file("again", seal(payload("read_task_file", "again")));
  EXPECT_EQ(answer(request), kNotServedYet);
  EXPECT_EQ(answer(request), "protocol error: replayed authenticated read_task_file request");
}

TEST_F(AuthTest, TheReplayTableKeepsToItsBound) {
  // 8,192 as configured; fewer under the sanitizers, where every request costs more.
  const auto maximum = static_cast<std::size_t>(test_support::rounds(8192, 256));
  // One peer may fill it all here: its share is the whole table.
  start_beta({{"ORVEL_TRANSFER_TEST_AUTHENTICATED_REQUEST_MAXIMUM", std::to_string(maximum)},
              {"ORVEL_TRANSFER_TEST_AUTHENTICATED_REQUEST_PEER_SHARE", std::to_string(maximum)}});
  trust_alpha();
  std::atomic<std::size_t> next{0}, answered{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&] {
      for (std::size_t i = next++; i < maximum; i = next++) {
        if (string_member(parse_line(round_trip(beta_->port, snapshot(fmt::format("s{}", i)))), "type") == "task_snapshot") ++answered;
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(answered.load(), maximum);
  EXPECT_EQ(answer(snapshot("one-more")),
            fmt::format("authenticated request replay window is full (maximum {})", maximum));
  EXPECT_EQ(answer(snapshot("s0")), "protocol error: replayed authenticated get_task_snapshot request");
}

// A paired peer that fills its share of the replay table is refused alone:
// another peer's requests are served as before.
// ---------------------------------------------------------------- attacks on the share-out

// Paired probes (read_task_file from 127.0.0.1) one after another for `for_how_long`:
// how many were answered within 5 s, of how many, and the median time.
struct Probes {
  int served = 0;
  int total = 0;
  std::vector<double> ms;
  double median() {
    if (ms.empty()) return 0;
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
  }
  std::string missed;  // what the first probe not served got
  std::string text() {
    return fmt::format("{}/{} served, median {:.0f} ms{}", served, total, median(),
                       missed.empty() ? "" : "; first missed: " + missed);
  }
};

// Connections from `from` kept open by a thread of their own: each slot is
// opened again (and its opening sent: `opening`, or what `make` makes each
// time) whenever the node closes it.
class Crowd {
 public:
  // `reads`: whether its members read what the node answers (else their
  // small receive buffers leave it with the node).
  Crowd(std::uint16_t port, std::vector<std::string> from, std::string opening = "", bool reads = true)
      : Crowd(port, std::move(from), [opening] { return opening; }, reads) {}
  Crowd(std::uint16_t port, std::vector<std::string> from, std::function<std::string()> make, bool reads = true)
      : port_(port), from_(std::move(from)), opening_(std::move(make)), reads_(reads) {
    for (const auto& address : from_) slots_.push_back(open(address));
    thread_ = std::thread([this] {
      while (!stop_) {
        for (std::size_t i = 0; i < slots_.size() && !stop_; ++i) {
          if (reads_ ? !slots_[i]->closed_now() : !slots_[i]->gone_now()) continue;
          slots_[i] = open(from_[i]);
          ++reopened_;
        }
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  ~Crowd() {
    stop_ = true;
    thread_.join();
  }
  int reopened() const { return reopened_; }

 private:
  std::unique_ptr<Raw> open(const std::string& address) {
    auto raw = std::make_unique<Raw>(port_, address.c_str(), reads_ ? 0 : 4096);
    if (const std::string opening = opening_(); !opening.empty()) raw->send(opening);
    return raw;
  }
  std::uint16_t port_;
  std::vector<std::string> from_;
  std::function<std::string()> opening_;
  bool reads_ = true;
  std::vector<std::unique_ptr<Raw>> slots_;
  std::atomic<bool> stop_{false};
  std::atomic<int> reopened_{0};
  std::thread thread_;
};

std::vector<std::string> addresses(int first, int count, int each = 1) {
  std::vector<std::string> out;
  for (int a = first; a < first + count; ++a) {
    for (int i = 0; i < each; ++i) out.push_back(fmt::format("127.0.0.{}", a));
  }
  return out;
}

// A connection from `from` to the node's peer port whose reader never reads:
// its small receive buffer leaves the answer with the node.
std::unique_ptr<os::Fd> never_reading(std::uint16_t port, const std::string& from) {
  auto fd = std::make_unique<os::Fd>(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int small = 4096;
  ::setsockopt(fd->get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &source.sin_addr);
  EXPECT_EQ(::bind(fd->get(), reinterpret_cast<sockaddr*>(&source), sizeof source), 0) << from;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd->get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << from;
  return fd;
}

class ShareOutTest : public AuthTest {
 protected:
  // Probes one after another for `for_how_long`.
  Probes probe(std::chrono::milliseconds for_how_long) {
    Probes p;
    const auto end = std::chrono::steady_clock::now() + for_how_long;
    while (std::chrono::steady_clock::now() < end) {
      const std::string id = fmt::format("probe{}", serial_++);
      // Made before it connects, as a node's client does: its line follows the connection at once.
      const std::string request = read_file(id, seal(payload("read_task_file", id)));
      const auto sent = std::chrono::steady_clock::now();
      Raw raw(beta_->port);
      raw.send(request);
      auto got = raw.line(5s);
      ++p.total;
      if (got && string_member(parse_line(*got), "message") == kNotServedYet) {
        ++p.served;
        p.ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count());
      } else if (p.missed.empty()) {
        p.missed = got ? got->substr(0, 200) : raw.closed() ? "closed with no answer" : "no answer within 5 s";
      }
      std::this_thread::sleep_for(50ms);
    }
    return p;
  }
  int serial_ = 0;
};

TEST_F(ShareOutTest, OneAddressOrAFewHoldOnlyAPartOfTheRequestLineBudget) {
  // 8 MiB of request lines here (256 MiB unless a test lowers it); four lines
  // of a quarter of it each, which never end, opened again whenever they are
  // cut.
  constexpr std::size_t kBudget = 8 << 20;
  start_beta({{"ORVEL_TRANSFER_TEST_REQUEST_LINE_BUDGET", std::to_string(kBudget)},
              {"ORVEL_TRANSFER_TEST_PEER_REQUEST_TIMEOUT_MS", "60000"}});
  trust_alpha();
  std::string endless = R"({"type":"submit_transfer_payload","request_id":"x","transfer_id":"t","sealed_payload":")";
  endless.resize(kBudget / 4, 'a');
  struct Case {
    std::string name;
    std::vector<std::string> from;
  };
  const Case cases[] = {
      {"one address, four lines", addresses(2, 1, 4)},
      {"four addresses, a line each", addresses(3, 4)},
  };
  for (const auto& c : cases) {
    Crowd crowd(beta_->port, c.from, endless);
    std::this_thread::sleep_for(1s);
    Probes probes = probe(2s);
    std::printf("%s: %s, lines opened again %d\n", c.name.c_str(), probes.text().c_str(), crowd.reopened());
    EXPECT_EQ(probes.served, probes.total) << c.name << ": " << probes.text();
  }
}

TEST_F(ShareOutTest, AnswersThatAreNeverReadGiveTheirTurnsBackAndEndInTime) {
  // Answers of 6 MB (more than a connection's send buffer takes) to readers
  // that never read, 8 from each of two addresses: all 16 turns would be
  // theirs while the answers wait.
  const auto attack = [&](std::vector<std::unique_ptr<os::Fd>>& readers) {
    const std::string id(6'000'000, 'i');
    const std::string request = R"({"type":"get_authenticated_request_epoch","request_id":")" + id + "\"}\n";
    for (const auto& from : addresses(2, 2, 8)) {
      auto fd = never_reading(beta_->port, from);
      ASSERT_TRUE(os::send_all(fd->get(), request).has_value());
      readers.push_back(std::move(fd));
    }
  };
  const auto closed = [](os::Fd& fd) {
    // What the node sent is thrown away; a reset or the end says it closed.
    for (;;) {
      char buf[65536];
      const ssize_t n = ::recv(fd.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
      if (n < 0) return false;
    }
  };
  {
    // The turns go back at once: a paired peer is served while the answers wait.
    start_beta({{"ORVEL_TRANSFER_TEST_PEER_REQUEST_TIMEOUT_MS", "60000"}});
    trust_alpha();
    std::vector<std::unique_ptr<os::Fd>> readers;
    attack(readers);
    std::this_thread::sleep_for(2s);
    Probes probes = probe(2s);
    std::printf("answers never read: %s\n", probes.text().c_str());
    EXPECT_EQ(probes.served, probes.total) << probes.text();
    beta_.reset();
  }
  {
    // And they wait for the request timeout at most (2 s here).
    start_beta({{"ORVEL_TRANSFER_TEST_PEER_REQUEST_TIMEOUT_MS", "2000"}});
    std::vector<std::unique_ptr<os::Fd>> readers;
    attack(readers);
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_TRUE(test_support::wait_for([&] {
      return std::all_of(readers.begin(), readers.end(), [&](auto& fd) { return closed(*fd); });
    }, 60s));
    std::printf("answers never read closed after %.1f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count());
  }
}

TEST_F(ShareOutTest, ManyAddressesCutOffNeitherAPairedPeerNorAPairingBeingDecided) {
  start_beta({{"ORVEL_TRANSFER_TEST_PEER_REQUEST_TIMEOUT_MS", "60000"}});
  trust_alpha();
  // alpha has been served from its address before the crowd comes.
  EXPECT_EQ(answer(read_file("before", seal(payload("read_task_file", "before")))), kNotServedYet);
  Crowd crowd(beta_->port, addresses(10, 40));
  std::this_thread::sleep_for(500ms);

  // A pairing from an address of its own, decided after a second.
  Raw pairing(beta_->port, "127.0.0.3");
  const std::string key = transfer_crypto::encode_public_key(transfer_crypto::random_key_pair().public_key);
  pairing.send(line(PeerRequest{PeerRequest::StartPairing{"pair", "gamma", "Gamma", key, "{}", std::nullopt}}));
  const json::Value requested = beta_->next("pairing_requested");
  std::this_thread::sleep_for(1s);
  (void)ask(*beta_, fmt::format(
      R"({{"type":"accept_pairing","request_id":"a","pairing_request_id":"{}","verification_code":"{}"}})",
      string_member(requested, "request_id"), string_member(requested, "verification_code")));
  const auto paired = pairing.line(30s);
  ASSERT_TRUE(paired.has_value()) << "the pairing was cut off";
  EXPECT_EQ(string_member(parse_line(*paired), "type"), "start_pairing") << *paired;

  // A line of 1.4 MB at 512 KiB/s from alpha's address.
  json::Value big = payload("read_task_file", "upload");
  big.set("padding", json::Value(std::string(1'400'000, 'p')));
  const std::string upload = read_file("upload", seal(big));
  Raw slow(beta_->port);
  for (std::size_t at = 0; at < upload.size(); at += 16 * 1024) {
    slow.send(std::string_view(upload).substr(at, 16 * 1024));
    std::this_thread::sleep_for(31ms);
  }
  const auto uploaded = slow.line(90s);
  ASSERT_TRUE(uploaded.has_value()) << "the upload was cut off";
  EXPECT_EQ(string_member(parse_line(*uploaded), "message"), kNotServedYet);

  Probes probes = probe(2s);
  std::printf("40 addresses: %s, crowd connections opened again %d\n", probes.text().c_str(), crowd.reopened());
  EXPECT_EQ(probes.served, probes.total) << probes.text();
}

TEST_F(ShareOutTest, APeerBehindACrowdsAddressGetsInAndAPairingGoesWithItsInitiator) {
  start_beta({{"ORVEL_TRANSFER_TEST_PEER_REQUEST_TIMEOUT_MS", "60000"}});
  trust_alpha();
  {
    // 16 idle connections from alpha's own address (every local node's, in
    // registry mode).
    Crowd crowd(beta_->port, addresses(1, 1, 16));
    std::this_thread::sleep_for(500ms);
    Probes probes = probe(2s);
    std::printf("16 idle from the same address: %s\n", probes.text().c_str());
    EXPECT_EQ(probes.served, probes.total) << probes.text();
  }
  // An initiator that gives up takes its pairing along: asking again at once
  // is a new prompt, not "already pending".
  const std::string key = transfer_crypto::encode_public_key(transfer_crypto::random_key_pair().public_key);
  const std::string request = line(PeerRequest{PeerRequest::StartPairing{"p1", "gamma", "Gamma", key, "{}", std::nullopt}});
  const auto sent = std::chrono::steady_clock::now();
  {
    Raw first(beta_->port, "127.0.0.4");
    first.send(request);
    (void)beta_->next("pairing_requested");
  }
  std::unique_ptr<Raw> again;
  EXPECT_TRUE(test_support::wait_for([&] {
    again = std::make_unique<Raw>(beta_->port, "127.0.0.4");
    again->send(request);
    auto got = again->line(300ms);
    return !got.has_value() && !again->closed();  // waiting for the user, not refused
  }, 30s));
  std::printf("a pairing whose initiator closed went after %.2f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count());
  EXPECT_EQ(string_member(beta_->next("pairing_requested"), "peer_id"), "gamma");
}

// What an initiator has said of its pairing `id`: printed when its prompt
// never came.
std::string heard(Node& initiator, const std::string& id) {
  const json::Value answer = test_support::next_line(
      *initiator.process, initiator.unread, [&](const json::Value& v) { return string_member(v, "request_id") == id; },
      1s);
  return answer.is_null() ? "nothing" : json::to_string(answer);
}

// A pairing request under a made-up name and key.
std::string made_up_pairing(const std::string& id) {
  const std::string key = transfer_crypto::encode_public_key(transfer_crypto::random_key_pair().public_key);
  return transfer_protocol::peer_request_to_json(PeerRequest{PeerRequest::StartPairing{id, id, id, key, "{}", std::nullopt}}) + "\n";
}

// 40 addresses ask to pair under made-up names, one connection each, asking
// again as soon as one ends; meanwhile a node of this user's pairs three
// times, its user accepting a second after each prompt. The genuine pairings
// complete and the desktop is shown prompts no faster than one a second.
TEST_F(ShareOutTest, APairingCrowdNeitherBlocksGenuinePairingsNorFloodsTheDesktop) {
  start_beta();
  auto gamma = start("gamma");
  std::atomic<int> serial{0};
  std::size_t prompts = 0;
  const auto started = std::chrono::steady_clock::now();
  int completed = 0;
  std::string missed;  // what became of each pairing that did not complete
  {
    Crowd crowd(beta_->port, addresses(10, 40), [&serial] { return made_up_pairing(fmt::format("crowd-{}", serial++)); });
    // beta's next prompt from `from`, counting every prompt read meanwhile.
    const auto prompt_of = [&](const std::string& from) -> json::Value {
      const auto end = std::chrono::steady_clock::now() + 30s;
      while (std::chrono::steady_clock::now() < end) {
        auto got = beta_->process->read_line(1s);
        if (!got) continue;
        json::Value v = parse_line(*got);
        if (string_member(v, "type") != "pairing_requested") {
          beta_->unread.push_back(std::move(v));
          continue;
        }
        ++prompts;
        if (string_member(v, "peer_id") == from) return v;
      }
      return json::Value();
    };
    for (int i = 0; i < 3; ++i) {
      const std::string id = fmt::format("g{}", i);
      gamma->process->write(pairing_line(id, "beta") + "\n");
      const json::Value prompt = prompt_of("gamma");
      if (prompt.is_null()) {
        missed += fmt::format("pairing {}: no prompt; gamma heard {}; ", i, heard(*gamma, id));
        continue;
      }
      std::this_thread::sleep_for(1s);  // the user compares the codes
      (void)ask(*beta_, fmt::format(
          R"({{"type":"accept_pairing","request_id":"a{}","pairing_request_id":"{}","verification_code":"{}"}})", i,
          string_member(prompt, "request_id"), string_member(prompt, "verification_code")));
      const json::Value answer = test_support::next_line(
          *gamma->process, gamma->unread,
          [&](const json::Value& v) {
            return string_member(v, "request_id") == id && !string_member(v, "type").starts_with("pairing_");
          },
          60s);
      if (string_member(answer, "type") == "start_pairing") {
        ++completed;
      } else {
        missed += fmt::format("pairing {}: gamma heard {}; ", i, answer.is_null() ? "nothing" : json::to_string(answer));
      }
    }
  }
  for (const auto& v : beta_->unread) prompts += string_member(v, "type") == "pairing_requested" ? 1 : 0;
  while (auto more = beta_->process->read_line(0ms)) {
    prompts += string_member(parse_line(*more), "type") == "pairing_requested" ? 1 : 0;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("40 addresses asking to pair: %d/3 genuine pairings, %zu prompts in %.1f s (%.1f a second)\n",
              completed, prompts, seconds, static_cast<double>(prompts) / seconds);
  EXPECT_EQ(completed, 3) << missed;
  EXPECT_LE(static_cast<double>(prompts), seconds + 1);
}

// 16 connections of a local process from the address a paired peer uses
// (every local node's in registry mode), busy and opened again as soon as
// they end, while the paired peer uploads lines of a megabyte at 512 KiB/s
// (three, one under a sanitizer): none of them is cut off. (Each waits for its answer as long as
// the node's own time-out and more: behind 16 long lines decoded one at a
// time, a sanitized build on a loaded machine takes its time.)
TEST_F(ShareOutTest, ACrowdOnAPairedPeersAddressCutsNoneOfItsUploads) {
  start_beta({{"ORVEL_TRANSFER_TEST_PEER_REQUEST_TIMEOUT_MS", "60000"}});
  trust_alpha();
  // Counted before the first request: the node may still hold that one's
  // socket for a moment after its answer has come.
  const pid_t pid = beta_->process->pid();
  const std::size_t descriptors = open_sockets(pid);
  EXPECT_EQ(answer(read_file("before", seal(payload("read_task_file", "before")))), kNotServedYet);
  struct Case {
    std::string name;
    std::string opening;
  };
  // A sanitized node under load takes seconds a 6 MB line, decoded one at a
  // time node-wide in the order they came (the upload's among them): 1 MB
  // lines take that path too.
  const std::size_t crowd_mb = test_support::kSanitized ? 1 : 6;
  const Case cases[] = {
      {"lines that never end", R"({"type":"get_authenticated_request_epoch","request_id":")"},
      {"idle", ""},
      {fmt::format("requests of {} MB, again and again", crowd_mb),
       R"({"type":"get_authenticated_request_epoch","request_id":")" + std::string(crowd_mb * 1'000'000, 'i') + "\"}\n"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(test_support::wait_for([&] { return open_sockets(pid) <= descriptors; })) << c.name;
    Crowd crowd(beta_->port, addresses(1, 1, 16), c.opening);
    // All in, or (served and answered) coming again. The node decodes the
    // long lines one at a time while the crowd sends each line again only
    // once the one before is in.
    ASSERT_TRUE(test_support::wait_for([&] { return open_sockets(pid) >= descriptors + 16 || crowd.reopened() >= 16; },
                                       test_support::kSanitized ? 240s : 60s))
        << c.name;
    // One under a sanitizer: the crowd's long lines cost it minutes a case.
    const int uploads = test_support::rounds(3, 1);
    int uploaded = 0;
    for (int i = 0; i < uploads; ++i) {
      const std::string id = fmt::format("upload-{}-{}", &c - cases, i);
      json::Value big = payload("read_task_file", id);
      big.set("padding", json::Value(std::string(1 << 20, 'p')));
      const std::string upload = read_file(id, seal(big));
      Raw slow(beta_->port);
      for (std::size_t at = 0; at < upload.size(); at += 16 * 1024) {
        slow.send(std::string_view(upload).substr(at, 16 * 1024));
        std::this_thread::sleep_for(31ms);
      }
      const auto got = slow.line(test_support::kSanitized ? 180s : 90s);
      if (got && string_member(parse_line(*got), "message") == kNotServedYet) {
        ++uploaded;
      } else {
        std::printf("%s: upload %d got %s\n", c.name.c_str(), i,
                    got ? got->substr(0, 200).c_str() : slow.closed() ? "closed" : "nothing");
      }
    }
    std::printf("16 %s from the paired peer's address: %d/%d uploads, crowd connections opened again %d\n",
                c.name.c_str(), uploaded, uploads, crowd.reopened());
    EXPECT_EQ(uploaded, uploads) << c.name;
  }
}

// A pairing is the initiator's until it goes: one that half-closes after its
// request (legitimate TCP) is still answered; one that sends more after it,
// or closes, gives up its pairing, which the user's accept then no longer
// finds and which stores nothing. And a paired peer coming to a full table
// takes an idle unknown connection's place: a pairing being decided never
// gives way.
TEST_F(ShareOutTest, APairingIsTheInitiatorsUntilItGoes) {
  start_beta({{"ORVEL_TRANSFER_TEST_PEER_REQUEST_TIMEOUT_MS", "60000"}});
  trust_alpha();
  const pid_t pid = beta_->process->pid();
  const std::size_t descriptors = open_sockets(pid);
  const auto stored = [&](const std::string& peer) {
    auto record = transfer_stores::lookup_trusted_peer_record(state(), "beta", peer);
    return record && record->has_value();
  };
  const auto prompt_of = [&](const std::string& peer) {
    for (;;) {
      const json::Value v = beta_->next("pairing_requested");
      if (v.is_null() || string_member(v, "peer_id") == peer) return v;
    }
  };
  const auto decide = [&](const json::Value& prompt) {
    return ask(*beta_, fmt::format(
        R"({{"type":"accept_pairing","request_id":"a","pairing_request_id":"{}","verification_code":"{}"}})",
        string_member(prompt, "request_id"), string_member(prompt, "verification_code")));
  };
  {
    Raw half(beta_->port, "127.0.0.5");
    half.send(made_up_pairing("half"));
    half.close_write();
    const json::Value prompt = prompt_of("half");
    EXPECT_EQ(string_member(decide(prompt), "type"), "accept_pairing");
    const auto answer = half.line(30s);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(string_member(parse_line(*answer), "type"), "start_pairing") << *answer;
    EXPECT_TRUE(stored("half"));
  }
  {
    Raw more(beta_->port, "127.0.0.6");
    more.send(made_up_pairing("more"));
    const json::Value prompt = prompt_of("more");
    more.send("x");
    const auto answer = more.line(30s);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(string_member(parse_line(*answer), "message"), "pairing request was not accepted");
    EXPECT_EQ(string_member(decide(prompt), "message"),
              fmt::format("protocol error: pairing request {} is not pending", string_member(prompt, "request_id")));
    EXPECT_FALSE(stored("more"));
  }
  {
    const std::string request = made_up_pairing("gone");
    json::Value prompt;
    {
      Raw gone(beta_->port, "127.0.0.7");
      gone.send(request);
      prompt = prompt_of("gone");
      gone.send("x");
    }
    // Gone once the same initiator may ask again (and is not "already pending").
    std::unique_ptr<Raw> again;
    EXPECT_TRUE(test_support::wait_for([&] {
      again = std::make_unique<Raw>(beta_->port, "127.0.0.8");
      again->send(request);
      return !again->line(300ms).has_value() && !again->closed();
    }, 30s));
    EXPECT_EQ(string_member(decide(prompt), "message"),
              fmt::format("protocol error: pairing request {} is not pending", string_member(prompt, "request_id")));
    EXPECT_FALSE(stored("gone"));
  }

  // A pairing from one address, 16 lines that never end from it and 16 idle
  // connections from another fill the table; then alpha, paired, comes.
  ASSERT_TRUE(test_support::wait_for([&] { return open_sockets(pid) <= descriptors; }));
  Raw pairing(beta_->port, "127.0.0.3");
  pairing.send(made_up_pairing("deciding"));
  const json::Value prompt = prompt_of("deciding");
  std::vector<std::unique_ptr<Raw>> crowd;
  for (int i = 0; i < 16; ++i) {
    crowd.push_back(std::make_unique<Raw>(beta_->port, "127.0.0.3"));
    crowd.back()->send(R"({"type":"get_authenticated_request_epoch",)");
  }
  for (int i = 0; i < 16; ++i) crowd.push_back(std::make_unique<Raw>(beta_->port, "127.0.0.4"));
  ASSERT_TRUE(test_support::wait_for([&] { return open_sockets(pid) >= descriptors + 33; }));
  EXPECT_EQ(answer(read_file("paired", seal(payload("read_task_file", "paired")))), kNotServedYet);
  // (One of the crowd, which had moved no more than a few bytes, gave way.)
  std::size_t gone = 0;
  for (auto& raw : crowd) gone += raw->closed_now() ? 1 : 0;
  EXPECT_EQ(gone, 1u);
  EXPECT_EQ(string_member(decide(prompt), "type"), "accept_pairing");
  const auto paired = pairing.line(30s);
  ASSERT_TRUE(paired.has_value()) << "the pairing was cut off";
  EXPECT_EQ(string_member(parse_line(*paired), "type"), "start_pairing") << *paired;
}

// Readers that never read their answers, which echo a request id as long as
// a line may hold: 32 answers of 8.4 MB from 8 addresses, and 4 error
// answers of 60 MB. What the node holds while they wait stays within the
// request line budget (256 MiB), answers included; a paired peer is served
// throughout.
TEST_F(ShareOutTest, AnswersToUnknownSendersStayWithinTheLineBudget) {
  start_beta({{"ORVEL_TRANSFER_TEST_PEER_REQUEST_TIMEOUT_MS", "60000"}});
  trust_alpha();
  const pid_t pid = beta_->process->pid();
  const std::size_t idle = resident_kib(pid);
  struct Case {
    std::string name;
    std::vector<std::string> from;
    std::string line;
  };
  const std::string epoch_head = R"({"type":"get_authenticated_request_epoch","request_id":")";
  const std::string submit_head = R"({"type":"submit_transfer_payload","transfer_id":"t","sealed_payload":"x","request_id":")";
  const Case cases[] = {
      {"32 answers echoing an 8.4 MB request id", addresses(2, 8, 4),
       epoch_head + std::string(8'388'608 - epoch_head.size() - 2, 'i') + "\"}\n"},
      {"4 error answers repeating a 60 MB request id", addresses(2, 4),
       submit_head + std::string(60'000'000, 'i') + "\"}\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<os::Fd>> readers;
    std::vector<std::thread> senders;
    for (const auto& from : c.from) {
      auto fd = never_reading(beta_->port, from);
      senders.emplace_back([fd = fd->get(), &c] { (void)os::send_all(fd, c.line); });
      readers.push_back(std::move(fd));
    }
    // Sampled until every connection is answered or closed (long answers are
    // made one at a time: a sanitized build on a loaded machine takes minutes).
    std::size_t most = 0;
    const auto answered = [](os::Fd& fd) {
      char byte = 0;
      const ssize_t n = ::recv(fd.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    };
    EXPECT_TRUE(test_support::wait_for([&] {
      most = std::max(most, resident_kib(pid));
      return std::all_of(readers.begin(), readers.end(), [&](auto& fd) { return answered(*fd); });
    }, 300s, 20ms)) << c.name;
    for (auto& t : senders) t.join();
    // What stays: the budget, and what the allocator cannot give back of the
    // pages around it (the free pages go back a moment after the answers are made).
    const std::size_t budget_kib = (std::size_t{256} << 20) / 1024;
    if (!test_support::kSanitized) {
      EXPECT_TRUE(test_support::wait_for([&] { return resident_kib(pid) <= idle + budget_kib + 128 * 1024; }, 10s))
          << c.name;
    }
    const std::size_t held = resident_kib(pid);
    Probes probes = probe(1s);
    std::printf("%s: RSS %zu MiB held, %zu MiB at most (%zu MiB idle); %s\n", c.name.c_str(), held / 1024,
                std::max(most, held) / 1024, idle / 1024, probes.text().c_str());
    EXPECT_EQ(probes.served, probes.total) << c.name;
    readers.clear();
  }
}

// Stopped while connections of every kind are open (idle, sending a line,
// waiting for the user's decision on a pairing, waiting for an answer's
// reader), the node ends every connection's task before it exits: nothing is
// left for the leak checker of the sanitized build.
TEST_F(ShareOutTest, AStopEndsEveryConnectionsTask) {
  // Counted before any peer request: the node may hold a request's socket a
  // moment after its answer.
  beta_ = start("beta", {{"ORVEL_TRANSFER_TEST_PEER_REQUEST_TIMEOUT_MS", "60000"}});
  const pid_t pid = beta_->process->pid();
  const std::size_t descriptors = open_sockets(pid);
  std::vector<std::unique_ptr<Raw>> open;
  for (int i = 0; i < 4; ++i) open.push_back(std::make_unique<Raw>(beta_->port, "127.0.0.2"));
  for (int i = 0; i < 4; ++i) {
    open.push_back(std::make_unique<Raw>(beta_->port, "127.0.0.3"));
    open.back()->send(R"({"type":"get_authenticated_request_epoch","request_id":")");
  }
  for (int i = 0; i < 2; ++i) {
    open.push_back(std::make_unique<Raw>(beta_->port, fmt::format("127.0.0.{}", 4 + i).c_str()));
    open.back()->send(made_up_pairing(fmt::format("waiting-{}", i)));
    (void)beta_->next("pairing_requested");
  }
  for (int i = 0; i < 4; ++i) {
    open.push_back(std::make_unique<Raw>(beta_->port, "127.0.0.6", 4096));
    open.back()->send(R"({"type":"get_authenticated_request_epoch","request_id":")" + std::string(6'000'000, 'i') +
                      "\"}\n");
  }
  ASSERT_TRUE(test_support::wait_for([&] { return open_sockets(pid) >= descriptors + open.size(); }));
  beta_->process->close_input();
  EXPECT_EQ(beta_->process->wait(), 0) << beta_->process->stderr_text();
  EXPECT_EQ(beta_->process->stderr_text().find("LeakSanitizer"), std::string::npos) << beta_->process->stderr_text();
}

// ---------------------------------------------------------------- the promises through the real node

// Uploads of a megabyte from the paired peer's address, 16 KiB every 31 ms
// (about 512 KiB/s): how many were served.
int upload_three(std::uint16_t port, const std::function<std::string(const std::string&)>& line_of,
                 const std::string& name) {
  int uploaded = 0;
  for (int i = 0; i < 3; ++i) {
    const std::string upload = line_of(fmt::format("upload-{}-{}", name, i));
    Raw slow(port);
    for (std::size_t at = 0; at < upload.size(); at += 16 * 1024) {
      slow.send(std::string_view(upload).substr(at, 16 * 1024));
      std::this_thread::sleep_for(31ms);
    }
    const auto got = slow.line(90s);
    if (got && string_member(parse_line(*got), "message") == kNotServedYet) {
      ++uploaded;
    } else {
      std::printf("%s: upload %d got %s\n", name.c_str(), i, got ? got->substr(0, 200).c_str() : slow.closed() ? "closed" : "nothing");
    }
  }
  return uploaded;
}

// Connections from `from` opened `per_second` times a second, each sending
// `opening`, the last `kept` of them held open.
class Churn {
 public:
  Churn(std::uint16_t port, std::string from, int per_second, std::size_t kept, std::string opening)
      : thread_([=, this] {
          std::deque<std::unique_ptr<Raw>> open;
          while (!stop_) {
            open.push_back(std::make_unique<Raw>(port, from.c_str()));
            open.back()->send(opening);
            if (open.size() > kept) open.pop_front();
            ++opened_;
            std::this_thread::sleep_for(std::chrono::milliseconds(1000 / per_second));
          }
        }) {}
  ~Churn() {
    stop_ = true;
    thread_.join();
  }
  int opened() const { return opened_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> opened_{0};
  std::thread thread_;
};

// A local process crowding the paired peer's own address (every local
// node's, in registry mode) cannot lock it out: the connections of its
// address that made the least progress lately give way to it, whatever they
// hold, and its upload, in progress, is never cut. The crowds of the issue,
// each with two seconds of the paired peer's probes, or three uploads.
TEST_F(ShareOutTest, ACrowdOfThePairedPeersOwnAddressCannotLockItOut) {
  start_beta({{"ORVEL_TRANSFER_TEST_PEER_REQUEST_TIMEOUT_MS", "60000"}});
  trust_alpha();
  const pid_t pid = beta_->process->pid();
  const std::size_t descriptors = open_sockets(pid);
  const std::string epoch_head = R"({"type":"get_authenticated_request_epoch","request_id":")";
  const std::string six_mb = epoch_head + std::string(6'000'000, 'i') + "\"}\n";
  // As long as a line may be: two fill their address's half of the budget.
  std::string unfinished = R"({"type":"submit_transfer_payload","request_id":"x","transfer_id":"t","sealed_payload":")";
  unfinished.resize(64 << 20, 'a');
  const auto upload_line = [&](const std::string& id) {
    json::Value big = payload("read_task_file", id);
    big.set("padding", json::Value(std::string(1 << 20, 'p')));
    return read_file(id, seal(big));
  };
  struct Case {
    std::string name;
    std::function<std::vector<std::shared_ptr<void>>()> crowd;
    std::size_t held;  // the node's sockets once it holds the crowd
    bool uploads;
  };
  const auto crowd = [&](std::vector<std::string> from, std::string opening, bool reads = true) {
    return std::shared_ptr<void>(std::make_shared<Crowd>(beta_->port, std::move(from), std::move(opening), reads));
  };
  const auto churn = [&](const std::string& from) {
    return std::shared_ptr<void>(std::make_shared<Churn>(beta_->port, from, 20, 32, "{"));
  };
  const Case cases[] = {
      {"16 of its address that sent a byte, 16 idle of 16 others",
       [&] { return std::vector{crowd(addresses(1, 1, 16), "{"), crowd(addresses(10, 16), "")}; }, 32, false},
      {"16 of its address whose 6 MB answers nobody reads, 16 idle of 16 others",
       [&] { return std::vector{crowd(addresses(1, 1, 16), six_mb, false), crowd(addresses(10, 16), "")}; }, 32, false},
      {"two unfinished lines of 64 MiB from its address", [&] { return std::vector{crowd(addresses(1, 1, 2), unfinished)}; },
       2, false},
      {"its address opening 20 connections a second, each sending a byte",
       [&] { return std::vector{churn("127.0.0.1")}; }, 16, true},
      {"another address opening 20 connections a second, each sending a byte",
       [&] { return std::vector{churn("127.0.0.2")}; }, 16, true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(test_support::wait_for([&] { return open_sockets(pid) <= descriptors; })) << c.name;
    auto members = c.crowd();
    ASSERT_TRUE(test_support::wait_for([&] { return open_sockets(pid) >= descriptors + c.held; })) << c.name;
    if (c.uploads) {
      const int uploaded = upload_three(beta_->port, upload_line, std::to_string(&c - cases));
      std::printf("%s: %d/3 uploads\n", c.name.c_str(), uploaded);
      EXPECT_EQ(uploaded, 3) << c.name;
    } else {
      Probes probes = probe(2s);
      std::printf("%s: %s\n", c.name.c_str(), probes.text().c_str());
      EXPECT_EQ(probes.served, probes.total) << c.name << ": " << probes.text();
    }
  }
}

// beta's next prompt for `peer` (others read meanwhile are dropped or kept:
// prompts for others are handed to `other`, when given).
json::Value prompt_for(Node& node, const std::string& peer, std::chrono::seconds timeout,
                       const std::function<void(const json::Value&)>& other = nullptr) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    auto got = node.process->read_line(200ms);
    if (!got) continue;
    json::Value v = parse_line(*got);
    if (string_member(v, "type") != "pairing_requested") {
      if (string_member(v, "type").starts_with("pairing_")) node.unread.push_back(std::move(v));
      continue;
    }
    if (string_member(v, "peer_id") == peer) return v;
    if (other) other(v);
  }
  return json::Value();
}

std::string accept_line(const json::Value& prompt, const std::string& id) {
  return fmt::format(R"({{"type":"accept_pairing","request_id":"{}","pairing_request_id":"{}","verification_code":"{}"}})",
                     id, string_member(prompt, "request_id"), string_member(prompt, "verification_code"));
}

// A peer this node knows (here discovered, under the key it pairs with, which
// it proves) is never refused for unknown ones: it takes an unknown one's
// place, its prompt comes first, and a pending pairing belongs to its id and
// key together. The crowds of the issue, each with two pairings of the known
// peer that its user accepts.
TEST_F(ShareOutTest, AKnownPeersPairingIsNeverRefusedForUnknownOnes) {
  start_beta({{"ORVEL_TRANSFER_TEST_PEER_REQUEST_TIMEOUT_MS", "60000"}});
  auto gamma = start("gamma");
  const auto pairing_as = [](const std::string& id, const std::string& peer, const std::string& key) {
    return transfer_protocol::peer_request_to_json(
               PeerRequest{PeerRequest::StartPairing{id, peer, "Node " + peer, key, "{}", std::nullopt}}) +
           "\n";
  };
  const std::string other_key = transfer_crypto::encode_public_key(transfer_crypto::random_key_pair().public_key);
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> crowd;  // address, line
  };
  const pid_t pid = beta_->process->pid();
  const std::size_t descriptors = open_sockets(pid);
  // gamma asks beta to pair twice, the user accepting each prompt shown:
  // how many pairings completed.
  int attempt = 0;
  const auto pair_twice = [&](const std::string& label) {
    int paired = 0;
    for (int i = 0; i < 2; ++i) {
      const std::string id = fmt::format("k{}", attempt++);
      const auto asked = std::chrono::steady_clock::now();
      gamma->process->write(pairing_line(id, "beta") + "\n");
      const json::Value prompt = prompt_for(*beta_, "gamma", 20s);
      const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
      if (!prompt.is_null()) beta_->process->write(accept_line(prompt, fmt::format("a{}", id)) + "\n");
      const json::Value answer = test_support::next_line(
          *gamma->process, gamma->unread,
          [&](const json::Value& v) { return string_member(v, "request_id") == id && !string_member(v, "type").starts_with("pairing_"); },
          60s);
      const bool done = string_member(answer, "type") == "start_pairing";
      paired += done ? 1 : 0;
      std::printf("%s: pairing %d %s, prompted %.2f s after it was asked\n", label.c_str(), i,
                  done ? "completed" : string_member(answer, "message").c_str(), waited);
    }
    return paired;
  };
  {
    // 130 addresses asking to pair twice each, again as soon as one is
    // refused: 256 wait for the user (the node holds their connections),
    // the rest come again and again.
    std::atomic<int> serial{0};
    Crowd many(beta_->port, addresses(10, 130, 2), [&serial] { return made_up_pairing(fmt::format("m{}", serial++)); });
    ASSERT_TRUE(test_support::wait_for([&] { return open_sockets(pid) >= descriptors + 256; }, 120s));
    EXPECT_EQ(pair_twice(fmt::format("130 addresses asking to pair twice each ({} asked)", serial.load())), 2);
  }
  const Case cases[] = {
      {"two pairings from its own address",
       {{"127.0.0.1", made_up_pairing("local-1")}, {"127.0.0.1", made_up_pairing("local-2")}}},
      {"pairings under its name and display name, with another key and with its own unproven",
       {{"127.0.0.5", pairing_as("copy-1", "gamma", other_key)}, {"127.0.0.6", pairing_as("copy-2", "gamma", gamma->public_key)}}},
  };
  for (const auto& c : cases) {
    // The crowd before has gone.
    ASSERT_TRUE(test_support::wait_for([&] { return open_sockets(pid) <= descriptors + 2; }, 60s)) << c.name;
    std::vector<std::unique_ptr<Raw>> crowd;
    for (const auto& [from, line] : c.crowd) {
      crowd.push_back(std::make_unique<Raw>(beta_->port, from.c_str()));
      crowd.back()->send(line);
    }
    // Their prompts have been shown: they wait for the user (or were refused).
    std::size_t shown = 0;
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (shown < c.crowd.size() && std::chrono::steady_clock::now() < end) {
      auto got = beta_->process->read_line(200ms);
      if (got && string_member(parse_line(*got), "type") == "pairing_requested") ++shown;
    }
    EXPECT_EQ(pair_twice(c.name), 2) << c.name;
  }
}

// A peer not known yet cannot be told from a crowd, but the user's decisions
// can: behind 40 addresses asking to pair under made-up names (again as
// soon as each is refused), whose prompts the user rejects at once, a fresh
// peer's prompt comes at the next turn of the addresses, before those whose
// prompts the user keeps rejecting. Three pairings, prompts 100 ms apart
// (250 ms under a sanitizer). The prompts shown before the fresh one are
// those of the turns its request took to arrive, and of one turn of the
// oldest: a few, where a queue in order would show the crowd's 40 first. A
// sanitized node under load takes a second or two to take the request in.
TEST_F(ShareOutTest, AFreshPeerIsShownBeforeAddressesTheUserKeepsRejecting) {
  const auto interval = test_support::kSanitized ? 250ms : 100ms;
  const int most_before = test_support::kSanitized ? 10 : 3;
  start_beta({{"ORVEL_TRANSFER_TEST_PAIRING_PROMPT_INTERVAL_MS", std::to_string(interval.count())}});
  // gamma keeps its own registry: beta does not know it; it knows beta as
  // an external peer.
  Node gamma;
  gamma.id = "gamma";
  gamma.process = std::make_unique<TransferProcess>(env("gamma", {{"ORVEL_TRANSFER_REGISTRY_DIR", dir_ / "gamma-state"}}));
  const json::Value added = parse_line(gamma.process->request(fmt::format(
      R"({{"type":"upsert_external_peer","request_id":"u","peer":{{"peer_id":"beta","display_name":"Node beta","endpoint":"127.0.0.1:{}","public_key":"{}","accepting_transfers":true,"protocol_version":1}}}})",
      beta_->port, beta_->public_key)));
  ASSERT_EQ(string_member(added, "type"), "upsert_external_peer") << json::to_string(added);
  std::atomic<int> serial{0};
  Crowd crowd(beta_->port, addresses(10, 40), [&serial] { return made_up_pairing(fmt::format("crowd-{}", serial++)); });
  int rejected = 0;
  const auto reject = [&](const json::Value& prompt) {
    beta_->process->write(fmt::format(R"({{"type":"reject_pairing","request_id":"r{}","pairing_request_id":"{}"}})",
                                      rejected++, string_member(prompt, "request_id")) +
                          "\n");
  };
  // Every address of the crowd has been shown a prompt and rejected: every
  // other prompt goes to an address whose prompts were not rejected yet, so
  // 80 prompts have shown all 40.
  const auto warm = std::chrono::steady_clock::now() + 120s;
  while (rejected < 80 && std::chrono::steady_clock::now() < warm) {
    auto got = beta_->process->read_line(200ms);
    if (got && string_member(parse_line(*got), "type") == "pairing_requested") reject(parse_line(*got));
  }
  ASSERT_EQ(rejected, 80);
  int paired = 0;
  for (int i = 0; i < 3; ++i) {
    const std::string id = fmt::format("g{}", i);
    const auto asked = std::chrono::steady_clock::now();
    gamma.process->write(pairing_line(id, "beta") + "\n");
    int others = 0;
    const json::Value prompt = prompt_for(*beta_, "gamma", 30s, [&](const json::Value& p) {
      reject(p);
      ++others;
    });
    if (prompt.is_null()) {
      std::printf("pairing %d: no prompt after %d others; gamma heard %s\n", i, others, heard(gamma, id).c_str());
      continue;
    }
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    beta_->process->write(accept_line(prompt, fmt::format("a{}", id)) + "\n");
    const json::Value answer = test_support::next_line(
        *gamma.process, gamma.unread,
        [&](const json::Value& v) { return string_member(v, "request_id") == id && !string_member(v, "type").starts_with("pairing_"); },
        60s);
    paired += string_member(answer, "type") == "start_pairing" ? 1 : 0;
    std::printf("fresh peer behind 40 rejected addresses: pairing %d after %d other prompts, %.2f s\n", i, others, waited);
    EXPECT_LE(others, most_before);
  }
  std::printf("fresh peer behind 40 rejected addresses: %d/3 pairings; crowd prompts rejected %d\n", paired, rejected);
  EXPECT_EQ(paired, 3);
}

// Lines sent again and again, each reset 1.5 s after it began: what the node
// holds stays within the request line budget (256 MiB) and its stated margin
// (128 MiB for the one long line decoded, or long answer made, at a time,
// 64 KiB of every connection's own), also while lines being decoded outlive
// their connections. RSS is sampled every 20 ms beside the allocator's own
// slack (64 MiB). A paired peer is served afterwards.
TEST_F(ShareOutTest, LinesSentAgainAfterResetsStayWithinTheBudgetAndItsMargin) {
  start_beta({{"ORVEL_TRANSFER_TEST_PEER_REQUEST_TIMEOUT_MS", "60000"}});
  trust_alpha();
  const pid_t pid = beta_->process->pid();
  const std::size_t idle = resident_kib(pid);
  const std::string head = R"({"type":"submit_transfer_payload","transfer_id":"t","sealed_payload":"x","request_id":")";
  struct Case {
    int senders;
    std::size_t bytes;
  };
  const Case cases[] = {{4, 60'000'000}, {8, 30'000'000}};
  const auto run_for = test_support::kSanitized ? 4s : 10s;
  for (const auto& c : cases) {
    const std::string line = head + std::string(c.bytes, 'i') + "\"}\n";
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::vector<std::thread> senders;
    for (int i = 0; i < c.senders; ++i) {
      senders.emplace_back([&, i] {
        while (!stop) {
          const auto began = std::chrono::steady_clock::now();
          {
            Raw raw(beta_->port, fmt::format("127.0.0.{}", 2 + i).c_str());
            raw.send(line);
            std::this_thread::sleep_until(began + 1500ms);  // the scenario: a reset 1.5 s after it began
            raw.reset_on_close();
          }
          ++sent;
        }
      });
    }
    std::size_t most = 0, above = 0, samples = 0;
    const auto end = std::chrono::steady_clock::now() + run_for;
    while (std::chrono::steady_clock::now() < end) {
      const std::size_t now = resident_kib(pid);
      most = std::max(most, now);
      above += now > 512 * 1024 ? 1 : 0;
      ++samples;
      std::this_thread::sleep_for(20ms);
    }
    stop = true;
    for (auto& t : senders) t.join();
    std::printf("%d lines of %zu MB sent again after resets (%d sent): RSS at most %zu MiB (%zu MiB idle), above 512 MiB "
                "in %zu of %zu samples\n",
                c.senders, c.bytes / 1'000'000, sent.load(), most / 1024, idle / 1024, above, samples);
    if (!test_support::kSanitized) {
      EXPECT_LE(most, idle + (256 + 128 + 64) * 1024) << c.senders << " senders";
    }
    Probes probes = probe(1s);
    EXPECT_EQ(probes.served, probes.total) << probes.text();
  }
}

// An accept that comes as the initiator goes is answered by what the pairing
// made of it: success only when the initiator was stored (and
// pairing_completed follows), else "no longer waiting" or "not pending", and
// nothing stored. Both orders, four times each.
TEST_F(ShareOutTest, AnAcceptIsAnsweredByWhatThePairingMadeOfIt) {
  start_beta({{"ORVEL_TRANSFER_TEST_PEER_REQUEST_TIMEOUT_MS", "60000"}});
  const auto stored = [&](const std::string& peer) {
    auto record = transfer_stores::lookup_trusted_peer_record(state(), "beta", peer);
    return record && record->has_value();
  };
  std::map<std::string, int> outcomes;
  for (int i = 0; i < 8; ++i) {
    const std::string peer = fmt::format("race-{}", i);
    auto initiator = std::make_unique<Raw>(beta_->port, fmt::format("127.0.0.{}", 10 + i).c_str());
    initiator->send(made_up_pairing(peer));
    const json::Value prompt = prompt_for(*beta_, peer, 30s);
    ASSERT_FALSE(prompt.is_null()) << peer;
    if (i % 2 == 0) initiator.reset();  // gone first
    beta_->process->write(accept_line(prompt, "a-" + peer) + "\n");
    initiator.reset();
    const json::Value answer = test_support::next_line(
        *beta_->process, beta_->unread, [&](const json::Value& v) { return string_member(v, "request_id") == "a-" + peer; },
        60s);
    if (string_member(answer, "type") == "accept_pairing") {
      ++outcomes["accepted"];
      EXPECT_TRUE(stored(peer)) << peer;
      const json::Value completed = test_support::next_line(
          *beta_->process, beta_->unread,
          [&](const json::Value& v) { return string_member(v, "type") == "pairing_completed" && string_member(v, "peer_id") == peer; },
          30s);
      EXPECT_FALSE(completed.is_null()) << peer;
    } else {
      const std::string message = string_member(answer, "message");
      ++outcomes[message.ends_with("is no longer waiting") ? "no longer waiting" : "not pending"];
      EXPECT_TRUE(message.ends_with("is no longer waiting") || message.ends_with("is not pending")) << message;
      EXPECT_FALSE(stored(peer)) << peer;
    }
  }
  for (const auto& [outcome, n] : outcomes) std::printf("accept as the initiator goes: %s %d\n", outcome.c_str(), n);
}

// Whole long lines from two addresses, sent at once and reset 1.5 s after
// they began, again and again (the crowd the search keeps as "4 senders on 2
// addresses sending whole 60 MiB lines at once, reset ..."), here 30 lines of
// 2 MB, each of many small values (a fifth of a second's decoding, as a 60 MB
// line of one long text takes on a loaded machine): the lines of the senders
// that went are dropped undecoded, and the paired peer's uploads (a megabyte,
// sent at once, from the address it was served from) are decoded, and their
// answers made, before the crowd's, each answered within the request time-out
// (3 s here, 20 s under a sanitizer), where a queue in order keeps them
// waiting past it.
TEST_F(ShareOutTest, WholeLongLinesOfACrowdThatResetsKeepNoPairedUploadWaiting) {
  const auto timeout = test_support::kSanitized ? 20s : 3s;
  start_beta({{"ORVEL_TRANSFER_TEST_PEER_REQUEST_TIMEOUT_MS", std::to_string(timeout / 1ms)}});
  trust_alpha();
  EXPECT_EQ(answer(read_file("before", seal(payload("read_task_file", "before")))), kNotServedYet);
  std::string crowd_line = R"({"type":"submit_transfer_payload","transfer_id":"t","sealed_payload":"x","request_id":"r","padding":[{})";
  while (crowd_line.size() < 2'000'000) crowd_line += ",{}";
  crowd_line += "]}\n";
  // A sanitized node reads slowly: thirty senders' whole lines and the lines
  // still arriving of those that came again would fill both addresses'
  // shares (every place served or moving: not promised), so its crowd is
  // smaller.
  const int crowd = test_support::kSanitized ? 8 : 30;
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < crowd; ++i) {
    senders.emplace_back([&, i] {
      while (!stop) {
        const auto began = std::chrono::steady_clock::now();
        Raw raw(beta_->port, i % 2 == 0 ? "127.0.0.2" : "127.0.0.3");
        raw.send(crowd_line);
        ++sent;
        std::this_thread::sleep_until(began + 1500ms);  // the crowd: a reset 1.5 s after it began
        raw.reset_on_close();
      }
    });
  }
  // Every sender's line has gone out twice: the first ones reset.
  EXPECT_TRUE(test_support::wait_for([&] { return sent >= 2 * crowd; }, 120s));
  int uploaded = 0;
  for (int i = 0; i < 3; ++i) {
    const std::string id = fmt::format("upload-{}", i);
    json::Value big = payload("read_task_file", id);
    big.set("padding", json::Value(std::string(1 << 20, 'p')));
    const std::string upload = read_file(id, seal(big));
    const auto began = std::chrono::steady_clock::now();
    Raw raw(beta_->port);
    raw.send(upload);
    const auto got = raw.line(120s);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const bool served = got && string_member(parse_line(*got), "message") == kNotServedYet;
    uploaded += served ? 1 : 0;
    std::printf("upload %d beside %d resetting senders of 2 MB lines of small values: %s after %.2f s\n", i, crowd,
                served ? "served" : got ? got->substr(0, 200).c_str() : "closed unanswered", took);
  }
  stop = true;
  for (auto& t : senders) t.join();
  std::printf("paired uploads served beside the crowd of long lines: %d/3 (lines sent %d)\n", uploaded, sent.load());
  EXPECT_EQ(uploaded, 3);
}

// Pairings waiting for the user until the moment a known peer's takes the
// place of one of them, shown already: that one is told, refused as it would
// have been had it come then, where before it waited unanswered. With room
// for four pairings, four unknown ones shown, a node of this user's (known:
// its registry entry, and it proves its key) pairs; and with the default
// room, two unknown ones from the known peer's own address (its share).
TEST_F(ShareOutTest, AShownPairingThatGivesWayIsToldSo) {
  struct Case {
    std::string name;
    Env env;
    std::vector<std::string> from;  // the unknown pairings' addresses
    std::string refusal;
  };
  const Case cases[] = {
      {"room for four, four unknown shown", {{"ORVEL_TRANSFER_TEST_PENDING_PAIRING_CAPACITY", "4"}},
       addresses(2, 4), "pending pairing request capacity 4 is exhausted"},
      {"two unknown of the known peer's address", {}, addresses(1, 1, 2),
       "pending pairing request share of address 127.0.0.1 is exhausted (maximum 2)"},
  };
  for (const auto& c : cases) {
    Env env = c.env;
    env["ORVEL_TRANSFER_TEST_PEER_REQUEST_TIMEOUT_MS"] = "60000";
    env["ORVEL_TRANSFER_TEST_PAIRING_PROMPT_INTERVAL_MS"] = "50";
    start_beta(env);
    auto gamma = start("gamma");
    std::vector<std::unique_ptr<Raw>> unknown;
    for (std::size_t i = 0; i < c.from.size(); ++i) {
      unknown.push_back(std::make_unique<Raw>(beta_->port, c.from[i].c_str()));
      unknown.back()->send(made_up_pairing(fmt::format("unknown-{}", i)));
      ASSERT_FALSE(beta_->next("pairing_requested").is_null()) << c.name;
    }
    gamma->process->write(pairing_line("g", "beta") + "\n");
    const json::Value prompt = prompt_for(*beta_, "gamma", 30s);
    ASSERT_FALSE(prompt.is_null()) << c.name;
    // One of them is answered, without the user.
    std::optional<std::string> told;
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!told && std::chrono::steady_clock::now() < end) {
      for (auto& raw : unknown) {
        if ((told = raw->line(20ms))) break;
      }
    }
    ASSERT_TRUE(told.has_value()) << c.name << ": the pairing that gave way was never told";
    EXPECT_EQ(string_member(parse_line(*told), "message"), c.refusal) << c.name;
    beta_->process->write(accept_line(prompt, "a") + "\n");
    const json::Value paired = test_support::next_line(
        *gamma->process, gamma->unread,
        [](const json::Value& v) { return string_member(v, "request_id") == "g" && !string_member(v, "type").starts_with("pairing_"); },
        60s);
    EXPECT_EQ(string_member(paired, "type"), "start_pairing") << c.name << ": " << json::to_string(paired);
    beta_.reset();
  }
}

// A proof of a known peer's key is taken once while its window lasts: an
// attacker that sends 1,030 pairings, each proven with a fresh key of its
// own, does not push a captured proof out of the node's memory of them (a
// known initiator's proof is never forgotten for others', and fresh ones are
// refused while the memory is full), so the captured proof, replayed, is
// treated as unknown: refused like any unknown pairing with no room left.
// The known peer's own fresh proof is still taken, and it is prompted.
TEST_F(ShareOutTest, ACapturedProofStaysRefusedBehindAFloodOfFreshOnes) {
  start_beta({{"ORVEL_TRANSFER_TEST_PEER_REQUEST_TIMEOUT_MS", "60000"},
              {"ORVEL_TRANSFER_TEST_PENDING_PAIRING_CAPACITY", "2"},
              {"ORVEL_TRANSFER_TEST_PAIRING_PROMPT_INTERVAL_MS", "50"}});
  // gamma: a node of this user's (its registry entry), spoken for by the test.
  const transfer_crypto::NodeKeyPair gamma = registered_peer("gamma");
  ASSERT_FALSE(HasFailure());
  int attempt = 1;
  const auto proven_pairing = [&](const std::string& id, const std::string& peer,
                                  const transfer_crypto::NodeKeyPair& keys) {
    const json::Value proof = test_support::pairing_proof(id, peer, "beta", epoch_);
    return line(PeerRequest{PeerRequest::StartPairing{id, peer, peer, transfer_crypto::encode_public_key(keys.public_key),
                                                      "{}", seal(proof, &keys)}});
  };
  // gamma pairs; its request, proof and all, is captured on the way.
  const std::string captured = proven_pairing("p1", "gamma", gamma);
  auto first = std::make_unique<Raw>(beta_->port, "127.0.0.5");
  first->send(captured);
  ASSERT_FALSE(prompt_for(*beta_, "gamma", 30s).is_null());
  // The flood: the first waits beside gamma's (the room is full then), the
  // others are refused.
  std::unique_ptr<Raw> waiting;
  int refused = 0;
  for (int i = 0; i < 1030; ++i) {
    const auto keys = transfer_crypto::random_key_pair();
    const std::string id = fmt::format("flood-{}", i);
    auto raw = std::make_unique<Raw>(beta_->port, "127.0.0.7");
    raw->send(proven_pairing(id, id, keys));
    if (i == 0) {
      ASSERT_FALSE(prompt_for(*beta_, id, 30s).is_null());
      waiting = std::move(raw);
      continue;
    }
    const auto got = raw->line(30s);
    refused += got && string_member(parse_line(*got), "message").starts_with("pending pairing request") ? 1 : 0;
  }
  EXPECT_EQ(refused, 1029);
  // Replayed: refused as any unknown pairing is with no room left.
  {
    Raw replay(beta_->port, "127.0.0.6");
    replay.send(captured);
    const auto got = replay.line(30s);
    ASSERT_TRUE(got.has_value()) << "the replayed proof was taken: its pairing waits for the user";
    EXPECT_EQ(string_member(parse_line(*got), "message"), "pending pairing request capacity 2 is exhausted") << *got;
  }
  // gamma's own fresh proof is taken, once its first pairing has gone.
  first.reset();
  std::unique_ptr<Raw> fresh;
  ASSERT_TRUE(test_support::wait_for([&] {
    fresh = std::make_unique<Raw>(beta_->port, "127.0.0.5");
    fresh->send(proven_pairing(fmt::format("p{}", ++attempt), "gamma", gamma));
    const auto got = fresh->line(300ms);
    return !got && !fresh->closed();  // waiting for the user, not "already pending"
  }, 30s));
  EXPECT_FALSE(prompt_for(*beta_, "gamma", 30s).is_null());
}

TEST_F(AuthTest, APeerThatFillsItsShareIsRefusedAlone) {
  start_beta({{"ORVEL_TRANSFER_TEST_AUTHENTICATED_REQUEST_MAXIMUM", "16"},
              {"ORVEL_TRANSFER_TEST_AUTHENTICATED_REQUEST_PEER_SHARE", "4"}});
  trust_alpha();
  const transfer_crypto::NodeKeyPair gamma = paired_peer("gamma");
  ASSERT_FALSE(HasFailure());
  const auto snapshot_by = [&](const std::string& requester, const transfer_crypto::NodeKeyPair& key, std::string id) {
    return line(PeerRequest{PeerRequest::GetTaskSnapshot{id, requester, seal(payload("get_task_snapshot", id), &key)}});
  };
  const auto served = [&](const std::string& request) {
    return string_member(parse_line(round_trip(beta_->port, request)), "type") == "task_snapshot";
  };

  // Alpha asks for as much as the whole table holds: its share is served, the rest refused.
  for (int i = 0; i < 16; ++i) {
    const std::string request = snapshot_by("alpha", alpha_, fmt::format("a{}", i));
    if (i < 4) {
      EXPECT_TRUE(served(request)) << i;
    } else {
      EXPECT_EQ(answer(request), "authenticated request replay window of peer alpha is full (maximum 4)") << i;
    }
  }
  // Gamma sees no change: its own share is there, whatever alpha did.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(served(snapshot_by("gamma", gamma, fmt::format("g{}", i)))) << i;
  EXPECT_EQ(answer(snapshot_by("gamma", gamma, "g4")),
            "authenticated request replay window of peer gamma is full (maximum 4)");
}

TEST_F(AuthTest, PersistedRequestsStayRefusedAcrossARestart) {
  start_beta();
  trust_alpha();
  const std::string closing = close("c1");
  EXPECT_EQ(answer(closing), kNotServedYet);
  EXPECT_EQ(string_member(parse_line(round_trip(beta_->port, snapshot("s1"))), "type"), "task_snapshot");
  EXPECT_TRUE(std::filesystem::exists(record_file("close_task", "c1")));
  EXPECT_FALSE(std::filesystem::exists(record_file("get_task_snapshot", "s1")));  // memory only

  beta_->process->close_input();
  ASSERT_EQ(beta_->process->wait(), 0);
  const std::string old_epoch = epoch_;
  // Room for one request: the one loaded from the store takes it.
  start_beta({{"ORVEL_TRANSFER_TEST_AUTHENTICATED_REQUEST_MAXIMUM", "1"}});
  EXPECT_NE(epoch_, old_epoch);
  EXPECT_TRUE(std::filesystem::exists(record_file("close_task", "c1")));
  EXPECT_EQ(answer(closing), "protocol error: authenticated close_task request targets a stale owner epoch");
  EXPECT_EQ(answer(snapshot("s2")), "authenticated request replay window is full (maximum 1)");
}


// ---------------------------------------------------------------- artifacts

// Transfer "t1" offered by alpha to beta, as preflight leaves it on both
// sides (reservations loaded at start), both nodes trusting each other; the
// identities exist before the nodes start, so each side's records can name
// the other's key.
class ArtifactTest : public PeerTest {
 protected:
  void SetUp() override {
    for (const char* id : {"alpha", "beta"}) {
      auto identity = transfer_stores::load_or_create_transfer_identity(state(), id);
      ASSERT_TRUE(identity.has_value());
      keys_[id] = std::move(*identity);
    }
    trust("alpha", "beta");
    trust("beta", "alpha");
    reserve("t1", 5);
  }

  // Transfer `transfer` reserved on both sides, alpha knowing beta as a peer
  // of protocol version `version`.
  void reserve(const std::string& transfer, std::uint32_t version) {
    auto outgoing = settings("alpha");
    transfer_stores::OutgoingReservationTable out;
    transfer_protocol::PeerRegistryEntry target{"beta", "Node beta", "127.0.0.1:9", 0, key_text("beta"), version, true};
    ASSERT_TRUE(transfer_stores::write_outgoing_reservation(
        outgoing, out, transfer,
        {transfer_protocol::StoredOutgoingTransferReservation{transfer, "beta", "task-1", target,
                                                              transfer_protocol::TransferTransport::Lan, 0},
         std::nullopt, std::chrono::steady_clock::now()}));
    auto incoming = settings("beta");
    transfer_stores::IncomingReservationTable in;
    transfer_protocol::StoredIncomingTransferReservation reservation;
    reservation.transfer_id = transfer;
    reservation.source_peer_id = "alpha";
    reservation.source_task_id = "task-1";
    reservation.transport = transfer_protocol::TransferTransport::Lan;
    reservation.created_at_unix_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    ASSERT_TRUE(transfer_stores::write_incoming_reservation(incoming, in, transfer, reservation));
  }

  transfer_stores::ReplayStoreSettings settings(const std::string& id) const {
    return transfer_stores::replay_store_paths(state(), id, 900'000ms, 2'592'000'000ms, 256, 4096, 256);
  }
  std::string key_text(const std::string& id) const { return transfer_crypto::encode_public_key(keys_.at(id).public_key); }
  void trust(const std::string& truster, const std::string& peer) {
    const transfer_protocol::PeerRecord record{peer, "Node " + peer, key_text(peer),
                                               std::string(transfer_protocol::local_capabilities_json()),
                                               "2025-01-01T00:00:00+00:00", std::nullopt, std::nullopt};
    ASSERT_TRUE(transfer_stores::store_trusted_peer(transfer_stores::trusted_peers_path(state(), truster), record));
  }
  // Files of `size` bytes whose content differs at every offset that matters.
  std::string file(const std::string& name, std::size_t size) const {
    std::filesystem::create_directories(dir_ / "desk");
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 65536) & 0xff);
    test_support::write_file(dir_ / ("desk/" + name), bytes);
    return dir_ / ("desk/" + name);
  }
  static std::string stage(Node& node, const std::string& artifact, const std::string& path, bool owned,
                           const std::string& transfer = "t1") {
    const json::Value got = ask(node, fmt::format(
        R"({{"type":"stage_transfer_artifact","request_id":"st-{}","transfer_id":"{}","artifact_id":"{}","path":"{}","owned":{}}})",
        artifact, transfer, artifact, path, owned));
    return string_member(got, "type") == "stage_transfer_artifact" ? "" : string_member(got, "message");
  }
  static json::Value fetch(Node& node, const std::string& transfer, const std::string& artifact) {
    return ask(node, fmt::format(
        R"({{"type":"fetch_transfer_artifact","request_id":"f-{}-{}","transfer_id":"{}","artifact_id":"{}"}})",
        transfer, artifact, transfer, artifact));
  }
  // A fetch_transfer_artifact line as beta would send it to the node whose key
  // is `owner_key`, its sealed payload changed by `change`.
  std::string fetch_line(const transfer_crypto::PublicKey& owner_key, const std::string& id,
                         const std::string& requester, const std::string& transfer, const std::string& artifact,
                         const std::function<void(json::Value&)>& change = nullptr) const {
    json::Value payload = json::Value::object();
    payload.set("request_id", json::Value(id));
    payload.set("transfer_id", json::Value(transfer));
    payload.set("artifact_id", json::Value(artifact));
    payload.set("artifact_framing", json::Value("streamed_v3"));
    if (change) change(payload);
    auto sealed = transfer_crypto::seal_json(keys_.at("beta"), owner_key, payload);
    return transfer_protocol::peer_request_to_json(
               PeerRequest{PeerRequest::FetchTransferArtifact{id, transfer, requester, sealed.value_or("")}}) +
           "\n";
  }
  // Partial files left in beta's artifact area.
  std::size_t partial_files() const {
    std::size_t n = 0;
    const std::string area = dir_ / "state/artifacts";
    if (!std::filesystem::exists(area)) return 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(area)) {
      if (e.path().filename().string().ends_with(".part")) ++n;
    }
    return n;
  }

  std::map<std::string, transfer_crypto::NodeKeyPair> keys_;
};

TEST_F(ArtifactTest, TheDestinationFetchesWhatTheSourceStagedByteForByte) {
  auto alpha = start("alpha");
  auto beta = start("beta");
  // 32 MiB (4 MiB under the sanitizers; ORVEL_ARTIFACT_TEST_BYTES=134217728
  // for the largest artifact there is).
  const auto large = static_cast<std::size_t>(test_support::rounds(33'554'432, 4'194'304, "ORVEL_ARTIFACT_TEST_BYTES"));
  const std::map<std::string, std::size_t> sizes{{"empty", 0}, {"odd", 65'537}, {"large", large}};
  std::map<std::string, std::string> contents;
  for (const auto& [artifact, size] : sizes) {
    const std::string path = file(artifact, size);
    contents[artifact] = test_support::read_file(path);
    // The desktop hands the odd one over: it moves into alpha's own area.
    EXPECT_EQ(stage(*alpha, artifact, path, artifact == "odd"), "") << artifact;
    EXPECT_EQ(std::filesystem::exists(path), artifact != "odd") << artifact;
  }
  // Handed over again from where it now lies: recorded as it is, and the
  // entry it replaces (the same file) does not take the file with it.
  const std::string managed =
      transfer_stores::artifact_path(state(), "alpha", "t1") + "/" + transfer_stores::digest_suffixed_name("odd");
  EXPECT_EQ(stage(*alpha, "odd", managed, true), "");
  const std::string beta_area = transfer_stores::artifact_path(state(), "beta", "t1");
  for (const auto& [artifact, size] : sizes) {
    const json::Value got = fetch(*beta, "t1", artifact);
    const std::string path = string_member(got, "path");
    ASSERT_TRUE(path.starts_with(beta_area + "/")) << artifact << ": " << string_member(got, "message");
    EXPECT_TRUE(test_support::read_file(path) == contents[artifact]) << artifact;
  }
  // A fetched artifact is answered from the table, the source no longer asked.
  const std::string odd = string_member(fetch(*beta, "t1", "odd"), "path");
  alpha->process->close_input();
  EXPECT_EQ(alpha->process->wait(), 0);
  EXPECT_EQ(string_member(fetch(*beta, "t1", "odd"), "path"), odd);

  EXPECT_EQ(string_member(fetch(*beta, "t0", "odd"), "message"), "protocol error: missing source peer for transfer artifact t0");
  EXPECT_EQ(partial_files(), 0u);
}

// The test speaks for beta: raw requests sealed with beta's key to a real alpha.
TEST_F(ArtifactTest, TheSourceServesAHeaderLineThenFramesEndingWithAnEmptyFinalOne) {
  auto alpha = start("alpha");
  const std::string odd = file("odd", 65'537);
  const std::string content = test_support::read_file(odd);
  ASSERT_EQ(stage(*alpha, "odd", odd, false), "");
  ASSERT_EQ(stage(*alpha, "empty", file("empty", 0), false), "");
  // Staged small, then grown (sparse) one byte past the largest artifact.
  const std::string huge = file("huge", 10);
  ASSERT_EQ(stage(*alpha, "huge", huge, false), "");
  std::filesystem::resize_file(huge, 134'217'729);

  const auto alpha_key = *transfer_crypto::decode_public_key(alpha->public_key);
  const auto request = [&](const std::string& id, const std::string& requester, const std::string& transfer,
                           const std::function<void(json::Value&)>& change) {
    return fetch_line(alpha_key, id, requester, transfer, "odd", change);
  };
  // Frames: (flag, ciphertext) after the answer line.
  struct Stream {
    json::Value answer;
    std::vector<std::pair<std::uint8_t, std::string>> frames;
  };
  const auto read_stream = [&](const std::string& line) {
    const std::string raw = round_trip(alpha->port, line);
    Stream out;
    const std::size_t newline = raw.find('\n');
    out.answer = parse_line(raw.substr(0, newline));
    for (std::size_t at = newline + 1; at + 5 <= raw.size();) {
      const auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<std::uint8_t>(raw[at + i])); };
      const std::uint32_t n = (b(1) << 24) | (b(2) << 16) | (b(3) << 8) | b(4);
      out.frames.emplace_back(static_cast<std::uint8_t>(raw[at]), raw.substr(at + 5, n));
      at += 5 + n;
    }
    return out;
  };

  const Stream odd_stream = read_stream(request("r1", "beta", "t1", nullptr));
  ASSERT_EQ(odd_stream.frames.size(), 3u) << string_member(odd_stream.answer, "message");
  const std::vector<std::pair<std::uint8_t, std::size_t>> shape{{0, 65'552}, {0, 17}, {1, 16}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(odd_stream.frames[i].first, shape[i].first) << i;
    EXPECT_EQ(odd_stream.frames[i].second.size(), shape[i].second) << i;
  }
  // The metadata and the stream open with beta's key, bound to this request.
  auto metadata = transfer_crypto::open_sealed_json(keys_.at("beta"), alpha_key, string_member(odd_stream.answer, "sealed_payload"));
  ASSERT_TRUE(metadata.has_value());
  EXPECT_EQ(string_member(*metadata, "filename"), "odd");
  EXPECT_EQ(metadata->find("plaintext_size")->as_u64(), 65'537u);
  const json::Value* h = odd_stream.answer.find("stream_header");
  ASSERT_NE(h, nullptr);
  const transfer_protocol::SealedStreamHeader header{static_cast<std::uint32_t>(h->find("version")->as_u64()),
                                                     string_member(*h, "ephemeral_public_key"),
                                                     string_member(*h, "nonce_prefix_b64")};
  auto decryptor = transfer_crypto::decrypt_artifact_stream(
      keys_.at("beta"), alpha_key, header, transfer_crypto::artifact_stream_binding("r1", "t1", "odd", 65'537));
  ASSERT_TRUE(decryptor.has_value());
  std::string plain;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& [flag, ct] = odd_stream.frames[i];
    auto piece = decryptor->decrypt_chunk(i, std::span(reinterpret_cast<const std::uint8_t*>(ct.data()), ct.size()), flag != 0);
    ASSERT_TRUE(piece.has_value()) << i;
    plain.append(reinterpret_cast<const char*>(piece->data()), piece->size());
  }
  EXPECT_TRUE(plain == content);

  const auto artifact = [](std::string id) { return [id](json::Value& v) { v.set("artifact_id", json::Value(id)); }; };
  const Stream empty = read_stream(request("r2", "beta", "t1", artifact("empty")));
  ASSERT_EQ(empty.frames.size(), 1u);
  EXPECT_EQ(empty.frames[0].first, 1);
  EXPECT_EQ(empty.frames[0].second.size(), 16u);

  struct Case {
    std::string name;
    std::string requester, transfer;
    std::function<void(json::Value&)> change;
    std::string message;
  };
  const auto member = [](std::string key, json::Value value) { return [key, value](json::Value& v) { v.set(key, value); }; };
  const Case cases[] = {
      {"legacy asked by a version 5 peer", "beta", "t1", member("artifact_framing", json::Value("legacy_sealed_v1")),
       "protocol error: requested artifact framing legacy_sealed_v1 does not match negotiated streamed_v3 framing"},
      {"a framing that is a number", "beta", "t1", member("artifact_framing", json::Value(3)),
       "protocol error: artifact fetch request has invalid artifact_framing"},
      {"an unknown framing", "beta", "t1", member("artifact_framing", json::Value("streamed_v9")),
       "protocol error: unsupported artifact framing streamed_v9"},
      {"another transfer in the payload", "beta", "t1", member("transfer_id", json::Value("t2")),
       "protocol error: transfer_id does not match authenticated payload"},
      {"no artifact id", "beta", "t1", [](json::Value& v) { v = json::Value::object(); },
       "protocol error: artifact fetch request missing artifact_id"},
      {"another requester", "gamma", "t1", nullptr, "protocol error: unexpected artifact fetch requester gamma for transfer t1"},
      {"no reservation", "beta", "t9", nullptr, "protocol error: missing target peer for artifact fetch t9"},
      {"an artifact not staged", "beta", "t1", artifact("nope"), "protocol error: missing transfer artifact nope for transfer t1"},
      {"past the largest size", "beta", "t1", artifact("huge"),
       "protocol error: transfer artifact exceeds maximum size of 134217728 bytes"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const Stream refused = read_stream(request(fmt::format("x{}", ++n), c.requester, c.transfer, c.change));
    EXPECT_EQ(string_member(refused.answer, "type"), "error") << c.name;
    EXPECT_EQ(string_member(refused.answer, "message"), c.message) << c.name;
    EXPECT_TRUE(refused.frames.empty()) << c.name;
  }
}

// A peer's texts that end up in a diagnostic line (a refusal's message, a
// request id) stay on that one line and within its bound: a newline in them
// cannot forge a record of its own.
TEST_F(ArtifactTest, PeerTextsInDiagnosticLinesCannotForgeRecords) {
  auto alpha = start("alpha");
  const std::string forged = "\n[task-transfer] forged record";
  // "x", discovered and trusted by alpha, refuses whatever it is asked with a
  // long text of two lines.
  ScriptedResponder refusing([&](const json::Value& request) {
    return transfer_protocol::peer_response_to_json(PeerResponse{PeerResponse::Error{
               string_member(request, "request_id"), "boom" + forged + std::string(20'000, 'y')}}) +
           "\n";
  });
  keys_["x"] = transfer_crypto::random_key_pair();
  ASSERT_TRUE(transfer_discovery::publish_peer_registry_entry(
                  state(), {"x", "X", fmt::format("127.0.0.1:{}", refusing.port()),
                            static_cast<std::uint32_t>(::getpid()), key_text("x"), 5, true})
                  .has_value());
  trust("alpha", "x");
  const json::Value listed = ask(*alpha, R"({"type":"list_peer_task_snapshots","request_id":"l"})");
  const json::Value* issues = listed.find("issues");
  ASSERT_TRUE(issues && issues->is_array() && issues->as_array().size() == 1u) << json::to_string(listed);
  EXPECT_TRUE(string_member(issues->as_array()[0], "message").starts_with("protocol error: boom" + forged));

  // A request id of two lines whose answer cannot be delivered: its requester
  // is gone before the 8 MiB of the artifact are written.
  ASSERT_EQ(stage(*alpha, "large", file("large", 8 << 20), false), "");
  {
    Raw gone(alpha->port);
    gone.send(fetch_line(*transfer_crypto::decode_public_key(alpha->public_key), "f" + forged, "beta", "t1", "large"));
  }
  const auto logged = [&] { return alpha->process->stderr_text().find("[transfer-artifact] response f") != std::string::npos; };
  EXPECT_TRUE(test_support::wait_for([&] {
    (void)alpha->process->read_line(100ms);
    return logged();
  }));
  alpha->process->close_input();
  EXPECT_EQ(alpha->process->wait(), 0);
  const std::string err = alpha->process->stderr_text();
  EXPECT_EQ(err.find("\n[task-transfer] forged"), std::string::npos) << err;
  EXPECT_NE(err.find("[task-transfer] failed to fetch task snapshot from x: protocol error: boom\\n[task-transfer] forged record"
                     "yyy"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[transfer-artifact] response f\\n[task-transfer] forged record failed: "), std::string::npos) << err;
  // Bounded: the 20,000 bytes of the refusal are cut.
  for (std::size_t start = 0, end; (end = err.find('\n', start)) != std::string::npos; start = end + 1) {
    EXPECT_LT(end - start, 4300u) << err.substr(start, 200);
  }
}

// At the end of input, or on SIGTERM, every request still running is
// cancelled and never answered: the desktop must not record a failure for
// work whose outcome is unknown. Whatever each one waits on: a peer that takes
// the request and never answers (pairing with an external peer, a task read,
// the task snapshots, an artifact fetch), the desktop server, or the session
// input before it.
TEST_F(ArtifactTest, RequestsStillRunningAtTheEndAreNeverAnswered) {
  std::atomic<int> asked{0};
  test_support::ScriptedPeer silent([&](int, const std::string&) { ++asked; });
  test_support::ScriptedHttpServer desktop;
  desktop.reply(test_support::ScriptedHttpServer::hang_up());
  // alpha, the source of transfer t1, is found at the silent peer.
  ASSERT_TRUE(transfer_discovery::publish_peer_registry_entry(
                  state(), {"alpha", "Node alpha", fmt::format("127.0.0.1:{}", silent.port()),
                            static_cast<std::uint32_t>(::getpid()), key_text("alpha"), 5, true})
                  .has_value());
  const std::string external_key = transfer_crypto::encode_public_key(transfer_crypto::random_key_pair().public_key);
  for (const bool terminated : {false, true}) {
    SCOPED_TRACE(terminated ? "SIGTERM" : "end of input");
    auto beta = start("beta", {{"ORVEL_MOBILE_SERVER_PORT", std::to_string(desktop.port())}});
    EXPECT_EQ(string_member(ask(*beta, fmt::format(R"({{"type":"upsert_external_peer","request_id":"u","peer":{{"peer_id":"ext","display_name":"E","endpoint":"127.0.0.1:{}","public_key":"{}","accepting_transfers":true,"protocol_version":1}}}})",
                                                   silent.port(), external_key)),
                            "type"),
              "upsert_external_peer");
    const int peer_lines = asked.load();
    const std::size_t desktop_calls = desktop.requests().size();
    beta->process->write(
        R"({"type":"start_pairing","request_id":"p1","target_peer_id":"ext"})" "\n"
        R"({"type":"read_peer_task_file","request_id":"r1","target_peer_id":"alpha","task_id":"t","path":"a"})" "\n"
        R"({"type":"list_peer_task_snapshots","request_id":"l1"})" "\n"
        R"({"type":"fetch_transfer_artifact","request_id":"f1","transfer_id":"t1","artifact_id":"a1"})" "\n"
        R"({"type":"send_peer_session_input","request_id":"i1","target_peer_id":"alpha","session_id":"s","data":[104],"submission_boundary":false,"control_input":false})" "\n"
        R"({"type":"send_peer_session_input","request_id":"i2","target_peer_id":"alpha","session_id":"s","data":[105],"submission_boundary":false,"control_input":false})" "\n"
        R"({"type":"prepare_transfer_preflight","request_id":"pf","source_task_id":"task-1","target_peer_id":"alpha","transport":"lan"})" "\n");
    // Five requests reached the peer, one the desktop; the second input waits for the first.
    ASSERT_TRUE(test_support::wait_for([&] {
      return asked.load() >= peer_lines + 5 && desktop.wait_requests(desktop_calls + 1, 10ms);
    })) << asked.load() - peer_lines << " " << beta->process->stderr_text();
    if (terminated) {
      beta->process->kill(SIGTERM);
    } else {
      beta->process->close_input();
    }
    // Events may still come (pairing_started); no answer does.
    const std::set<std::string> ids{"p1", "r1", "l1", "f1", "i1", "i2", "pf"};
    while (auto line = beta->process->read_line()) {
      EXPECT_FALSE(ids.contains(string_member(parse_line(*line), "request_id"))) << *line;
    }
    EXPECT_EQ(beta->process->wait(), 0) << beta->process->stderr_text();
  }
}

// A file no fetch would take is refused when it is staged, before anything
// moves: the source would otherwise let the transfer go and the destination
// learn it only when its fetch fails. The largest artifact there is stages.
TEST_F(ArtifactTest, AFileLargerThanAFetchTakesIsRefusedAtStaging) {
  auto alpha = start("alpha");
  const auto sparse = [&](const std::string& name, std::uintmax_t size) {
    const std::string path = file(name, 0);
    std::filesystem::resize_file(path, size);
    return path;
  };
  const std::string area = transfer_stores::artifact_path(state(), "alpha", "t1");
  for (const bool owned : {true, false}) {
    const std::string big = sparse(owned ? "owned" : "lent", 200u << 20);
    EXPECT_EQ(stage(*alpha, "big", big, owned),
              "protocol error: transfer artifact big of 209715200 bytes exceeds maximum size of 134217728 bytes")
        << owned;
    EXPECT_EQ(std::filesystem::file_size(big), 200u << 20) << owned;  // still where the desktop put it
    EXPECT_FALSE(std::filesystem::exists(area)) << owned;
  }
  // Nothing was recorded: a fetch of it finds no such artifact. The source's
  // refusal is passed on as it reads, its "protocol error: " once.
  auto beta = start("beta");
  EXPECT_EQ(string_member(fetch(*beta, "t1", "big"), "message"),
            "protocol error: missing transfer artifact big for transfer t1");
  // Grown past the largest size once staged, it is refused when fetched.
  const std::string grown = file("grown", 10);
  ASSERT_EQ(stage(*alpha, "grown", grown, false), "");
  std::filesystem::resize_file(grown, 134'217'729);
  EXPECT_EQ(string_member(fetch(*beta, "t1", "grown"), "message"),
            "protocol error: transfer artifact exceeds maximum size of 134217728 bytes");

  const std::string largest = sparse("largest", 134'217'728);
  EXPECT_EQ(stage(*alpha, "largest", largest, true), "");
  EXPECT_FALSE(std::filesystem::exists(largest));
  EXPECT_EQ(std::filesystem::file_size(area + "/" + transfer_stores::digest_suffixed_name("largest")), 134'217'728u);
}

// A peer of protocol version 2 gets the whole artifact in one sealed line;
// two real nodes speak it when each knows the other as such a peer.
TEST_F(ArtifactTest, AnOlderPeerGetsTheArtifactSealedInOneLine) {
  reserve("t2", 2);
  auto alpha = start("alpha");
  const std::map<std::string, std::size_t> sizes{{"empty", 0}, {"odd", 65'537}};
  std::map<std::string, std::string> contents;
  for (const auto& [artifact, size] : sizes) {
    const std::string path = file(artifact, size);
    contents[artifact] = test_support::read_file(path);
    ASSERT_EQ(stage(*alpha, artifact, path, false, "t2"), "");
  }
  const auto alpha_key = *transfer_crypto::decode_public_key(alpha->public_key);
  const auto request = [&](const std::string& id, const std::string& artifact, const char* framing) {
    json::Value payload = json::Value::object();
    payload.set("artifact_id", json::Value(artifact));
    if (framing) payload.set("artifact_framing", json::Value(framing));
    auto sealed = transfer_crypto::seal_json(keys_.at("beta"), alpha_key, payload);
    return transfer_protocol::peer_request_to_json(
               PeerRequest{PeerRequest::FetchTransferArtifact{id, "t2", "beta", sealed.value_or("")}}) +
           "\n";
  };
  // Without a framing asked for: exactly one line, the file inside.
  const std::string raw = round_trip(alpha->port, request("r1", "odd", nullptr));
  ASSERT_EQ(raw.find('\n'), raw.size() - 1) << raw.substr(0, 200);
  const json::Value answer = parse_line(raw);
  EXPECT_TRUE(raw.starts_with(R"({"type":"fetch_transfer_artifact","request_id":"r1","transfer_id":"t2","sealed_payload":")"))
      << raw.substr(0, 200);
  EXPECT_EQ(answer.as_object().size(), 4u);
  auto metadata = transfer_crypto::open_sealed_json(keys_.at("beta"), alpha_key, string_member(answer, "sealed_payload"));
  ASSERT_TRUE(metadata.has_value());
  EXPECT_EQ(string_member(*metadata, "artifact_framing"), "legacy_sealed_v1");
  EXPECT_EQ(string_member(*metadata, "filename"), "odd");
  auto content = transfer_protocol::base64_decode(string_member(*metadata, "payload_b64"),
                                                  transfer_protocol::Base64Form::UrlSafeUnpadded);
  ASSERT_TRUE(content.has_value());
  EXPECT_TRUE(std::string(content->begin(), content->end()) == contents["odd"]);
  // The same peer asking for the stream gets it.
  const std::string streamed = round_trip(alpha->port, request("r2", "empty", "streamed_v3"));
  EXPECT_TRUE(parse_line(streamed.substr(0, streamed.find('\n'))).find("stream_header")) << streamed.substr(0, 200);

  // Beta knows alpha as a version 2 peer too: both sides speak the one line.
  auto beta = start("beta");
  ASSERT_TRUE(transfer_discovery::publish_peer_registry_entry(
                  state(), {"alpha", "Node alpha", fmt::format("127.0.0.1:{}", alpha->port),
                            static_cast<std::uint32_t>(alpha->process->pid()), key_text("alpha"), 2, true})
                  .has_value());
  for (const auto& [artifact, size] : sizes) {
    const json::Value got = fetch(*beta, "t2", artifact);
    ASSERT_FALSE(string_member(got, "path").empty()) << artifact << ": " << string_member(got, "message");
    EXPECT_TRUE(test_support::read_file(string_member(got, "path")) == contents[artifact]) << artifact;
  }
  EXPECT_EQ(partial_files(), 0u);
}

// A tmpfs mounted at `dir` for the test's life (this process's mounts only
// when it can have its own), or nothing when mounting is not permitted.
class Tmpfs {
 public:
  Tmpfs(const std::string& dir, std::string_view size) : dir_(dir) {
    std::filesystem::create_directories(dir);
    if (::unshare(CLONE_NEWNS) == 0) ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, fmt::format("size={}", size).c_str()) == 0;
  }
  ~Tmpfs() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

// Handed over from another file system: copied whole, then the desktop's file
// removed; a copy that cannot finish leaves the desktop's file and nothing else.
TEST_F(ArtifactTest, AFileHandedOverFromAnotherFileSystemIsCopiedWholeThenRemoved) {
  // Alpha's artifact area holds 256 KiB; the desktop's files live elsewhere.
  const std::string area = transfer_stores::artifact_path(state(), "alpha", "t1");
  Tmpfs desk(dir_ / "desk", "8m");
  Tmpfs managed(area, "256k");
  if (!desk.mounted() || !managed.mounted()) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  auto alpha = start("alpha");
  const auto entries = [&] {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(area)) names.insert(e.path().filename().string());
    return names;
  };
  const std::string small = file("small", 100'000);
  const std::string content = test_support::read_file(small);
  ::chmod(small.c_str(), 0640);
  ASSERT_EQ(stage(*alpha, "small", small, true), "");
  const std::string name = transfer_stores::digest_suffixed_name("small");
  EXPECT_FALSE(std::filesystem::exists(small));
  EXPECT_EQ(entries(), std::set<std::string>{name});
  EXPECT_TRUE(test_support::read_file(area + "/" + name) == content);
  struct stat st{};
  ASSERT_EQ(::stat((area + "/" + name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // the node's own file now

  const std::string large = file("large", 1'000'000);
  EXPECT_EQ(stage(*alpha, "large", large, true), "i/o error: No space left on device");
  EXPECT_EQ(std::filesystem::file_size(large), 1'000'000u);
  EXPECT_EQ(entries(), std::set<std::string>{name});
  EXPECT_EQ(stage(*alpha, "gone", dir_ / "desk/gone", true), "i/o error: No such file or directory");
}

// A source standing in for alpha (alpha's key, its registry entry pointing
// here) that answers every fetch with a well-formed stream of `size` bytes
// and then does what the case makes of the frames. A request for the legacy
// framing gets nothing sent: its script gets the whole answer line as the
// one frame (flag 0xff).
class ScriptedSource {
 public:
  // Gets the frames (flag, ciphertext) and writes what goes on the wire.
  using Script = std::function<void(int fd, const std::vector<std::pair<std::uint8_t, std::string>>& frames)>;

  // Frames carry `piece` bytes of the file each (the last one fewer).
  ScriptedSource(const transfer_crypto::NodeKeyPair& alpha, const transfer_crypto::PublicKey& beta, std::size_t size,
                 Script script, std::size_t piece = 65'536) {
    thread_ = std::thread([this, &alpha, beta, size, script = std::move(script), piece] {
      for (;;) {
        os::Fd c(::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!c || stop_) return;
        std::string line;
        char ch;
        while (::recv(c.get(), &ch, 1, 0) == 1 && ch != '\n') line.push_back(ch);
        const json::Value request = parse_line(line);
        const std::string id = string_member(request, "request_id"), transfer = string_member(request, "transfer_id");
        json::Value payload = *transfer_crypto::open_sealed_json(alpha, beta, string_member(request, "sealed_payload"));
        const std::string artifact = string_member(payload, "artifact_id");
        if (string_member(payload, "artifact_framing") == "legacy_sealed_v1") {
          const std::string plain = transfer_protocol::legacy_artifact_metadata_text(
              id, transfer, artifact, "f", std::vector<std::uint8_t>(size, 7));
          const std::string line = transfer_protocol::legacy_artifact_answer_line(
              id, transfer, *transfer_crypto::seal_json_text(alpha, beta, plain));
          script(c.get(), {{0xff, line + "\n"}});
          continue;
        }
        json::Value metadata = json::Value::object();
        metadata.set("request_id", json::Value(id));
        metadata.set("transfer_id", json::Value(transfer));
        metadata.set("artifact_id", json::Value(artifact));
        metadata.set("artifact_framing", json::Value("streamed_v3"));
        metadata.set("filename", json::Value("f"));
        metadata.set("plaintext_size", json::Value(static_cast<std::uint64_t>(size)));
        auto enc = transfer_crypto::encrypt_artifact_stream(
            alpha, beta, transfer_crypto::artifact_stream_binding(id, transfer, artifact, size));
        const PeerResponse answer{PeerResponse::FetchTransferArtifact{
            id, transfer, *transfer_crypto::seal_json(alpha, beta, metadata), enc->header()}};
        std::vector<std::pair<std::uint8_t, std::string>> frames;
        std::vector<std::uint8_t> bytes(piece, 7);
        for (std::size_t left = size;; left -= std::min<std::size_t>(left, piece)) {
          const std::size_t n = std::min<std::size_t>(left, piece);
          auto ct = *enc->encrypt_chunk(std::span(bytes.data(), n), n == 0);
          frames.emplace_back(n == 0 ? 1 : 0, std::string(ct.begin(), ct.end()));
          if (n == 0) break;
        }
        (void)os::send_all(c.get(), transfer_protocol::peer_response_to_json(answer) + "\n");
        script(c.get(), frames);
      }
    });
  }
  ~ScriptedSource() {
    stop_ = true;
    ::shutdown(listener_.fd(), SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t port() const { return listener_.port(); }

  static std::string frame(std::uint8_t flag, const std::string& ct) {
    const auto n = static_cast<std::uint32_t>(ct.size());
    std::string out{static_cast<char>(flag), static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                    static_cast<char>(n >> 8), static_cast<char>(n)};
    return out + ct;
  }

 private:
  SilentListener listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Sends nothing more until the fetching node gives up and closes.
void wait_until_closed(int fd) {
  char byte;
  while (::recv(fd, &byte, 1, 0) > 0) {
  }
}

TEST_F(ArtifactTest, TheDestinationKeepsNothingOfAStreamThatDoesNotCheckOut) {
  using Frames = std::vector<std::pair<std::uint8_t, std::string>>;
  // Beta waits at most 2 s for the next bytes (15 s unless a test shortens it):
  // short enough for the stall, long enough for a loaded sanitizer build.
  auto beta = start("beta", {{"ORVEL_TRANSFER_TEST_PEER_REQUEST_TIMEOUT_MS", "2000"}});
  const auto beta_key = *transfer_crypto::decode_public_key(beta->public_key);
  const auto send_frames = [](int fd, const Frames& frames) {
    for (const auto& [flag, ct] : frames) (void)os::send_all(fd, ScriptedSource::frame(flag, ct));
  };
  struct Case {
    std::string name;
    std::size_t size;
    ScriptedSource::Script script;
    std::string message;  // empty: the fetch succeeds
    std::uint32_t version = 5;  // 2: the legacy framing
  };
  const auto send_line = [](int fd, const Frames& frames) { (void)os::send_all(fd, frames[0].second); };
  const Case cases[] = {
      {"a byte flipped in a frame", 100'000,
       [](int fd, Frames frames) {
         frames[1].second[5] ^= 1;
         for (const auto& [flag, ct] : frames) (void)os::send_all(fd, ScriptedSource::frame(flag, ct));
       },
       "crypto error: "},
      {"cut before the final frame", 100'000,
       [&](int fd, Frames frames) {
         frames.pop_back();
         send_frames(fd, frames);
       },
       "i/o error: failed to fill whole buffer"},
      {"a frame too long", 10,
       [](int fd, const Frames&) { (void)os::send_all(fd, ScriptedSource::frame(0, std::string(65'553, 'x'))); },
       "protocol error: artifact chunk exceeds maximum encrypted size of 65552 bytes"},
      {"a stall", 100'000,
       [](int fd, const Frames& frames) {
         (void)os::send_all(fd, ScriptedSource::frame(frames[0].first, frames[0].second));
         wait_until_closed(fd);
       },
       "peer request to alpha timed out after 2000ms"},
      // 3 s in all, never 2 s without a byte: the deadline moves with the bytes.
      {"slow but steady", 65'536 * 4,
       [](int fd, const Frames& frames) {
         for (const auto& [flag, ct] : frames) {
           std::this_thread::sleep_for(600ms);
           (void)os::send_all(fd, ScriptedSource::frame(flag, ct));
         }
       },
       ""},
      {"legacy: the whole line", 100'000, send_line, "", 2},
      {"legacy: a byte of the sealed text altered", 100'000,
       [](int fd, Frames frames) {
         std::string& line = frames[0].second;
         char& c = line[line.find("ciphertext_b64") + 100];
         c = c == 'A' ? 'B' : 'A';
         (void)os::send_all(fd, line);
       },
       "crypto error: ", 2},
      {"legacy: the line cut short", 100'000,
       [](int fd, const Frames& frames) { (void)os::send_all(fd, frames[0].second.substr(0, 70'000)); },
       "protocol error: artifact response ended before newline after 70000 bytes", 2},
      {"legacy: answered as a stream", 10,
       [](int fd, Frames frames) {
         std::string& line = frames[0].second;
         line.insert(line.size() - 2, R"(,"stream_header":{"version":1,"ephemeral_public_key":"k","nonce_prefix_b64":"n"})");
         (void)os::send_all(fd, line);
       },
       "protocol error: peer alpha selected streamed artifact framing for a legacy request", 2},
  };
  int n = 0;
  for (const auto& c : cases) {
    ScriptedSource source(keys_.at("alpha"), beta_key, c.size, c.script);
    ASSERT_TRUE(transfer_discovery::publish_peer_registry_entry(
                    state(), {"alpha", "Node alpha", fmt::format("127.0.0.1:{}", source.port()),
                              static_cast<std::uint32_t>(::getpid()), key_text("alpha"), c.version, true})
                    .has_value());
    const json::Value got = fetch(*beta, "t1", fmt::format("a{}", ++n));
    if (c.message.empty()) {
      EXPECT_TRUE(test_support::read_file(string_member(got, "path")) == std::string(c.size, '\x07')) << c.name;
    } else {
      EXPECT_TRUE(string_member(got, "message").starts_with(c.message)) << c.name << ": " << string_member(got, "message");
    }
    EXPECT_EQ(partial_files(), 0u) << c.name;
  }

  // One fetch at a time per node: a second one while the first stalls is refused.
  ScriptedSource stalled(keys_.at("alpha"), beta_key, 100'000, [](int fd, const Frames&) { wait_until_closed(fd); });
  ASSERT_TRUE(transfer_discovery::publish_peer_registry_entry(
                  state(), {"alpha", "Node alpha", fmt::format("127.0.0.1:{}", stalled.port()),
                            static_cast<std::uint32_t>(::getpid()), key_text("alpha"), 5, true})
                  .has_value());
  beta->process->write(R"({"type":"fetch_transfer_artifact","request_id":"first","transfer_id":"t1","artifact_id":"s1"})" "\n");
  // Whichever of the two takes the permit first holds it until its time-out.
  const std::string second = string_member(fetch(*beta, "t1", "s2"), "message");
  const std::string first = string_member(beta->next("error"), "message");
  EXPECT_EQ(std::set<std::string>({first, second}),
            std::set<std::string>({"artifact peer request capacity is exhausted", "peer request to alpha timed out after 2000ms"}));
}

// A node stopped (its input ended, or SIGTERM) while a peer trickles an
// artifact at it, one 4 KiB frame a second, or reads one from it 4 KiB a
// second, exits at once, not at the peer's pace: the stream is cut as a crash
// would cut it (no partial file, no job left running past the exit, nothing
// for the leak checker), and the same artifact is then fetched whole between
// the two real nodes, the stopped one restarted.
TEST_F(ArtifactTest, AStopCutsAStreamThatAPeerTrickles) {
  using Frames = std::vector<std::pair<std::uint8_t, std::string>>;
  // The trickle: `pieces` of 4 KiB, one every `pace`; far longer than a stop may take.
  const auto pace = std::chrono::milliseconds(test_support::rounds(1000, 1000, "ORVEL_TRICKLE_PACE_MS"));
  const auto pieces = static_cast<std::size_t>(test_support::rounds(120, 120, "ORVEL_TRICKLE_PIECES"));
  constexpr std::size_t kPiece = 4096;
  constexpr auto kBound = 30s;
  // No silence ends a stream early: only the stop can.
  const Env patient{{"ORVEL_TRANSFER_TEST_PEER_REQUEST_TIMEOUT_MS", "600000"}};
  auto alpha = start("alpha", patient);
  auto beta = start("beta", patient);
  // Alpha as beta finds it: the real one, or a stand-in at `port`.
  const auto find_alpha_at = [&](std::uint16_t port, pid_t pid) {
    ASSERT_TRUE(transfer_discovery::publish_peer_registry_entry(
                    state(), {"alpha", "Node alpha", fmt::format("127.0.0.1:{}", port), static_cast<std::uint32_t>(pid),
                              key_text("alpha"), 5, true})
                    .has_value());
  };

  struct Case {
    std::string name;
    bool receiving;  // the stopped node fetches (beta); else it serves (alpha)
    bool terminated;
  };
  const Case cases[] = {{"receiving, input ended", true, false},
                        {"receiving, SIGTERM", true, true},
                        {"sending, input ended", false, false},
                        {"sending, SIGTERM", false, true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string artifact = fmt::format("trickled-{}", ++n);
    // Receiving: the trickle is the whole artifact. Sending: a file larger
    // than the socket buffers hold, read a trickle at a time, then at once.
    const std::size_t size = c.receiving ? pieces * kPiece : 8 * 1024 * 1024;
    const std::string path = dir_ / ("desk/" + artifact);
    std::filesystem::create_directories(dir_ / "desk");
    test_support::write_file(path, std::string(size, '\x07'));
    ASSERT_EQ(stage(*alpha, artifact, path, false), "");
    std::unique_ptr<Node>& stopped = c.receiving ? beta : alpha;
    std::atomic<std::size_t> trickled{0};
    std::atomic<bool> gone{false};  // the stopped node has exited: what it sent is read at once
    std::unique_ptr<ScriptedSource> source;
    std::unique_ptr<Raw> reader;
    std::thread reading;
    if (c.receiving) {
      // A stand-in alpha sends one frame of 4 KiB a `pace` until beta goes.
      source = std::make_unique<ScriptedSource>(
          keys_.at("alpha"), keys_.at("beta").public_key, size,
          [&](int fd, const Frames& frames) {
            for (const auto& [flag, ct] : frames) {
              if (!os::send_all(fd, ScriptedSource::frame(flag, ct))) return;
              ++trickled;
              pollfd p{fd, POLLIN, 0};
              if (::poll(&p, 1, static_cast<int>(pace.count())) != 0) return;  // beta went
            }
          },
          kPiece);
      find_alpha_at(source->port(), ::getpid());
      beta->process->write(fmt::format(
          R"({{"type":"fetch_transfer_artifact","request_id":"f","transfer_id":"t1","artifact_id":"{}"}})" "\n", artifact));
      // Under way: frames came, and beta writes them into its partial file.
      ASSERT_TRUE(test_support::wait_for([&] { return trickled >= 2 && partial_files() == 1; }, 120s))
          << beta->process->stderr_text();
    } else {
      // The test reads for beta through a receive buffer of 4 KiB.
      reader = std::make_unique<Raw>(alpha->port, nullptr, 4096);
      reader->send(fetch_line(*transfer_crypto::decode_public_key(alpha->public_key), "r", "beta", "t1", artifact));
      const auto answer = reader->line();
      ASSERT_TRUE(answer.has_value());
      ASSERT_TRUE(parse_line(*answer).find("stream_header")) << *answer;
      reading = std::thread([&, fd = reader->fd()] {
        std::vector<char> buffer(1 << 20);
        for (;;) {
          const bool slow = trickled < pieces && !gone;
          const ssize_t got = ::recv(fd, buffer.data(), slow ? kPiece : buffer.size(), 0);
          if (got <= 0) return;  // all that alpha sent is in
          if (!slow) continue;
          ++trickled;
          std::this_thread::sleep_for(pace);  // the trickle's own pace
        }
      });
      ASSERT_TRUE(test_support::wait_for([&] { return trickled >= 2; }, 120s)) << alpha->process->stderr_text();
    }

    const auto stopping = std::chrono::steady_clock::now();
    if (c.terminated) {
      stopped->process->kill(SIGTERM);
    } else {
      stopped->process->close_input();
    }
    const int status = stopped->process->wait();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopping);
    gone = true;
    std::cout << c.name << ": exit " << took.count() << " ms after the stop, " << trickled.load() << " pieces in\n";
    EXPECT_LT(took, kBound) << "the trickle takes " << (pace * pieces).count() << " ms";
    EXPECT_LT(trickled.load(), pieces);
    EXPECT_EQ(status, 0) << stopped->process->stderr_text();
    const std::string& err = stopped->process->stderr_text();
    EXPECT_EQ(err.find("LeakSanitizer"), std::string::npos) << err;
    EXPECT_EQ(err.find("blocking work still running"), std::string::npos) << err;
    EXPECT_EQ(partial_files(), 0u);
    if (reading.joinable()) reading.join();
    reader.reset();
    source.reset();

    // Restarted, the stopped node gets the artifact whole from the other one;
    // a restarted source has it staged again by its desktop.
    stopped = start(c.receiving ? "beta" : "alpha", patient);
    if (c.receiving) {
      find_alpha_at(alpha->port, alpha->process->pid());
    } else {
      ASSERT_EQ(stage(*alpha, artifact, path, false), "");
    }
    const json::Value got = fetch(*beta, "t1", artifact);
    const std::string fetched = string_member(got, "path");
    ASSERT_FALSE(fetched.empty()) << string_member(got, "message");
    EXPECT_TRUE(test_support::read_file(fetched) == std::string(size, '\x07'));
  }
}

// ---------------------------------------------------------------- the visual companion, owner's side

// The test observes beta's companion of task t1 as alpha would: proofs sealed
// with alpha's key, beta's answers and frames opened and checked with it.
class CompanionOwnerTest : public AuthTest {
 protected:
  using Frame = transfer_protocol::ServerFrame;

  void SetUp() override {
    AuthTest::SetUp();
    ws_.add_companion("c1", true, false, "HTTP://LOCALHOST:03000/?x");
    ws_.write_content("c1", "a.html", R"(<div><img src="./p.png"></div>)");
    ws_.write_content("c1", "p.png", "0123456789");
    test_support::DesktopDatabase db(dir_ / "orvel.db");
    db.add_task("t1", "b1", ws_.path());
    db.add_task("t2", "b2", ws_.path());
    db.add_task("t3", "b3", ws_.path());
  }

  void start_owner(const Env& extra = {}) {
    start_beta(extra);
    trust_alpha();
  }

  struct Observation {
    std::unique_ptr<Raw> raw;
    transfer_companion::CompanionBinding binding;
    std::string challenge;
    std::uint64_t frames = 0;
    std::uint64_t events = 0;
  };

  static std::string observe_line(std::string_view id, const std::string& sealed, const std::string& peer = "alpha") {
    return line(PeerRequest{PeerRequest::ObserveCompanion{std::string(id), peer, sealed}});
  }

  // An observation of `task` by alpha (or by `peer`, whose keys are `keys`),
  // its acknowledgement checked; or the refusal.
  std::expected<Observation, std::string> observe(std::string_view id, std::string_view task = "t1",
                                                  std::string_view generation = "g1", const std::string& peer = "alpha",
                                                  const transfer_crypto::NodeKeyPair* keys = nullptr) {
    const transfer_crypto::NodeKeyPair& by = keys ? *keys : alpha_;
    auto proof = transfer_companion::seal_observe_companion_proof(by, beta_key_, id, peer, task, generation);
    EXPECT_TRUE(proof.has_value());
    Observation o{std::make_unique<Raw>(beta_->port),
                  {std::string(id), std::string(task), std::string(generation), proof->stream_nonce}, "", 0, 0};
    o.raw->send(observe_line(id, proof->sealed_payload, peer));
    auto answer = o.raw->line();
    if (!answer) return std::unexpected("closed without an answer");
    const json::Value v = parse_line(*answer);
    if (string_member(v, "type") != "observe_companion") return std::unexpected(string_member(v, "message"));
    EXPECT_EQ(string_member(v, "request_id"), id);
    auto ack = transfer_companion::open_companion_owner_payload(by, beta_key_, string_member(v, "sealed_payload"));
    EXPECT_TRUE(ack.has_value());
    auto bound = transfer_companion::check_companion_payload_binding(*ack, "observe_companion_ack", o.binding,
                                                                     std::nullopt, 0);
    EXPECT_TRUE(bound.has_value());
    EXPECT_FALSE(bound->frame.has_value());
    o.challenge = bound->observation_challenge;
    return o;
  }

  // The observation's next frame, checked against its binding and sequence.
  std::optional<Frame> frame(Observation& o, std::chrono::milliseconds timeout = 60s) {
    auto got = o.raw->line(timeout);
    if (!got) return std::nullopt;
    if (got->starts_with("{\"type\":\"error\"")) ADD_FAILURE() << *got;
    auto event = transfer_protocol::parse_peer_companion_event(*got);
    EXPECT_TRUE(event.has_value()) << got->substr(0, 200);
    auto payload = transfer_companion::open_companion_owner_payload(alpha_, beta_key_, event->sealed_payload);
    EXPECT_TRUE(payload.has_value());
    auto bound = transfer_companion::check_companion_payload_binding(*payload, "companion_frame", o.binding,
                                                                     o.challenge, ++o.frames);
    EXPECT_TRUE(bound.has_value()) << "frame " << o.frames;
    if (!bound || !bound->frame) return std::nullopt;
    return std::move(bound->frame);
  }

  // A click on the observation, its result checked; or the refusal's text.
  std::expected<Frame::CompanionEventResult, std::string> click(Observation& o, std::string event_id,
                                                                std::string choice = "yes",
                                                                std::optional<std::uint64_t> sequence = {}) {
    const std::string id = fmt::format("{}-ev{}", o.binding.request_id, o.events + 1);
    const std::uint64_t seq = sequence.value_or(o.events + 1);
    const transfer_companion::CompanionEventAddress address{id, "alpha", o.binding.task_id, "c1", revision_,
                                                            o.binding.generation, o.binding.stream_nonce,
                                                            o.challenge, seq};
    const transfer_protocol::CompanionEvent event{"", "", std::move(event_id), "click", std::move(choice), "", std::nullopt, 1};
    auto sealed = transfer_companion::seal_companion_event_proof(alpha_, beta_key_, address, event);
    EXPECT_TRUE(sealed.has_value());
    const json::Value v = parse_line(
        round_trip(beta_->port, line(PeerRequest{PeerRequest::SendCompanionEvent{id, "alpha", *sealed}})));
    if (string_member(v, "type") != "send_companion_event") return std::unexpected(string_member(v, "message"));
    ++o.events;
    auto payload = transfer_companion::open_companion_owner_payload(alpha_, beta_key_, string_member(v, "sealed_payload"));
    EXPECT_TRUE(payload.has_value());
    transfer_companion::CompanionBinding binding = o.binding;
    binding.request_id = id;
    auto bound = transfer_companion::check_companion_payload_binding(*payload, "companion_event_result", binding,
                                                                     o.challenge, seq);
    EXPECT_TRUE(bound.has_value());
    if (!bound || !bound->frame) return std::unexpected("no result frame");
    return std::get<Frame::CompanionEventResult>(std::move(bound->frame->value));
  }

  std::size_t log_lines() const {
    const std::string path = ws_.companion_dir("c1") + "/state/events";
    if (!std::filesystem::exists(path)) return 0;
    const std::string text = test_support::read_file(path);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  test_support::CompanionWorkspace ws_{"companion-owner"};
  std::string revision_;
};

TEST_F(CompanionOwnerTest, AnObserverGetsTheCompanionThenEachChangeOnce) {
  start_owner();
  auto first = observe("o1");
  ASSERT_TRUE(first.has_value()) << first.error();
  auto snapshot = frame(*first);
  ASSERT_TRUE(snapshot.has_value());
  const auto& s = std::get<Frame::CompanionSnapshot>(snapshot->value);
  EXPECT_EQ(s.task_id, "t1");
  EXPECT_EQ(s.session_id, "c1");
  EXPECT_EQ(s.source_origin, "http://localhost:3000");
  EXPECT_EQ(s.document_kind, transfer_protocol::DocumentKind::Fragment);
  EXPECT_TRUE(s.revision.starts_with("descriptor-sha256:")) << s.revision;
  EXPECT_NE(s.html.find("data:image/png;base64,"), std::string::npos) << s.html;

  // Another task, observed at the same time, has its own stream and sequence.
  auto second = observe("o2", "t2");
  ASSERT_TRUE(second.has_value()) << second.error();
  auto other = frame(*second);
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(std::get<Frame::CompanionSnapshot>(other->value).task_id, "t2");

  // A change reaches the observer; an unchanged companion sends nothing more.
  ws_.write_content("c1", "a.html", "<p>changed</p>");
  auto changed = frame(*first);
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(std::get<Frame::CompanionSnapshot>(changed->value).html, "<p>changed</p>");
  EXPECT_FALSE(first->raw->line(1500ms).has_value());
  EXPECT_FALSE(first->raw->closed());

  // A newer observation of the same task by the same peer (here of the same
  // generation) ends the older stream, whose end leaves the newer one alone;
  // the newer one starts again at sequence 1.
  auto again = observe("o3");
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_FALSE(first->raw->line().has_value());
  EXPECT_TRUE(first->raw->closed());
  EXPECT_TRUE(frame(*again).has_value());
  // An observer that writes after its request loses its stream.
  again->raw->send("x");
  EXPECT_FALSE(again->raw->line().has_value());
  EXPECT_TRUE(again->raw->closed());
}

TEST_F(CompanionOwnerTest, ClicksAreLoggedOnceInSequenceAndRateLimited) {
  start_owner();
  auto o = observe("o1");
  ASSERT_TRUE(o.has_value()) << o.error();
  auto snapshot = frame(*o);
  ASSERT_TRUE(snapshot.has_value());
  revision_ = std::get<Frame::CompanionSnapshot>(snapshot->value).revision;

  auto accepted = click(*o, "e1");
  ASSERT_TRUE(accepted.has_value()) << accepted.error();
  EXPECT_TRUE(accepted->accepted);
  EXPECT_EQ(accepted->event_id, "e1");
  EXPECT_EQ(accepted->session_id, "c1");
  EXPECT_EQ(accepted->code, std::nullopt);
  const std::string log = test_support::read_file(ws_.companion_dir("c1") + "/state/events");
  EXPECT_TRUE(log.starts_with(R"({"session_id":"c1","revision":"descriptor-sha256:)")) << log;

  // The same id once more: accepted, not logged again; with other content: refused.
  EXPECT_TRUE(click(*o, "e1")->accepted);
  auto refused = click(*o, "e1", "no");
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(refused->accepted);
  EXPECT_EQ(refused->code, "invalid_event");
  EXPECT_EQ(refused->message, "Visual companion event is invalid.");
  EXPECT_EQ(log_lines(), 1u);

  // Out of sequence (a number used before, or one ahead): not this observation's.
  EXPECT_EQ(click(*o, "e2", "yes", 1).error(), "protocol error: companion observation is not active");
  EXPECT_EQ(click(*o, "e2", "yes", 9).error(), "protocol error: companion observation is not active");

  // 30 accepted selections of one session in 10 s (two so far: a repeated
  // click counts, a refused one does not): the 31st is refused.
  for (int i = 2; i <= 29; ++i) ASSERT_TRUE(click(*o, fmt::format("e{}", i))->accepted) << i;
  auto limited = click(*o, "e30");
  ASSERT_TRUE(limited.has_value());
  EXPECT_FALSE(limited->accepted);
  EXPECT_EQ(limited->code, "companion_rate_limited");
  EXPECT_EQ(limited->message, "Too many visual companion selections were sent.");
  EXPECT_EQ(log_lines(), 29u);

  // The stream ends: its events are refused.
  o->raw.reset();
  EXPECT_TRUE(test_support::wait_for([&] { return !click(*o, "e31").has_value(); }));
}

TEST_F(CompanionOwnerTest, ProofsAndObserversAreBounded) {
  start_owner({{"ORVEL_TRANSFER_TEST_COMPANION_OBSERVERS", "2"},
               {"ORVEL_TRANSFER_TEST_COMPANION_OBSERVER_PEER_SHARE", "2"}});
  auto proof = transfer_companion::seal_observe_companion_proof(alpha_, beta_key_, "p1", "alpha", "t1", "g1");
  ASSERT_TRUE(proof.has_value());
  const os::ManualClock old(std::chrono::system_clock::now() - 61s);
  auto stale = transfer_companion::seal_observe_companion_proof(alpha_, beta_key_, "p2", "alpha", "t1", "g1", old);
  ASSERT_TRUE(stale.has_value());
  // A proof whose nonce is not in the URL-safe alphabet.
  transfer_protocol::CompanionProof odd{"observe_companion", "p3", "alpha", "t1", "g1", std::nullopt,
                                        std::nullopt, std::nullopt, transfer_companion::new_companion_nonce(),
                                        std::nullopt, 0, "", AuthTest::now_ms()};
  odd.nonce = transfer_companion::new_companion_nonce();
  odd.nonce[0] = '+';
  const std::string non_canonical = seal(transfer_protocol::companion_proof_to_json(odd));
  auto ghost = transfer_crypto::random_key_pair();

  struct Case {
    std::string name;
    std::string request;
    std::string message;
  };
  const Case cases[] = {
      {"a proof 61 s old", observe_line("p2", stale->sealed_payload), "protocol error: companion proof expired"},
      {"a non-canonical nonce", observe_line("p3", non_canonical), "protocol error: companion proof nonce is invalid"},
      {"a peer nobody discovered",
       line(PeerRequest{PeerRequest::ObserveCompanion{"p4", "ghost", proof->sealed_payload}}),
       "protocol error: requester peer ghost is not currently discovered"},
      {"a proof sealed by another key", observe_line("p5", seal(transfer_protocol::companion_proof_to_json(odd), &ghost)),
       "protocol error: invalid companion proof: "},
  };
  for (const auto& c : cases) {
    const std::string got = answer(c.request);
    EXPECT_TRUE(got.starts_with(c.message)) << c.name << ": " << got;
  }
  // The first use of a proof is admitted, a replay refused.
  Raw first(beta_->port);
  first.send(observe_line("p1", proof->sealed_payload));
  ASSERT_TRUE(first.line().has_value());
  EXPECT_EQ(answer(observe_line("p1", proof->sealed_payload)), "protocol error: companion proof has already been used");

  // Two observations fill this node: a third pair is refused, while the
  // pair already observed may observe again.
  auto second = observe("q1", "t2");
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(observe("q2", "t3").error(), "protocol error: too many active companion observers");
  auto again = observe("q3", "t2", "g2");
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_TRUE(frame(*again).has_value());
}

// One paired peer holds at most a quarter of the node's companion
// observations (2 of 8 here): another paired peer still observes.
TEST_F(CompanionOwnerTest, OnePeerHoldsAShareOfTheObservations) {
  start_owner({{"ORVEL_TRANSFER_TEST_COMPANION_OBSERVERS", "8"}});
  const auto gamma = paired_peer("gamma");
  std::vector<Observation> open;
  for (int i = 0; i < 2; ++i) {
    auto o = observe(fmt::format("o{}", i), fmt::format("k{}", i));
    ASSERT_TRUE(o.has_value()) << i << ": " << o.error();
    open.push_back(std::move(*o));
  }
  auto third = observe("o2", "k2");
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error(), "protocol error: too many active companion observers for peer alpha (maximum 2)");
  // A task it observes already it may observe again: the newer stream replaces the older.
  auto again = observe("o3", "k1", "g2");
  ASSERT_TRUE(again.has_value()) << again.error();
  for (int i = 0; i < 2; ++i) {
    auto o = observe(fmt::format("g{}", i), fmt::format("k{}", i), "g1", "gamma", &gamma);
    ASSERT_TRUE(o.has_value()) << i << ": " << o.error();
    open.push_back(std::move(*o));
  }
}

// Observations stream outside the 32 request connections, bounded by their
// own limit (40 here, 64 unless a test changes it; the whole of it alpha's
// share): with more observations open than the listener has connections, a
// pairing request is still answered.
TEST_F(CompanionOwnerTest, ObservationsAreCountedApartFromTheRequestConnections) {
  start_owner({{"ORVEL_TRANSFER_TEST_COMPANION_OBSERVERS", "40"},
               {"ORVEL_TRANSFER_TEST_COMPANION_OBSERVER_PEER_SHARE", "40"}});
  std::vector<Observation> open;
  for (int i = 0; i < 40; ++i) {
    auto o = observe(fmt::format("o{}", i), fmt::format("k{}", i));
    ASSERT_TRUE(o.has_value()) << i << ": " << o.error();
    open.push_back(std::move(*o));
  }
  EXPECT_EQ(observe("o40", "k40").error(), "protocol error: too many active companion observers");

  const std::string key = transfer_crypto::encode_public_key(transfer_crypto::random_key_pair().public_key);
  Raw pairing(beta_->port);
  pairing.send(line(PeerRequest{PeerRequest::StartPairing{"s1", "p1", "Node p1", key, "{}", std::nullopt}}));
  const std::string prompt = string_member(beta_->next("pairing_requested"), "request_id");
  EXPECT_EQ(string_member(ask(*beta_, fmt::format(R"({{"type":"reject_pairing","request_id":"r","pairing_request_id":"{}"}})",
                                                  prompt)),
                          "type"),
            "reject_pairing");
  EXPECT_EQ(string_member(parse_line(pairing.read_all().first), "message"), "pairing request was not accepted");
  // Every stream is still open.
  for (auto& o : open) EXPECT_FALSE(o.raw->read_all(10ms).second);
}

}  // namespace
}  // namespace orvel::transfer_peer
