// Watching and typing into a terminal session another node owns. The node's
// observer table says which (peer, session) is relayed to the desktop under
// which lease; observe starts a relay task (peer/session_relay.h) once the
// owner is resolved, trusted and the request sealed, re-checking the table
// after every wait so that an unobserve or a newer observation that lands
// meanwhile wins. Input and resizes go through the session's running relay
// when there is one (one channel, one stream: their order is kept), else as a
// request of their own, one after another in the session's lane. Each carries
// its number in this run (the lane's line order), and the owner runs a
// session's keys in that order, whatever path each took: one that comes
// after a later one is refused, never run late. An input's answer says what
// this node knows of it (node/input_delivery.h): delivered (the owner took it:
// it will run); not sent, or refused (any other error: it never runs); or
// sent and unacknowledged, so that it may have run.

#include <chrono>

#include <fmt/format.h>

#include "os/async/bounded.h"
#include "os/async/task.h"
#include "task-transfer/node/session_observers.h"
#include "task-transfer/control/handlers.h"
#include "task-transfer/control/input_lanes.h"
#include "task-transfer/peer/client.h"
#include "task-transfer/peer/session_relay.h"
#include "task-transfer/stores/trusted_peers.h"

namespace orvel::transfer_control {

namespace {

using transfer_node::InputDelivery;
using transfer_node::ObservationKey;
using transfer_node::SessionObserverTable;
using transfer_protocol::PeerRequest;
using transfer_protocol::PeerResponse;
using transfer_protocol::PeerTerminalControl;
using CR = ControlRequest;

constexpr std::size_t kControlQueue = 256;

void prune(transfer_node::NodeRuntime& node) {
  node.session_observers.entries.prune(SessionObserverTable::Clock::now(), node.config.tombstone_lifetime,
                                       node.config.tombstone_maximum);
}

asio::awaitable<void> release_pending_observer(transfer_node::NodeRuntime& node, const ObservationKey& key,
                                               const std::string& lease) {
  auto guard = co_await node.session_observers.lock.lock();
  node.session_observers.entries.release_pending(key, lease);
}

asio::awaitable<bool> still_wanted(transfer_node::NodeRuntime& node, const ObservationKey& key,
                                   const std::string& lease) {
  auto guard = co_await node.session_observers.lock.lock();
  co_return node.session_observers.entries.wanted(key, lease);
}

// A copy of the control channel of the session's active relay; the table is
// not held while the control waits for room.
asio::awaitable<std::optional<transfer_node::ControlSender>> control_sender(transfer_node::NodeRuntime& node,
                                                                          const ObservationKey& key) {
  auto guard = co_await node.session_observers.lock.lock();
  co_return node.session_observers.entries.control_sender(key);
}

// True when an active relay of the session took the control (with the
// report its requester waits on, if any). (Callers pass named values: g++ 12
// destroys a braced temporary passed by value into a coroutine twice.)
asio::awaitable<bool> relay_terminal_control(transfer_node::NodeRuntime& node, ObservationKey key,
                                             PeerTerminalControl control,
                                             std::optional<transfer_node::DeliveryReport> delivery) {
  auto sender = co_await control_sender(node, key);
  if (!sender) co_return false;
  transfer_node::RelayedControl relayed{std::move(control), std::move(delivery)};
  auto sent = co_await sender->send(std::move(relayed));  // waits while 256 are queued
  co_return sent.has_value();
}

std::expected<void, TransferError> ensure_trusted_peer(const transfer_node::NodeRuntime& node,
                                                       const transfer_protocol::PeerRegistryEntry& peer) {
  return transfer_stores::require_trusted_peer(node.config.state_dir, node.config.peer_id, peer.peer_id,
                                               peer.public_key);
}

// The key's place in this run's order, when it has one.
std::optional<std::uint64_t> sequence_of(const InputTurn* turn) {
  if (!turn) return std::nullopt;
  return turn->sequence();
}

std::optional<transfer_protocol::InputOrder> order_of(const transfer_node::NodeRuntime& node, const InputTurn* turn) {
  if (!turn) return std::nullopt;
  return transfer_protocol::InputOrder{node.instance_token, turn->sequence()};
}

// The order goes sealed too: the owner orders by what the requester authenticated.
void seal_order(json::Value& arguments, const std::optional<transfer_protocol::InputOrder>& order) {
  if (!order) return;
  json::Value sealed = json::Value::object();
  sealed.set("run", json::Value(order->run));
  sealed.set("sequence", json::Value(order->sequence));
  arguments.set("input_order", std::move(sealed));
}

json::Value byte_array(const transfer_protocol::Bytes& data) {
  json::Array bytes;
  bytes.reserve(data.size());
  for (std::uint8_t b : data) bytes.push_back(json::Value(std::uint64_t{b}));
  return json::Value(std::move(bytes));
}

// One single request to the owner, sealed; its answer must be `Expected`
// with the same request id.
template <class Expected>
asio::awaitable<std::expected<void, TransferError>> single_request(transfer_node::NodeRuntime& node,
                                                                   const transfer_protocol::PeerRegistryEntry& peer,
                                                                   std::string_view label, std::string request_id,
                                                                   PeerRequest outgoing) {
  auto reply = co_await transfer_peer::send_peer_request_within_limits(node, peer, outgoing);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (auto* ok = std::get_if<Expected>(&reply->value); ok && ok->request_id == request_id) {
    co_return std::expected<void, TransferError>{};
  }
  if (auto* error = std::get_if<PeerResponse::Error>(&reply->value)) {
    co_return std::unexpected(transfer_protocol::peer_refusal(error->message));
  }
  co_return std::unexpected(transfer_peer::unexpected_response(label, *reply));
}

// An input sent as a request of its own: what its answer, or the lack of
// one, tells of it. Only the owner's own answer acknowledges or refuses it; a
// request that got none after it left may still reach the session.
asio::awaitable<InputDelivery> send_single_input(transfer_node::NodeRuntime& node,
                                                 const transfer_protocol::PeerRegistryEntry& peer,
                                                 const std::string& request_id, PeerRequest outgoing) {
  InputDelivery input;
  transfer_peer::RequestProgress progress;
  auto reply = co_await transfer_peer::send_peer_request_within_limits(node, peer, outgoing, &progress);
  if (progress.left) input.written();
  if (!reply) {
    input.given_up(progress.left, std::move(reply.error()));
  } else if (auto* ok = std::get_if<PeerResponse::SendSessionInput>(&reply->value);
             ok && ok->request_id == request_id) {
    input.acknowledged();
  } else if (auto* error = std::get_if<PeerResponse::Error>(&reply->value)) {
    input.refused(transfer_protocol::peer_refusal(error->message));
  } else {
    input.given_up(true, transfer_peer::unexpected_response("send-session-input", *reply));
  }
  co_return input;
}

}  // namespace

HandlerResult handle(CR::ObservePeerSession request, HandlerContext& ctx) {
  auto& node = ctx.node;
  const ObservationKey key{request.target_peer_id, request.session_id};
  const std::string& lease = request.observer_lease_id;
  const ControlResponse done{ControlResponse::ObservePeerSession{request.request_id}};
  {
    auto guard = co_await node.session_observers.lock.lock();
    prune(node);
    // An unobserved lease stays unobserved: nothing to do.
    if (!node.session_observers.entries.register_pending(key, lease)) co_return done;
  }
  auto target = co_await transfer_peer::resolve_peer(node, request.target_peer_id);
  if (!target) {
    co_await release_pending_observer(node, key, lease);
    co_return std::unexpected(std::move(target.error()));
  }
  const auto& peer = target->record;
  if (auto trusted = ensure_trusted_peer(node, peer); !trusted) {
    co_await release_pending_observer(node, key, lease);
    co_return std::unexpected(std::move(trusted.error()));
  }
  if (!co_await still_wanted(node, key, lease)) co_return done;

  const std::string peer_request_id = transfer_peer::next_peer_request_id(node, "observe-session");
  json::Value arguments = json::Value::object();
  arguments.set("session_id", json::Value(request.session_id));
  auto sealed = co_await transfer_peer::build_owner_epoch_request(node, peer, "observe_session", peer_request_id,
                                                                  std::move(arguments));
  if (!sealed) {
    co_await release_pending_observer(node, key, lease);
    co_return std::unexpected(std::move(sealed.error()));
  }
  transfer_peer::SessionRelay relay{
      peer,
      // Named, the run asks the owner to answer each numbered control itself.
      PeerRequest{PeerRequest::ObserveSession{peer_request_id, node.config.peer_id, request.session_id,
                                              std::move(*sealed), node.instance_token}},
      request.session_id,
      lease,
      *node.events,
      std::nullopt,
      {}};
  std::optional<transfer_node::ControlSender> controls;
  // Owners before version 4 take no terminal controls on the stream.
  if (peer.protocol_version >= 4) {
    auto [tx, rx] = async::bounded_channel<transfer_node::RelayedControl>(kControlQueue);
    controls.emplace(std::move(tx));
    relay.controls.emplace(std::move(rx));
  }
  {
    auto guard = co_await node.session_observers.lock.lock();
    auto& table = node.session_observers.entries;
    // Started only under the lock, and only while the lease is still wanted.
    if (table.wanted(key, lease)) {
      relay.predecessors = table.settling(key);
      std::shared_ptr<async::Notify> stop = relay.stop;
      // On the node's loop, beside the event pump that writes what it relays.
      async::TaskHandle task = async::spawn(node.executor, transfer_peer::relay_observed_session(std::move(relay)));
      table.activate(key, lease,
                     SessionObserverTable::Relay{task, [stop] { stop->notify_one(); }, std::move(controls)});
    }
  }
  co_return done;
}

HandlerResult handle(CR::UnobservePeerSession request, HandlerContext& ctx) {
  auto& node = ctx.node;
  {
    auto guard = co_await node.session_observers.lock.lock();
    prune(node);
    node.session_observers.entries.unobserve({request.target_peer_id, request.session_id}, request.observer_lease_id,
                                             SessionObserverTable::Clock::now());
    prune(node);
  }
  co_return ControlResponse{ControlResponse::UnobservePeerSession{std::move(request.request_id)}};
}

HandlerResult handle(CR::SendPeerSessionInput request, HandlerContext& ctx) {
  auto& node = ctx.node;
  InputTurn* turn = ctx.input_turn;
  // Placed after the session's input before it: the order of the lines.
  if (turn) co_await turn->previous_placed();
  auto target = co_await transfer_peer::resolve_peer(node, request.target_peer_id);
  if (!target) co_return std::unexpected(std::move(target.error()));
  const auto& peer = target->record;
  if (peer.protocol_version < 5) {
    co_return std::unexpected(TransferError::Protocol{fmt::format(
        "peer {} uses task-transfer protocol v{} without explicit terminal submission/control semantics; upgrade "
        "the peer before sending terminal input",
        request.target_peer_id, peer.protocol_version)});
  }
  const PeerTerminalControl control{PeerTerminalControl::Input{
      request.session_id, request.data, request.submission_boundary, request.control_input, sequence_of(turn)}};
  const ObservationKey key{request.target_peer_id, request.session_id};
  // Through the session's relay: once it holds the input, the session's next
  // input may follow at once, and this one's answer waits for the owner's
  // side (no place of the control channel is held meanwhile).
  auto [report, wait] = transfer_node::input_delivery();
  std::optional<transfer_node::DeliveryReport> delivery(std::move(report));
  if (co_await relay_terminal_control(node, key, control, std::move(delivery))) {
    if (turn) turn->placed();
    const InputDelivery ended = co_await wait.ended();
    if (auto answered = ended.answer(key.peer_id, key.session_id); !answered) {
      co_return std::unexpected(std::move(answered.error()));
    }
    co_return ControlResponse{ControlResponse::SendPeerSessionInput{std::move(request.request_id)}};
  }
  // A request of its own, once the session's earlier input is through.
  if (turn) co_await turn->previous_answered();
  if (auto trusted = ensure_trusted_peer(node, peer); !trusted) co_return std::unexpected(std::move(trusted.error()));
  const std::string peer_request_id = transfer_peer::next_peer_request_id(node, "send-input");
  json::Value arguments = json::Value::object();
  arguments.set("session_id", json::Value(request.session_id));
  arguments.set("data", byte_array(request.data));
  arguments.set("submission_boundary", json::Value(request.submission_boundary));
  arguments.set("control_input", json::Value(request.control_input));
  const auto order = order_of(node, turn);
  seal_order(arguments, order);
  auto sealed = co_await transfer_peer::build_owner_epoch_request(node, peer, "send_session_input", peer_request_id,
                                                                  std::move(arguments));
  if (!sealed) co_return std::unexpected(std::move(sealed.error()));
  PeerRequest outgoing{PeerRequest::SendSessionInput{peer_request_id, node.config.peer_id, request.session_id,
                                                     std::move(request.data), request.submission_boundary,
                                                     request.control_input, std::move(*sealed), order}};
  const InputDelivery sent = co_await send_single_input(node, peer, peer_request_id, std::move(outgoing));
  if (auto answered = sent.answer(key.peer_id, key.session_id); !answered) {
    co_return std::unexpected(std::move(answered.error()));
  }
  co_return ControlResponse{ControlResponse::SendPeerSessionInput{std::move(request.request_id)}};
}

// A session's resizes go through its lane like its input: the last one
// sent is the size it ends at.
HandlerResult handle(CR::ResizePeerSession request, HandlerContext& ctx) {
  auto& node = ctx.node;
  InputTurn* turn = ctx.input_turn;
  if (turn) co_await turn->previous_placed();
  const PeerTerminalControl control{
      PeerTerminalControl::Resize{request.session_id, request.cols, request.rows, sequence_of(turn)}};
  const ObservationKey key{request.target_peer_id, request.session_id};
  std::optional<transfer_node::DeliveryReport> unwatched;
  if (co_await relay_terminal_control(node, key, control, std::move(unwatched))) {
    if (turn) turn->placed();
    co_return ControlResponse{ControlResponse::ResizePeerSession{std::move(request.request_id)}};
  }
  if (turn) co_await turn->previous_answered();
  auto target = co_await transfer_peer::resolve_peer(node, request.target_peer_id);
  if (!target) co_return std::unexpected(std::move(target.error()));
  const auto& peer = target->record;
  if (auto trusted = ensure_trusted_peer(node, peer); !trusted) co_return std::unexpected(std::move(trusted.error()));
  const std::string peer_request_id = transfer_peer::next_peer_request_id(node, "resize-session");
  json::Value arguments = json::Value::object();
  arguments.set("session_id", json::Value(request.session_id));
  arguments.set("cols", json::Value(std::uint64_t{request.cols}));
  arguments.set("rows", json::Value(std::uint64_t{request.rows}));
  const auto order = order_of(node, turn);
  seal_order(arguments, order);
  auto sealed = co_await transfer_peer::build_owner_epoch_request(node, peer, "resize_session", peer_request_id,
                                                                  std::move(arguments));
  if (!sealed) co_return std::unexpected(std::move(sealed.error()));
  PeerRequest outgoing{PeerRequest::ResizeSession{peer_request_id, node.config.peer_id, request.session_id,
                                                  request.cols, request.rows, std::move(*sealed), order}};
  auto sent = co_await single_request<PeerResponse::ResizeSession>(node, peer, "resize-session", peer_request_id,
                                                                   std::move(outgoing));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return ControlResponse{ControlResponse::ResizePeerSession{std::move(request.request_id)}};
}

}  // namespace orvel::transfer_control
