// Pairing, both ends seen from the desktop: start_pairing asks another node to
// pair and trusts it once its user has accepted; accept_pairing and
// reject_pairing deliver this node's user's decision on a pairing another node
// asked for (the peer listener holds it, peer/pairing.cpp).

#include <chrono>

#include <fmt/format.h>

#include "os/async/blocking.h"
#include "os/async/oneshot.h"
#include "os/async/task.h"
#include "task-transfer/crypto/sealed.h"
#include "task-transfer/control/handlers.h"
#include "task-transfer/discovery/records.h"
#include "task-transfer/node/peers.h"
#include "task-transfer/peer/client.h"
#include "task-transfer/peer/wire.h"
#include "task-transfer/stores/trusted_peers.h"

namespace orvel::transfer_control {

namespace {

using transfer_protocol::ControlEvent;
using transfer_protocol::PeerRequest;
using transfer_protocol::PeerResponse;

using transfer_protocol::protocol_error;

// The answer must be this pairing's, from the peer asked, with the code both
// users compare and the key that code was computed with: only then is the
// answering peer stored as trusted.
std::expected<PeerResponse::StartPairing, TransferError> check_pairing_answer(
    PeerResponse answer, const std::string& pairing_id, const transfer_protocol::PeerRegistryEntry& target,
    const std::string& code) {
  if (auto* error = std::get_if<PeerResponse::Error>(&answer.value)) {
    return std::unexpected(transfer_protocol::peer_refusal(error->message));
  }
  auto* paired = std::get_if<PeerResponse::StartPairing>(&answer.value);
  if (paired == nullptr) return std::unexpected(transfer_peer::unexpected_response("pairing", answer));
  if (paired->request_id != pairing_id) {
    return std::unexpected(protocol_error(fmt::format("mismatched request id in pairing response: expected {}, got {}",
                                                pairing_id, paired->request_id)));
  }
  if (paired->peer.peer_id != target.peer_id) {
    return std::unexpected(protocol_error(fmt::format("mismatched peer id in pairing response: expected {}, got {}",
                                                target.peer_id, paired->peer.peer_id)));
  }
  if (paired->peer.public_key != target.public_key) {
    return std::unexpected(protocol_error(fmt::format("mismatched public key in pairing response: expected {}, got {}",
                                                target.public_key, paired->peer.public_key)));
  }
  if (paired->verification_code != code) {
    return std::unexpected(protocol_error(fmt::format(
        "mismatched verification code in pairing response: expected {}, got {}", code, paired->verification_code)));
  }
  if (auto long_name = transfer_discovery::display_name_too_long("pairing peer", paired->peer.display_name)) {
    return std::unexpected(protocol_error(std::move(*long_name)));
  }
  return std::move(*paired);
}

// Sends `request` within `capacity`'s time-out. A connection the responder
// ended unanswered is one it never read (its places were held by a crowd and
// a newcomer took this one's; a request it read is answered): the request is
// sent again, a few times, within what is left of the same time-out.
asio::awaitable<std::expected<PeerResponse, TransferError>> send_again_if_cut(
    transfer_peer::PeerCapacity capacity, const transfer_protocol::PeerRegistryEntry& peer, const PeerRequest& request) {
  constexpr int kAttempts = 4;
  constexpr std::chrono::milliseconds kPause{100};
  const auto until = std::chrono::steady_clock::now() + capacity.timeout;
  for (int attempt = 1;; ++attempt) {
    transfer_peer::RequestProgress progress;
    auto answer = co_await transfer_peer::send_peer_request_with_capacity(capacity, peer, request, &progress);
    if (answer || !progress.cut || attempt == kAttempts) co_return answer;
    co_await async::sleep_for(kPause * attempt);
    const auto left = std::chrono::duration_cast<transfer_node::Duration>(until - std::chrono::steady_clock::now());
    if (left <= transfer_node::Duration::zero()) co_return answer;
    capacity.timeout = left;
  }
}

// Proof that this node holds the key it pairs with, for the responder to
// tell it from anyone naming this node's id and key: a document sealed with
// the key for the responder, naming this request, both nodes and the
// responder's run (its owner epoch, asked for first). Nothing when the epoch
// cannot be had: the pairing goes on unproven, as an older node's does (a
// connection cut unread is asked again: an initiator the responder knows is
// not taken for an unknown one for a connection a crowd took).
asio::awaitable<std::optional<std::string>> key_proof(transfer_node::NodeRuntime& node,
                                                     const transfer_protocol::PeerRegistryEntry& peer,
                                                     const std::string& pairing_id) {
  const std::string epoch_request_id = transfer_peer::next_peer_request_id(node, "owner-epoch");
  const PeerRequest epoch_request{PeerRequest::GetAuthenticatedRequestEpoch{epoch_request_id}};
  auto answer = co_await send_again_if_cut(transfer_peer::select_peer_request_capacity(node, epoch_request), peer,
                                           epoch_request);
  auto* epoch = answer ? std::get_if<PeerResponse::AuthenticatedRequestEpoch>(&answer->value) : nullptr;
  if (epoch == nullptr || epoch->request_id != epoch_request_id) co_return std::nullopt;
  auto key = transfer_crypto::decode_public_key(peer.public_key);
  if (!key) co_return std::nullopt;
  json::Value proof = json::Value::object();
  proof.set("action", json::Value("start_pairing"));
  proof.set("request_id", json::Value(pairing_id));
  proof.set("source_peer_id", json::Value(node.config.peer_id));
  proof.set("target_peer_id", json::Value(peer.peer_id));
  proof.set("owner_epoch", json::Value(std::move(epoch->epoch)));
  proof.set("issued_at_unix_ms", json::Value(transfer_peer::unix_time_ms()));
  auto sealed = transfer_crypto::seal_json(node.identity, *key, proof);
  if (!sealed) co_return std::nullopt;
  co_return std::move(*sealed);
}

}  // namespace

HandlerResult handle(ControlRequest::StartPairing request, HandlerContext& ctx) {
  auto& node = ctx.node;
  auto target = co_await transfer_peer::resolve_peer(node, request.target_peer_id);
  if (!target) co_return std::unexpected(std::move(target.error()));
  const auto& peer = target->record;
  // Chosen by this node's user: its own pairing, should it ask in turn, is known here.
  node.chosen_peers.choose(peer.peer_id, peer.public_key);
  const std::string pairing_id = transfer_peer::next_peer_request_id(node, "pair");
  const std::string code =
      transfer_stores::pairing_verification_code(node.config.peer_id, node.public_key_text, peer.peer_id, peer.public_key);
  if (!node.events->emit(ControlEvent{ControlEvent::PairingStarted{peer.peer_id, peer.display_name, code}})) {
    co_return std::unexpected(TransferError::IncomingEventChannelClosed{});
  }
  // Not authenticated: the two nodes do not trust each other yet. The wait
  // outlasts the other node's wait for its user, so its answer arrives.
  auto capacity = transfer_peer::ordinary_capacity(node);
  capacity.timeout = node.config.pairing_timeout;
  const auto began = std::chrono::steady_clock::now();
  auto proof = co_await key_proof(node, peer, pairing_id);
  const PeerRequest pairing{PeerRequest::StartPairing{pairing_id, node.config.peer_id, node.config.display_name,
                                                       node.public_key_text,
                                                       std::string(transfer_protocol::local_capabilities_json()),
                                                       std::move(proof)}};
  auto answer = co_await send_again_if_cut(capacity, peer, pairing);
  if (!answer) {
    // A time-out names the whole wait on the peer: the owner epoch's, then the pairing's.
    if (auto* timeout = std::get_if<TransferError::PeerRequestTimeout>(&answer.error().value)) {
      timeout->timeout_ms = transfer_node::duration_ms(
          std::chrono::duration_cast<transfer_node::Duration>(std::chrono::steady_clock::now() - began));
    }
    co_return std::unexpected(std::move(answer.error()));
  }
  auto paired = check_pairing_answer(std::move(*answer), pairing_id, peer, code);
  if (!paired) co_return std::unexpected(std::move(paired.error()));

  const std::string now = transfer_protocol::rfc3339_utc(std::chrono::system_clock::now());
  transfer_protocol::PeerRecord record{paired->peer.peer_id, paired->peer.display_name, paired->peer.public_key,
                                       paired->peer.capabilities_json, now, now, std::nullopt};
  // A named job: g++ 12 mishandles a capturing lambda made inside the co_await.
  auto store = [path = transfer_stores::trusted_peers_path(node.config.state_dir, node.config.peer_id), record] {
    return transfer_stores::store_trusted_peer(path, record);
  };
  auto stored = co_await async::run_blocking(std::move(store));
  if (!stored) co_return std::unexpected(TransferError(std::move(stored.error())));
  auto trusted = transfer_node::read_trusted_peer_records(node);
  if (!trusted) co_return std::unexpected(std::move(trusted.error()));
  co_return ControlResponse{ControlResponse::StartPairing{
      std::move(request.request_id), transfer_node::build_peer_list_entry(node, *trusted, peer), code}};
}

// The accept is answered by what the pairing made of it: stored, or the
// pairing had gone (its initiator went, or its time ran out, as the accept
// came) and nothing was stored.
HandlerResult handle(ControlRequest::AcceptPairing request, HandlerContext& ctx) {
  auto& pairings = ctx.node.pending_pairings;
  auto [outcome_tx, outcome_rx] = async::oneshot<std::expected<void, TransferError>>();
  {
    auto guard = co_await pairings.lock.lock();
    auto it = pairings.entries.find(request.pairing_request_id);
    if (it == pairings.entries.end() || !it->second.shown) {
      co_return std::unexpected(protocol_error(fmt::format("pairing request {} is not pending", request.pairing_request_id)));
    }
    // A wrong code leaves the pairing pending: the user may try again.
    if (it->second.verification_code != request.verification_code) {
      co_return std::unexpected(
          protocol_error(fmt::format("pairing request {} verification code did not match", request.pairing_request_id)));
    }
    auto entry = pairings.entries.extract(it);
    if (!entry.mapped().decision.send(transfer_node::PairingDecision{
            true, std::make_unique<async::OneShotSender<std::expected<void, TransferError>>>(std::move(outcome_tx))})) {
      co_return std::unexpected(
          protocol_error(fmt::format("pairing request {} is no longer waiting", request.pairing_request_id)));
    }
  }
  auto outcome = co_await outcome_rx.recv();
  if (!outcome) {
    co_return std::unexpected(
        protocol_error(fmt::format("pairing request {} is no longer waiting", request.pairing_request_id)));
  }
  if (!*outcome) co_return std::unexpected(std::move(outcome->error()));
  co_return ControlResponse{
      ControlResponse::AcceptPairing{std::move(request.request_id), std::move(request.pairing_request_id)}};
}

HandlerResult handle(ControlRequest::RejectPairing request, HandlerContext& ctx) {
  auto& pairings = ctx.node.pending_pairings;
  {
    auto guard = co_await pairings.lock.lock();
    auto it = pairings.entries.find(request.pairing_request_id);
    if (it == pairings.entries.end() || !it->second.shown) {
      co_return std::unexpected(protocol_error(fmt::format("pairing request {} is not pending", request.pairing_request_id)));
    }
    auto entry = pairings.entries.extract(it);
    if (!entry.mapped().decision.send(transfer_node::PairingDecision{false, nullptr})) {
      co_return std::unexpected(
          protocol_error(fmt::format("pairing request {} is no longer waiting", request.pairing_request_id)));
    }
  }
  co_return ControlResponse{
      ControlResponse::RejectPairing{std::move(request.request_id), std::move(request.pairing_request_id)}};
}

}  // namespace orvel::transfer_control
