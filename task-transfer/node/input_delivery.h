#pragma once

// What this node knows of one terminal input on its way to the session's
// owner, and the answer that says no more than that. An input is queued, then
// written (handed to a connection; its bytes may not all have left yet), and
// ends in one of four ways:
//
//   delivered     the owner acknowledged it: it took it into the session's
//                 input queue, and it will run (an older owner: its TCP
//                 stack acknowledged it, for input through a relay);
//   refused       the owner answered that it did not take it: it never runs;
//   not sent      given up before its last byte left this node: it never runs
//                 (the connection is reset, dropping what had not left);
//   may have run  given up after its last byte left, unacknowledged: a
//                 retransmission may still arrive, or the owner may hold it
//                 unanswered, so the desktop must not send it again blindly.
//
//   InputDelivery input;            // queued
//   input.written();
//   input.given_up(true, timeout);  // its bytes left: may have run
//   auto answer = input.answer(peer, session);
//
// The relay that writes an input reports it to the requester that waits for
// its answer, usually on another loop (DeliveryReport / DeliveryWait).

#include <asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "os/async/oneshot.h"
#include "task-transfer/protocol/errors.h"

namespace orvel::transfer_node {

using transfer_protocol::TransferError;

class InputDelivery {
 public:
  enum class Stage { Queued, Written, Delivered, Refused, NotSent, MayHaveRun };

  Stage stage() const { return stage_; }
  bool ended() const { return stage_ != Stage::Queued && stage_ != Stage::Written; }

  // Each step applies only from the stage it names; an ended input stays as it ended.
  void written();                   // queued -> written
  void acknowledged();              // written -> delivered
  void refused(TransferError why);  // written -> refused
  // Queued -> not sent; written -> may have run when its last byte `left`
  // this node, else not sent. Without a `cause`, a relay's end: "observation
  // of session {} of peer {} ended before the input was sent" when not sent.
  void given_up(bool left, std::optional<TransferError> cause = std::nullopt);

  // The answer: nothing when delivered, else the error answer's error.
  std::expected<void, TransferError> answer(std::string_view peer_id, std::string_view session_id) const;

 private:
  Stage stage_ = Stage::Queued;
  std::optional<TransferError> cause_;
};

// The relay's end of one input: it moves the input along; dropped before its
// end, the input is given up where it stands (queued: not sent; written: may
// have run, as nothing tells whether it left).
class DeliveryReport;
class DeliveryWait;
std::pair<DeliveryReport, DeliveryWait> input_delivery();

class DeliveryReport {
 public:
  DeliveryReport(DeliveryReport&&) noexcept = default;
  DeliveryReport& operator=(DeliveryReport&&) noexcept = default;
  ~DeliveryReport();

  void written() { input_.written(); }
  void acknowledged();
  void refused(TransferError why);
  void given_up(bool left, std::optional<TransferError> cause = std::nullopt);

 private:
  using Sender = async::OneShotSender<InputDelivery>;
  friend std::pair<DeliveryReport, DeliveryWait> input_delivery();
  explicit DeliveryReport(Sender tx) : tx_(std::make_unique<Sender>(std::move(tx))) {}
  void tell();
  InputDelivery input_;
  std::unique_ptr<Sender> tx_;  // (a pointer: a queued control is moved by assignment)
};

class DeliveryWait {
 public:
  // The input as it ended.
  asio::awaitable<InputDelivery> ended();

 private:
  friend std::pair<DeliveryReport, DeliveryWait> input_delivery();
  explicit DeliveryWait(async::OneShotReceiver<InputDelivery> rx) : rx_(std::move(rx)) {}
  async::OneShotReceiver<InputDelivery> rx_;
};

}  // namespace orvel::transfer_node
