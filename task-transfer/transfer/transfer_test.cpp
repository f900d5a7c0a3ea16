// Moving a task between two real orvel-task-transfer processes on loopback,
// each with a scripted desktop server that speaks the transfer protocol label
// and records what it is asked: the whole road from preflight to the settled
// receipt, its refusals, pulls, and nodes killed and restarted between steps.
#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <filesystem>
#include <optional>
#include <mutex>
#include <poll.h>
#include <sys/stat.h>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "json/value.h"
#include "json/writer.h"
#include "os/fd.h"
#include "task-transfer/crypto/sealed.h"
#include "task-transfer/discovery/registry.h"
#include "task-transfer/stores/artifacts.h"
#include "testing/files.h"
#include "testing/scripted_peer.h"
#include "task-transfer/transfer/two_nodes.h"

namespace orvel::transfer_moves {
namespace {

using namespace std::chrono_literals;
using test_support::parse_line;
using test_support::string_member;
using test_support::TempDir;
using namespace two_nodes;

class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override { nodes_.set_up(); }
  void start(Node& node, bool with_desktop = true) { nodes_.start(node, with_desktop); }
  void kill(Node& node) { nodes_.kill(node); }
  bool exists(const std::string& node, std::string_view store, const std::string& key) const {
    return nodes_.exists(node, store, key);
  }
  json::Value record_json(const std::string& node, std::string_view store, const std::string& key) const {
    return nodes_.record_json(node, store, key);
  }

  static std::string message(const json::Value& answer) { return string_member(answer, "message"); }

  TempDir dir_{"transfer"};
  Nodes nodes_{dir_};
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
  // Not applied yet: a nack raises it again within a tick.
  EXPECT_EQ(string_member(alpha_.ask(with_transfer("nack_import_commit", "n1", transfer)), "type"), "nack_import_commit");
  EXPECT_EQ(string_member(alpha_.next("outgoing_transfer_committed"), "transfer_id"), transfer);
  EXPECT_EQ(string_member(alpha_.ask(with_transfer("mark_import_commit_applied", "ap1", transfer)), "type"),
            "mark_import_commit_applied");
  EXPECT_EQ(string_member(alpha_.ask(with_transfer("nack_import_commit", "n2", transfer)), "type"), "nack_import_commit");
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
  // (The peer's refusal is passed on as it reads, its "protocol error: " once.)
  EXPECT_EQ(message(alpha_.ask(with_transfer("abandon_outgoing_transfer", "x2", second))),
            fmt::format("protocol error: transfer {} is already committed and cannot be abandoned", second));
  EXPECT_TRUE(exists("alpha", "reservations", second));

  // A finalization the source's desktop fails reaches the destination as the failure.
  beta_.send(finalize("f1", second));
  alpha_.next("outgoing_transfer_finalization_requested_v2");
  EXPECT_EQ(string_member(alpha_.ask(with_transfer("complete_outgoing_transfer_finalization", "d1", second,
                                                   R"(,"finalized_cleanly":true,"payload":{},"error":"disk full")")),
                          "type"),
            "complete_outgoing_transfer_finalization");
  const std::string failed = message(beta_.answer("f1"));
  EXPECT_TRUE(failed.starts_with("protocol error: ") && failed.ends_with("disk full")) << failed;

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

// Marks of one transfer that arrive together are written one after the other
// (each record written away from the table's lock), so none is lost, and a
// removal that follows a mark is not undone by its write.
TEST_F(TransferTest, MarksArrivingTogetherAllLandAndARemovalStays) {
  start(alpha_);
  start(beta_);
  const std::string payload = fmt::format(R"({{"task":{{"source_task_id":"task-1"}},"blob":"{}"}})", std::string(1 << 16, 'x'));
  const std::string transfer = string_member(alpha_.ask(preflight("p1", "task-1", "beta")), "transfer_id");
  ASSERT_FALSE(transfer.empty());
  ASSERT_EQ(*alpha_.ask(commit("c1", transfer, payload)).find("admitted"), json::Value(true));

  beta_.send(with_transfer("mark_incoming_event_recorded", "m1", transfer) + "\n" +
             with_transfer("mark_incoming_transfer_refused", "r1", transfer, R"(,"reason":"first")") + "\n" +
             with_transfer("mark_incoming_transfer_refused", "r2", transfer, R"(,"reason":"second")"));
  for (const char* id : {"m1", "r1", "r2"}) EXPECT_NE(string_member(beta_.answer(id), "type"), "error") << id;
  const json::Value record = record_json("beta", "incoming-reservations", transfer);
  EXPECT_EQ(*record.find("event_recorded"), json::Value(true));
  EXPECT_EQ(*record.find("committed"), json::Value(true));
  const std::string reason = string_member(record, "refused_reason");
  EXPECT_TRUE(reason == "first" || reason == "second") << reason;

  // A mark and the settling of the same transfer: whichever goes first, the record is gone.
  beta_.send(with_transfer("mark_incoming_transfer_refused", "r3", transfer, R"(,"reason":"third")") + "\n" +
             with_transfer("mark_import_ack_completed", "k1", transfer));
  (void)beta_.answer("r3");
  EXPECT_EQ(string_member(beta_.answer("k1"), "type"), "mark_import_ack_completed");
  EXPECT_FALSE(exists("beta", "incoming-reservations", transfer));
  EXPECT_EQ(message(beta_.ask(with_transfer("mark_incoming_event_recorded", "m2", transfer))),
            fmt::format("protocol error: missing incoming transfer reservation {}", transfer));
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

// A node that answers a preflight with a transfer id of its choosing: it hands
// out its owner epoch, claims the protocol label and reserves nothing.
class ChoosingPeer {
 public:
  ChoosingPeer(transfer_crypto::NodeKeyPair identity, std::string alpha_key, std::string chosen)
      : identity_(std::move(identity)), alpha_key_(std::move(alpha_key)), chosen_(std::move(chosen)),
        listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_.get(), 16);
    socklen_t n = sizeof a;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ChoosingPeer() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    for (;;) {
      os::Fd c(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!c) return;
      std::string line;
      char buf[65536];
      while (line.find('\n') == std::string::npos) {
        const ssize_t n = ::recv(c.get(), buf, sizeof buf, 0);
        if (n <= 0) break;
        line.append(buf, static_cast<std::size_t>(n));
      }
      const json::Value request = parse_line(line.substr(0, line.find('\n')));
      const std::string type = string_member(request, "type"), id = string_member(request, "request_id");
      std::string answer;
      if (type == "get_authenticated_request_epoch") {
        answer = fmt::format(R"({{"type":"authenticated_request_epoch","request_id":"{}","epoch":"e0000000000000000000000"}})", id);
      } else if (type == "transfer_protocol") {
        json::Value v = json::Value::object();
        v.set("request_id", json::Value(id));
        v.set("transfer_protocol", json::Value(kLabel));
        auto sealed = transfer_crypto::seal_json(identity_, *transfer_crypto::decode_public_key(alpha_key_), v);
        answer = fmt::format(R"({{"type":"transfer_protocol","request_id":"{}","sealed_payload":{}}})", id,
                             json::to_string(json::Value(*sealed)));
      } else {
        answer = fmt::format(R"({{"type":"prepare_transfer","request_id":"{}","transfer_id":"{}","source_peer_id":"alpha","target_has_repo":false}})",
                             id, chosen_);
      }
      (void)os::send_all(c.get(), answer + "\n");
    }
  }

  transfer_crypto::NodeKeyPair identity_;
  std::string alpha_key_, chosen_;
  os::Fd listener_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST_F(TransferTest, APeerCannotTakeOverAnotherPeersTransferByChoosingItsId) {
  start(alpha_);
  start(beta_);
  const std::string transfer = string_member(alpha_.ask(preflight("p1", "task-1", "beta")), "transfer_id");
  ASSERT_FALSE(transfer.empty());

  ChoosingPeer mallory(nodes_.identity("mallory"), nodes_.key("alpha"), transfer);
  nodes_.trust("alpha", "mallory");
  ASSERT_TRUE(transfer_discovery::publish_peer_registry_entry(
                  nodes_.state(), {"mallory", "Mallory", fmt::format("127.0.0.1:{}", mallory.port()),
                                   static_cast<std::uint32_t>(::getpid()), nodes_.key("mallory"), 5, true})
                  .has_value());
  EXPECT_EQ(message(alpha_.ask(preflight("p2", "task-2", "mallory"))),
            fmt::format("protocol error: peer mallory answered with transfer id {} of a transfer reserved with another peer",
                        transfer));
  // The transfer still goes to beta.
  EXPECT_EQ(string_member(nodes_.record_json("alpha", "reservations", transfer), "target_peer_id"), "beta");
  EXPECT_EQ(*alpha_.ask(commit("c1", transfer, "{}")).find("admitted"), json::Value(true));
}

// A socket connected to a loopback port (invalid when nothing listens there).
os::Fd connect_loopback(std::uint16_t port) {
  os::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return os::Fd();
  return fd;
}

// One request line to a node's peer port, and what it answers before it closes.
std::string round_trip(std::uint16_t port, std::string_view line) {
  os::Fd fd = connect_loopback(port);
  if (!fd) return "";
  (void)os::send_all(fd.get(), std::string(line) + "\n");
  std::string got;
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd.get(), buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  return got;
}

// A relay in front of a node's peer port that keeps the request lines it
// passes on: what someone on the wire between two nodes sees.
class Tap {
 public:
  explicit Tap(std::uint16_t upstream)
      : peer_([this, upstream](int fd, const std::string& line) {
          {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
          }
          (void)os::send_all(fd, round_trip(upstream, line));
          ::shutdown(fd, SHUT_WR);
        }) {}
  std::uint16_t port() const { return peer_.port(); }

  // The last request line of this type that went through.
  std::string last(std::string_view type) {
    std::lock_guard lock(mutex_);
    for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
      if (string_member(parse_line(*it), "type") == type) return *it;
    }
    return "";
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
  test_support::ScriptedPeer peer_;  // last: its thread goes first
};

// `node` (reading the registry in `state`) reaches `peer` at `port` from now
// on, until `peer` announces itself again.
void reach_at(const std::string& state, const std::string& node, const std::string& peer, std::uint16_t port) {
  auto registry = transfer_discovery::read_peer_registry(state, node);
  ASSERT_TRUE(registry.has_value());
  auto entry = std::find_if(registry->begin(), registry->end(), [&](const auto& e) { return e.peer_id == peer; });
  ASSERT_NE(entry, registry->end());
  entry->endpoint = fmt::format("127.0.0.1:{}", port);
  ASSERT_TRUE(transfer_discovery::publish_peer_registry_entry(state, *entry).has_value());
}

// Both nodes started, alpha reaching beta through a tap from then on.
std::unique_ptr<Tap> start_tapped(Nodes& nodes, Node& alpha, Node& beta) {
  nodes.start(alpha);
  nodes.start(beta);
  auto tap = std::make_unique<Tap>(beta.port);
  reach_at(nodes.state(), alpha.id, beta.id, tap->port());
  return tap;
}

// The submit line `seen` sent again to the node at `port`, for `transfer`: its answer.
json::Value replayed_for(std::uint16_t port, const std::string& seen, const std::string& transfer) {
  json::Value replay = parse_line(seen);
  replay.set("request_id", json::Value("replay-" + transfer));
  replay.set("transfer_id", json::Value(transfer));
  return parse_line(round_trip(port, json::to_string(replay)));
}

std::string replay_refusal(const std::string& transfer) {
  return fmt::format("protocol error: transfer {} payload was accepted before for another transfer", transfer);
}

// A sealed payload names no transfer: one seen on the wire, sent again for
// another transfer of the same source, is refused (also after a restart), and
// the source's own payload for that transfer is the one that commits it. The
// same submit again for its own transfer gets the answer it got before.
TEST_F(TransferTest, ASealedPayloadSeenOnTheWireCommitsNoOtherTransfer) {
  const auto tap = start_tapped(nodes_, alpha_, beta_);

  const std::string first = string_member(alpha_.ask(preflight("p1", "task-1", "beta")), "transfer_id");
  ASSERT_FALSE(first.empty());
  const std::string old_payload = R"({"task":{"source_task_id":"task-1"},"n":1})";
  ASSERT_EQ(*alpha_.ask(commit("c1", first, old_payload)).find("admitted"), json::Value(true));
  EXPECT_EQ(string_member(beta_.next("incoming_transfer_request"), "transfer_id"), first);
  const std::string seen = tap->last("submit_transfer_payload");
  ASSERT_FALSE(seen.empty());

  // The same submit again, for its own transfer: answered as before.
  const json::Value repeated = parse_line(round_trip(beta_.port, seen));
  EXPECT_EQ(*repeated.find("admitted"), json::Value(true)) << message(repeated);

  // Sent for the source's next transfer of the same task: refused.
  const std::string second = string_member(alpha_.ask(preflight("p2", "task-1", "beta")), "transfer_id");
  ASSERT_FALSE(second.empty());
  const json::Value refused = replayed_for(beta_.port, seen, second);
  EXPECT_EQ(string_member(refused, "type"), "error");
  EXPECT_EQ(message(refused), replay_refusal(second));
  EXPECT_TRUE(beta_.next("incoming_transfer_request", 1s).is_null());
  EXPECT_EQ(*record_json("beta", "incoming-reservations", second).find("committed"), json::Value(false));

  // The source's own payload commits the transfer.
  const std::string new_payload = R"({"task":{"source_task_id":"task-1"},"n":2})";
  const json::Value committed = alpha_.ask(commit("c2", second, new_payload));
  EXPECT_EQ(*committed.find("admitted"), json::Value(true)) << message(committed);
  const json::Value incoming = beta_.next("incoming_transfer_request");
  EXPECT_EQ(string_member(incoming, "transfer_id"), second);
  ASSERT_NE(incoming.find("payload"), nullptr);
  EXPECT_EQ(*incoming.find("payload"), parse_line(new_payload));
  const json::Value record = record_json("beta", "incoming-reservations", second);
  const json::Value* event = record.find("event");
  ASSERT_TRUE(event != nullptr && event->find("payload") != nullptr);
  EXPECT_EQ(*event->find("payload"), parse_line(new_payload));

  // Beta restarted: it still knows the payload it took.
  kill(beta_);
  start(beta_);
  const std::string third = string_member(alpha_.ask(preflight("p3", "task-1", "beta")), "transfer_id");
  ASSERT_FALSE(third.empty());
  EXPECT_EQ(message(replayed_for(beta_.port, seen, third)), replay_refusal(third));
  EXPECT_EQ(*alpha_.ask(commit("c3", third, new_payload)).find("admitted"), json::Value(true));
}

// Nor does a payload taken once commit a later transfer of its source once
// the transfer it went to is gone: completed and settled, refused by the
// desktop, or given a ninth payload or more; before a restart of the
// destination or after. Beta keeps every payload it took, by source.
TEST_F(TransferTest, APayloadTakenOnceCommitsNoLaterTransferOfItsSource) {
  const auto tap = start_tapped(nodes_, alpha_, beta_);
  const auto reserve = [&](std::string_view id) {
    const json::Value reserved = alpha_.ask(preflight(id, "task-1", "beta"));
    EXPECT_FALSE(string_member(reserved, "transfer_id").empty()) << message(reserved);
    return string_member(reserved, "transfer_id");
  };
  const auto payload = [](std::string_view state) {
    return fmt::format(R"({{"task":{{"source_task_id":"task-1"}},"state":"{}"}})", state);
  };

  // The first transfer completes: recorded, acknowledged, settled; its record goes.
  const std::string first = reserve("p1");
  ASSERT_EQ(*alpha_.ask(commit("c1", first, payload("OLD STATE"))).find("admitted"), json::Value(true));
  EXPECT_EQ(string_member(beta_.next("incoming_transfer_request"), "transfer_id"), first);
  const std::string completed = tap->last("submit_transfer_payload");
  EXPECT_EQ(string_member(beta_.ask(with_transfer("mark_incoming_event_recorded", "m1", first)), "type"),
            "mark_incoming_event_recorded");
  EXPECT_EQ(string_member(beta_.ask(acknowledge("a1", first)), "type"), "acknowledge_import_committed");
  EXPECT_EQ(string_member(beta_.ask(with_transfer("mark_import_ack_completed", "k1", first)), "type"),
            "mark_import_ack_completed");
  EXPECT_FALSE(exists("beta", "incoming-reservations", first));

  // The second is refused by beta's desktop before its payload comes.
  const std::string second = reserve("p2");
  beta_.ask(with_transfer("mark_incoming_transfer_refused", "r2", second, R"(,"reason":"no room")"));
  const json::Value refused = alpha_.ask(commit("c2", second, payload("REFUSED STATE")));
  EXPECT_EQ(*refused.find("admitted"), json::Value(false)) << message(refused);
  const std::string turned_down = tap->last("submit_transfer_payload");

  // The third takes nine payloads (a source seals each attempt anew).
  const std::string third = reserve("p3");
  for (int n = 1; n <= 9; ++n) {
    const json::Value taken = alpha_.ask(commit(fmt::format("c3-{}", n), third, payload(fmt::format("TRY {}", n))));
    EXPECT_EQ(*taken.find("admitted"), json::Value(true)) << n << " " << message(taken);
  }
  EXPECT_EQ(string_member(beta_.next("incoming_transfer_request"), "transfer_id"), third);
  EXPECT_EQ(string_member(beta_.ask(with_transfer("mark_incoming_event_recorded", "m3", third)), "type"),
            "mark_incoming_event_recorded");
  const std::string ninth = tap->last("submit_transfer_payload");
  for (const std::string* seen : {&completed, &turned_down, &ninth}) ASSERT_FALSE(seen->empty());

  const json::Value kept = record_json("beta", "accepted-payloads", "alpha");
  EXPECT_EQ(string_member(kept, "source_peer_id"), "alpha");
  ASSERT_NE(kept.find("payloads"), nullptr);
  EXPECT_EQ(kept.find("payloads")->as_array().size(), 11u);
  struct stat st {};
  ASSERT_EQ(::stat(nodes_.record("beta", "accepted-payloads", "alpha").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // None of them commits the next transfer, before a restart or after.
  const std::string fourth = reserve("p4");
  for (int round = 0; round < 2; ++round) {
    for (const std::string* seen : {&completed, &turned_down, &ninth}) {
      const json::Value answer = replayed_for(beta_.port, *seen, fourth);
      EXPECT_EQ(message(answer), replay_refusal(fourth)) << round << " " << json::to_string(answer);
    }
    EXPECT_TRUE(beta_.next("incoming_transfer_request", 1s).is_null());
    EXPECT_EQ(*record_json("beta", "incoming-reservations", fourth).find("committed"), json::Value(false));
    if (round == 0) {
      kill(beta_);
      start(beta_);
    }
  }
  // The source's own payload does, and the desktop gets that one.
  const json::Value admitted = alpha_.ask(commit("c4", fourth, payload("NEW STATE")));
  EXPECT_EQ(*admitted.find("admitted"), json::Value(true)) << message(admitted);
  const json::Value incoming = beta_.next("incoming_transfer_request");
  EXPECT_EQ(string_member(incoming, "transfer_id"), fourth);
  ASSERT_NE(incoming.find("payload"), nullptr);
  EXPECT_EQ(*incoming.find("payload"), parse_line(payload("NEW STATE")));
}

// Nonces a reservation's own record holds (as records kept them before the
// accepted-payloads store) join that store when the node starts.
TEST_F(TransferTest, PayloadNoncesInAReservationRecordAreKeptByItsSourceAtStart) {
  const auto tap = start_tapped(nodes_, alpha_, beta_);
  const std::string first = string_member(alpha_.ask(preflight("p1", "task-1", "beta")), "transfer_id");
  ASSERT_EQ(*alpha_.ask(commit("c1", first, R"({"n":1})")).find("admitted"), json::Value(true));
  const std::string seen = tap->last("submit_transfer_payload");
  ASSERT_FALSE(seen.empty());
  const std::string nonce =
      string_member(parse_line(string_member(parse_line(seen), "sealed_payload")), "nonce_b64");
  ASSERT_EQ(nonce.size(), 32u);

  // Beta's files as they were: the nonce in the reservation, no store beside it.
  kill(beta_);
  std::filesystem::remove_all(std::filesystem::path(nodes_.record("beta", "accepted-payloads", "alpha")).parent_path());
  json::Value reservation = record_json("beta", "incoming-reservations", first);
  json::Value nonces = json::Value::array();
  nonces.push_back(json::Value(nonce));
  reservation.set("payload_nonces", std::move(nonces));
  test_support::write_file(nodes_.record("beta", "incoming-reservations", first), json::to_string(reservation));

  start(beta_);
  const std::string second = string_member(alpha_.ask(preflight("p2", "task-1", "beta")), "transfer_id");
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(message(replayed_for(beta_.port, seen, second)), replay_refusal(second));
  const json::Value kept = record_json("beta", "accepted-payloads", "alpha");
  ASSERT_NE(kept.find("payloads"), nullptr);
  ASSERT_EQ(kept.find("payloads")->as_array().size(), 1u);
  EXPECT_EQ(string_member(kept.find("payloads")->as_array()[0], "nonce"), nonce);
  EXPECT_EQ(string_member(kept.find("payloads")->as_array()[0], "transfer_id"), first);
}

// A reservation the desktop refused before its payload came stays refused:
// the payload is answered with the refusal, commits nothing and raises
// nothing, so the reservation expires like any other and no start raises it.
TEST_F(TransferTest, APayloadForARefusedReservationLeavesItUncommitted) {
  start(alpha_);
  start(beta_);
  const std::string transfer = string_member(alpha_.ask(preflight("p1", "task-1", "beta")), "transfer_id");
  ASSERT_FALSE(transfer.empty());
  EXPECT_EQ(string_member(beta_.ask(with_transfer("mark_incoming_transfer_refused", "r1", transfer, R"(,"reason":"no room")")),
                          "type"),
            "mark_incoming_transfer_refused");

  const std::string payload = R"({"task":{"source_task_id":"task-1"}})";
  for (const char* id : {"c1", "c2"}) {
    const json::Value answered = alpha_.ask(commit(id, transfer, payload));
    EXPECT_EQ(*answered.find("admitted"), json::Value(false)) << message(answered);
    EXPECT_EQ(string_member(answered, "refusal_reason"), "no room") << id;
  }
  EXPECT_TRUE(beta_.next("incoming_transfer_request", 1s).is_null());
  json::Value record = record_json("beta", "incoming-reservations", transfer);
  EXPECT_EQ(*record.find("committed"), json::Value(false));
  EXPECT_TRUE(record.find("event")->is_null());

  kill(beta_);
  start(beta_);
  EXPECT_TRUE(beta_.next("incoming_transfer_request", 1s).is_null());
  record = record_json("beta", "incoming-reservations", transfer);
  EXPECT_EQ(*record.find("committed"), json::Value(false));
  EXPECT_EQ(string_member(record, "refused_reason"), "no room");
}

// ---------------------------------------------------------------- private files

// What lies at or below `dir` that others could read into: a directory not
// 0700 or a file not 0600, each with its mode ("<path> 755").
std::vector<std::string> not_private(const std::string& dir) {
  std::vector<std::string> out;
  const auto check = [&](const std::filesystem::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return;
    const mode_t want = S_ISDIR(st.st_mode) ? 0700 : 0600;
    if ((st.st_mode & 07777) != want) out.push_back(fmt::format("{} {:o}", path.string(), st.st_mode & 07777));
  };
  check(dir);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) check(entry.path());
  return out;
}

// Two nodes that make every file of their own (nothing is written for them
// beforehand) pair, alpha reserves a transfer on beta and stages a file its
// desktop hands over, and beta fetches it; all under umask 022, in
// registry mode on loopback or in mDNS mode between two network namespaces
// (each node with its own root, its state directory made by no one else).
// Each state directory and everything below it is 0700 (directories) and
// 0600 (files), the file handed over and the fetched one included.
void private_road(bool mdns) {
  std::optional<test_support::NetnsPair> ns;
  if (mdns) {
    ns.emplace();
    ASSERT_TRUE(ns->ok()) << "cannot create network namespaces (the test needs root and iproute2)";
  }
  TempDir dir("private");
  const mode_t old_mask = ::umask(022);
  struct Restore {
    mode_t mask;
    ~Restore() { ::umask(mask); }
  } restore{old_mask};

  Node alpha("alpha"), beta("beta");
  const auto start = [&](Node& node, const std::string& netns) {
    if (netns.empty()) {
      node.desk = desktop();
    } else {
      test_support::in_netns(netns, [&] { node.desk = desktop(); });
    }
    const Env env{{"HOME", dir.path()},
                  {"ORVEL_TRANSFER_ROOT", mdns ? dir / node.id : dir / "root"},
                  {"ORVEL_DB_PATH", dir / "orvel.db"},
                  {"ORVEL_TRANSFER_DISCOVERY", mdns ? "mdns" : "registry"},
                  {"ORVEL_TRANSFER_PORT", "0"},
                  {"ORVEL_TRANSFER_PEER_ID", node.id},
                  {"ORVEL_TRANSFER_DISPLAY_NAME", "Node " + node.id},
                  {"ORVEL_MOBILE_SERVER_PORT", std::to_string(node.desk->port())}};
    node.process = std::make_unique<TransferProcess>(env, netns);
    ASSERT_EQ(string_member(node.ask(R"({"type":"get_local_identity","request_id":"hello"})"), "peer_id"), node.id)
        << node.process->stderr_text();
  };
  start(alpha, mdns ? ns->a() : "");
  start(beta, mdns ? ns->b() : "");
  const auto state = [&](const Node& node) { return mdns ? dir / (node.id + "/registry") : dir / "root/registry"; };
  // Each sees the other (through mDNS this takes a moment).
  const auto sees = [](Node& node, const std::string& peer) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    for (int n = 0; std::chrono::steady_clock::now() < end; ++n) {
      const json::Value list = node.ask(fmt::format(R"({{"type":"list_peers","request_id":"l{}"}})", n));
      if (const json::Value* peers = list.find("peers"); peers && peers->is_array()) {
        for (const json::Value& p : peers->as_array()) {
          if (string_member(p, "peer_id") == peer) return true;
        }
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  };
  ASSERT_TRUE(sees(alpha, "beta"));
  ASSERT_TRUE(sees(beta, "alpha"));

  alpha.send(R"({"type":"start_pairing","request_id":"s1","target_peer_id":"beta"})");
  const json::Value requested = beta.next("pairing_requested");
  ASSERT_EQ(string_member(beta.ask(fmt::format(
                R"({{"type":"accept_pairing","request_id":"a1","pairing_request_id":"{}","verification_code":"{}"}})",
                string_member(requested, "request_id"), string_member(requested, "verification_code"))), "type"),
            "accept_pairing");
  ASSERT_NE(alpha.answer("s1").find("peer"), nullptr) << alpha.process->stderr_text();

  const json::Value reserved = alpha.ask(preflight("p1", "task-1", "beta"));
  const std::string transfer = string_member(reserved, "transfer_id");
  ASSERT_FALSE(transfer.empty()) << string_member(reserved, "message");
  std::filesystem::create_directories(dir / "desk");
  const std::string handed = dir / "desk/report.bin";
  test_support::write_file(handed, std::string(100'000, 'r'));
  const json::Value staged = alpha.ask(fmt::format(
      R"({{"type":"stage_transfer_artifact","request_id":"st1","transfer_id":"{}","artifact_id":"report","path":"{}","owned":true}})",
      transfer, handed));
  ASSERT_EQ(string_member(staged, "type"), "stage_transfer_artifact") << string_member(staged, "message");
  const json::Value fetched = beta.ask(fmt::format(
      R"({{"type":"fetch_transfer_artifact","request_id":"f1","transfer_id":"{}","artifact_id":"report"}})", transfer));
  const std::string path = string_member(fetched, "path");
  ASSERT_TRUE(path.starts_with(state(beta) + "/artifacts/")) << string_member(fetched, "message");
  EXPECT_EQ(test_support::read_file(path), std::string(100'000, 'r'));
  EXPECT_TRUE(std::filesystem::exists(transfer_stores::artifact_path(state(alpha), "alpha", transfer) + "/" +
                                      transfer_stores::digest_suffixed_name("report")));

  // Identities, trusted peers, replay stores, artifacts: all of it private.
  for (Node* node : {&alpha, &beta}) {
    for (const std::string_view below : {"transfer-identities", "trusted-peers", "transfer-replay", "artifacts"}) {
      EXPECT_TRUE(std::filesystem::exists(state(*node) + "/" + std::string(below))) << node->id << " " << below;
    }
    EXPECT_EQ(not_private(state(*node)), std::vector<std::string>{}) << node->id;
  }
  for (Node* node : {&alpha, &beta}) {
    node->process->close_input();
    EXPECT_EQ(node->process->wait(), 0) << node->process->stderr_text();
  }
}

TEST(PrivateFiles, EverythingANodeKeepsIsItsOwnInRegistryMode) { private_road(false); }

TEST(PrivateFiles, EverythingANodeKeepsIsItsOwnInMdnsMode) { private_road(true); }

}  // namespace
}  // namespace orvel::transfer_moves
