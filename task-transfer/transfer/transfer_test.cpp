// Moving a task between two real orvel-task-transfer processes on loopback,
// each with a scripted desktop server that speaks the transfer protocol label
// and records what it is asked: the whole road from preflight to the settled
// receipt, its refusals, pulls, and nodes killed and restarted between steps.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <deque>
#include <filesystem>
#include <memory>
#include <regex>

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

namespace orvel::transfer_moves {
namespace {

using namespace std::chrono_literals;
using test_support::parse_line;
using test_support::ScriptedHttpServer;
using test_support::string_member;
using test_support::TempDir;
using test_support::TransferProcess;
using Env = std::map<std::string, std::string>;

constexpr std::string_view kLabel = "transfer-v2-reconciliation-v1";

// A free loopback port, so a node restarts where its peers reserved it.
std::uint16_t free_port() {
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
json::Value body_of(const std::string& request) {
  const auto at = request.find("\r\n\r\n");
  return parse_line(at == std::string::npos ? std::string("null") : request.substr(at + 4));
}

// A desktop server speaking the label: capabilities, and the refusals it is told of.
std::unique_ptr<ScriptedHttpServer> desktop() {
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
    for (auto it = unread.begin(); it != unread.end(); ++it) {
      if (string_member(*it, "type") == type) {
        json::Value v = std::move(*it);
        unread.erase(it);
        return v;
      }
    }
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return json::Value();
      auto line = process->read_line(left);
      if (!line) return json::Value();
      json::Value v = parse_line(*line);
      if (string_member(v, "type") == type) return v;
      unread.push_back(std::move(v));
    }
  }

  void send(const std::string& line) { process->write(line + "\n"); }

  // The answer to `line` (matched by request_id; events meanwhile are kept).
  json::Value ask(const std::string& line) {
    const std::string id = string_member(parse_line(line), "request_id");
    send(line);
    return answer(id);
  }
  json::Value answer(const std::string& request_id) {
    for (auto it = unread.begin(); it != unread.end(); ++it) {
      if (string_member(*it, "request_id") == request_id) {
        json::Value v = std::move(*it);
        unread.erase(it);
        return v;
      }
    }
    for (;;) {
      auto line = process->read_line(120s);
      if (!line) {
        ADD_FAILURE() << "no answer to " << request_id << " from " << id << "; stderr: " << process->stderr_text();
        return json::Value();
      }
      json::Value v = parse_line(*line);
      if (string_member(v, "request_id") == request_id && !v.find("event")) return v;
      unread.push_back(std::move(v));
    }
  }
};

class TransferTest : public ::testing::Test {
 protected:
  std::string state() const { return dir_ / "state"; }

  // Both nodes' identities, and each trusted by the other, before either starts.
  void SetUp() override {
    for (const char* id : {"alpha", "beta", "gamma"}) {
      auto identity = transfer_stores::load_or_create_transfer_identity(state(), id);
      ASSERT_TRUE(identity.has_value());
      keys_[id] = transfer_crypto::encode_public_key(identity->public_key);
    }
    trust("alpha", "beta");
    trust("beta", "alpha");
    trust("beta", "gamma");
    trust("gamma", "beta");
    trust("alpha", "gamma");
    trust("gamma", "alpha");
  }

  void trust(const std::string& local, const std::string& peer) {
    const transfer_protocol::PeerRecord record{peer, "Node " + peer, keys_[peer],
                                               std::string(transfer_protocol::local_capabilities_json()),
                                               "2025-01-01T00:00:00+00:00", std::nullopt, std::nullopt};
    ASSERT_TRUE(transfer_stores::store_trusted_peer(transfer_stores::trusted_peers_path(state(), local), record));
  }

  // Starts (or restarts) a node on its port, with its desktop unless `with_desktop` is false.
  void start(Node& node, bool with_desktop = true) {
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
    node.unread.clear();
    node.process = std::make_unique<TransferProcess>(env);
    const json::Value identity = node.ask(R"({"type":"get_local_identity","request_id":"hello"})");
    ASSERT_EQ(string_member(identity, "peer_id"), node.id) << node.process->stderr_text();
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

  // Control lines.
  static std::string preflight(std::string_view id, std::string_view task, std::string_view target) {
    return fmt::format(R"({{"type":"prepare_transfer_preflight","request_id":"{}","source_task_id":"{}","target_peer_id":"{}","transport":"auto"}})",
                       id, task, target);
  }
  static std::string commit(std::string_view id, std::string_view transfer, std::string_view payload) {
    return fmt::format(R"({{"type":"prepare_transfer_commit","request_id":"{}","transfer_id":"{}","payload":{}}})", id,
                       transfer, payload);
  }
  static std::string with_transfer(std::string_view type, std::string_view id, std::string_view transfer,
                                   std::string_view more = "") {
    return fmt::format(R"({{"type":"{}","request_id":"{}","transfer_id":"{}"{}}})", type, id, transfer, more);
  }
  static std::string finalize(std::string_view id, std::string_view transfer) {
    return with_transfer("finalize_outgoing_transfer_v2", id, transfer, R"(,"selection_commitment":"sel-1")");
  }
  static std::string complete(std::string_view id, std::string_view transfer) {
    return with_transfer("complete_outgoing_transfer_finalization", id, transfer,
                         R"(,"finalized_cleanly":true,"payload":{"archived":true})");
  }
  static std::string acknowledge(std::string_view id, std::string_view transfer) {
    return with_transfer("acknowledge_import_committed", id, transfer,
                         R"(,"source_task_id":"task-1","destination_local_task_id":"local-1","content_commitment":"c1")");
  }

  static std::string message(const json::Value& answer) { return string_member(answer, "message"); }

  TempDir dir_{"transfer"};
  std::map<std::string, std::string> keys_;
  Node alpha_{"alpha"};
  Node beta_{"beta"};
  Node gamma_{"gamma"};
};

TEST_F(TransferTest, ATaskTravelsTheWholeRoadOnce) {
  start(alpha_);
  start(beta_);

  // Preflight: beta reserves, alpha records where the transfer goes.
  const json::Value reserved = alpha_.ask(preflight("p1", "task-1", "beta"));
  const std::string transfer = string_member(reserved, "transfer_id");
  ASSERT_TRUE(std::regex_match(transfer, std::regex("[0-9a-f]{64}"))) << message(reserved);
  EXPECT_EQ(string_member(reserved, "type"), "prepare_transfer_preflight");
  EXPECT_EQ(string_member(reserved, "source_peer_id"), "alpha");
  EXPECT_EQ(*reserved.find("target_has_repo"), json::Value(false));
  EXPECT_TRUE(exists("alpha", "reservations", transfer));
  EXPECT_EQ(*record_json("beta", "incoming-reservations", transfer).find("committed"), json::Value(false));

  // Commit: beta stores the payload (its reservation committed), raises the event, admits.
  const json::Value committed = alpha_.ask(commit("c1", transfer, R"({"task":{"source_task_id":"task-1"},"n":1})"));
  EXPECT_EQ(*committed.find("admitted"), json::Value(true)) << message(committed);
  const json::Value incoming = beta_.next("incoming_transfer_request");
  EXPECT_EQ(string_member(incoming, "transfer_id"), transfer);
  EXPECT_EQ(string_member(incoming, "source_peer_id"), "alpha");
  EXPECT_EQ(string_member(incoming, "source_name"), "Node alpha");
  EXPECT_EQ(*incoming.find("payload"), parse_line(R"({"task":{"source_task_id":"task-1"},"n":1})"));
  EXPECT_EQ(*record_json("beta", "incoming-reservations", transfer).find("committed"), json::Value(true));
  EXPECT_EQ(string_member(beta_.ask(with_transfer("mark_incoming_event_recorded", "m1", transfer)), "type"),
            "mark_incoming_event_recorded");

  // Finalization: alpha's desktop decides while beta waits.
  beta_.send(finalize("f1", transfer));
  const json::Value requested = alpha_.next("outgoing_transfer_finalization_requested_v2");
  EXPECT_EQ(string_member(requested, "transfer_id"), transfer);
  EXPECT_EQ(string_member(requested, "selection_commitment"), "sel-1");
  EXPECT_EQ(string_member(alpha_.ask(complete("d1", transfer)), "type"), "complete_outgoing_transfer_finalization");
  const json::Value finalized = beta_.answer("f1");
  EXPECT_EQ(*finalized.find("payload"), parse_line(R"({"archived":true})")) << message(finalized);
  EXPECT_EQ(*finalized.find("finalized_cleanly"), json::Value(true));
  // Asked again once decided, beta gets the same outcome at once.
  const json::Value again = beta_.ask(finalize("f2", transfer));
  EXPECT_EQ(*again.find("payload"), parse_line(R"({"archived":true})")) << message(again);
  EXPECT_EQ(string_member(alpha_.ask(complete("d2", transfer)), "type"), "complete_outgoing_transfer_finalization");

  // Import acknowledged: alpha keeps a receipt and tells its desktop once.
  EXPECT_EQ(string_member(beta_.ask(acknowledge("a1", transfer)), "type"), "acknowledge_import_committed");
  const json::Value done = alpha_.next("outgoing_transfer_committed");
  EXPECT_EQ(string_member(done, "transfer_id"), transfer);
  EXPECT_EQ(string_member(done, "destination_local_task_id"), "local-1");
  EXPECT_EQ(string_member(done, "content_commitment"), "c1");
  EXPECT_EQ(*record_json("alpha", "receipts", transfer).find("applied"), json::Value(false));
  EXPECT_FALSE(exists("alpha", "reservations", transfer));
  // The same acknowledgment again: answered, no second receipt event.
  EXPECT_EQ(string_member(beta_.ask(acknowledge("a2", transfer)), "type"), "acknowledge_import_committed");
  EXPECT_EQ(string_member(alpha_.ask(with_transfer("mark_import_commit_applied", "ap1", transfer)), "type"),
            "mark_import_commit_applied");
  EXPECT_EQ(*record_json("alpha", "receipts", transfer).find("applied"), json::Value(true));
  EXPECT_TRUE(alpha_.next("outgoing_transfer_committed", 1s).is_null());

  // Beta settles: the reservation goes.
  EXPECT_EQ(string_member(beta_.ask(with_transfer("mark_import_ack_completed", "k1", transfer)), "type"),
            "mark_import_ack_completed");
  EXPECT_FALSE(exists("beta", "incoming-reservations", transfer));
  EXPECT_EQ(message(beta_.ask(acknowledge("a3", transfer))),
            fmt::format("protocol error: missing source peer for import acknowledgment {}", transfer));

  // Unknown transfers.
  EXPECT_EQ(message(alpha_.ask(commit("u1", "t0", "{}"))), "protocol error: missing target peer for transfer commit t0");
  EXPECT_EQ(message(alpha_.ask(with_transfer("mark_import_commit_applied", "u2", "t0"))),
            "protocol error: missing import commit receipt t0");
  EXPECT_EQ(string_member(beta_.ask(with_transfer("mark_import_ack_completed", "u3", "t0")), "type"),
            "mark_import_ack_completed");
  EXPECT_EQ(message(alpha_.ask(complete("u4", "t0"))),
            "protocol error: missing pending outgoing transfer finalization t0");
  EXPECT_EQ(message(beta_.ask(finalize("u5", "t0"))),
            "protocol error: missing source peer for outgoing transfer finalization t0");
  EXPECT_EQ(message(alpha_.ask(with_transfer("mark_incoming_event_recorded", "u6", "t0"))),
            "protocol error: missing incoming transfer reservation t0");
}

TEST_F(TransferTest, RefusalsAbandonsAndPulls) {
  start(alpha_);
  start(beta_);
  start(gamma_, /*with_desktop=*/false);

  // Without a desktop server, nothing is reserved anywhere.
  EXPECT_EQ(message(gamma_.ask(preflight("g1", "task-1", "beta"))),
            "protocol error: incompatible-transfer-version: upgrade Orvel on both machines (server and transfer "
            "sidecar) before retrying");

  // Abandoned before its payload: both reservations go; once committed it cannot be.
  const std::string first = string_member(alpha_.ask(preflight("p1", "task-1", "beta")), "transfer_id");
  ASSERT_TRUE(exists("beta", "incoming-reservations", first));
  EXPECT_EQ(string_member(alpha_.ask(with_transfer("abandon_outgoing_transfer", "x1", first)), "type"),
            "abandon_outgoing_transfer");
  EXPECT_FALSE(exists("beta", "incoming-reservations", first));
  EXPECT_FALSE(exists("alpha", "reservations", first));
  const std::string second = string_member(alpha_.ask(preflight("p2", "task-1", "beta")), "transfer_id");
  EXPECT_EQ(*alpha_.ask(commit("c2", second, "{}")).find("admitted"), json::Value(true));
  // (The peer's refusal is passed on as a protocol error of its own.)
  EXPECT_EQ(message(alpha_.ask(with_transfer("abandon_outgoing_transfer", "x2", second))),
            fmt::format("protocol error: protocol error: transfer {} is already committed and cannot be abandoned", second));
  EXPECT_TRUE(exists("alpha", "reservations", second));

  // Beta's desktop refuses it: alpha's desktop hears of it and alpha forgets the transfer.
  const std::string reason(600, 'r');
  const json::Value refused = beta_.ask(fmt::format(
      R"({{"type":"notify_transfer_refused","request_id":"n1","transfer_id":"{}","source_peer_id":"alpha","source_task_id":"task-1","reason":"{}"}})",
      second, reason));
  EXPECT_EQ(string_member(refused, "type"), "notify_transfer_refused") << message(refused);
  bool told = false;
  for (const auto& request : alpha_.desk->requests()) {
    const json::Value body = body_of(request);
    if (string_member(body, "operation") != "refused") continue;
    told = true;
    EXPECT_EQ(string_member(body, "transfer_id"), second);
    EXPECT_EQ(string_member(body, "reason"), std::string(512, 'r') + "…");
    EXPECT_EQ(string_member(body, "requester_peer_id"), "beta");
  }
  EXPECT_TRUE(told);
  EXPECT_FALSE(exists("alpha", "reservations", second));
  EXPECT_EQ(message(alpha_.ask(commit("c3", second, "{}"))),
            fmt::format("protocol error: missing target peer for transfer commit {}", second));

  // Only the peer a transfer was offered to can refuse it: gamma's refusal of
  // alpha's transfer to beta reaches alpha's desktop and withdraws nothing.
  const std::string third = string_member(alpha_.ask(preflight("p3", "task-1", "beta")), "transfer_id");
  EXPECT_EQ(string_member(gamma_.ask(fmt::format(
                              R"({{"type":"notify_transfer_refused","request_id":"n2","transfer_id":"{}","source_peer_id":"alpha","source_task_id":"task-1","reason":"mine"}})",
                              third)),
                          "type"),
            "notify_transfer_refused");
  EXPECT_TRUE(exists("alpha", "reservations", third));
  // Refused by beta's desktop before the payload came: not admitted, the first reason kept.
  for (const char* why : {"no room", "later"}) {
    EXPECT_EQ(string_member(beta_.ask(with_transfer("mark_incoming_transfer_refused", why, third,
                                                    fmt::format(R"(,"reason":"{}")", why))),
                            "type"),
              "mark_incoming_transfer_refused");
  }
  const json::Value turned_down = alpha_.ask(commit("c4", third, "{}"));
  EXPECT_EQ(*turned_down.find("admitted"), json::Value(false)) << message(turned_down);
  EXPECT_EQ(string_member(turned_down, "refusal_reason"), "no room");

  // Pulls: beta owns the task, alpha asks for it once however often it asks.
  EXPECT_EQ(message(alpha_.ask(R"({"type":"request_task_pull","request_id":"q1","target_peer_id":"alpha","source_task_id":"t"})")),
            "protocol error: cannot request a task pull from this runtime");
  EXPECT_EQ(message(alpha_.ask(fmt::format(R"({{"type":"request_task_pull","request_id":"q2","target_peer_id":"beta","source_task_id":"{}"}})",
                                           std::string(1025, 'a')))),
            "protocol error: source task ID exceeds 1024 UTF-8 bytes (received 1025)");
  const std::string pull = R"({"type":"request_task_pull","request_id":"q3","target_peer_id":"beta","source_task_id":"task-9"})";
  const std::string pull_id = string_member(alpha_.ask(pull), "pull_request_id");
  EXPECT_TRUE(std::regex_match(pull_id, std::regex("pull-beta-[0-9]+"))) << pull_id;
  const json::Value wanted = beta_.next("task_pull_requested");
  EXPECT_EQ(string_member(wanted, "request_id"), pull_id);
  EXPECT_EQ(string_member(wanted, "requester_peer_id"), "alpha");
  EXPECT_EQ(string_member(wanted, "transport"), "lan");
  EXPECT_EQ(string_member(alpha_.ask(R"({"type":"request_task_pull","request_id":"q4","target_peer_id":"beta","source_task_id":"task-9"})"),
                          "pull_request_id"),
            pull_id);
  EXPECT_TRUE(beta_.next("task_pull_requested", 1s).is_null());
  // Beta's user declines: alpha's desktop is told, with the reason cut short.
  EXPECT_EQ(string_member(beta_.ask(fmt::format(
                              R"({{"type":"report_task_pull_refusal","request_id":"r1","requester_peer_id":"alpha","source_task_id":"task-9","pull_request_id":"{}","reason":"{}"}})",
                              pull_id, reason)),
                          "type"),
            "report_task_pull_refusal");
  const json::Value declined = alpha_.next("task_pull_refused");
  EXPECT_EQ(string_member(declined, "request_id"), pull_id);
  EXPECT_EQ(string_member(declined, "source_peer_id"), "beta");
  EXPECT_EQ(string_member(declined, "reason"), std::string(512, 'r') + "…");
  // The pull is no longer pending: asking again raises it anew.
  const std::string renewed = string_member(alpha_.ask(R"({"type":"request_task_pull","request_id":"q5","target_peer_id":"beta","source_task_id":"task-9"})"),
                                            "pull_request_id");
  EXPECT_NE(renewed, pull_id);
  EXPECT_EQ(string_member(beta_.next("task_pull_requested"), "request_id"), renewed);
}

TEST_F(TransferTest, NodesKilledBetweenStepsFinishTheTransferOnceOnRetry) {
  start(alpha_);
  start(beta_);
  const std::string transfer = string_member(alpha_.ask(preflight("p1", "task-1", "beta")), "transfer_id");
  ASSERT_FALSE(transfer.empty());

  // Both killed after writing their reservations: the commit goes through after their restart.
  kill(alpha_);
  kill(beta_);
  start(alpha_);
  start(beta_);
  const std::string payload = R"({"task":{"source_task_id":"task-1"}})";
  EXPECT_EQ(*alpha_.ask(commit("c1", transfer, payload)).find("admitted"), json::Value(true));
  EXPECT_EQ(string_member(beta_.next("incoming_transfer_request"), "transfer_id"), transfer);

  // Beta killed after storing the payload: its start raises the event again,
  // the retried commit is admitted and raises nothing more.
  kill(beta_);
  start(beta_);
  EXPECT_EQ(string_member(beta_.next("incoming_transfer_request"), "transfer_id"), transfer);
  EXPECT_EQ(*alpha_.ask(commit("c2", transfer, payload)).find("admitted"), json::Value(true));
  EXPECT_TRUE(beta_.next("incoming_transfer_request", 1s).is_null());
  beta_.ask(with_transfer("mark_incoming_event_recorded", "m1", transfer));

  // Alpha killed after its desktop decided: asked again, the decision is asked for again.
  beta_.send(finalize("f1", transfer));
  alpha_.next("outgoing_transfer_finalization_requested_v2");
  alpha_.ask(complete("d1", transfer));
  EXPECT_EQ(*beta_.answer("f1").find("finalized_cleanly"), json::Value(true));
  kill(alpha_);
  start(alpha_);
  beta_.send(finalize("f2", transfer));
  EXPECT_EQ(string_member(alpha_.next("outgoing_transfer_finalization_requested_v2"), "transfer_id"), transfer);
  alpha_.ask(complete("d2", transfer));
  EXPECT_EQ(*beta_.answer("f2").find("finalized_cleanly"), json::Value(true));

  // Alpha killed after writing the receipt: its start raises the commit once;
  // the retried acknowledgment adds nothing.
  EXPECT_EQ(string_member(beta_.ask(acknowledge("a1", transfer)), "type"), "acknowledge_import_committed");
  EXPECT_EQ(string_member(alpha_.next("outgoing_transfer_committed"), "transfer_id"), transfer);
  kill(alpha_);
  start(alpha_);
  EXPECT_EQ(string_member(alpha_.next("outgoing_transfer_committed"), "transfer_id"), transfer);
  EXPECT_FALSE(exists("alpha", "reservations", transfer));
  EXPECT_EQ(string_member(beta_.ask(acknowledge("a2", transfer)), "type"), "acknowledge_import_committed");
  EXPECT_TRUE(alpha_.next("outgoing_transfer_committed", 1s).is_null());

  // Settled on both sides, nothing is left over.
  alpha_.ask(with_transfer("mark_import_commit_applied", "ap", transfer));
  beta_.ask(with_transfer("mark_import_ack_completed", "k1", transfer));
  EXPECT_EQ(*record_json("alpha", "receipts", transfer).find("applied"), json::Value(true));
  EXPECT_FALSE(exists("beta", "incoming-reservations", transfer));
  kill(alpha_);
  start(alpha_);
  EXPECT_TRUE(alpha_.next("outgoing_transfer_committed", 1s).is_null());
}

}  // namespace
}  // namespace orvel::transfer_moves
