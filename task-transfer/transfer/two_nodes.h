#pragma once

// Test support of this folder's test and benchmark: registry-mode nodes on
// loopback, each a real orvel-task-transfer with a scripted desktop server
// that speaks the transfer protocol label (and answers the refusals it is
// told of), fixed ports so a node restarts where its peers reserved it, and
// the lines a node printed that no one has read yet.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "json/value.h"
#include "os/fd.h"
#include "task-transfer/crypto/keys.h"
#include "task-transfer/protocol/peers.h"
#include "task-transfer/stores/identity.h"
#include "task-transfer/stores/replay_stores.h"
#include "task-transfer/stores/trusted_peers.h"
#include "testing/files.h"
#include "testing/scripted_http.h"
#include "testing/transfer_harness.h"

namespace orvel::transfer_moves::two_nodes {

using namespace std::chrono_literals;
using test_support::parse_line;
using test_support::ScriptedHttpServer;
using test_support::string_member;
using test_support::TransferProcess;
using Env = std::map<std::string, std::string>;

constexpr std::string_view kLabel = "transfer-v2-reconciliation-v1";

// A free loopback port, so a node restarts where its peers reserved it.
inline std::uint16_t free_port() {
  os::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

// The body of a recorded HTTP request as JSON.
inline json::Value body_of(const std::string& request) {
  const auto at = request.find("\r\n\r\n");
  return parse_line(at == std::string::npos ? std::string("null") : request.substr(at + 4));
}

// A desktop server speaking the label: capabilities, and the refusals it is told of.
inline std::unique_ptr<ScriptedHttpServer> desktop() {
  auto server = std::make_unique<ScriptedHttpServer>();
  server->reply_with([](const std::string& request) {
    const json::Value body = body_of(request);
    if (string_member(body, "operation") == "refused") {
      return ScriptedHttpServer::json(
          200, fmt::format(R"({{"transfer_protocol":"{}","transfer_id":"{}"}})", kLabel, string_member(body, "transfer_id")));
    }
    return ScriptedHttpServer::json(200, fmt::format(R"({{"transfer_protocol":"{}"}})", kLabel));
  });
  return server;
}

// One node: its process, its desktop, the lines it printed that no one has read yet.
struct Node {
  explicit Node(std::string name) : id(std::move(name)) {}
  std::string id;
  std::uint16_t port = 0;
  std::unique_ptr<ScriptedHttpServer> desk;
  std::unique_ptr<TransferProcess> process;
  std::deque<json::Value> unread;

  // The next line of this type (other lines are kept); null when none comes in time.
  json::Value next(std::string_view type, std::chrono::milliseconds timeout = 120s) {
    return test_support::next_line(
        *process, unread, [&](const json::Value& v) { return string_member(v, "type") == type; }, timeout);
  }

  void send(const std::string& line) { process->write(line + "\n"); }

  // The answer to `line` (matched by request_id; events meanwhile are kept).
  json::Value ask(const std::string& line) {
    const std::string id = string_member(parse_line(line), "request_id");
    send(line);
    return answer(id);
  }
  json::Value answer(const std::string& request_id) {
    json::Value answer = test_support::next_line(
        *process, unread,
        [&](const json::Value& v) { return string_member(v, "request_id") == request_id && !v.find("event"); },
        120s);
    if (answer.is_null()) {
      std::cerr << "no answer to " << request_id << " from " << id << "; stderr: " << process->stderr_text() << "\n";
    }
    return answer;
  }
};

// Control lines.
inline std::string preflight(std::string_view id, std::string_view task, std::string_view target) {
  return fmt::format(R"({{"type":"prepare_transfer_preflight","request_id":"{}","source_task_id":"{}","target_peer_id":"{}","transport":"auto"}})",
                     id, task, target);
}
inline std::string commit(std::string_view id, std::string_view transfer, std::string_view payload) {
  return fmt::format(R"({{"type":"prepare_transfer_commit","request_id":"{}","transfer_id":"{}","payload":{}}})", id,
                     transfer, payload);
}
inline std::string with_transfer(std::string_view type, std::string_view id, std::string_view transfer,
                                 std::string_view more = "") {
  return fmt::format(R"({{"type":"{}","request_id":"{}","transfer_id":"{}"{}}})", type, id, transfer, more);
}
inline std::string finalize(std::string_view id, std::string_view transfer) {
  return with_transfer("finalize_outgoing_transfer_v2", id, transfer, R"(,"selection_commitment":"sel-1")");
}
inline std::string complete(std::string_view id, std::string_view transfer) {
  return with_transfer("complete_outgoing_transfer_finalization", id, transfer,
                       R"(,"finalized_cleanly":true,"payload":{"archived":true})");
}
inline std::string acknowledge(std::string_view id, std::string_view transfer) {
  return with_transfer("acknowledge_import_committed", id, transfer,
                       R"(,"source_task_id":"task-1","destination_local_task_id":"local-1","content_commitment":"c1")");
}


// Nodes sharing one state directory (identities, trusted peers and replay
// stores are kept per peer id there), each trusting the others named.
class Nodes {
 public:
  explicit Nodes(const test_support::TempDir& dir) : dir_(dir) {}

  std::string state() const { return dir_ / "state"; }

  // Both nodes' identities, and each trusted by the other, before either starts.
  void set_up() {
    for (const char* id : {"alpha", "beta", "gamma"}) identity(id);
    trust("alpha", "beta");
    trust("beta", "alpha");
    trust("beta", "gamma");
    trust("gamma", "beta");
    trust("alpha", "gamma");
    trust("gamma", "alpha");
  }

  const std::string& key(const std::string& id) { return keys_[id]; }

  // The node's key pair (made when it has none yet).
  transfer_crypto::NodeKeyPair identity(const std::string& id) {
    auto identity = transfer_stores::load_or_create_transfer_identity(state(), id);
    if (!identity) std::abort();
    keys_[id] = transfer_crypto::encode_public_key(identity->public_key);
    return std::move(*identity);
  }

  void trust(const std::string& local, const std::string& peer) {
    const transfer_protocol::PeerRecord record{peer, "Node " + peer, keys_[peer],
                                               std::string(transfer_protocol::local_capabilities_json()),
                                               "2025-01-01T00:00:00+00:00", std::nullopt, std::nullopt};
    if (!transfer_stores::store_trusted_peer(transfer_stores::trusted_peers_path(state(), local), record)) std::abort();
  }

  // Starts (or restarts) a node on its port, with its desktop unless
  // `with_desktop` is false; `extra` adds to (or replaces in) its environment;
  // the descriptors in `inherit` stay open in it; it runs in network namespace
  // `netns` when one is named.
  void start(Node& node, bool with_desktop = true, const Env& extra = {}, const std::vector<int>& inherit = {},
             const std::string& netns = "") {
    if (node.port == 0) node.port = free_port();
    if (!node.desk && with_desktop) node.desk = desktop();
    Env env{{"HOME", dir_.path()},
            {"ORVEL_TRANSFER_ROOT", dir_ / "root"},
            {"ORVEL_TRANSFER_REGISTRY_DIR", state()},
            {"ORVEL_DB_PATH", dir_ / "orvel.db"},
            {"ORVEL_TRANSFER_DISCOVERY", "registry"},
            {"ORVEL_TRANSFER_PORT", std::to_string(node.port)},
            {"ORVEL_TRANSFER_PEER_ID", node.id},
            {"ORVEL_TRANSFER_DISPLAY_NAME", "Node " + node.id},
            {"ORVEL_TRANSFER_TEST_MAINTENANCE_INTERVAL_MS", "100"}};
    if (node.desk) env["ORVEL_MOBILE_SERVER_PORT"] = std::to_string(node.desk->port());
    for (const auto& [k, v] : extra) env[k] = v;
    node.unread.clear();
    node.process = std::make_unique<TransferProcess>(env, netns, inherit);
    const json::Value identity = node.ask(R"({"type":"get_local_identity","request_id":"hello"})");
    if (string_member(identity, "peer_id") != node.id) std::cerr << node.process->stderr_text();
  }

  void kill(Node& node) {
    node.process->kill(SIGKILL);
    node.process->wait();
  }

  std::string record(const std::string& node, std::string_view store, const std::string& key) const {
    const auto settings = transfer_stores::replay_store_paths(state(), node, {}, {}, 0, 0, 0);
    return fmt::format("{}/{}/{}", settings.store_dir, store, transfer_stores::replay_record_file_name(key));
  }
  json::Value record_json(const std::string& node, std::string_view store, const std::string& key) const {
    return parse_line(test_support::read_file(record(node, store, key)));
  }
  bool exists(const std::string& node, std::string_view store, const std::string& key) const {
    return std::filesystem::exists(record(node, store, key));
  }

 private:
  const test_support::TempDir& dir_;
  std::map<std::string, std::string> keys_;
};

}  // namespace orvel::transfer_moves::two_nodes
