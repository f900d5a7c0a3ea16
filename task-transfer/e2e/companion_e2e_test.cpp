// Watching and clicking on a visual companion of another node, through the
// real orvel-task-transfer (alpha) with one end of a socketpair as its
// companion channel. Beta is first a scripted owner on loopback that seals with
// its own keys, so it can also misbehave: frames out of sequence, answers bound
// to another event, acknowledgements that carry a frame. Then beta is a real
// node too, with a task workspace and a desktop database: the two programs
// speak to each other, and alpha stays within its bounds when its desktop
// falls behind.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "json/value.h"
#include "os/fd.h"
#include "task-transfer/companion/proof.h"
#include "task-transfer/crypto/keys.h"
#include "task-transfer/discovery/registry.h"
#include "task-transfer/protocol/companion.h"
#include "task-transfer/protocol/peer_request.h"
#include "task-transfer/protocol/peer_response.h"
#include "task-transfer/protocol/peers.h"
#include "task-transfer/stores/identity.h"
#include "task-transfer/stores/trusted_peers.h"
#include "task-transfer/transfer/two_nodes.h"
#include "testing/companion_fixture.h"
#include "testing/files.h"
#include "testing/rounds.h"
#include "testing/scripted_peer.h"
#include "testing/transfer_harness.h"
#include "testing/wait.h"

namespace orvel::transfer_companion_e2e {
namespace {

using namespace std::chrono_literals;
using test_support::parse_line;
using test_support::string_member;
using test_support::TempDir;
using test_support::TransferProcess;
using transfer_protocol::CompanionOwnerPayload;
using transfer_protocol::CompanionProof;
using transfer_protocol::PeerResponse;
using transfer_protocol::ServerFrame;
using Env = std::map<std::string, std::string>;

// ---------------------------------------------------------------- the desktop's socket

class DesktopSocket {
 public:
  DesktopSocket() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    node_ = os::Fd(fds[0]);
    desk_ = os::Fd(fds[1]);
  }
  int node_end() const { return node_.get(); }
  void close_node_end() { node_.reset(); }

  // The next frame's JSON text, read by its big-endian length; nothing when
  // none comes in time.
  std::optional<std::string> frame_text(std::chrono::milliseconds timeout = 60s) {
    std::string head;
    if (!read_exactly(4, head, timeout)) return std::nullopt;
    const std::uint32_t n = std::uint32_t(std::uint8_t(head[0])) << 24 | std::uint32_t(std::uint8_t(head[1])) << 16 |
                            std::uint32_t(std::uint8_t(head[2])) << 8 | std::uint8_t(head[3]);
    std::string body;
    if (!read_exactly(n, body, timeout)) return std::nullopt;
    return body;
  }
  // The next frame's JSON; null when none comes in time.
  json::Value frame(std::chrono::milliseconds timeout = 60s) {
    auto text = frame_text(timeout);
    return text ? parse_line(*text) : json::Value();
  }

 private:
  bool read_exactly(std::size_t n, std::string& out, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    out.resize(n);
    std::size_t got = 0;
    while (got < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{desk_.get(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) return false;
      const ssize_t r = ::recv(desk_.get(), out.data() + got, n - got, 0);
      if (r <= 0) return false;
      got += std::size_t(r);
    }
    return true;
  }
  os::Fd node_, desk_;
};

// ---------------------------------------------------------------- a scripted owner

// One observation as the owner sees it.
struct Observation {
  int fd = -1;
  CompanionProof proof;
  std::string challenge;
  std::uint64_t sequence = 0;  // of the last frame written
};

// Beta's peer listener: checks each proof it is sent, acknowledges
// observations (unless `ack` says otherwise) and answers events with `answer`.
class ScriptedCompanionOwner {
 public:
  // What the owner does with an observe request: its answer line (empty: close).
  using Ack = std::function<std::string(Observation&, ScriptedCompanionOwner&)>;
  // The answer line to an event.
  using Answer = std::function<std::string(const CompanionProof&, ScriptedCompanionOwner&)>;

  ScriptedCompanionOwner(transfer_crypto::NodeKeyPair keys, std::string alpha_key)
      : keys_(std::move(keys)), alpha_key_(*transfer_crypto::decode_public_key(alpha_key)) {}

  std::uint16_t port() const { return peer_.port(); }
  // What later requests get (the connections' threads read them under the lock).
  void set_ack(Ack ack) {
    std::lock_guard lock(mu_);
    ack_ = std::move(ack);
  }
  void set_answer(Answer answer) {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
  }

  // The latest observation acknowledged (waits up to a minute for one).
  Observation* latest() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 60s, [&] { return !observations_.empty(); });
    return observations_.empty() ? nullptr : observations_.back().get();
  }

  std::string acknowledge(Observation& o) {
    o.challenge = transfer_companion::new_companion_nonce();
    return sealed_line("observe_companion", o.proof.request_id, payload(o, "observe_companion_ack", 0, std::nullopt));
  }
  CompanionOwnerPayload payload(const Observation& o, std::string operation, std::uint64_t sequence,
                                std::optional<ServerFrame> frame) const {
    return CompanionOwnerPayload{std::move(operation), o.proof.request_id, o.proof.task_id,
                                 o.proof.generation.value_or(""), o.proof.stream_nonce, o.challenge, sequence,
                                 std::move(frame)};
  }
  std::string sealed_line(std::string_view type, const std::string& request_id, const CompanionOwnerPayload& p) const {
    auto sealed = transfer_companion::seal_owner_payload_for_peer(keys_, alpha_key_, p);
    EXPECT_TRUE(sealed.has_value());
    const std::string text = sealed ? *sealed : "";
    const PeerResponse answer = type == "observe_companion"
                                    ? PeerResponse{PeerResponse::ObserveCompanion{request_id, text}}
                                    : PeerResponse{PeerResponse::SendCompanionEvent{request_id, text}};
    return transfer_protocol::peer_response_to_json(answer) + "\n";
  }
  // Writes the observation's next frame (or one of `sequence`).
  void write_frame(Observation& o, ServerFrame frame, std::optional<std::uint64_t> sequence = std::nullopt) {
    const std::uint64_t n = sequence.value_or(o.sequence + 1);
    o.sequence = n;
    auto sealed = transfer_companion::seal_owner_payload_for_peer(keys_, alpha_key_,
                                                                  payload(o, "companion_frame", n, std::move(frame)));
    ASSERT_TRUE(sealed.has_value());
    const std::string line =
        transfer_protocol::peer_companion_event_to_json(transfer_protocol::PeerCompanionEvent{*sealed}) + "\n";
    ASSERT_TRUE(os::send_all(o.fd, line).has_value());
  }
  // The event proofs received, in order.
  std::vector<CompanionProof> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  void serve(int fd, const std::string& line) {
    const json::Value request = parse_line(line);
    const std::string type = string_member(request, "type");
    auto proof = transfer_companion::open_companion_proof(keys_, alpha_key_, string_member(request, "sealed_payload"));
    EXPECT_TRUE(proof.has_value()) << line;
    if (!proof) return;
    EXPECT_EQ(proof->operation, type);
    EXPECT_EQ(proof->requester_peer_id, "alpha");
    if (type == "observe_companion") {
      auto o = std::make_unique<Observation>();
      o->fd = fd;
      o->proof = std::move(*proof);
      Observation& observation = *o;
      Ack ack;
      {
        std::lock_guard lock(mu_);
        ack = ack_;
      }
      const std::string reply = ack(observation, *this);
      if (reply.empty()) {  // closes at once
        ::shutdown(fd, SHUT_RDWR);
        return;
      }
      {
        std::lock_guard lock(mu_);
        observations_.push_back(std::move(o));
      }
      cv_.notify_all();
      (void)os::send_all(fd, reply);
    } else {
      Answer answer;
      {
        std::lock_guard lock(mu_);
        events_.push_back(*proof);
        answer = answer_;
      }
      (void)os::send_all(fd, answer(*proof, *this));
    }
  }

  transfer_crypto::NodeKeyPair keys_;
  transfer_crypto::PublicKey alpha_key_;
  std::mutex mu_;
  std::condition_variable cv_;
  Ack ack_ = [](Observation& o, ScriptedCompanionOwner& self) { return self.acknowledge(o); };
  Answer answer_;
  std::vector<std::unique_ptr<Observation>> observations_;
  std::vector<CompanionProof> events_;
  // Last: its connections end before the rest goes.
  test_support::ScriptedPeer peer_{[this](int fd, const std::string& line) { serve(fd, line); }};
};

// Control lines of the desktop.
std::string observe_line(std::string_view id, std::string_view peer, std::string_view task,
                         std::string_view generation) {
  return fmt::format(R"({{"type":"observe_peer_companion","request_id":"{}","target_peer_id":"{}","task_id":"{}","generation":"{}"}})",
                     id, peer, task, generation);
}
std::string click_line(std::string_view id, std::string_view peer, std::string_view generation,
                       std::string_view revision, std::string_view event_id, std::string_view choice) {
  return fmt::format(
      R"({{"type":"send_peer_companion_event","request_id":"{}","target_peer_id":"{}","task_id":"t1","session_id":"c1","revision":"{}","generation":"{}","event":{{"session_id":"c1","revision":"{}","event_id":"{}","type":"click","choice":"{}","text":"A","id":null,"timestamp":1}}}})",
      id, peer, revision, generation, revision, event_id, choice);
}

ServerFrame snapshot(std::string task, std::string revision) {
  return ServerFrame{ServerFrame::CompanionSnapshot{task, "c1", std::move(revision), {}, "<div>hi</div>",
                                                    "http://localhost:3000", {}, std::nullopt}};
}

// The result frame of an event, as an owner answers it.
std::string event_result(const CompanionProof& proof, ScriptedCompanionOwner& owner, bool accepted,
                         std::uint64_t sequence_shift = 0) {
  Observation o;
  o.proof = proof;
  o.challenge = proof.observation_challenge.value_or("");
  std::optional<std::string> code, message;
  if (!accepted) {
    code = "invalid_event";
    message = "Visual companion event is invalid.";
  }
  ServerFrame frame{ServerFrame::CompanionEventResult{proof.task_id, proof.session_id, proof.revision,
                                                      proof.event ? proof.event->event_id : "", accepted, code,
                                                      message, std::nullopt}};
  return owner.sealed_line("send_companion_event", proof.request_id,
                           owner.payload(o, "companion_event_result", proof.sequence + sequence_shift, frame));
}

// ---------------------------------------------------------------- the fixture

class CompanionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    alpha_key_ = key_of("alpha");
    auto beta = transfer_stores::load_or_create_transfer_identity(state(), "beta");
    ASSERT_TRUE(beta.has_value());
    beta_key_ = transfer_crypto::encode_public_key(beta->public_key);
    owner_ = std::make_unique<ScriptedCompanionOwner>(std::move(*beta), alpha_key_);
    const transfer_protocol::PeerRecord record{"beta", "Node beta", beta_key_,
                                               std::string(transfer_protocol::local_capabilities_json()),
                                               "2025-01-01T00:00:00+00:00", std::nullopt, std::nullopt};
    ASSERT_TRUE(transfer_stores::store_trusted_peer(transfer_stores::trusted_peers_path(state(), "alpha"), record));
    ASSERT_TRUE(transfer_discovery::publish_peer_registry_entry(
                    state(), {"beta", "Node beta", fmt::format("127.0.0.1:{}", owner_->port()),
                              static_cast<std::uint32_t>(::getpid()), beta_key_, 5, true})
                    .has_value());
    const Env env{{"HOME", dir_.path()},
                  {"ORVEL_TRANSFER_ROOT", dir_ / "root"},
                  {"ORVEL_TRANSFER_REGISTRY_DIR", state()},
                  {"ORVEL_DB_PATH", dir_ / "orvel.db"},
                  {"ORVEL_TRANSFER_DISCOVERY", "registry"},
                  {"ORVEL_TRANSFER_PORT", "0"},
                  {"ORVEL_TRANSFER_PEER_ID", "alpha"},
                  {"ORVEL_TRANSFER_DISPLAY_NAME", "Node alpha"},
                  {"ORVEL_TRANSFER_COMPANION_FD", std::to_string(desktop_.node_end())}};
    alpha_ = std::make_unique<TransferProcess>(env, "", std::vector<int>{desktop_.node_end()});
    desktop_.close_node_end();
  }

  // The node ends cleanly when its input ends.
  void TearDown() override {
    if (!alpha_) return;
    alpha_->close_input();
    EXPECT_EQ(alpha_->wait(), 0) << alpha_->stderr_text();
  }

  std::string state() const { return dir_ / "state"; }
  std::string key_of(const std::string& id) {
    auto keys = transfer_stores::load_or_create_transfer_identity(state(), id);
    EXPECT_TRUE(keys.has_value());
    return keys ? transfer_crypto::encode_public_key(keys->public_key) : "";
  }

  // The answer to one control line (no other lines are expected meanwhile).
  json::Value ask(const std::string& line) {
    const json::Value answer = parse_line(alpha_->request(line));
    EXPECT_EQ(string_member(answer, "request_id"), string_member(parse_line(line), "request_id")) << line;
    return answer;
  }
  json::Value observe(std::string_view id, std::string_view task, std::string_view generation,
                      std::string_view peer = "beta") {
    return ask(observe_line(id, peer, task, generation));
  }
  json::Value click(std::string_view id, std::string_view generation, std::string_view event_id,
                    std::string_view choice = "a", std::string_view peer = "beta") {
    return ask(click_line(id, peer, generation, "r1", event_id, choice));
  }

  TempDir dir_{"companion"};
  std::string alpha_key_, beta_key_;
  DesktopSocket desktop_;
  std::unique_ptr<ScriptedCompanionOwner> owner_;
  std::unique_ptr<TransferProcess> alpha_;
};

const json::Value* frame_of(const json::Value& event) { return event.find("frame"); }

TEST_F(CompanionTest, ObservedFramesAndClickResultsReachTheDesktopSocket) {
  owner_->set_answer([](const CompanionProof& proof, ScriptedCompanionOwner& owner) {
    return event_result(proof, owner, proof.event && proof.event->choice == "a");
  });
  EXPECT_EQ(string_member(observe("o1", "t1", "g1"), "type"), "observe_peer_companion");
  Observation* o = owner_->latest();
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->proof.sequence, 0u);
  EXPECT_FALSE(o->proof.observation_challenge.has_value());

  owner_->write_frame(*o, snapshot("t1", "r1"));
  const json::Value first = desktop_.frame();
  EXPECT_EQ(string_member(first, "type"), "companion_event");
  EXPECT_EQ(string_member(first, "peer_id"), "beta");
  EXPECT_EQ(string_member(first, "task_id"), "t1");
  EXPECT_EQ(string_member(first, "generation"), "g1");
  ASSERT_NE(first.find("generation_order"), nullptr);
  const std::uint64_t order = first.find("generation_order")->as_u64();
  ASSERT_NE(frame_of(first), nullptr);
  EXPECT_EQ(string_member(*frame_of(first), "type"), "companion_snapshot");
  EXPECT_EQ(string_member(*frame_of(first), "revision"), "r1");
  owner_->write_frame(*o, snapshot("t1", "r2"));
  EXPECT_EQ(string_member(*frame_of(desktop_.frame()), "revision"), "r2");

  // Clicks: each answer's frame reaches the socket; events carry 1, 2, ...
  struct Click {
    std::string choice;
    bool accepted;
  };
  for (const Click& c : {Click{"a", true}, Click{"b", false}}) {
    const json::Value answer = click("e-" + c.choice, "g1", "e1", c.choice);
    EXPECT_EQ(string_member(answer, "type"), "send_peer_companion_event") << string_member(answer, "message");
    const json::Value result = desktop_.frame();
    EXPECT_EQ(result.find("generation_order")->as_u64(), order);
    const json::Value* frame = frame_of(result);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(string_member(*frame, "type"), "companion_event_result");
    EXPECT_EQ(frame->find("accepted")->as_bool(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(string_member(*frame, "code"), "invalid_event");
      EXPECT_EQ(string_member(*frame, "message"), "Visual companion event is invalid.");
    }
  }
  const auto events = owner_->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].sequence, 1u);
  EXPECT_EQ(events[1].sequence, 2u);
  EXPECT_EQ(events[0].observation_challenge.value_or(""), o->challenge);
  EXPECT_EQ(events[0].stream_nonce, o->proof.stream_nonce);

  // An answer bound to another event tears the observation down.
  owner_->set_answer([](const CompanionProof& proof, ScriptedCompanionOwner& owner) {
    return event_result(proof, owner, true, 1);
  });
  EXPECT_EQ(string_member(click("bad", "g1", "e2"), "message"),
            "protocol error: companion event result binding is invalid");
  EXPECT_EQ(string_member(click("after", "g1", "e3"), "message"), "protocol error: companion observation is not active");

  // Observed again: a frame out of sequence ends the stream with a last frame.
  EXPECT_EQ(string_member(observe("o2", "t1", "g2"), "type"), "observe_peer_companion");
  Observation* again = owner_->latest();
  ASSERT_NE(again, o);
  owner_->write_frame(*again, snapshot("t1", "r3"), 2);
  const json::Value failed = desktop_.frame();
  EXPECT_EQ(string_member(failed, "generation"), "g2");
  EXPECT_GT(failed.find("generation_order")->as_u64(), order);
  EXPECT_EQ(string_member(*frame_of(failed), "type"), "companion_error");
  EXPECT_EQ(string_member(*frame_of(failed), "code"), "connection_failed");
  EXPECT_EQ(string_member(*frame_of(failed), "message"),
            "protocol error: companion payload sequence or binding is invalid");
  // The stream gives its registration up just after that frame.
  int clicks = 0;
  EXPECT_TRUE(test_support::wait_for([&] {
    return string_member(click(fmt::format("gone{}", ++clicks), "g2", "e4"), "message") ==
           "protocol error: companion observation is not active";
  }));

  // Unobserving answers success whatever the state; a version 1 peer takes no part.
  EXPECT_EQ(string_member(ask(R"({"type":"unobserve_peer_companion","request_id":"u","target_peer_id":"beta","task_id":"t1","generation":"g2"})"),
                          "type"),
            "unobserve_peer_companion");
  ask(fmt::format(R"({{"type":"upsert_external_peer","request_id":"x","peer":{{"peer_id":"ext","display_name":"Ext","endpoint":"127.0.0.1:{}","public_key":"{}","protocol_version":1,"accepting_transfers":true}}}})",
                  owner_->port(), beta_key_));
  EXPECT_EQ(string_member(observe("o3", "t1", "g3", "ext"), "message"),
            "protocol error: peer does not support visual companions");
  EXPECT_EQ(string_member(click("c3", "g3", "e5", "a", "ext"), "message"),
            "protocol error: peer does not support visual companions");
}

// How an owner may refuse or botch the acknowledgement, and the observe
// request's answer; nothing stays registered after any of them.
TEST_F(CompanionTest, AFailedAcknowledgementFailsTheObservation) {
  struct Case {
    std::string name;
    ScriptedCompanionOwner::Ack ack;
    std::string message;
  };
  const std::vector<Case> cases{
      {"closes", [](Observation&, ScriptedCompanionOwner&) { return std::string(); },
       "protocol error: peer beta closed observe-companion before response"},
      {"error", [](Observation& o, ScriptedCompanionOwner&) {
         return fmt::format(R"({{"type":"error","request_id":"{}","message":"companion is not available"}})" "\n",
                            o.proof.request_id);
       },
       "protocol error: companion is not available"},
      {"frame", [](Observation& o, ScriptedCompanionOwner& owner) {
         o.challenge = transfer_companion::new_companion_nonce();
         return owner.sealed_line("observe_companion", o.proof.request_id,
                                  owner.payload(o, "observe_companion_ack", 0, snapshot(o.proof.task_id, "r1")));
       },
       "protocol error: companion ACK contains a frame"},
      {"sequence", [](Observation& o, ScriptedCompanionOwner& owner) {
         o.challenge = transfer_companion::new_companion_nonce();
         return owner.sealed_line("observe_companion", o.proof.request_id,
                                  owner.payload(o, "observe_companion_ack", 1, std::nullopt));
       },
       "protocol error: companion payload sequence or binding is invalid"},
      {"challenge", [](Observation& o, ScriptedCompanionOwner& owner) {
         o.challenge = "short";
         return owner.sealed_line("observe_companion", o.proof.request_id,
                                  owner.payload(o, "observe_companion_ack", 0, std::nullopt));
       },
       "protocol error: companion observation challenge is invalid"},
  };
  owner_->set_answer([](const CompanionProof& proof, ScriptedCompanionOwner& owner) {
    return event_result(proof, owner, true);
  });
  for (const Case& c : cases) {
    owner_->set_ack(c.ack);
    EXPECT_EQ(string_member(observe("o-" + c.name, "t1", "g-" + c.name), "message"), c.message) << c.name;
    EXPECT_EQ(string_member(click("c-" + c.name, "g-" + c.name, "e1"), "message"),
              "protocol error: companion observation is not active")
        << c.name;
  }
  EXPECT_TRUE(owner_->events().empty());
}

// ---------------------------------------------------------------- two real nodes

// Alpha observes beta's companion of task t1; beta finds the task's workspace
// in its desktop database.
class TwoNodeCompanionTest : public ::testing::Test {
 protected:
  using Node = transfer_moves::two_nodes::Node;

  void SetUp() override {
    ws_.add_companion("c1", true, false, "HTTP://LOCALHOST:03000/?x");
    ws_.write_content("c1", "a.html", R"(<div><img src="./p.png"></div>)");
    ws_.write_content("c1", "p.png", "0123456789");
    test_support::DesktopDatabase db(dir_ / "orvel.db");
    db.add_task("t1", "b1", ws_.path());
    nodes_.set_up();
  }

  // The node ends cleanly when its input ends, whatever it still observes.
  void TearDown() override {
    if (!alpha_.process) return;
    alpha_.process->close_input();
    EXPECT_EQ(alpha_.process->wait(), 0) << alpha_.process->stderr_text();
  }

  // Beta with `beta_env`, then alpha with the desktop's socket.
  void start(const Env& beta_env) {
    nodes_.start(beta_, false, beta_env);
    nodes_.start(alpha_, false, {{"ORVEL_TRANSFER_COMPANION_FD", std::to_string(desktop_.node_end())}},
                 {desktop_.node_end()});
    desktop_.close_node_end();
  }

  // The frame of the next companion event on the socket, checked to be of t1
  // and generation g1.
  json::Value next_frame() {
    const json::Value event = desktop_.frame();
    EXPECT_EQ(string_member(event, "task_id"), "t1");
    EXPECT_EQ(string_member(event, "generation"), "g1");
    const json::Value* frame = event.find("frame");
    return frame ? *frame : json::Value();
  }

  // The next snapshot on the socket; a change that raced with beta's scan
  // may come first as a frame saying the companion could not be read.
  json::Value next_snapshot() {
    for (;;) {
      json::Value frame = next_frame();
      if (string_member(frame, "type") == "companion_error" && string_member(frame, "code") == "read_failed") continue;
      EXPECT_EQ(string_member(frame, "type"), "companion_snapshot") << json::to_string(frame);
      return frame;
    }
  }

  // The lines of c1's event log.
  std::size_t log_lines() const {
    const std::string path = ws_.companion_dir("c1") + "/state/events";
    if (::access(path.c_str(), F_OK) != 0) return 0;
    const std::string text = test_support::read_file(path);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  TempDir dir_{"companion-nodes"};
  test_support::CompanionWorkspace ws_{"companion-nodes"};
  transfer_moves::two_nodes::Nodes nodes_{dir_};
  DesktopSocket desktop_;
  Node beta_{"beta"};
  Node alpha_{"alpha"};
};

// Whether a result frame says it was accepted.
bool accepted(const json::Value& result) {
  const json::Value* v = result.find("accepted");
  return v != nullptr && v->is_bool() && v->as_bool();
}

// A /proc/<pid>/status value in KiB.
std::size_t status_kib(pid_t pid, std::string_view field) {
  const std::string status = test_support::read_file(fmt::format("/proc/{}/status", pid));
  const std::size_t at = status.find(field);
  return at == std::string::npos ? 0 : std::stoul(status.substr(at + field.size()));
}

TEST_F(TwoNodeCompanionTest, AlphaWatchesBetasCompanionAndClicksOnIt) {
  start({{"ORVEL_TRANSFER_TEST_COMPANION_SCAN_INTERVAL_MS", "100"}});
  // A plain answer, then the companion as beta reads it, on the desktop's
  // socket: a big-endian length and exactly the event's JSON.
  EXPECT_EQ(json::to_string(alpha_.ask(observe_line("o1", "beta", "t1", "g1"))),
            json::to_string(parse_line(R"({"type":"observe_peer_companion","request_id":"o1"})")));
  const auto text = desktop_.frame_text();
  ASSERT_TRUE(text) << beta_.process->stderr_text();
  EXPECT_TRUE(std::regex_search(
      *text, std::regex(R"(^\{"type":"companion_event","peer_id":"beta","task_id":"t1","generation":"g1","generation_order":[0-9]+,"frame":\{"type":"companion_snapshot",)")))
      << *text;
  EXPECT_TRUE(text->ends_with("}}")) << *text;
  const json::Value event = parse_line(*text);
  ASSERT_NE(event.find("frame"), nullptr);
  const json::Value& first = *event.find("frame");
  EXPECT_EQ(string_member(first, "session_id"), "c1");
  EXPECT_EQ(string_member(first, "document_kind"), "fragment");
  EXPECT_EQ(string_member(first, "source_origin"), "http://localhost:3000");
  EXPECT_TRUE(std::regex_match(string_member(first, "revision"), std::regex("descriptor-sha256:[0-9a-f]{64}")))
      << string_member(first, "revision");
  EXPECT_NE(string_member(first, "html").find(R"(src="data:image/png;base64,MDEyMzQ1Njc4OQ==")"), std::string::npos)
      << string_member(first, "html");

  // A change on beta comes as a new frame; an unchanged companion sends nothing more.
  ws_.replace_content("c1", "a.html", R"(<div><img src="./p.png"><button>yes</button></div>)");
  const json::Value changed = next_snapshot();
  EXPECT_NE(string_member(changed, "html").find("<button>yes</button>"), std::string::npos);
  const std::string revision = string_member(changed, "revision");
  EXPECT_NE(revision, string_member(first, "revision"));
  EXPECT_FALSE(desktop_.frame_text(1500ms).has_value());

  // A click: a plain answer, its result on the socket, one line in beta's log.
  const auto started = std::chrono::steady_clock::now();
  auto click = [&](const std::string& id, std::string_view event_id, std::string_view choice) {
    EXPECT_EQ(json::to_string(alpha_.ask(click_line(id, "beta", "g1", revision, event_id, choice))),
              json::to_string(parse_line(fmt::format(R"({{"type":"send_peer_companion_event","request_id":"{}"}})", id))));
    const json::Value result = next_frame();
    EXPECT_EQ(string_member(result, "type"), "companion_event_result");
    EXPECT_EQ(string_member(result, "event_id"), event_id);
    return result;
  };
  EXPECT_TRUE(accepted(click("c1", "e1", "yes")));
  ASSERT_EQ(log_lines(), 1u);
  EXPECT_TRUE(test_support::read_file(ws_.companion_dir("c1") + "/state/events")
                  .starts_with(R"({"session_id":"c1","revision":"descriptor-sha256:)"));
  // The same event id with other content is refused, and not logged.
  const json::Value refused = click("c2", "e1", "no");
  EXPECT_FALSE(accepted(refused));
  EXPECT_NE(refused.find("accepted"), nullptr);
  EXPECT_EQ(string_member(refused, "code"), "invalid_event");
  EXPECT_EQ(string_member(refused, "message"), "Visual companion event is invalid.");
  EXPECT_EQ(log_lines(), 1u);

  // 30 accepted selections of one session in 10 s; the 31st is refused.
  for (int i = 2; i <= 30; ++i) {
    EXPECT_TRUE(accepted(click(fmt::format("c{}", i + 1), fmt::format("e{}", i), "yes"))) << i;
  }
  const json::Value limited = click("c32", "e31", "yes");
  // (A machine so loaded that the clicks took 10 s has left the window.)
  if (std::chrono::steady_clock::now() - started < 10s) {
    EXPECT_FALSE(accepted(limited));
    EXPECT_EQ(string_member(limited, "code"), "companion_rate_limited");
    EXPECT_EQ(log_lines(), 30u);
  }
}

// The desktop's side of alpha: with 1,024 generation keys registered and none
// retired, a new key's frame is refused on standard output; a retired key
// makes room.
TEST_F(TwoNodeCompanionTest, ANewKeyPastTheRegistryIsRefusedOnStandardOutput) {
  // Beta serves every observation at once (all of them alpha's) and scans
  // each task once.
  start({{"ORVEL_TRANSFER_TEST_PEER_CONNECTIONS", "1100"},
         {"ORVEL_TRANSFER_TEST_COMPANION_OBSERVERS", "1100"},
         {"ORVEL_TRANSFER_TEST_COMPANION_OBSERVER_PEER_SHARE", "1100"},
         {"ORVEL_TRANSFER_TEST_COMPANION_SCAN_INTERVAL_MS", "600000"}});
  constexpr int kKeys = 1024, kBatch = 16;
  std::set<std::string> seen;
  for (int from = 0; from < kKeys; from += kBatch) {
    std::string lines;
    for (int i = from; i < from + kBatch; ++i) {
      lines += observe_line(fmt::format("o{}", i), "beta", fmt::format("k{}", i), "g") + "\n";
    }
    alpha_.process->write(lines);
    for (int i = from; i < from + kBatch; ++i) {
      const json::Value answer = alpha_.answer(fmt::format("o{}", i));
      ASSERT_EQ(string_member(answer, "type"), "observe_peer_companion") << json::to_string(answer);
    }
    // Each task's first frame (beta has no such task).
    for (int i = from; i < from + kBatch; ++i) {
      const json::Value event = desktop_.frame();
      ASSERT_EQ(string_member(*event.find("frame"), "type"), "companion_unavailable") << json::to_string(event);
      seen.insert(string_member(event, "task_id"));
    }
  }
  ASSERT_EQ(seen.size(), std::size_t{kKeys});

  EXPECT_EQ(string_member(alpha_.ask(observe_line("full", "beta", "k-full", "g")), "type"), "observe_peer_companion");
  const json::Value refusal = alpha_.next("companion_event");
  EXPECT_EQ(string_member(refusal, "peer_id"), "beta");
  EXPECT_EQ(string_member(refusal, "task_id"), "k-full");
  ASSERT_NE(refusal.find("frame"), nullptr) << json::to_string(refusal);
  const json::Value& frame = *refusal.find("frame");
  EXPECT_EQ(string_member(frame, "type"), "companion_error");
  EXPECT_EQ(string_member(frame, "code"), "companion_ipc_saturated");
  EXPECT_EQ(string_member(frame, "message"), "companion IPC generation registry is full");
  EXPECT_FALSE(desktop_.frame_text(500ms).has_value());

  EXPECT_EQ(string_member(alpha_.ask(R"({"type":"unobserve_peer_companion","request_id":"u","target_peer_id":"beta","task_id":"k0","generation":"g"})"),
                          "type"),
            "unobserve_peer_companion");
  EXPECT_EQ(string_member(alpha_.ask(observe_line("room", "beta", "k-room", "g")), "type"), "observe_peer_companion");
  const json::Value admitted = desktop_.frame();
  EXPECT_EQ(string_member(admitted, "task_id"), "k-room");
}

// A desktop that stops reading its socket while beta's companion (four
// assets of 4 MiB, some 21 MiB a frame) keeps changing, every third change a
// document beta refuses (an error frame between two snapshots, as a change
// racing beta's scan makes too): alpha holds one frame being written, the
// latest snapshot and the error frames, so its memory stays within its byte
// budgets and nothing is refused; reading again, the desktop gets the errors
// and the latest companion.
TEST_F(TwoNodeCompanionTest, ADesktopThatStopsReadingKeepsAlphaWithinItsBudgets) {
  const std::size_t asset = test_support::kSanitized ? std::size_t{1} << 20 : std::size_t{4} << 20;
  for (int i = 0; i < 4; ++i) ws_.write_content("c1", fmt::format("f{}.bin", i), std::string(asset, char('a' + i)));
  start({{"ORVEL_TRANSFER_TEST_COMPANION_SCAN_INTERVAL_MS", "100"}});
  EXPECT_EQ(string_member(alpha_.ask(observe_line("o1", "beta", "t1", "g1")), "type"), "observe_peer_companion");
  next_snapshot();
  const pid_t pid = alpha_.process->pid();
  const std::size_t before = status_kib(pid, "VmHWM:");

  // Changes paced at a few scans each, so that most of them travel; a refused
  // document stays longer, so that its error frame travels on its own rather
  // than being overtaken by the next snapshot on beta. (How many travel
  // changes nothing in what is checked.)
  const int changes = test_support::rounds(10, 3);
  const auto refused = [](int i) { return i % 3 == 1; };
  for (int i = 0; i < changes; ++i) {
    ws_.replace_content("c1", "a.html", refused(i) ? "<p>\xff</p>" : fmt::format("<p>change {}</p>", i));
    std::this_thread::sleep_for(refused(i) ? 1000ms : 300ms);
  }
  const std::size_t after = status_kib(pid, "VmHWM:");
  // The sanitizers' allocators keep freed memory in quarantine: memory is
  // judged in the optimised build only. The bound: the channel's 64 MiB of
  // queued frames, the relay's 83,900,696 bytes of lines, and a margin.
  if (!test_support::kSanitized) {
    EXPECT_LE(after, before + (std::size_t{64} << 10) + 83900696 / 1024 + (std::size_t{32} << 10))
        << "peak KiB before: " << before;
  }
  EXPECT_FALSE(alpha_.next("companion_event", 100ms).is_object()) << "a refusal on standard output";

  // Reading again, the desktop gets the latest companion.
  const std::string latest = fmt::format("<p>change {}</p>", changes - 1);
  for (int frames = 0; frames <= changes; ++frames) {
    json::Value frame = next_frame();
    while (string_member(frame, "type") == "companion_error" &&
           (string_member(frame, "code") == "unsupported_content" || string_member(frame, "code") == "read_failed")) {
      frame = next_frame();
    }
    EXPECT_EQ(string_member(frame, "type"), "companion_snapshot") << json::to_string(frame);
    if (string_member(frame, "type") != "companion_snapshot" || string_member(frame, "html") == latest) return;
  }
  ADD_FAILURE() << "more frames than changes";
}

}  // namespace
}  // namespace orvel::transfer_companion_e2e
