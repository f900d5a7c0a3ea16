#include "task-transfer/node/input_delivery.h"

#include <fmt/format.h>

namespace orvel::transfer_node {

void InputDelivery::written() {
  if (stage_ == Stage::Queued) stage_ = Stage::Written;
}

void InputDelivery::acknowledged() {
  if (stage_ == Stage::Written) stage_ = Stage::Delivered;
}

void InputDelivery::refused(TransferError why) {
  if (stage_ != Stage::Written) return;
  stage_ = Stage::Refused;
  cause_ = std::move(why);
}

void InputDelivery::given_up(bool left, std::optional<TransferError> cause) {
  if (ended()) return;
  stage_ = stage_ == Stage::Written && left ? Stage::MayHaveRun : Stage::NotSent;
  cause_ = std::move(cause);
}

std::expected<void, TransferError> InputDelivery::answer(std::string_view peer_id,
                                                         std::string_view session_id) const {
  switch (stage_) {
    case Stage::Delivered:
      return {};
    case Stage::Refused:
      return std::unexpected(*cause_);
    case Stage::MayHaveRun:
      return std::unexpected(transfer_protocol::protocol_error(
          fmt::format("input to session {} of peer {} may have run: it was sent and not acknowledged ({})",
                      session_id, peer_id, cause_ ? cause_->message() : "the observation ended")));
    case Stage::Queued:
    case Stage::Written:
    case Stage::NotSent:
      break;
  }
  if (stage_ == Stage::NotSent && cause_) return std::unexpected(*cause_);
  return std::unexpected(transfer_protocol::protocol_error(
      fmt::format("observation of session {} of peer {} ended before the input was sent", session_id, peer_id)));
}

std::pair<DeliveryReport, DeliveryWait> input_delivery() {
  auto [tx, rx] = async::oneshot<InputDelivery>();
  return {DeliveryReport(std::move(tx)), DeliveryWait(std::move(rx))};
}

DeliveryReport::~DeliveryReport() {
  if (!tx_) return;
  input_.given_up(true);
  tell();
}

void DeliveryReport::acknowledged() {
  input_.acknowledged();
  tell();
}

void DeliveryReport::refused(TransferError why) {
  input_.refused(std::move(why));
  tell();
}

void DeliveryReport::given_up(bool left, std::optional<TransferError> cause) {
  input_.given_up(left, std::move(cause));
  tell();
}

void DeliveryReport::tell() {
  if (!input_.ended()) return;
  if (auto tx = std::move(tx_)) tx->send(input_);
}

asio::awaitable<InputDelivery> DeliveryWait::ended() {
  auto told = co_await rx_.recv();
  if (told) co_return std::move(*told);
  // Never told: gone with its relay before anyone took it.
  InputDelivery lost;
  lost.given_up(false);
  co_return lost;
}

}  // namespace orvel::transfer_node
