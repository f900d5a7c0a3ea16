// Two real nodes on loopback in registry mode, paired ahead of time: alpha
// reads and acts on beta's tasks through beta's desktop server (a scripted
// one), and watches and types into a session of beta's real orvel-daemon.
// A scripted owner stands in for beta where a real one cannot misbehave: an
// owner that stays silent, or streams a line past the observer's bound.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "json/value.h"
#include "json/writer.h"
#include "os/fd.h"
#include "task-transfer/crypto/keys.h"
#include "task-transfer/discovery/registry.h"
#include "task-transfer/protocol/peers.h"
#include "task-transfer/stores/identity.h"
#include "task-transfer/stores/trusted_peers.h"
#include "task-transfer/transfer/two_nodes.h"
#include "testing/daemon_commands.h"
#include "testing/daemon_harness.h"
#include "testing/files.h"
#include "testing/rounds.h"
#include "testing/scripted_http.h"
#include "testing/scripted_peer.h"
#include "testing/transfer_harness.h"
#include "testing/shaped_link.h"
#include "testing/wait.h"

namespace orvel::transfer_remote {
namespace {

using namespace std::chrono_literals;
using test_support::parse_line;
using test_support::ScriptedHttpServer;
using test_support::string_member;
using test_support::TempDir;
using test_support::TransferProcess;
using Env = std::map<std::string, std::string>;

// ---------------------------------------------------------------- nodes

struct Node {
  std::unique_ptr<TransferProcess> process;
  std::string id;
  std::deque<json::Value> unread;

  // Sends a control line; its answer (lines arriving meanwhile are kept).
  json::Value ask(const std::string& line) {
    const std::string request_id = string_member(parse_line(line), "request_id");
    process->write(line + "\n");
    return answer(request_id);
  }

  json::Value answer(const std::string& request_id) {
    for (auto it = unread.begin(); it != unread.end(); ++it) {
      if (string_member(*it, "request_id") == request_id && string_member(*it, "type") != "terminal_event") {
        json::Value v = std::move(*it);
        unread.erase(it);
        return v;
      }
    }
    for (;;) {
      auto got = process->read_line(120s);
      if (!got) break;
      json::Value v = parse_line(*got);
      if (string_member(v, "request_id") == request_id && string_member(v, "type") != "terminal_event") return v;
      unread.push_back(std::move(v));
    }
    ADD_FAILURE() << "no answer to " << request_id << " from " << id << "; stderr: " << process->stderr_text();
    return json::Value();
  }

  // The next terminal event of `lease` (events of other leases are kept).
  std::optional<json::Value> terminal_event(const std::string& lease, std::chrono::milliseconds timeout = 120s) {
    for (auto it = unread.begin(); it != unread.end(); ++it) {
      if (string_member(*it, "type") == "terminal_event" && string_member(*it, "observer_lease_id") == lease) {
        json::Value v = std::move(*it);
        unread.erase(it);
        return v;
      }
    }
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      auto got = process->read_line(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
      if (!got) break;
      json::Value v = parse_line(*got);
      if (string_member(v, "type") == "terminal_event" && string_member(v, "observer_lease_id") == lease) return v;
      unread.push_back(std::move(v));
    }
    return std::nullopt;
  }
};

// Two nodes in two network namespaces joined by a user-space link (its delay
// and cuts set by the test).
struct LinkedNodes {
  std::unique_ptr<Node> alpha, beta;
};

std::string event_type(const json::Value& terminal_event) {
  const json::Value* event = terminal_event.find("event");
  return event ? string_member(*event, "type") : "";
}

std::string output_text(const json::Value& terminal_event) {
  std::string text;
  const json::Value* data = terminal_event.find("event") ? terminal_event.find("event")->find("data") : nullptr;
  if (data == nullptr || !data->is_array()) return text;
  for (const json::Value& b : data->as_array()) text.push_back(static_cast<char>(b.as_u64()));
  return text;
}

// The screen a snapshot event carries, as repaint text.
std::string snapshot_text(const json::Value& terminal_event) {
  return string_member(*terminal_event.find("event")->find("snapshot"), "vt");
}

std::string bytes_json(std::string_view text) {
  std::string out = "[";
  for (unsigned char c : text) out += (out.size() > 1 ? "," : "") + std::to_string(c);
  return out + "]";
}

class RemoteTest : public ::testing::Test {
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

  // The identity of `id` in the shared state directory (made when missing).
  std::string key_of(const std::string& id) {
    auto keys = transfer_stores::load_or_create_transfer_identity(state(), id);
    EXPECT_TRUE(keys.has_value());
    return keys ? transfer_crypto::encode_public_key(keys->public_key) : "";
  }

  // `truster` trusts `trusted` with its key, as a pairing would have left it.
  void trust(const std::string& truster, const std::string& trusted) {
    const transfer_protocol::PeerRecord record{trusted, "Node " + trusted, key_of(trusted),
                                               std::string(transfer_protocol::local_capabilities_json()),
                                               "2025-01-01T00:00:00+00:00", std::nullopt, std::nullopt};
    ASSERT_TRUE(transfer_stores::store_trusted_peer(transfer_stores::trusted_peers_path(state(), truster), record));
  }

  std::unique_ptr<Node> start(const std::string& id, const Env& extra = {}) {
    auto node = std::make_unique<Node>();
    node->id = id;
    node->process = std::make_unique<TransferProcess>(env(id, extra));
    EXPECT_EQ(string_member(node->ask(R"({"type":"get_local_identity","request_id":"id"})"), "type"),
              "get_local_identity");
    return node;
  }

  // Beta in link.b(), owning `session` of `daemon`, and alpha in link.a(),
  // paired, finding each other by mDNS; alpha observes `session` under lease
  // "l1" (its snapshot taken).
  LinkedNodes start_linked(test_support::ShapedLink& link, test_support::DaemonHarness& daemon,
                           const std::string& session, const Env& alpha_extra = {}, const Env& beta_extra = {}) {
    trust("alpha", "beta");
    trust("beta", "alpha");
    const auto start_in = [&](const std::string& id, const std::string& netns, const Env& extra) {
      auto node = std::make_unique<Node>();
      node->id = id;
      Env e = env(id, extra);
      e["ORVEL_TRANSFER_DISCOVERY"] = "mdns";
      node->process = std::make_unique<TransferProcess>(e, netns);
      return node;
    };
    LinkedNodes nodes;
    Env beta_env = beta_extra;
    beta_env["ORVEL_DAEMON_DIR"] = daemon.daemon_dir();
    beta_env["XDG_RUNTIME_DIR"] = daemon.runtime_dir();
    nodes.beta = start_in("beta", link.b(), beta_env);
    nodes.alpha = start_in("alpha", link.a(), alpha_extra);
    for (Node* node : {nodes.alpha.get(), nodes.beta.get()}) {
      EXPECT_TRUE(test_support::wait_for([&] {
        const json::Value list = node->ask(R"({"type":"list_peers","request_id":"l"})");
        const json::Value* peers = list.find("peers");
        return peers && peers->is_array() && !peers->as_array().empty();
      }, 60s)) << node->id << " finds nobody: " << node->process->stderr_text();
    }
    const json::Value observed = nodes.alpha->ask(fmt::format(
        R"({{"type":"observe_peer_session","request_id":"o","target_peer_id":"beta","session_id":"{}","observer_lease_id":"l1"}})",
        session));
    EXPECT_EQ(string_member(observed, "type"), "observe_peer_session") << json::to_string(observed);
    auto first = nodes.alpha->terminal_event("l1", 60s);
    EXPECT_TRUE(first && event_type(*first) == "snapshot")
        << (first ? json::to_string(*first) : "") << nodes.alpha->process->stderr_text();
    return nodes;
  }

  TempDir dir_{"remote"};
};

// ---------------------------------------------------------------- a scripted owner

// A peer listener in raw bytes: the owner epoch is answered, every other
// request line goes to `serve` with the connection (left open when it returns
// without closing it).
class ScriptedOwner {
 public:
  using Serve = std::function<void(int fd, const json::Value& request)>;

  explicit ScriptedOwner(Serve serve) : serve_(std::move(serve)) {}

  std::uint16_t port() const { return peer_.port(); }
  int requests() const { return requests_.load(); }

  // Reads the observer's control lines from `fd` until its end, each (its
  // line end removed) given to `line` as it comes; `chunk` bytes a read.
  static void each_line(int fd, std::size_t chunk, const std::function<void(const std::string&)>& line) {
    std::string buffer;
    std::vector<char> read(chunk);
    for (;;) {
      const ssize_t n = ::recv(fd, read.data(), read.size(), 0);
      if (n <= 0) return;
      buffer.append(read.data(), static_cast<std::size_t>(n));
      for (auto nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n')) {
        line(buffer.substr(0, nl));
        buffer.erase(0, nl + 1);
      }
    }
  }

  // Publishes `id` at this listener in the registry of `state`.
  void announce(const std::string& state, const std::string& id, const std::string& key) {
    ASSERT_TRUE(transfer_discovery::publish_peer_registry_entry(
                    state, {id, "Node " + id, fmt::format("127.0.0.1:{}", port()),
                            static_cast<std::uint32_t>(::getpid()), key, 5, true})
                    .has_value());
  }

 private:
  void serve(int fd, const std::string& line) {
    const json::Value request = parse_line(line);
    const std::string id = string_member(request, "request_id");
    if (string_member(request, "type") == "get_authenticated_request_epoch") {
      (void)os::send_all(fd, fmt::format(R"({{"type":"authenticated_request_epoch","request_id":"{}","epoch":"AAAAAAAAAAAAAAAAAAAAAA"}})" "\n", id));
      return;
    }
    ++requests_;
    serve_(fd, request);
  }

  std::atomic<int> requests_{0};
  Serve serve_;
  // Last: its connections end before the rest goes.
  test_support::ScriptedPeer peer_{[this](int fd, const std::string& line) { serve(fd, line); }};
};

// ---------------------------------------------------------------- task reads and actions

TEST_F(RemoteTest, TaskReadsAndActionsReachTheOwnersDesktopServer) {
  ScriptedHttpServer desktop;
  desktop.reply_with([](const std::string& request) {
    const std::string first = request.substr(0, request.find("\r\n"));
    if (first.find("/files/content") != std::string::npos) {
      return ScriptedHttpServer::json(200, R"({"path":"a.txt","content":"hi"})");
    }
    if (first.find("/diff") != std::string::npos) return ScriptedHttpServer::json(404, "nope");
    if (first.starts_with("POST")) return ScriptedHttpServer::json(204, "");
    return ScriptedHttpServer::json(200, R"({"v":[1,2]})");
  });
  trust("alpha", "beta");
  trust("beta", "alpha");
  auto beta = start("beta", {{"ORVEL_MOBILE_SERVER_PORT", std::to_string(desktop.port())}});
  auto alpha = start("alpha");
  const std::string host = fmt::format("Host: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", desktop.port());

  struct Case {
    std::string request;   // the control line's kind and fields after the target
    std::string http;      // what the desktop server receives
    std::string answer;    // alpha's answer
  };
  const std::string post = fmt::format("Host: 127.0.0.1:{}\r\nContent-Type: application/json\r\nContent-Length: ",
                                       desktop.port());
  const Case cases[] = {
      {R"("type":"read_peer_task_file","task_id":"t1","path":"a.txt")",
       "GET /v1/tasks/t1/files/content?path=a.txt HTTP/1.1\r\n" + host,
       R"({"type":"read_peer_task_file","request_id":"q","path":"a.txt","content":"hi"})"},
      {R"("type":"read_peer_task_file","task_id":"../x","path":"a b&c")",
       "GET /v1/tasks/..%2Fx/files/content?path=a%20b%26c HTTP/1.1\r\n" + host,
       R"({"type":"read_peer_task_file","request_id":"q","path":"a.txt","content":"hi"})"},
      {R"("type":"read_peer_task_directory","task_id":"t1","path":"src","show_all_files":true,"offset":20,"limit":5)",
       "GET /v1/tasks/t1/browse?path=src&showAllFiles=true&offset=20&limit=5 HTTP/1.1\r\n" + host,
       R"({"type":"read_peer_task_directory","request_id":"q","listing":{"v":[1,2]}})"},
      {R"("type":"read_peer_task_diff","task_id":"t1","scope":"all","mode":"split")",
       "GET /v1/tasks/t1/diff?scope=all&mode=split HTTP/1.1\r\n" + host,
       R"({"type":"error","request_id":"q","message":"protocol error: Orvel server task diff read failed with HTTP 404: nope"})"},
      {R"("type":"read_peer_task_graph","task_id":"t1","from_ref":"main")",
       "GET /v1/tasks/t1/graph?fromRef=main HTTP/1.1\r\n" + host,
       R"({"type":"read_peer_task_graph","request_id":"q","graph":{"v":[1,2]}})"},
      {R"("type":"list_peer_task_terminal_attempts","task_id":"t1")",
       "GET /v1/tasks/t1/terminal-attempts HTTP/1.1\r\n" + host,
       R"({"type":"list_peer_task_terminal_attempts","request_id":"q","attempts":{"v":[1,2]}})"},
      {R"("type":"read_peer_task_terminal_archive","task_id":"t1","run_id":"r 1")",
       "GET /v1/tasks/t1/terminal-attempts/r%201 HTTP/1.1\r\n" + host,
       R"({"type":"read_peer_task_terminal_archive","request_id":"q","archive":{"v":[1,2]}})"},
      {R"("type":"close_peer_task","task_id":"t1")",
       "POST /v1/tasks/t1/actions/close HTTP/1.1\r\n" + post + "2\r\nConnection: close\r\n\r\n{}",
       R"({"type":"close_peer_task","request_id":"q"})"},
      {R"("type":"advance_peer_task_stage","task_id":"t1","expected_transition_revision":"7")",
       "POST /v1/tasks/t1/actions/advance-stage HTTP/1.1\r\n" + post +
           "54\r\nConnection: close\r\n\r\n{\"expectedTransitionRevision\":\"7\",\"source\":\"operator\"}",
       R"({"type":"advance_peer_task_stage","request_id":"q"})"},
      {R"("type":"mark_peer_task_read","task_id":"t1","expected_activity_revision":3)",
       "POST /v1/tasks/t1/actions/mark-read HTTP/1.1\r\n" + post +
           "30\r\nConnection: close\r\n\r\n{\"expectedActivityRevision\":3}",
       R"({"type":"mark_peer_task_read","request_id":"q"})"},
  };
  std::size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    // The answer line as written: its fields in the answer's order.
    alpha->process->write(fmt::format(R"({{{},"request_id":"q","target_peer_id":"beta"}})" "\n", c.request));
    EXPECT_EQ(alpha->process->read_line().value_or(""), c.answer);
    ASSERT_TRUE(desktop.wait_requests(++seen));
    EXPECT_EQ(desktop.requests().back(), c.http);
  }

  // Refused before anything reaches a peer: an unknown one, one not trusted.
  EXPECT_EQ(string_member(alpha->ask(R"({"type":"close_peer_task","request_id":"u","target_peer_id":"gamma","task_id":"t1"})"),
                          "message"),
            "peer not found: gamma");
  ScriptedOwner delta([](int, const json::Value&) {});
  delta.announce(state(), "delta", key_of("delta"));
  EXPECT_EQ(string_member(alpha->ask(R"({"type":"read_peer_task_file","request_id":"n","target_peer_id":"delta","task_id":"t1","path":"a"})"),
                          "message"),
            "protocol error: peer delta is not trusted");
  EXPECT_EQ(delta.requests(), 0);
  EXPECT_EQ(desktop.requests().size(), seen);
}

// An owner that never answers: mark-read gives up after its own 2 seconds;
// and (with one control in flight at most) a request held by it leaves no
// room for another control until its deadline, a shortened 1,500 ms.
TEST_F(RemoteTest, SilentOwnersEndRequestsAtTheirDeadlines) {
  ScriptedOwner silent([](int, const json::Value&) {});
  silent.announce(state(), "x", key_of("x"));
  trust("alpha", "x");
  auto alpha = start("alpha", {{"ORVEL_TRANSFER_CONTROL_MAX_IN_FLIGHT", "1"},
                               {"ORVEL_TRANSFER_TEST_PEER_REQUEST_TIMEOUT_MS", "1500"}});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(string_member(alpha->ask(R"({"type":"mark_peer_task_read","request_id":"m","target_peer_id":"x","task_id":"t1","expected_activity_revision":1})"),
                          "message"),
            "peer request to x timed out after 2000ms");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(silent.requests(), 1);

  alpha->process->write(R"({"type":"close_peer_task","request_id":"c","target_peer_id":"x","task_id":"t1"})" "\n");
  ASSERT_TRUE(test_support::wait_for([&] { return silent.requests() == 2; }));
  EXPECT_EQ(string_member(alpha->ask(R"({"type":"list_peers","request_id":"l"})"), "message"),
            "too many transfer controls are already in flight");
  EXPECT_EQ(string_member(alpha->answer("c"), "message"), "peer request to x timed out after 1500ms");
  // The permit goes back just after the answer is written.
  int attempt = 0;
  EXPECT_TRUE(test_support::wait_for([&] {
    return string_member(alpha->ask(fmt::format(R"({{"type":"list_peers","request_id":"l{}"}})", ++attempt)), "type") ==
           "list_peers";
  }));

  // Keys to the silent owner wait in their session's lane, one request at a
  // time up to its deadline, holding no place of the control channel: other
  // requests are served meanwhile. Lanes have places of their own, as many:
  // a second session's key is refused while the first's is busy. Each key's
  // request left and got no answer: it may have run.
  const int served = silent.requests();
  const auto key = [](const std::string& id, const std::string& session) {
    return fmt::format(
        R"({{"type":"send_peer_session_input","request_id":"{}","target_peer_id":"x","session_id":"{}","data":[104,10],"submission_boundary":false,"control_input":false}})"
        "\n",
        id, session);
  };
  alpha->process->write(key("a1", "a") + key("a2", "a") + key("b1", "b"));
  EXPECT_EQ(string_member(alpha->answer("b1"), "message"), "too many transfer controls are already in flight");
  EXPECT_EQ(string_member(alpha->ask(R"({"type":"list_peers","request_id":"meanwhile"})"), "type"), "list_peers");
  for (const char* id : {"a1", "a2"}) {
    EXPECT_EQ(string_member(alpha->answer(id), "message"),
              "protocol error: input to session a of peer x may have run: it was sent and not acknowledged (peer "
              "request to x timed out after 1500ms)");
  }
  EXPECT_EQ(silent.requests(), served + 2);
}

// The owner's own limits: a requester that announces protocol version 4 may
// not type into or watch its sessions (resizing has no such gate), and desktop
// calls that never answer end at the owner's deadline, each giving its serving
// permit back: all sixteen held at once, then a seventeenth, and the listener
// still serves.
TEST_F(RemoteTest, OwnersRefuseOldRequestersAndGiveUpOnASilentDesktop) {
  std::atomic<bool> answering{false};
  ScriptedHttpServer desktop;
  desktop.reply_with([&](const std::string&) {
    return answering ? ScriptedHttpServer::json(200, R"({"path":"a.txt","content":"hi"})")
                     : ScriptedHttpServer::hang_up();
  });
  trust("alpha", "beta");
  trust("beta", "alpha");
  // alpha may use all 16 of beta's serving turns here (8 unless a test
  // changes it: an address gets half of them), and all of its connections: the
  // owner-epoch exchanges of the burst overlap the sixteen held requests, and a
  // loaded machine closes them late.
  auto beta = start("beta", {{"ORVEL_MOBILE_SERVER_PORT", std::to_string(desktop.port())},
                             {"ORVEL_TRANSFER_TEST_PEER_REQUEST_TIMEOUT_MS", "1000"},
                             {"ORVEL_TRANSFER_TEST_PEER_SERVING_PER_ADDRESS", "16"},
                             {"ORVEL_TRANSFER_TEST_PEER_CONNECTIONS_PER_ADDRESS", "32"}});
  const std::uint16_t port = transfer_moves::two_nodes::free_port();
  auto alpha = start("alpha", {{"ORVEL_TRANSFER_PORT", std::to_string(port)}});
  // alpha as beta finds it: a node of version 4.
  ASSERT_TRUE(transfer_discovery::publish_peer_registry_entry(
                  state(), {"alpha", "Node alpha", fmt::format("127.0.0.1:{}", port),
                            static_cast<std::uint32_t>(alpha->process->pid()), key_of("alpha"), 4, true})
                  .has_value());

  const struct {
    std::string request;  // after the request id and target
    std::string message;  // of the answer, or of the observation's error event
  } refusals[] = {
      {R"("type":"send_peer_session_input","session_id":"s1","data":[104],"submission_boundary":false,"control_input":false)",
       "protocol error: peer alpha uses task-transfer protocol v4 without explicit terminal "
       "submission/control semantics; upgrade the peer before sending terminal input"},
      {R"("type":"resize_peer_session","session_id":"s1","cols":100,"rows":30)",
       "protocol error: i/o error: cannot connect to the session daemon at "},
      {R"("type":"observe_peer_session","session_id":"s1","observer_lease_id":"l1")",
       "protocol error: peer alpha uses task-transfer protocol v4 duplex terminal control without "
       "explicit submission/control semantics; upgrade the peer before observing terminal sessions"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.request);
    const json::Value answer =
        alpha->ask(fmt::format(R"({{"request_id":"v","target_peer_id":"beta",{}}})", r.request));
    if (string_member(answer, "type") == "observe_peer_session") {
      auto event = alpha->terminal_event("l1");
      ASSERT_TRUE(event);
      EXPECT_EQ(event_type(*event), "error");
      EXPECT_EQ(string_member(*event->find("event"), "message"), r.message);
    } else {
      EXPECT_TRUE(string_member(answer, "message").starts_with(r.message)) << string_member(answer, "message");
    }
  }

  // The kinds that ask the desktop, in turn (not the terminal archive: a node
  // fetches one at a time, and refuses a second meanwhile).
  const std::string kinds[] = {
      R"("type":"read_peer_task_file","task_id":"t1","path":"a.txt")",
      R"("type":"read_peer_task_directory","task_id":"t1","path":"src","show_all_files":false,"offset":0,"limit":5)",
      R"("type":"read_peer_task_diff","task_id":"t1","scope":"all","mode":"split")",
      R"("type":"read_peer_task_graph","task_id":"t1","from_ref":"main")",
      R"("type":"list_peer_task_terminal_attempts","task_id":"t1")",
      R"("type":"close_peer_task","task_id":"t1")",
      R"("type":"advance_peer_task_stage","task_id":"t1","expected_transition_revision":"7")",
  };
  auto call = [&](int i) {
    alpha->process->write(fmt::format(R"({{"request_id":"h{}","target_peer_id":"beta",{}}})" "\n", i,
                                      kinds[i % std::size(kinds)]));
  };
  auto timed_out = [&](int i) {
    const std::string message = string_member(alpha->answer(fmt::format("h{}", i)), "message");
    EXPECT_TRUE(message.starts_with("protocol error: Orvel server ") &&
                message.ends_with(" timed out after 1000ms"))
        << message;
  };
  for (int i = 0; i < 16; ++i) call(i);
  ASSERT_TRUE(desktop.wait_requests(16));
  for (int i = 0; i < 16; ++i) timed_out(i);
  EXPECT_TRUE(test_support::wait_for([&] { return desktop.open_connections() == 0; }));
  call(16);
  ASSERT_TRUE(desktop.wait_requests(17));
  timed_out(16);
  answering = true;
  EXPECT_EQ(string_member(alpha->ask(fmt::format(R"({{"request_id":"ok","target_peer_id":"beta",{}}})", kinds[0])),
                          "content"),
            "hi");
}

// ---------------------------------------------------------------- a live session

// Each input line is answered with "got:<line>", "size" with the terminal's size.
// Typed lines are not echoed: the terminal may put an echo between an answer
// and its line end, which would join two numbers.
constexpr const char* kSessionScript =
    "stty -echo; while read l; do case $l in size) stty size;; *) echo \"got:$l\";; esac; done";

// Sessions of the owner's daemon running the script above.
void spawn_sessions(test_support::DaemonHarness& daemon, std::initializer_list<const char*> ids) {
  auto client = daemon.connect();
  for (const char* id : ids) {
    ASSERT_TRUE(client.send(test_support::spawn_line(id, kSessionScript)));
    auto created = client.read_line();
    ASSERT_TRUE(created && created->find("SessionCreated") != std::string::npos) << created.value_or("(none)");
  }
}

TEST_F(RemoteTest, AliveSessionOfTheOwnersDaemonIsWatchedAndTypedInto) {
  test_support::DaemonHarness daemon;
  ASSERT_NO_FATAL_FAILURE(spawn_sessions(daemon, {"s1", "s2"}));
  trust("alpha", "beta");
  trust("beta", "alpha");
  auto beta = start("beta", {{"ORVEL_DAEMON_DIR", daemon.daemon_dir()}, {"XDG_RUNTIME_DIR", daemon.runtime_dir()}});
  auto alpha = start("alpha");
  auto send = [&](const std::string& id, std::string_view session, std::string_view text) {
    return alpha->ask(fmt::format(
        R"({{"type":"send_peer_session_input","request_id":"{}","target_peer_id":"beta","session_id":"{}","data":{},"submission_boundary":false,"control_input":false}})",
        id, session, bytes_json(text)));
  };
  // Output of `lease` until `needle` has been seen; all of it.
  auto output_until = [&](const std::string& lease, std::string_view needle) {
    std::string text;
    while (text.find(needle) == std::string::npos) {
      auto event = alpha->terminal_event(lease);
      if (!event) {
        ADD_FAILURE() << "no " << needle << " in: " << text;
        break;
      }
      // A resize makes the daemon send a fresh snapshot.
      if (event_type(*event) == "snapshot") {
        text += snapshot_text(*event);
        continue;
      }
      EXPECT_EQ(event_type(*event), "output") << json::to_string(*event);
      text += output_text(*event);
    }
    return text;
  };

  // The snapshot first, then live output; input reaches the session.
  EXPECT_EQ(string_member(alpha->ask(R"({"type":"observe_peer_session","request_id":"o1","target_peer_id":"beta","session_id":"s1","observer_lease_id":"l1"})"),
                          "type"),
            "observe_peer_session");
  auto first = alpha->terminal_event("l1");
  ASSERT_TRUE(first) << alpha->process->stderr_text() << beta->process->stderr_text();
  EXPECT_EQ(event_type(*first), "snapshot");
  EXPECT_EQ(string_member(*first, "peer_id"), "beta");
  EXPECT_EQ(string_member(*first, "session_id"), "s1");
  EXPECT_EQ(string_member(send("i0", "s1", "hi\n"), "type"), "send_peer_session_input");
  output_until("l1", "got:hi");

  // Many inputs of one session arrive in their order (sent in batches that,
  // with the permits of the batch before still being given back, stay within
  // the 32 control requests in flight).
  const int n = test_support::rounds(1000, 200);
  const int batch = 16;
  std::string text;
  for (int from = 0; from < n; from += batch) {
    std::string lines;
    const int to = std::min(n, from + batch);
    for (int i = from; i < to; ++i) {
      lines += fmt::format(
          R"({{"type":"send_peer_session_input","request_id":"n{}","target_peer_id":"beta","session_id":"s1","data":{},"submission_boundary":true,"control_input":false}})"
          "\n",
          i, bytes_json(fmt::format("{}\n", i)));
    }
    alpha->process->write(lines);
    for (int i = from; i < to; ++i) {
      const json::Value answer = alpha->answer(fmt::format("n{}", i));
      ASSERT_EQ(string_member(answer, "type"), "send_peer_session_input") << json::to_string(answer);
    }
  }
  text = output_until("l1", fmt::format("got:{}\r", n - 1));
  std::vector<int> got;
  const std::regex number("got:([0-9]+)\r");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), number); it != std::sregex_iterator(); ++it) {
    got.push_back(std::stoi((*it)[1]));
  }
  ASSERT_EQ(got.size(), static_cast<std::size_t>(n)) << text;
  for (int i = 0; i < n; ++i) ASSERT_EQ(got[i], i);

  // A resize through the relay changes the terminal's size.
  EXPECT_EQ(string_member(alpha->ask(R"({"type":"resize_peer_session","request_id":"r1","target_peer_id":"beta","session_id":"s1","cols":100,"rows":30})"),
                          "type"),
            "resize_peer_session");
  send("i1", "s1", "size\n");
  output_until("l1", "30 100");

  // Unobserved, the session's input goes as requests of their own, and a new
  // lease observes it again; the session's end is its last event.
  EXPECT_EQ(string_member(alpha->ask(R"({"type":"unobserve_peer_session","request_id":"u1","target_peer_id":"beta","session_id":"s1","observer_lease_id":"l1"})"),
                          "type"),
            "unobserve_peer_session");
  EXPECT_EQ(string_member(alpha->ask(R"({"type":"resize_peer_session","request_id":"r2","target_peer_id":"beta","session_id":"s1","cols":90,"rows":20})"),
                          "type"),
            "resize_peer_session");
  EXPECT_EQ(string_member(send("i2", "s1", "size\n"), "type"), "send_peer_session_input");
  EXPECT_EQ(string_member(alpha->ask(R"({"type":"observe_peer_session","request_id":"o2","target_peer_id":"beta","session_id":"s1","observer_lease_id":"l2"})"),
                          "type"),
            "observe_peer_session");
  auto second = alpha->terminal_event("l2");
  ASSERT_TRUE(second);
  EXPECT_EQ(event_type(*second), "snapshot");
  EXPECT_NE(test_support::string_member(*second->find("event"), "session_id"), "");
  send("i3", "s1", std::string(1, '\x04'));  // end of input: the loop and the session end
  for (;;) {
    auto event = alpha->terminal_event("l2");
    ASSERT_TRUE(event);
    if (event_type(*event) == "output") continue;
    EXPECT_EQ(event_type(*event), "exit") << json::to_string(*event);
    break;
  }

  // The owner's daemon going away ends the other observation.
  EXPECT_EQ(string_member(alpha->ask(R"({"type":"observe_peer_session","request_id":"o3","target_peer_id":"beta","session_id":"s2","observer_lease_id":"l3"})"),
                          "type"),
            "observe_peer_session");
  ASSERT_TRUE(alpha->terminal_event("l3"));
  daemon.signal(SIGTERM);
  for (;;) {
    auto event = alpha->terminal_event("l3");
    ASSERT_TRUE(event);
    if (event_type(*event) == "output") continue;
    // The daemon tears its sessions down (an exit), or goes first (an error).
    EXPECT_TRUE(event_type(*event) == "exit" || event_type(*event) == "error") << json::to_string(*event);
    break;
  }
  // Nothing is relayed for an unknown session.
  EXPECT_EQ(string_member(alpha->ask(R"({"type":"observe_peer_session","request_id":"o4","target_peer_id":"beta","session_id":"s9","observer_lease_id":"l4"})"),
                          "type"),
            "observe_peer_session");
  auto refused = alpha->terminal_event("l4");
  ASSERT_TRUE(refused);
  EXPECT_EQ(event_type(*refused), "error");
}

// Observations stream outside the owner's request connections (2 here, 32
// unless a test changes it), bounded by their own limit (3 here, 64 unless a
// test changes it): more of them than connections, and requests still served.
TEST_F(RemoteTest, TerminalObservationsAreCountedApartFromTheRequestConnections) {
  test_support::DaemonHarness daemon;
  ASSERT_NO_FATAL_FAILURE(spawn_sessions(daemon, {"s1", "s2", "s3", "s4"}));
  trust("alpha", "beta");
  trust("beta", "alpha");
  auto beta = start("beta", {{"ORVEL_DAEMON_DIR", daemon.daemon_dir()},
                             {"XDG_RUNTIME_DIR", daemon.runtime_dir()},
                             {"ORVEL_TRANSFER_TEST_PEER_CONNECTIONS", "2"},
                             {"ORVEL_TRANSFER_TEST_TERMINAL_OBSERVERS", "3"},
                             {"ORVEL_TRANSFER_TEST_TERMINAL_OBSERVER_PEER_SHARE", "3"}});
  auto alpha = start("alpha");
  // (alpha relays one observation per session.)
  const auto observe = [&](int i) {
    EXPECT_EQ(string_member(alpha->ask(fmt::format(
                                R"({{"type":"observe_peer_session","request_id":"o{}","target_peer_id":"beta","session_id":"s{}","observer_lease_id":"l{}"}})",
                                i, i, i)),
                            "type"),
              "observe_peer_session");
    return alpha->terminal_event(fmt::format("l{}", i));
  };
  for (int i = 1; i <= 3; ++i) {
    auto first = observe(i);
    ASSERT_TRUE(first) << i;
    EXPECT_EQ(event_type(*first), "snapshot") << json::to_string(*first);
  }
  auto refused = observe(4);
  ASSERT_TRUE(refused);
  EXPECT_EQ(event_type(*refused), "error");
  EXPECT_EQ(string_member(*refused->find("event"), "message"),
            "protocol error: terminal observation capacity 3 is exhausted");
  // Both request connections are free.
  EXPECT_EQ(string_member(alpha->ask(R"({"type":"resize_peer_session","request_id":"r1","target_peer_id":"beta","session_id":"s1","cols":90,"rows":20})"),
                          "type"),
            "resize_peer_session");
}

// One paired peer holds at most a quarter of the node's terminal
// observations (1 of 4 here): another paired peer still observes.
TEST_F(RemoteTest, OnePeerHoldsAShareOfTheTerminalObservations) {
  test_support::DaemonHarness daemon;
  ASSERT_NO_FATAL_FAILURE(spawn_sessions(daemon, {"s1", "s2"}));
  for (const char* peer : {"alpha", "gamma"}) {
    trust(peer, "beta");
    trust("beta", peer);
  }
  auto beta = start("beta", {{"ORVEL_DAEMON_DIR", daemon.daemon_dir()},
                             {"XDG_RUNTIME_DIR", daemon.runtime_dir()},
                             {"ORVEL_TRANSFER_TEST_TERMINAL_OBSERVERS", "4"}});
  auto alpha = start("alpha");
  auto gamma = start("gamma");
  const auto observe = [&](Node& by, const std::string& session) {
    EXPECT_EQ(string_member(by.ask(fmt::format(
                                R"({{"type":"observe_peer_session","request_id":"o-{0}","target_peer_id":"beta","session_id":"{0}","observer_lease_id":"l-{0}"}})",
                                session)),
                            "type"),
              "observe_peer_session");
    auto first = by.terminal_event("l-" + session);
    EXPECT_TRUE(first.has_value()) << by.id << " " << session;
    return first ? *first : json::Value();
  };
  EXPECT_EQ(event_type(observe(*alpha, "s1")), "snapshot");
  const json::Value refused = observe(*alpha, "s2");
  EXPECT_EQ(event_type(refused), "error");
  EXPECT_EQ(string_member(*refused.find("event"), "message"),
            "protocol error: terminal observation share of peer alpha is exhausted (maximum 1)");
  EXPECT_EQ(event_type(observe(*gamma, "s2")), "snapshot");
}

// Observations over a network that vanished: alpha (namespace a) watches three
// of beta's sessions (namespace b, found by mDNS) when beta's link goes down.
// Alpha gives one up, whose end never reaches beta; the relays of the other
// two, one busy and one idle, notice 45 s after their first unanswered
// question and tell the desktop; input to the busy one's session, meanwhile
// and afterwards, is not answered as delivered. Once the link is back, beta
// has given every place back: alpha (3 places of beta's 12) observes again.
// Takes a minute or two: the kernel's probes run on their own clock.
TEST_F(RemoteTest, ObservationsOverAVanishedNetworkEndOnBothSides) {
  test_support::NetnsPair ns;
  ASSERT_TRUE(ns.ok()) << "cannot create network namespaces (the test needs root and iproute2)";
  test_support::DaemonHarness daemon;
  ASSERT_NO_FATAL_FAILURE(spawn_sessions(daemon, {"s1", "s2", "s3"}));
  trust("alpha", "beta");
  trust("beta", "alpha");
  const auto start_in = [&](const std::string& id, const std::string& netns, const Env& extra) {
    auto node = std::make_unique<Node>();
    node->id = id;
    Env e = env(id, extra);
    e["ORVEL_TRANSFER_DISCOVERY"] = "mdns";
    node->process = std::make_unique<TransferProcess>(e, netns);
    return node;
  };
  auto beta = start_in("beta", ns.b(),
                       {{"ORVEL_DAEMON_DIR", daemon.daemon_dir()},
                        {"XDG_RUNTIME_DIR", daemon.runtime_dir()},
                        {"ORVEL_TRANSFER_TEST_TERMINAL_OBSERVERS", "12"}});
  auto alpha = start_in("alpha", ns.a(), {});
  const auto finds = [](Node& node) {
    return test_support::wait_for([&] {
      const json::Value list = node.ask(R"({"type":"list_peers","request_id":"l"})");
      const json::Value* peers = list.find("peers");
      return peers && peers->is_array() && !peers->as_array().empty();
    }, 60s);
  };
  ASSERT_TRUE(finds(*alpha) && finds(*beta)) << alpha->process->stderr_text() << beta->process->stderr_text();
  int serial = 0;
  // The first event of the observation, or the observe's own refusal.
  const auto observe = [&](const std::string& session, const std::string& lease) {
    const json::Value answer = alpha->ask(fmt::format(
        R"({{"type":"observe_peer_session","request_id":"o{}","target_peer_id":"beta","session_id":"{}","observer_lease_id":"{}"}})",
        serial++, session, lease));
    if (string_member(answer, "type") != "observe_peer_session") return "refused " + json::to_string(answer);
    auto first = alpha->terminal_event(lease, 60s);
    return first ? event_type(*first) + " " + json::to_string(*first) : std::string("none");
  };
  const std::string first1 = observe("s1", "l1");
  ASSERT_TRUE(first1.starts_with("snapshot")) << first1;
  const std::string first2 = observe("s2", "l2");
  ASSERT_TRUE(first2.starts_with("snapshot")) << first2;
  // One more that stays idle to the end.
  const std::string first3 = observe("s3", "l3");
  ASSERT_TRUE(first3.starts_with("snapshot")) << first3;
  const auto type_into_s2 = [&](const std::string& id, std::string_view text) {
    return alpha->ask(fmt::format(
        R"({{"type":"send_peer_session_input","request_id":"{}","target_peer_id":"beta","session_id":"s2","data":{},"submission_boundary":false,"control_input":false}})",
        id, bytes_json(text)));
  };
  // Input through the relay is answered once beta's side has it, and reaches the session.
  const json::Value typed = type_into_s2("before", "before\n");
  EXPECT_EQ(string_member(typed, "type"), "send_peer_session_input") << json::to_string(typed);
  std::string echoed;
  while (echoed.find("got:before") == std::string::npos) {
    auto event = alpha->terminal_event("l2", 60s);
    ASSERT_TRUE(event && event_type(*event) == "output") << echoed;
    echoed += output_text(*event);
  }

  // The streams fall silent first: data still unacknowledged when a link
  // goes down is retried by the kernel for as long as the link stays down.
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(ns.in_b(fmt::format("ip link set {} down", ns.b_link())));
  const auto vanished = std::chrono::steady_clock::now();
  EXPECT_EQ(string_member(alpha->ask(R"({"type":"unobserve_peer_session","request_id":"u1","target_peer_id":"beta","session_id":"s1","observer_lease_id":"l1"})"),
                          "type"),
            "unobserve_peer_session");
  // Input through the relay that has not noticed yet is not answered as
  // delivered: beta's side never acknowledges it.
  alpha->process->write(fmt::format(
      R"({{"type":"send_peer_session_input","request_id":"after","target_peer_id":"beta","session_id":"s2","data":{},"submission_boundary":false,"control_input":false}})"
      "\n",
      bytes_json("after\n")));
  // The idle stream ends as soon, 45 s after its first unanswered probe (a
  // second into the outage at most).
  auto idle_ended = alpha->terminal_event("l3", 120s);
  const auto idle_noticed = std::chrono::steady_clock::now() - vanished;
  ASSERT_TRUE(idle_ended.has_value()) << "the idle relay never noticed";
  EXPECT_EQ(event_type(*idle_ended), "error") << json::to_string(*idle_ended);
  EXPECT_GE(idle_noticed, 44s);
  EXPECT_LT(idle_noticed, 52s);
  std::printf("the idle observer noticed after %.1f s\n", std::chrono::duration<double>(idle_noticed).count());
  const json::Value lost = alpha->answer("after");
  EXPECT_EQ(string_member(lost, "type"), "error") << json::to_string(lost);
  std::printf("input after the vanish answered after %.1f s: %s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - vanished).count(),
              json::to_string(lost).c_str());
  // The relay of l2 ends with an error event.
  auto ended = alpha->terminal_event("l2", 120s);
  ASSERT_TRUE(ended.has_value()) << "the relay never noticed";
  EXPECT_EQ(event_type(*ended), "error") << json::to_string(*ended);
  const auto noticed = std::chrono::steady_clock::now() - vanished;
  EXPECT_LT(noticed, 90s);
  std::printf("the observer noticed after %.1f s\n", std::chrono::duration<double>(noticed).count());
  // Input now goes as a request of its own, which beta cannot answer.
  const json::Value input = alpha->ask(
      R"({"type":"send_peer_session_input","request_id":"i","target_peer_id":"beta","session_id":"s2","data":[104,10],"submission_boundary":false,"control_input":false})");
  EXPECT_EQ(string_member(input, "type"), "error") << json::to_string(input);

  // Beta's probes go unanswered as long: the link comes back after 75 s.
  std::this_thread::sleep_for(75s - (std::chrono::steady_clock::now() - vanished));
  ASSERT_TRUE(ns.in_b(fmt::format("ip link set {} up", ns.b_link())));
  // (Each finds the other again by mDNS first: until then alpha refuses the
  // observe, or beta the relay's request.)
  const auto observe_again = [&](const std::string& session) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + 90s;
    do {
      got = observe(session, fmt::format("again-{}", serial));
      if (!got.starts_with("refused") && got.find("peer not found") == std::string::npos) break;
      std::printf("observing %s again: %s\n", session.c_str(), got.c_str());
      std::this_thread::sleep_for(500ms);
    } while (std::chrono::steady_clock::now() < end);
    return got;
  };
  const std::string again1 = observe_again("s1");
  const std::string again2 = observe_again("s2");
  EXPECT_TRUE(again1.starts_with("snapshot")) << again1;
  EXPECT_TRUE(again2.starts_with("snapshot")) << again2;
}

// The answers of `ids`, in the order they arrive (other lines are kept).
std::vector<json::Value> answers_in_order(Node& node, std::vector<std::string> ids,
                                          std::chrono::milliseconds timeout = 120s) {
  std::vector<json::Value> got;
  const auto wanted = [&](const json::Value& v) {
    return string_member(v, "type") != "terminal_event" &&
           std::find(ids.begin(), ids.end(), string_member(v, "request_id")) != ids.end();
  };
  while (!ids.empty()) {
    json::Value v = test_support::next_line(*node.process, node.unread, wanted, timeout);
    if (v.is_null()) {
      ADD_FAILURE() << ids.size() << " answers missing, the first " << ids.front();
      break;
    }
    std::erase(ids, string_member(v, "request_id"));
    got.push_back(std::move(v));
  }
  return got;
}

std::string input_line(const std::string& id, const std::string& session, std::string_view text) {
  return fmt::format(
      R"({{"type":"send_peer_session_input","request_id":"{}","target_peer_id":"beta","session_id":"{}","data":{},"submission_boundary":false,"control_input":false}})",
      id, session, bytes_json(text));
}

// A session `id` of `daemon` that appends every line it reads to `log` and
// answers "got:<line>" (or prints its size, for "size").
void spawn_logging_session(test_support::DaemonHarness& daemon, const std::string& id, const std::string& log) {
  test_support::write_file(log, "");
  auto client = daemon.connect();
  ASSERT_TRUE(client.send(test_support::spawn_line(
      id, fmt::format("stty -echo; while read l; do case $l in size) stty size;; *) echo \"$l\" >> '{}'; "
                      "echo \"got:$l\";; esac; done",
                      log))));
  auto created = client.read_line();
  ASSERT_TRUE(created && created->find("SessionCreated") != std::string::npos) << created.value_or("(none)");
}

// Keys typed into a logging session, each logged as "<id>" or "<id>:...",
// and what their answers said. What an answer says must hold: a key answered
// as delivered ran exactly once; one answered "may have run" once at most;
// one answered with any other error never; and the keys that ran, ran in the
// order typed. Empty when all holds, else what did not.
struct TypedKeys {
  std::vector<std::string> ids;
  std::map<std::string, std::string> answers;  // "delivered", "may have run" or the error

  void type(Node& node, const std::string& id, const std::string& text) {
    ids.push_back(id);
    node.process->write(input_line(id, "typed", text) + "\n");
  }
  void answered(const json::Value& answer) {
    const std::string message = string_member(answer, "message");
    answers[string_member(answer, "request_id")] =
        string_member(answer, "type") == "send_peer_session_input" ? "delivered"
        : message.find("may have run") != std::string::npos      ? "may have run"
                                                                 : message;
  }
  // Waits for the answers of every key typed and not answered yet.
  void await_answers(Node& node, std::chrono::milliseconds timeout = 120s) {
    std::vector<std::string> waiting;
    for (const auto& id : ids) {
      if (!answers.contains(id)) waiting.push_back(id);
    }
    for (const json::Value& answer : answers_in_order(node, waiting, timeout)) answered(answer);
  }
  // A last key, sent until it is delivered: what was taken before it runs before it.
  void mark(Node& node, const std::string& prefix) {
    for (int i = 0; i < 20; ++i) {
      const std::string id = fmt::format("{}{}", prefix, i);
      ids.push_back(id);
      answered(node.ask(input_line(id, "typed", id + "\n")));
      if (answers[id] == "delivered") return;
    }
    ADD_FAILURE() << "no mark was delivered";
  }

  std::string untrue(const std::string& log) const { return judge(log).wrong; }

  // "<delivered> of <typed> delivered, <lost> of those never ran, in order" (or "out of order").
  std::string summary(const std::string& log) const {
    const Judged j = judge(log);
    return fmt::format("{} of {} delivered, {} of those never ran, {}", j.delivered, ids.size(), j.lost,
                       j.in_order ? "in order" : "out of order");
  }

 private:
  struct Judged {
    std::string wrong;
    int delivered = 0, lost = 0;
    bool in_order = true;
  };
  Judged judge(const std::string& log) const {
    std::map<std::string, int> runs;
    std::vector<std::string> ran;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
      const std::string id = line.substr(0, line.find(':'));
      if (++runs[id] == 1) ran.push_back(id);
    }
    Judged j;
    std::vector<std::string> in_order;
    for (const auto& id : ids) {
      const std::string& said = answers.count(id) ? answers.at(id) : "unanswered";
      const int n = runs.count(id) ? runs.at(id) : 0;
      j.delivered += said == "delivered";
      j.lost += said == "delivered" && n == 0;
      if ((said == "delivered" && n != 1) || (said == "may have run" && n > 1) ||
          (said != "delivered" && said != "may have run" && n != 0)) {
        j.wrong += fmt::format("{} ran {} times, answered {}; ", id, n, said);
      }
      if (n > 0) in_order.push_back(id);
    }
    j.in_order = ran == in_order;
    if (!j.in_order) j.wrong += "ran out of order: " + fmt::format("{}", fmt::join(ran, " "));
    return j;
  }
};

// Typing through a relay over a link that loses everything for a while, into
// a session that logs every line it reads (and prints its size when asked):
// - keys go out without waiting for the owner's acknowledgements: with every
//   packet from beta dropped, all ten reach the session; their answers come
//   once the acknowledgements do, in line order;
// - a burst of resizes ends at the last size sent;
// - a key on its way when the observation is unobserved, or replaced by a
//   newer one, is answered as delivered once beta's side has it, and runs once;
// - an outage of 35 s with a key in flight ends nothing: the key is answered
//   as delivered after it, ran once, and the relay goes on;
// - a key that reaches the session while nothing comes back from beta for
//   longer than the relay's 45 s is answered "may have run" as the relay ends;
//   a key then sent as a request of its own that cannot leave is answered
//   with an error and never runs; one whose request reaches beta while its
//   daemon is stopped is answered "may have run", and runs once the daemon
//   goes on.
// Takes a hundred seconds or so: the outages are the point.
TEST_F(RemoteTest, RelayedInputRunsOnceItsAnswerSaysSoAndNeverAfterAnError) {
  test_support::ShapedLink link;
  ASSERT_TRUE(link.ok()) << "cannot make the linked namespaces (the test needs root, iproute2 and /dev/net/tun)";
  const std::string log = dir_ / "typed.log";
  test_support::DaemonHarness daemon;
  ASSERT_NO_FATAL_FAILURE(spawn_logging_session(daemon, "typed", log));
  const std::chrono::milliseconds deadline = 4s;
  auto linked = start_linked(link, daemon, "typed",
                             {{"ORVEL_TRANSFER_TEST_PEER_REQUEST_TIMEOUT_MS", std::to_string(deadline.count())}});
  ASSERT_FALSE(HasFailure());
  Node* alpha = linked.alpha.get();
  const auto logged = [&] { return test_support::read_file(log); };
  std::string lease = "l1";
  // Output until `needle` shows, or the screen in a snapshot (one a resize
  // makes the daemon send may hold it in place of the output).
  const auto echoed = [&](const std::string& needle) {
    std::string text;
    const auto end = std::chrono::steady_clock::now() + 180s;
    while (text.find(needle) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end) {
        ADD_FAILURE() << "no " << needle << " in " << text;
        return false;
      }
      auto event = alpha->terminal_event(lease, 10s);
      if (!event) continue;
      if (event_type(*event) == "snapshot") {
        text += snapshot_text(*event);
        continue;
      }
      if (event_type(*event) != "output") {
        ADD_FAILURE() << "no " << needle << " in " << text << (event ? json::to_string(*event) : "");
        return false;
      }
      text += output_text(*event);
    }
    return true;
  };
  // Nothing comes back from beta: ten keys still reach the session.
  link.cut(false, true);
  std::string lines;
  std::vector<std::string> ids;
  for (int i = 0; i < 10; ++i) {
    ids.push_back(fmt::format("k{}", i));
    lines += input_line(ids.back(), "typed", fmt::format("k{}\n", i)) + "\n";
  }
  alpha->process->write(lines);
  EXPECT_TRUE(test_support::wait_for([&] { return logged().find("k9\n") != std::string::npos; }, 60s)) << logged();
  link.cut(false, false);
  const std::vector<json::Value> answers = answers_in_order(*alpha, ids);
  ASSERT_EQ(answers.size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(string_member(answers[i], "request_id"), ids[i]);
    EXPECT_EQ(string_member(answers[i], "type"), "send_peer_session_input") << json::to_string(answers[i]);
  }
  EXPECT_EQ(logged(), "k0\nk1\nk2\nk3\nk4\nk5\nk6\nk7\nk8\nk9\n");
  echoed("got:k9");

  // A window edge dragged: twenty sizes in a burst, the last one stays.
  lines.clear();
  ids.clear();
  for (int i = 0; i < 20; ++i) {
    ids.push_back(fmt::format("r{}", i));
    lines += fmt::format(
        R"({{"type":"resize_peer_session","request_id":"{}","target_peer_id":"beta","session_id":"typed","cols":{},"rows":{}}})"
        "\n",
        ids.back(), 60 + i, 10 + i);
  }
  alpha->process->write(lines + input_line("size", "typed", "size\n") + "\n");
  for (const json::Value& answer : answers_in_order(*alpha, ids)) {
    EXPECT_EQ(string_member(answer, "type"), "resize_peer_session") << json::to_string(answer);
  }
  EXPECT_EQ(string_member(alpha->answer("size"), "type"), "send_peer_session_input");
  echoed("29 79");

  // A key on its way when its observation ends, or gives way to a newer one:
  // delivered, once.
  link.set_delay(300ms, 300ms);
  for (const bool newer : {false, true}) {
    SCOPED_TRACE(newer ? "a newer observation" : "unobserved");
    const std::string key = newer ? "wire-newer" : "wire-unobserved";
    const std::string next = newer ? "l3" : "l2";
    const std::string ending =
        newer ? fmt::format(
                    R"({{"type":"observe_peer_session","request_id":"o-{}","target_peer_id":"beta","session_id":"typed","observer_lease_id":"{}"}})",
                    next, next)
              : fmt::format(
                    R"({{"type":"unobserve_peer_session","request_id":"u-{}","target_peer_id":"beta","session_id":"typed","observer_lease_id":"{}"}})",
                    lease, lease);
    alpha->process->write(input_line(key, "typed", key + "\n") + "\n" + ending + "\n");
    const json::Value answer = alpha->answer(key);
    EXPECT_EQ(string_member(answer, "type"), "send_peer_session_input") << json::to_string(answer);
    EXPECT_TRUE(test_support::wait_for([&] { return logged().find(key + "\n") != std::string::npos; }, 30s));
    if (!newer) {
      EXPECT_EQ(string_member(alpha->ask(fmt::format(
                                  R"({{"type":"observe_peer_session","request_id":"o-{}","target_peer_id":"beta","session_id":"typed","observer_lease_id":"{}"}})",
                                  next, next)),
                              "type"),
                "observe_peer_session");
    }
    lease = next;
    auto first = alpha->terminal_event(lease, 60s);
    ASSERT_TRUE(first && event_type(*first) == "snapshot") << (first ? json::to_string(*first) : "");
  }
  link.set_delay(0us, 0us);

  // A 35 s outage with a key in flight: delivered after it, once.
  link.cut(true, true);
  const auto outage = std::chrono::steady_clock::now();
  alpha->process->write(input_line("during", "typed", "during\n") + "\n");
  std::this_thread::sleep_until(outage + 35s);
  link.cut(false, false);
  const json::Value during = alpha->answer("during");
  EXPECT_EQ(string_member(during, "type"), "send_peer_session_input") << json::to_string(during);
  std::printf("a key typed into a 35 s outage answered %.1f s after it began\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - outage).count());
  echoed("got:during");
  EXPECT_EQ(string_member(alpha->ask(input_line("next", "typed", "next\n")), "type"), "send_peer_session_input");
  echoed("got:next");

  // Nothing comes back from beta for longer than the relay waits: the key
  // reached the session, but all alpha can say is that it may have run.
  link.cut(false, true);
  const auto long_outage = std::chrono::steady_clock::now();
  const json::Value reached = alpha->ask(input_line("reached", "typed", "reached\n"));
  EXPECT_EQ(string_member(reached, "type"), "error") << json::to_string(reached);
  EXPECT_EQ(string_member(reached, "message"),
            "protocol error: input to session typed of peer beta may have run: it was sent and not acknowledged "
            "(i/o error: Connection timed out)");
  const auto gone_after = std::chrono::steady_clock::now() - long_outage;
  EXPECT_GE(gone_after, 44s);
  std::printf("the key in flight answered %.1f s into the outage\n", std::chrono::duration<double>(gone_after).count());
  auto ended = alpha->terminal_event(lease, 60s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(event_type(*ended), "error") << json::to_string(*ended);
  // Without a relay, a request of its own, which cannot get through: not
  // sent, and never run.
  const json::Value own = alpha->ask(input_line("own", "typed", "own\n"));
  EXPECT_EQ(string_member(own, "message"), fmt::format("peer request to beta timed out after {}ms", deadline.count()))
      << json::to_string(own);
  link.cut(false, false);

  // A request of its own that reaches beta while its daemon is stopped: it
  // may have run, and does once the daemon goes on.
  daemon.signal(SIGSTOP);
  json::Value stalled;
  int tries = 0;
  ASSERT_TRUE(test_support::wait_for([&] {
    stalled = alpha->ask(input_line(fmt::format("stalled{}", tries++), "typed", "stalled\n"));
    return string_member(stalled, "message").find("may have run") != std::string::npos;
  }, 60s)) << json::to_string(stalled);
  EXPECT_EQ(string_member(stalled, "message"),
            fmt::format("protocol error: input to session typed of peer beta may have run: it was sent and not "
                        "acknowledged (peer request to beta timed out after {}ms)",
                        deadline.count()));
  daemon.signal(SIGCONT);
  EXPECT_TRUE(test_support::wait_for([&] { return logged().find("stalled\n") != std::string::npos; }, 30s));
  // A last key: what was not sent would have come before it.
  json::Value mark;
  int marks = 0;
  ASSERT_TRUE(test_support::wait_for([&] {
    mark = alpha->ask(input_line(fmt::format("mark{}", marks++), "typed", "mark\n"));
    return string_member(mark, "type") == "send_peer_session_input";
  }, 60s)) << json::to_string(mark);
  EXPECT_TRUE(test_support::wait_for([&] { return logged().find("mark\n") != std::string::npos; }, 30s));
  std::string after = logged().substr(logged().find("next\n") + 5);
  for (auto at = after.find("mark\n"); at != std::string::npos; at = after.find("mark\n")) after.erase(at, 5);
  EXPECT_EQ(after, "reached\nstalled\n") << logged();
}

// The owner's daemon stalls while a paste goes through the relay: every key
// of it is answered as delivered (the owner took it), then the observation
// ends (unobserved, or replaced by a newer one) and two more keys follow,
// through the newer relay or as requests of their own. Once the daemon goes
// on, every key answered as delivered ran once, and all ran in the order
// typed. (Before, the owner dropped the keys its kernel had acknowledged but
// it had not read when its stream was reset, and the keys that followed
// overtook them.)
TEST_F(RemoteTest, DeliveredKeysRunOnceInOrderWhenTheirObservationEndsBehindAStalledDaemon) {
  test_support::ShapedLink link;
  ASSERT_TRUE(link.ok()) << "cannot make the linked namespaces (the test needs root, iproute2 and /dev/net/tun)";
  const std::string log = dir_ / "typed.log";
  test_support::DaemonHarness daemon;
  ASSERT_NO_FATAL_FAILURE(spawn_logging_session(daemon, "typed", log));
  const Env deadline{{"ORVEL_TRANSFER_TEST_PEER_REQUEST_TIMEOUT_MS", "3000"}};
  auto linked = start_linked(link, daemon, "typed", deadline, deadline);
  ASSERT_FALSE(HasFailure());
  Node& alpha = *linked.alpha;
  const std::string padding(3880, 'x');  // a line of a paste: 3.9 KB
  const auto observe = [&](const std::string& lease) {
    return string_member(alpha.ask(fmt::format(
                             R"({{"type":"observe_peer_session","request_id":"o-{0}","target_peer_id":"beta","session_id":"typed","observer_lease_id":"{0}"}})",
                             lease)),
                         "type");
  };
  for (const bool newer : {false, true}) {
    SCOPED_TRACE(newer ? "a newer observation" : "unobserved");
    const std::string row = newer ? "n" : "u";
    TypedKeys keys;
    daemon.signal(SIGSTOP);
    for (int i = 0; i < 100; ++i) {
      const std::string id = fmt::format("{}p{}", row, i);
      keys.type(alpha, id, id + ":" + padding + "\n");
    }
    // (All answered while the daemon is stopped: the owner takes them.)
    keys.await_answers(alpha, 60s);
    if (newer) {
      EXPECT_EQ(observe("l3"), "observe_peer_session");
    } else {
      EXPECT_EQ(string_member(alpha.ask(R"({"type":"unobserve_peer_session","request_id":"u","target_peer_id":"beta","session_id":"typed","observer_lease_id":"l1"})"),
                              "type"),
                "unobserve_peer_session");
    }
    keys.type(alpha, row + "a", row + "a\n");
    keys.type(alpha, row + "b", row + "b\n");
    // Requests of their own are answered with the daemon stopped; keys
    // through the newer relay once it has opened, which needs the daemon.
    if (!newer) keys.await_answers(alpha);
    daemon.signal(SIGCONT);
    keys.await_answers(alpha);
    keys.mark(alpha, row + "end");
    EXPECT_TRUE(test_support::wait_for([&] { return test_support::read_file(log).find(keys.ids.back() + "\n") != std::string::npos; }))
        << keys.ids.back() << " never ran";
    EXPECT_EQ(keys.untrue(test_support::read_file(log)), "");
    std::printf("%s: %s\n", newer ? "newer observation" : "unobserved", keys.summary(test_support::read_file(log)).c_str());
    test_support::write_file(log, "");
    if (!newer) {
      EXPECT_EQ(observe("l2"), "observe_peer_session");
      auto first = alpha.terminal_event("l2", 60s);
      ASSERT_TRUE(first && event_type(*first) == "snapshot") << (first ? json::to_string(*first) : "");
    }
  }
}

// Keys as requests of their own while the owner's daemon is stopped past
// their deadline: each may have run, and, once the daemon goes on, they run
// in the order typed, a later one never before an earlier one. (Before, each
// waited on a daemon connection of its own, and the daemon served them in any
// order.)
TEST_F(RemoteTest, KeysOfTheirOwnRunInOrderBehindADaemonStalledPastTheirDeadline) {
  test_support::ShapedLink link;
  ASSERT_TRUE(link.ok()) << "cannot make the linked namespaces (the test needs root, iproute2 and /dev/net/tun)";
  const std::string log = dir_ / "typed.log";
  test_support::DaemonHarness daemon;
  ASSERT_NO_FATAL_FAILURE(spawn_logging_session(daemon, "typed", log));
  auto linked = start_linked(link, daemon, "typed", {{"ORVEL_TRANSFER_TEST_PEER_REQUEST_TIMEOUT_MS", "2000"}});
  ASSERT_FALSE(HasFailure());
  Node& alpha = *linked.alpha;
  EXPECT_EQ(string_member(alpha.ask(R"({"type":"unobserve_peer_session","request_id":"u","target_peer_id":"beta","session_id":"typed","observer_lease_id":"l1"})"),
                          "type"),
            "unobserve_peer_session");
  TypedKeys keys;
  daemon.signal(SIGSTOP);
  for (int i = 0; i < 6; ++i) keys.type(alpha, fmt::format("q{}", i), fmt::format("q{}\n", i));
  keys.await_answers(alpha);
  daemon.signal(SIGCONT);
  keys.mark(alpha, "end");
  EXPECT_TRUE(test_support::wait_for([&] { return test_support::read_file(log).find(keys.ids.back() + "\n") != std::string::npos; }))
      << keys.ids.back() << " never ran";
  EXPECT_EQ(keys.untrue(test_support::read_file(log)), "");
  std::printf("keys of their own: %s; q0 %s\n", keys.summary(test_support::read_file(log)).c_str(),
              keys.answers["q0"].c_str());
}

// An owner that takes the observation, says one thing and then reads nothing
// more (its window closes, its kernel still answers): typing into it holds
// the session's input, not the control channel. Other requests are served
// meanwhile; past 256 unanswered inputs of the session more are refused; the
// relay is not cut however long the owner waits; once it reads, every input
// admitted reaches it in order and is answered as delivered, in order.
TEST_F(RemoteTest, AnOwnerThatStopsReadingHoldsItsInputNotTheControlChannel) {
  std::mutex mu;
  std::condition_variable cv;
  bool reading = false;
  std::vector<std::string> received;
  ScriptedOwner owner([&](int fd, const json::Value& request) {
    const int small = 4096;
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    (void)os::send_all(fd, fmt::format(R"({{"type":"observe_session","request_id":"{}","session_id":"stuck"}})" "\n"
                                       R"({{"type":"output","session_id":"stuck","data":[104,105]}})" "\n",
                                       string_member(request, "request_id")));
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return reading; });
    }
    ScriptedOwner::each_line(fd, 65536, [&](const std::string& line) {
      std::lock_guard lock(mu);
      received.push_back(line);
    });
  });
  const auto read_now = [&] {
    std::lock_guard lock(mu);
    reading = true;
    cv.notify_all();
  };
  // (However the test ends, the owner's thread does.)
  const std::shared_ptr<void> last(nullptr, [&](void*) { read_now(); });
  owner.announce(state(), "x", key_of("x"));
  trust("alpha", "x");
  auto alpha = start("alpha");
  EXPECT_EQ(string_member(alpha->ask(R"({"type":"observe_peer_session","request_id":"o","target_peer_id":"x","session_id":"stuck","observer_lease_id":"l"})"),
                          "type"),
            "observe_peer_session");
  auto said = alpha->terminal_event("l");
  ASSERT_TRUE(said && event_type(*said) == "output") << (said ? json::to_string(*said) : "");

  const int n = 300;
  const std::string padding(1000, 'a');
  std::string lines;
  for (int i = 0; i < n; ++i) {
    lines += fmt::format(
        R"({{"type":"send_peer_session_input","request_id":"i{}","target_peer_id":"x","session_id":"stuck","data":{},"submission_boundary":false,"control_input":false}})"
        "\n",
        i, bytes_json(fmt::format("{}:{}\n", i, padding)));
  }
  for (int i = 0; i < 30; ++i) lines += fmt::format(R"({{"type":"list_peers","request_id":"p{}"}})" "\n", i);
  alpha->process->write(lines);
  for (int i = 0; i < 30; ++i) {
    const json::Value listed = alpha->answer(fmt::format("p{}", i));
    EXPECT_EQ(string_member(listed, "type"), "list_peers") << json::to_string(listed);
  }
  // The refusals came before (the loop answers them as it reads).
  std::vector<bool> refused(n, false);
  int refusals = 0;
  for (const json::Value& v : alpha->unread) {
    const std::string id = string_member(v, "request_id");
    if (!id.starts_with("i") || string_member(v, "type") != "error") continue;
    EXPECT_EQ(string_member(v, "message"), "too many transfer controls are already in flight");
    refused[std::stoi(id.substr(1))] = true;
    ++refusals;
  }
  EXPECT_GE(refusals, n - 256);
  // The owner's kernel keeps answering: the relay outlives its 45 s.
  auto cut = alpha->terminal_event("l", 60s);
  EXPECT_FALSE(cut.has_value()) << json::to_string(*cut);
  EXPECT_EQ(string_member(alpha->ask(R"({"type":"list_peers","request_id":"again"})"), "type"), "list_peers");

  read_now();
  std::vector<std::string> admitted;
  for (int i = 0; i < n; ++i) {
    if (!refused[i]) admitted.push_back(fmt::format("i{}", i));
  }
  const std::vector<json::Value> answers = answers_in_order(*alpha, admitted);
  ASSERT_EQ(answers.size(), admitted.size());
  for (std::size_t i = 0; i < admitted.size(); ++i) {
    EXPECT_EQ(string_member(answers[i], "request_id"), admitted[i]);
    EXPECT_EQ(string_member(answers[i], "type"), "send_peer_session_input") << json::to_string(answers[i]);
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(received.size(), admitted.size());
  for (std::size_t i = 0; i < admitted.size(); ++i) {
    const json::Value control = parse_line(received[i]);
    std::string text;
    for (const json::Value& b : control.find("data")->as_array()) text.push_back(static_cast<char>(b.as_u64()));
    EXPECT_EQ("i" + text.substr(0, text.find(':')), admitted[i]);
  }
}

// An owner that gives receipts (asked by the observe's input run) answers
// each numbered key itself: a key it takes is delivered, one it refuses is
// answered with its refusal, and no receipt reaches the desktop.
TEST_F(RemoteTest, AnOwnersReceiptsAnswerEachKey) {
  std::atomic<bool> asked_receipts{false};
  ScriptedOwner owner([&](int fd, const json::Value& request) {
    asked_receipts = !string_member(request, "input_run").empty();
    (void)os::send_all(fd, fmt::format(R"({{"type":"observe_session","request_id":"{}","session_id":"r","acknowledges_input":true}})" "\n",
                                       string_member(request, "request_id")));
    ScriptedOwner::each_line(fd, 4096, [&](const std::string& line) {
      const json::Value control = parse_line(line);
      const std::uint64_t sequence = control.find("sequence") ? control.find("sequence")->as_u64() : 0;
      const bool refused = control.find("data")->as_array().front().as_u64() == 'n';
      (void)os::send_all(fd, fmt::format(R"({{"type":"input_receipt","session_id":"r","sequence":{}{}}})" "\n"
                                         R"({{"type":"output","session_id":"r","data":[{}]}})" "\n",
                                         sequence, refused ? R"(,"refusal":"not today")" : "",
                                         control.find("data")->as_array().front().as_u64()));
    });
  });
  owner.announce(state(), "x", key_of("x"));
  trust("alpha", "x");
  auto alpha = start("alpha");
  EXPECT_EQ(string_member(alpha->ask(R"({"type":"observe_peer_session","request_id":"o","target_peer_id":"x","session_id":"r","observer_lease_id":"l"})"),
                          "type"),
            "observe_peer_session");
  const auto type = [&](const std::string& id, char key) {
    return alpha->ask(fmt::format(
        R"({{"type":"send_peer_session_input","request_id":"{}","target_peer_id":"x","session_id":"r","data":[{}],"submission_boundary":false,"control_input":false}})",
        id, static_cast<int>(key)));
  };
  EXPECT_EQ(string_member(type("a", 'a'), "type"), "send_peer_session_input");
  EXPECT_EQ(string_member(type("n", 'n'), "message"), "protocol error: not today");
  EXPECT_EQ(string_member(type("b", 'b'), "type"), "send_peer_session_input");
  EXPECT_TRUE(asked_receipts.load());
  // The desktop sees the owner's output, and nothing of the receipts.
  std::string seen;
  while (seen.size() < 3) {
    auto event = alpha->terminal_event("l", 60s);
    ASSERT_TRUE(event);
    ASSERT_EQ(event_type(*event), "output") << json::to_string(*event);
    seen += output_text(*event);
  }
  EXPECT_EQ(seen, "anb");
}

// An owner streaming a line past the observer's bound ends the relay with a
// clear error; an owner answering for another session is refused.
TEST_F(RemoteTest, TheRelayRefusesWhatTheOwnerMustNotSend) {
  ScriptedOwner owner([](int fd, const json::Value& request) {
    const std::string id = string_member(request, "request_id");
    const std::string session = string_member(request, "session_id");
    const std::string answered = session == "wrong" ? "other" : session;
    (void)os::send_all(fd, fmt::format(R"({{"type":"observe_session","request_id":"{}","session_id":"{}"}})" "\n",
                                       id, answered));
    if (session != "big") return;
    const std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 17; ++i) {
      if (!os::send_all(fd, chunk)) return;  // the observer has gone
    }
  });
  owner.announce(state(), "x", key_of("x"));
  trust("alpha", "x");
  auto alpha = start("alpha");
  const struct {
    std::string session;
    std::string message;
  } cases[] = {
      {"big", "protocol error: peer x terminal event line exceeds 16777216 bytes"},
      {"wrong", "protocol error: unexpected response while handling observe-session: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.session);
    const std::string lease = "l-" + c.session;
    EXPECT_EQ(string_member(alpha->ask(fmt::format(
                                R"({{"type":"observe_peer_session","request_id":"o","target_peer_id":"x","session_id":"{}","observer_lease_id":"{}"}})",
                                c.session, lease)),
                            "type"),
              "observe_peer_session");
    auto event = alpha->terminal_event(lease);
    ASSERT_TRUE(event);
    EXPECT_EQ(event_type(*event), "error");
    EXPECT_TRUE(string_member(*event->find("event"), "message").starts_with(c.message))
        << string_member(*event->find("event"), "message");
  }
}

}  // namespace
}  // namespace orvel::transfer_remote
