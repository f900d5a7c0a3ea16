#include "task-transfer/control/input_lanes.h"

#include <utility>
#include <variant>

namespace orvel::transfer_control {

// Two one-shot signals, fired (or dropped unfired: the same to a waiter) by
// one turn, waited on by the next: each side is touched by one task only.
struct InputTurn::Signals {
  std::optional<async::OneShotSender<std::monostate>> placed_tx, answered_tx;
  std::optional<async::OneShotReceiver<std::monostate>> placed_rx, answered_rx;

  Signals() {
    auto [ptx, prx] = async::oneshot<std::monostate>();
    auto [atx, arx] = async::oneshot<std::monostate>();
    placed_tx.emplace(std::move(ptx));
    placed_rx.emplace(std::move(prx));
    answered_tx.emplace(std::move(atx));
    answered_rx.emplace(std::move(arx));
  }
};

namespace {

using Sender = std::optional<async::OneShotSender<std::monostate>>;
using Receiver = std::optional<async::OneShotReceiver<std::monostate>>;

void fire(Sender& tx) {
  if (!tx) return;
  auto taken = std::move(*tx);
  tx.reset();
  taken.send(std::monostate{});
}

// Once: a second wait finds the signal already taken.
asio::awaitable<void> wait(Receiver& rx) {
  if (!rx) co_return;
  auto taken = std::move(*rx);
  rx.reset();
  (void)co_await taken.recv();
}

}  // namespace

bool InputLane::admit(async::Limiter& lanes) {
  std::lock_guard lock(mu_);
  if (unanswered_ >= kMostUnanswered) return false;
  if (!permit_) {
    permit_ = lanes.try_acquire();
    if (!permit_) return false;
  }
  ++unplaced_;
  ++unanswered_;
  return true;
}

bool InputLane::idle() {
  std::lock_guard lock(mu_);
  return unanswered_ == 0;
}

void InputLane::placed() {
  std::optional<async::Limiter::Permit> released;
  std::lock_guard lock(mu_);
  if (--unplaced_ == 0) released.swap(permit_);
}

void InputLane::answered() {
  std::lock_guard lock(mu_);
  --unanswered_;
}

InputTurn::InputTurn(std::shared_ptr<InputLane> lane, std::shared_ptr<Signals> previous, std::shared_ptr<Signals> own,
                     std::uint64_t sequence)
    : lane_(std::move(lane)), previous_(std::move(previous)), own_(std::move(own)), sequence_(sequence) {}

InputTurn::~InputTurn() {
  placed();
  answered();
}

asio::awaitable<void> InputTurn::previous_placed() {
  if (previous_) co_await wait(previous_->placed_rx);
}

asio::awaitable<void> InputTurn::previous_answered() {
  if (previous_) co_await wait(previous_->answered_rx);
}

void InputTurn::placed() {
  if (std::exchange(placed_, true)) return;
  fire(own_->placed_tx);
  lane_->placed();
}

void InputTurn::answered() {
  if (std::exchange(answered_, true)) return;
  placed();
  fire(own_->answered_tx);
  lane_->answered();
}

std::unique_ptr<InputTurn> InputLaneEnd::next(std::uint64_t sequence) {
  auto own = std::make_shared<InputTurn::Signals>();
  auto turn = std::make_unique<InputTurn>(lane, std::move(latest), own, sequence);
  latest = std::move(own);
  return turn;
}

}  // namespace orvel::transfer_control
