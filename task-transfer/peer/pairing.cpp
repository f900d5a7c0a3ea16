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
#include "task-transfer/crypto/sealed.h"
#include "task-transfer/discovery/records.h"
#include "task-transfer/peer/handlers.h"
#include "task-transfer/peer/wire.h"
#include "task-transfer/protocol/peers.h"
#include "task-transfer/stores/trusted_peers.h"

namespace orvel::transfer_peer {

namespace {

using transfer_protocol::ControlEvent;

// Completes once the initiator has gone: its connection failed, it sent
// more after its request (the exchange is broken), or it closed. An end of
// stream alone does not tell: an initiator may half-close after its request
// (shutdown(SHUT_WR)) and still read the answer. It is answered with one
// blank, which leads the answer line (readers trim it): a half-closed end
// takes it, a closed one answers it with a reset.
asio::awaitable<void> initiator_gone(asio::ip::tcp::socket& socket) {
  using asio::experimental::as_tuple;
  for (;;) {
    auto [ec] = co_await socket.async_wait(asio::ip::tcp::socket::wait_read, as_tuple(asio::use_awaitable));
    if (ec) co_return;
    char byte = 0;
    const ssize_t got = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got == 0) break;
    if (got > 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) co_return;
  }
  const char blank = ' ';
  if (::send(socket.native_handle(), &blank, 1, MSG_DONTWAIT | MSG_NOSIGNAL) != 1) co_return;
  auto [ec] = co_await socket.async_wait(asio::ip::tcp::socket::wait_error, as_tuple(asio::use_awaitable));
  (void)ec;
}

// Where this node has the initiator's id with the key it pairs with from:
// configured by the desktop, trusted already, a registry entry of a node of
// this user's, chosen by this node's user, or announced on the network.
asio::awaitable<PairingPrompts::KeySources> key_sources(NodeRuntime& node, const std::string& peer_id,
                                                       const std::string& key) {
  PairingPrompts::KeySources sources;
  auto discovered = co_await transfer_node::list_discovered_peers(node);
  if (discovered) {
    for (const auto& peer : *discovered) {
      if (peer.peer_id != peer_id || peer.public_key != key) continue;
      (node.config.discovery == transfer_node::DiscoveryMode::Mdns ? sources.announced : sources.local) = true;
    }
  }
  const auto external = node.external_peers.get(peer_id);
  sources.configured = external && external->public_key == key;
  auto lookup = [state_dir = node.config.state_dir, own = node.config.peer_id, peer_id] {
    return transfer_stores::lookup_trusted_peer_record(state_dir, own, peer_id);
  };
  const auto trusted = co_await async::run_blocking(std::move(lookup));
  sources.trusted = trusted && *trusted && (*trusted)->public_key == key;
  sources.chosen = node.chosen_peers.chosen(peer_id, key);
  co_return sources;
}

// The end of the window of the initiator's proof of the key it pairs with:
// a document sealed with that key for this node, naming this pairing
// request, its initiator, this node and this run of it, issued within the
// window. Anyone may name a known peer's id and key (both are public); only
// that peer can prove them. Nothing for a request without a proof (an older
// node), or one that does not hold.
std::optional<std::chrono::steady_clock::time_point> proof_window(NodeRuntime& node,
                                                                  const PeerRequest::StartPairing& request) {
  if (!request.sealed_payload) return std::nullopt;
  const auto key = transfer_crypto::decode_public_key(request.source_public_key);
  if (!key) return std::nullopt;
  const auto proof = transfer_crypto::open_sealed_json(node.identity, *key, *request.sealed_payload);
  if (!proof) return std::nullopt;
  const auto text = [&](std::string_view name) -> std::optional<std::string_view> {
    const json::Value* member = proof->find(name);
    if (member == nullptr || !member->is_string()) return std::nullopt;
    return member->as_string();
  };
  if (text("action") != "start_pairing" || text("request_id") != request.request_id ||
      text("source_peer_id") != request.source_peer_id || text("target_peer_id") != node.config.peer_id ||
      text("owner_epoch") != node.owner_epoch) {
    return std::nullopt;
  }
  const json::Value* issued = proof->find("issued_at_unix_ms");
  if (issued == nullptr || !issued->is_u64()) return std::nullopt;
  const std::uint64_t now = unix_time_ms();
  const std::uint64_t window = transfer_node::duration_ms(node.config.authenticated_request_window);
  const std::uint64_t at = issued->as_u64();
  if ((now > at && now - at > window) || (at > now && at - now > window)) return std::nullopt;
  // Accepted until `window` after its issue: remembered as long.
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(at + window - now);
}

// Whatever happens to the wait, the pairing leaves the table.
asio::awaitable<void> forget_pairing(NodeRuntime& node, const std::string& pairing_id) {
  auto guard = co_await node.pending_pairings.lock.lock();
  node.pending_pairings.entries.erase(pairing_id);
}

TransferError capacity_exhausted(const NodeRuntime& node) {
  return TransferError::Backpressure{
      fmt::format("pending pairing request capacity {} is exhausted", node.config.pending_pairing_capacity)};
}

TransferError share_exhausted(const PairingPrompts& prompts, const asio::ip::address& address) {
  return TransferError::Backpressure{fmt::format("pending pairing request share of address {} is exhausted (maximum {})",
                                                 address.to_string(), prompts.limits().per_address)};
}

TransferError refusal(const NodeRuntime& node, const PairingPrompts& prompts, PairingPrompts::Refusal why,
                      const asio::ip::address& address) {
  return why == PairingPrompts::Refusal::Full ? capacity_exhausted(node) : share_exhausted(prompts, address);
}

// The pairing's turn among the prompts, its prompt, then the user's decision
// (nothing when the desktop's end went without one), or why the pairing
// ends: its place went to a known peer's pairing (before or after its prompt
// was shown), or the event channel failed.
asio::awaitable<std::expected<std::optional<transfer_node::PairingDecision>, TransferError>> prompt_and_decide(
    NodeRuntime& node, PairingPrompts& prompts, const PairingPrompts::Ticket& ticket, const asio::ip::address& address,
    ControlEvent::PairingRequested prompt, async::OneShotReceiver<transfer_node::PairingDecision>& decision) {
  using namespace asio::experimental::awaitable_operators;
  if (auto gave_way = co_await prompts.turn(ticket)) co_return std::unexpected(refusal(node, prompts, *gave_way, address));
  {
    auto guard = co_await node.pending_pairings.lock.lock();
    const auto it = node.pending_pairings.entries.find(prompt.request_id);
    if (it != node.pending_pairings.entries.end()) it->second.shown = true;
  }
  if (!node.events->emit(ControlEvent{std::move(prompt)})) {
    co_return std::unexpected(TransferError::IncomingEventChannelClosed{});
  }
  auto decided = co_await (decision.recv() || prompts.displaced(ticket));
  if (decided.index() == 1) co_return std::unexpected(refusal(node, prompts, std::get<1>(decided), address));
  auto& received = std::get<0>(decided);
  if (!received) co_return std::optional<transfer_node::PairingDecision>();
  co_return std::move(*received);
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
  std::error_code gone;
  const auto remote = ctx.stream.remote_endpoint(gone);
  if (gone) co_return std::unexpected(io_error(gone));
  // Known: never refused for others, and shown first. A proof is used once
  // (the memory of proofs favours those of initiators that would be known).
  bool proven = false;
  bool known = false;
  if (const auto until = proof_window(node, request)) {
    const auto sources = co_await key_sources(node, request.source_peer_id, request.source_public_key);
    const bool would_be_known = ctx.pairing_prompts.known(sources);
    proven = ctx.pairing_prompts.first_use(request.source_peer_id + "\n" + request.request_id, *until, would_be_known);
    known = proven && would_be_known;
  }
  const std::string code = transfer_stores::pairing_verification_code(
      request.source_peer_id, request.source_public_key, node.config.peer_id, node.public_key_text);
  const std::string pairing_id = fmt::format("incoming-pair-{}-{}", node.config.peer_id, node.id_sequence.fetch_add(1));
  auto [decision_tx, decision_rx] = async::oneshot<transfer_node::PairingDecision>();
  std::optional<PairingPrompts::Ticket> ticket;
  {
    auto guard = co_await node.pending_pairings.lock.lock();
    auto& table = node.pending_pairings.entries;
    // One prompt per initiator at a time: a peer cannot fill the desktop with
    // prompts under one name and key. Another key under the same name is
    // another initiator, and one that cannot prove its key does not hold a
    // proven one's place.
    const bool pending = std::any_of(table.begin(), table.end(), [&](const auto& entry) {
      return entry.second.peer_id == request.source_peer_id && entry.second.public_key == request.source_public_key &&
             entry.second.proven == proven;
    });
    if (pending) {
      co_return std::unexpected(TransferError::Protocol{
          fmt::format("a pairing request from peer {} is already pending", request.source_peer_id)});
    }
    auto joined = ctx.pairing_prompts.try_join(remote.address(), known);
    if (!joined) {
      co_return std::unexpected(joined.error() == PairingPrompts::Refusal::Full
                                    ? capacity_exhausted(node)
                                    : share_exhausted(ctx.pairing_prompts, remote.address()));
    }
    ticket.emplace(std::move(*joined));
    table.emplace(pairing_id,
                  transfer_node::PendingPairing{request.source_peer_id, request.source_public_key, proven,
                                                request.source_display_name, code, std::move(decision_tx)});
  }
  // Waiting for the user is no work of this node: the serving turn goes back,
  // and the connection leaves the request connections (no newcomer cuts a
  // pairing off; the prompts are shared out instead). The wait for the prompt
  // and then for the decision ends at the request timeout, or when the
  // initiator goes.
  ctx.start_stream();
  std::optional<std::expected<std::optional<transfer_node::PairingDecision>, TransferError>> waited_for;
  bool initiator_went = false;
  {
    using namespace asio::experimental::awaitable_operators;
    ControlEvent::PairingRequested prompt{pairing_id, request.source_peer_id, request.source_display_name, code};
    auto waited = co_await (async::with_deadline(prompt_and_decide(node, ctx.pairing_prompts, *ticket,
                                                                   remote.address(), std::move(prompt), decision_rx),
                                                 node.config.peer_request_timeout) ||
                            initiator_gone(ctx.stream));
    if (waited.index() == 0) waited_for = std::move(std::get<0>(waited));
    initiator_went = waited.index() == 1;
  }
  if (waited_for && *waited_for && **waited_for && (***waited_for).accept) ctx.pairing_prompts.accepted(*ticket);
  ticket.reset();
  co_await forget_pairing(node, pairing_id);
  if (waited_for && !*waited_for) co_return std::unexpected(std::move(waited_for->error()));
  // A decision sent before the pairing left the table counts, even when it
  // came as the wait's time ran out; never once the initiator has gone. A
  // decision not taken goes with this handler, and an accept's outcome with
  // it: the accept is told the pairing was no longer waiting.
  std::optional<transfer_node::PairingDecision> decision;
  if (waited_for && **waited_for) decision.emplace(std::move(***waited_for));
  if (!waited_for && !initiator_went) {
    if (auto late = decision_rx.try_recv(); late && late->has_value()) decision.emplace(std::move(**late));
  }
  if (!decision || !decision->accept) {
    co_return PeerResponse{PeerResponse::Error{request.request_id, "pairing request was not accepted"}};
  }
  const auto tell = [&decision](std::expected<void, TransferError> outcome) {
    if (decision->outcome) (void)decision->outcome->send(std::move(outcome));
    decision->outcome.reset();
  };

  const std::string now = transfer_protocol::rfc3339_utc(std::chrono::system_clock::now());
  transfer_protocol::PeerRecord record{request.source_peer_id, request.source_display_name, request.source_public_key,
                                       request.capabilities_json, now, now, std::nullopt};
  // A named job: g++ 12 mishandles a capturing lambda made inside the co_await.
  auto store = [path = transfer_stores::trusted_peers_path(node.config.state_dir, node.config.peer_id), record] {
    return transfer_stores::store_trusted_peer(path, record);
  };
  auto stored = co_await async::run_blocking(std::move(store));
  if (!stored) {
    TransferError failure(std::move(stored.error()));
    tell(std::unexpected(failure));
    co_return std::unexpected(std::move(failure));
  }
  auto completed = node.events->emit(
      ControlEvent{ControlEvent::PairingCompleted{request.source_peer_id, request.source_display_name, code}});
  // Stored: the accept did what it says, whatever becomes of the event.
  tell({});
  if (!completed) co_return std::unexpected(TransferError::IncomingEventChannelClosed{});
  ctx.mark_paired();
  co_return PeerResponse{PeerResponse::StartPairing{
      std::move(request.request_id),
      transfer_protocol::PairingPeer{node.config.peer_id, node.config.display_name, node.public_key_text,
                                     std::string(transfer_protocol::local_capabilities_json())},
      code}};
}

}  // namespace orvel::transfer_peer
