// What an input's answer says, for every way it can go: from the steps that
// moved it along alone, and as the requester on another loop hears it.

#include "task-transfer/node/input_delivery.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "os/async/task.h"

namespace orvel::transfer_node {
namespace {

using Stage = InputDelivery::Stage;

const TransferError kTimedOut = transfer_protocol::IoError{110, "Connection timed out"};
const TransferError kDeadline = TransferError::PeerRequestTimeout{"beta", 15000};
const TransferError kRefused = transfer_protocol::peer_refusal("session s1 not found");

constexpr std::string_view kNotSent = "protocol error: observation of session s1 of peer beta ended before the input was sent";

std::string may_have_run(std::string_view why) {
  return "protocol error: input to session s1 of peer beta may have run: it was sent and not acknowledged (" +
         std::string(why) + ")";
}

struct Case {
  const char* name;
  std::function<void(InputDelivery&)> steps;
  Stage stage;
  std::string answer;  // empty: delivered
};

const Case kCases[] = {
    {"acknowledged", [](auto& i) { i.written(); i.acknowledged(); }, Stage::Delivered, ""},
    {"refused by the owner", [](auto& i) { i.written(); i.refused(kRefused); }, Stage::Refused,
     "protocol error: session s1 not found"},
    {"never handed to a connection", [](auto& i) { i.given_up(true); }, Stage::NotSent, std::string(kNotSent)},
    {"written, nothing of it left when its relay ended", [](auto& i) { i.written(); i.given_up(false); },
     Stage::NotSent, std::string(kNotSent)},
    {"written, nothing of it left when its request failed", [](auto& i) { i.written(); i.given_up(false, kTimedOut); },
     Stage::NotSent, "i/o error: Connection timed out"},
    {"not sent, with its cause", [](auto& i) { i.given_up(false, kDeadline); }, Stage::NotSent,
     "peer request to beta timed out after 15000ms"},
    {"left, the stream then gone", [](auto& i) { i.written(); i.given_up(true, kTimedOut); }, Stage::MayHaveRun,
     may_have_run("i/o error: Connection timed out")},
    {"left, its request's deadline passed", [](auto& i) { i.written(); i.given_up(true, kDeadline); },
     Stage::MayHaveRun, may_have_run("peer request to beta timed out after 15000ms")},
    {"left, the observation stopped", [](auto& i) { i.written(); i.given_up(true); }, Stage::MayHaveRun,
     may_have_run("the observation ended")},
    {"an end is final", [](auto& i) { i.written(); i.acknowledged(); i.given_up(true, kTimedOut); },
     Stage::Delivered, ""},
    {"acknowledged before it was written: nothing", [](auto& i) { i.acknowledged(); i.given_up(true); },
     Stage::NotSent, std::string(kNotSent)},
};

std::string answer_text(const InputDelivery& input) {
  auto answer = input.answer("beta", "s1");
  return answer ? "" : answer.error().message();
}

TEST(InputDelivery, AnAnswerSaysOnlyWhatTheStepsTold) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    InputDelivery input;
    c.steps(input);
    EXPECT_EQ(input.stage(), c.stage);
    EXPECT_EQ(answer_text(input), c.answer);
  }
}

// The relay's report reaches the requester on another loop; one the relay
// drops unfinished counts as given up where it stood.
TEST(InputDelivery, ARequesterHearsWhatTheRelayReported) {
  async::Runtime runtime{2, async::Runtime::Layout::loop_per_thread};
  runtime.start();
  const struct {
    const char* name;
    std::function<void(std::optional<DeliveryReport>&)> relay;
    std::string answer;
  } cases[] = {
      {"acknowledged", [](auto& r) { r->written(); r->acknowledged(); }, ""},
      {"gone after it left", [](auto& r) { r->written(); r->given_up(true, kTimedOut); },
       may_have_run("i/o error: Connection timed out")},
      {"gone before it left", [](auto& r) { r->written(); r->given_up(false); }, std::string(kNotSent)},
      {"dropped while queued", [](auto& r) { r.reset(); }, std::string(kNotSent)},
      {"dropped after it was written", [](auto& r) { r->written(); r.reset(); }, may_have_run("the observation ended")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [report, wait] = input_delivery();
    std::optional<DeliveryReport> held(std::move(report));
    c.relay(held);
    const InputDelivery heard = async::block_on(runtime.executor(), [&wait] { return wait.ended(); });
    EXPECT_EQ(answer_text(heard), c.answer);
  }
  runtime.stop();
}

}  // namespace
}  // namespace orvel::transfer_node
