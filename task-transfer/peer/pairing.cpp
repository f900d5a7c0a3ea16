// The two requests any caller may send: the owner epoch its authenticated
// requests must name, and the pairing request, which waits for this node's
// user to accept it (the desktop answers accept_pairing or reject_pairing,
// control/pairing.cpp) and then trusts the initiator and tells it who we are.

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <sys/socket.h>

#include <cerrno>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "os/async/blocking.h"
#include "os/async/oneshot.h"
#include "os/async/task.h"
#include "task-transfer/discovery/records.h"
#include "task-transfer/peer/handlers.h"
#include "task-transfer/protocol/peers.h"
#include "task-transfer/stores/trusted_peers.h"

namespace orvel::transfer_peer {

namespace {

using transfer_protocol::ControlEvent;

// Completes once the initiator has closed the connection (or it failed): its
// pairing is gone with it. A peer that sends more after its request is not
// watched any further.
asio::awaitable<void> initiator_gone(asio::ip::tcp::socket& socket) {
  auto [ec] = co_await socket.async_wait(asio::ip::tcp::socket::wait_read, asio::experimental::as_tuple(asio::use_awaitable));
  if (!ec) {
    char byte = 0;
    const ssize_t got = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got != 0 && !(got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      asio::steady_timer never(socket.get_executor(), asio::steady_timer::time_point::max());
      (void)co_await never.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
  }
}

// Whatever happens to the wait, the pairing leaves the table.
asio::awaitable<void> forget_pairing(NodeRuntime& node, const std::string& pairing_id) {
  auto guard = co_await node.pending_pairings.lock.lock();
  node.pending_pairings.entries.erase(pairing_id);
}

}  // namespace

PeerHandlerResult handle(PeerRequest::GetAuthenticatedRequestEpoch request, PeerContext& ctx) {
  co_return PeerResponse{PeerResponse::AuthenticatedRequestEpoch{std::move(request.request_id), ctx.node.owner_epoch}};
}

PeerHandlerResult handle(PeerRequest::StartPairing request, PeerContext& ctx) {
  NodeRuntime& node = ctx.node;
  // The name goes to the desktop's prompt and into the trusted peers.
  if (auto long_name = transfer_discovery::display_name_too_long("pairing peer", request.source_display_name)) {
    co_return std::unexpected(TransferError::Protocol{std::move(*long_name)});
  }
  const std::string code = transfer_stores::pairing_verification_code(
      request.source_peer_id, request.source_public_key, node.config.peer_id, node.public_key_text);
  const std::string pairing_id = fmt::format("incoming-pair-{}-{}", node.config.peer_id, node.id_sequence.fetch_add(1));
  auto [decision_tx, decision_rx] = async::oneshot<bool>();
  {
    auto guard = co_await node.pending_pairings.lock.lock();
    auto& table = node.pending_pairings.entries;
    if (table.size() >= node.config.pending_pairing_capacity) {
      co_return std::unexpected(TransferError::Backpressure{
          fmt::format("pending pairing request capacity {} is exhausted", node.config.pending_pairing_capacity)});
    }
    // One prompt per initiator at a time: a peer cannot fill the desktop with
    // prompts under one name.
    const bool pending = std::any_of(table.begin(), table.end(), [&](const auto& entry) {
      return entry.second.peer_id == request.source_peer_id;
    });
    if (pending) {
      co_return std::unexpected(TransferError::Protocol{
          fmt::format("a pairing request from peer {} is already pending", request.source_peer_id)});
    }
    table.emplace(pairing_id, transfer_node::PendingPairing{request.source_peer_id, request.source_display_name, code,
                                                            std::move(decision_tx)});
  }
  auto shown = node.events->emit(ControlEvent{
      ControlEvent::PairingRequested{pairing_id, request.source_peer_id, request.source_display_name, code}});
  if (!shown) {
    co_await forget_pairing(node, pairing_id);
    co_return std::unexpected(TransferError::IncomingEventChannelClosed{});
  }
  // Waiting for the user is no work of this node: the serving turn goes back,
  // and the place may go to another connection (the first pairing of an
  // address is kept for unknown ones), which ends the wait as its deadline
  // would; so does the initiator closing the connection.
  ctx.serving.reset();
  ctx.connection->waiting();
  std::optional<std::expected<bool, async::Closed>> decision;
  {
    using namespace asio::experimental::awaitable_operators;
    auto waited = co_await (async::with_deadline(decision_rx.recv(), node.config.peer_request_timeout) ||
                            ctx.connection->cut_off() || initiator_gone(ctx.stream));
    if (waited.index() == 0) decision = std::move(std::get<0>(waited));
  }
  (void)ctx.connection->serve();
  co_await forget_pairing(node, pairing_id);
  // A decision sent before the pairing left the table counts, even when it
  // came as the wait ended.
  if (!decision) decision = decision_rx.try_recv();
  const bool accepted = decision && decision->has_value() && **decision;
  if (!accepted) co_return PeerResponse{PeerResponse::Error{request.request_id, "pairing request was not accepted"}};

  const std::string now = transfer_protocol::rfc3339_utc(std::chrono::system_clock::now());
  transfer_protocol::PeerRecord record{request.source_peer_id, request.source_display_name, request.source_public_key,
                                       request.capabilities_json, now, now, std::nullopt};
  // A named job: g++ 12 mishandles a capturing lambda made inside the co_await.
  auto store = [path = transfer_stores::trusted_peers_path(node.config.state_dir, node.config.peer_id), record] {
    return transfer_stores::store_trusted_peer(path, record);
  };
  auto stored = co_await async::run_blocking(std::move(store));
  if (!stored) co_return std::unexpected(TransferError(std::move(stored.error())));
  auto completed = node.events->emit(
      ControlEvent{ControlEvent::PairingCompleted{request.source_peer_id, request.source_display_name, code}});
  if (!completed) co_return std::unexpected(TransferError::IncomingEventChannelClosed{});
  ctx.vouch();
  co_return PeerResponse{PeerResponse::StartPairing{
      std::move(request.request_id),
      transfer_protocol::PairingPeer{node.config.peer_id, node.config.display_name, node.public_key_text,
                                     std::string(transfer_protocol::local_capabilities_json())},
      code}};
}

}  // namespace orvel::transfer_peer
