// The owner's input queues: which key is taken, which refused as late or
// for want of room, and that a writer runs what was taken in its order.

#include "task-transfer/node/session_inputs.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

namespace orvel::transfer_node {
namespace {

using namespace std::chrono_literals;
using Clock = SessionInputs::Clock;

// A key told apart by its number of columns.
SessionInputs::Input key(std::uint16_t id) {
  return {PeerTerminalControl{PeerTerminalControl::Resize{"s", id, 24, std::nullopt}}, std::nullopt};
}

std::uint16_t id_of(const SessionInputs::Input& input) {
  return std::get<PeerTerminalControl::Resize>(input.control.value).cols;
}

// One step: a key offered (`order` "run#n", or "" for none) at a minute, and
// the verdict ("taken", "taken, writer" when it starts one, or the refusal);
// or, with `drain`, the writer of the session running all it holds (`expect`
// lists the keys' ids in the order run).
struct Step {
  std::string what;
  std::string peer, session;
  std::string order;
  std::string expect;
  int minute = 0;
  bool drain = false;
};

TEST(SessionInputs, WhichKeysAreTakenAndInWhatOrderTheyRun) {
  SessionInputs::Limits limits;
  // Keys of no bytes (sizes) weigh kKeyWeight each: 3, 4 and 5 of them.
  limits.per_session = 3 * SessionInputs::kKeyWeight;
  limits.per_peer = 4 * SessionInputs::kKeyWeight;
  limits.total = 5 * SessionInputs::kKeyWeight;
  limits.sessions = 5;
  limits.sessions_per_peer = 3;
  limits.forget_after = 10min;
  limits.runs_remembered = 2;
  SessionInputs inputs(limits);
  const std::string late = "input {} to session {} came after a later one: not run out of order";
  const std::vector<Step> steps = {
      {"an unnumbered key (an older initiator)", "a", "s1", "", "taken, writer"},
      {"the first numbered key", "a", "s1", "r1#5", "taken"},
      {"a repeat is never run twice", "a", "s1", "r1#5", fmt::format(fmt::runtime(late), 5, "s1")},
      {"a key behind one taken", "a", "s1", "r1#4", fmt::format(fmt::runtime(late), 4, "s1")},
      {"a gap: keys the initiator never sent", "a", "s1", "r1#9", "taken"},
      {"the session's queue is full", "a", "s1", "r1#10", "input queue of session s1 is full (maximum 768 bytes)"},
      {"late and full: late", "a", "s1", "r1#6", fmt::format(fmt::runtime(late), 6, "s1")},
      {"the writer runs them as taken", "a", "s1", "", "0,1,2", 0, true},
      {"a key refused as full may come again", "a", "s1", "r1#10", "taken, writer"},
      {"a restarted initiator's new run", "a", "s1", "r2#1", "taken"},
      {"a key of the run it left", "a", "s1", "r1#11", fmt::format(fmt::runtime(late), 11, "s1")},
      {"the peer's keys queued", "a", "s2", "r2#2", "taken, writer"},
      {"the peer's share of keys queued", "a", "s2", "r2#3", "taken"},
      {"past it", "a", "s3", "r2#4", "inputs queued for peer a are at its share (maximum 1024 bytes)"},
      {"another peer: the keys queued in all", "b", "s1", "", "taken, writer"},
      {"past them", "b", "s2", "", "input queues are full (maximum 1280 bytes)"},
      {"run", "a", "s1", "", "3,4", 0, true},
      {"run", "a", "s2", "", "5,6", 0, true},
      {"run", "b", "s1", "", "7", 0, true},
      {"the peer's share of sessions", "a", "s3", "r2#4", "taken, writer"},
      {"past it", "a", "s4", "r2#5", "input sessions of peer a are at its share (maximum 3)"},
      {"the sessions in all", "b", "s2", "", "taken, writer"},
      {"past them", "c", "s1", "", "input sessions are full (maximum 5)"},
      {"an idle session is forgotten only after its time", "c", "s1", "", "input sessions are full (maximum 5)", 10},
      {"then the idle ones go", "c", "s1", "", "taken, writer", 11},
      {"and count no more for their peer", "a", "s4", "r2#6", "taken, writer", 11},
      {"a session holding keys is kept, with its order", "a", "s3", "r2#4", fmt::format(fmt::runtime(late), 4, "s3"), 11},
  };
  const Clock::time_point start{};
  std::uint16_t next_id = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const SessionInputs::Key k{step.peer, step.session};
    if (step.drain) {
      std::string ran;
      while (auto input = inputs.next(k)) ran += (ran.empty() ? "" : ",") + std::to_string(id_of(*input));
      EXPECT_EQ(ran, step.expect);
      continue;
    }
    std::optional<InputOrder> order;
    if (!step.order.empty()) {
      const auto hash = step.order.find('#');
      order = InputOrder{step.order.substr(0, hash), std::stoull(step.order.substr(hash + 1))};
    }
    auto input = key(next_id);
    const auto offered = inputs.offer(k, order, input, start + std::chrono::minutes(step.minute));
    std::string got = offered.refusal;
    if (offered.verdict == SessionInputs::Verdict::Taken) {
      got = offered.start_writer ? "taken, writer" : "taken";
      ++next_id;
    }
    EXPECT_EQ(got, step.expect);
  }
}

// Keys a writer could not run are dropped, each requester told why; and a
// writer that has ended is started again by the next key.
TEST(SessionInputs, AbandonedKeysTellTheirRequesters) {
  SessionInputs inputs;
  const SessionInputs::Key k{"a", "s1"};
  auto [tx, rx] = async::oneshot<SessionInputs::Ran>();
  SessionInputs::Input waiting{key(1).control, std::move(tx)};
  ASSERT_TRUE(inputs.offer(k, std::nullopt, waiting, Clock::now()).start_writer);
  inputs.abandon(k, transfer_protocol::protocol_error("the node is stopping"));
  EXPECT_EQ(inputs.queued(), 0u);
  auto told = rx.try_recv();
  ASSERT_TRUE(told && *told && !**told);
  EXPECT_EQ((*told)->error().message(), "protocol error: the node is stopping");
  auto again = key(2);
  EXPECT_TRUE(inputs.offer(k, std::nullopt, again, Clock::now()).start_writer);
}

// A key weighs its bytes: one that would pass its session's bytes is refused
// however few keys are queued.
TEST(SessionInputs, KeysWeighTheirBytes) {
  SessionInputs::Limits limits;
  limits.per_session = 4096 + 2 * SessionInputs::kKeyWeight;
  SessionInputs inputs(limits);
  const SessionInputs::Key k{"a", "s1"};
  const auto typed = [](std::size_t bytes) {
    return SessionInputs::Input{
        PeerTerminalControl{PeerTerminalControl::Input{"s1", transfer_protocol::Bytes(bytes, 'x'), false, false, std::nullopt}},
        std::nullopt};
  };
  auto big = typed(4096), one = typed(1), none = key(1);
  EXPECT_EQ(inputs.offer(k, std::nullopt, big, Clock::now()).verdict, SessionInputs::Verdict::Taken);
  EXPECT_EQ(inputs.offer(k, std::nullopt, one, Clock::now()).refusal,
            fmt::format("input queue of session s1 is full (maximum {} bytes)", limits.per_session));
  EXPECT_EQ(inputs.offer(k, std::nullopt, none, Clock::now()).verdict, SessionInputs::Verdict::Taken);
  EXPECT_EQ(inputs.queued(), 4096 + 2 * SessionInputs::kKeyWeight);
}

}  // namespace
}  // namespace orvel::transfer_node
