// Watching and clicking on a visual companion another node owns. Two node
// tables say which observation of a (peer, task) is current: the registration
// (numbered from the node's request counter, so the largest number wins every
// race) and the observer entry of its running stream (companion/observer.h).
// Both are taken registration first and never held across peer traffic; every
// decision made before a wait is checked again under the locks after it.
// Events of one observation go out one at a time, and a failed one tears the
// observation down: the desktop observes again.

#include <fmt/format.h>

#include "os/async/oneshot.h"
#include "os/async/task.h"
#include "task-transfer/companion/observer.h"
#include "task-transfer/control/handlers.h"
#include "task-transfer/discovery/external_peers.h"
#include "task-transfer/peer/client.h"
#include "task-transfer/protocol/missing.h"

namespace orvel::transfer_control {

namespace {

using transfer_node::CompanionObserverEntry;
using transfer_node::CompanionRegistration;
using transfer_node::NodeRuntime;
using transfer_node::PairKey;
using transfer_protocol::PeerRequest;
using transfer_protocol::PeerResponse;
using transfer_protocol::ServerFrame;
using CR = ControlRequest;

// The answer to a companion event may hold one result frame, no more.
constexpr std::uint64_t kEventAnswerLimit = 65536;

using transfer_protocol::protocol_error;

// A peer that may take part: resolved, external with its key or paired with
// it, and speaking companions.
struct CompanionPeer {
  transfer_protocol::PeerRegistryEntry record;
  transfer_crypto::PublicKey key{};
};

asio::awaitable<std::expected<CompanionPeer, TransferError>> companion_peer(NodeRuntime& node,
                                                                            const std::string& peer_id) {
  auto resolved = co_await transfer_peer::resolve_peer(node, peer_id);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  auto& peer = resolved->record;
  if (auto trusted = transfer_discovery::require_trusted_or_external_peer(
          node.config.state_dir, node.config.peer_id, node.external_peers, peer.peer_id, peer.public_key);
      !trusted) {
    co_return std::unexpected(std::move(trusted.error()));
  }
  if (peer.protocol_version < 2) co_return std::unexpected(protocol_error("peer does not support visual companions"));
  auto key = transfer_crypto::decode_public_key(peer.public_key);
  if (!key) co_return std::unexpected(TransferError::Crypto{std::move(key.error())});
  co_return CompanionPeer{std::move(peer), *key};
}

// Removes the registration when it is still (number, generation), and then
// forgets that generation's frames.
asio::awaitable<bool> release_registration(NodeRuntime& node, PairKey key, std::string generation,
                                           std::uint64_t number) {
  bool removed = false;
  {
    auto guard = co_await node.companion_registrations->lock.lock();
    auto& regs = node.companion_registrations->entries;
    auto it = regs.find(key);
    if (it != regs.end() && it->second.number == number && it->second.generation == generation) {
      regs.erase(it);
      removed = true;
    }
  }
  if (removed) node.events->forget_generation(key, generation, number);
  co_return removed;
}

}  // namespace

HandlerResult handle(CR::ObservePeerCompanion request, HandlerContext& ctx) {
  auto& node = ctx.node;
  const std::uint64_t number = node.request_counter.fetch_add(1);
  const PairKey key{request.target_peer_id, request.task_id};
  const std::string generation = request.generation;
  const ControlResponse done{ControlResponse::ObservePeerCompanion{request.request_id}};

  auto peer = co_await companion_peer(node, request.target_peer_id);
  if (!peer) co_return std::unexpected(std::move(peer.error()));

  std::optional<CompanionObserverEntry> replaced;
  {
    auto registrations = co_await node.companion_registrations->lock.lock();
    auto& regs = node.companion_registrations->entries;
    std::optional<CompanionRegistration> previous;
    if (auto it = regs.find(key); it != regs.end()) {
      if (it->second.number > number) co_return done;  // a newer observation owns the key
      previous = it->second;
    }
    auto observers = co_await node.companion_observers->lock.lock();
    auto& entries = node.companion_observers->entries;
    if (auto it = entries.find(key); previous && it != entries.end() && it->second.number == previous->number &&
                                     it->second.generation == previous->generation) {
      replaced = std::move(it->second);
      entries.erase(it);
    }
    regs.insert_or_assign(key, CompanionRegistration{number, generation});
    node.events->set_current_generation(key, generation, number);
  }
  if (replaced) {
    replaced->stream_task.abort();
    node.events->discard_pending_companion(key, replaced->generation, replaced->number);
  }

  const std::string peer_request_id = transfer_peer::next_peer_request_id(node, "observe-companion");
  auto sealed = transfer_companion::seal_observe_companion_proof(node.identity, peer->key, peer_request_id,
                                                                 node.config.peer_id, request.task_id, generation);
  if (!sealed) {
    co_await release_registration(node, key, generation, number);
    co_return std::unexpected(std::move(sealed.error()));
  }
  const transfer_companion::CompanionBinding binding{peer_request_id, request.task_id, generation,
                                                     sealed->stream_nonce};
  const PeerRequest outgoing{
      PeerRequest::ObserveCompanion{peer_request_id, node.config.peer_id, std::move(sealed->sealed_payload)}};
  auto exchange = transfer_companion::request_companion_observation(peer->record, outgoing, node.identity, binding);
  auto accepted = co_await async::with_deadline(std::move(exchange), node.config.peer_request_timeout);
  std::expected<transfer_companion::AcceptedObservation, TransferError> observation =
      std::unexpected(TransferError::PeerRequestTimeout{peer->record.peer_id,
                                                        transfer_node::duration_ms(node.config.peer_request_timeout)});
  if (accepted) observation = std::move(*accepted);
  if (!observation) {
    co_await release_registration(node, key, generation, number);
    co_return std::unexpected(std::move(observation.error()));
  }

  auto [start, started] = async::oneshot<bool>();
  std::string challenge = observation->observation_challenge;
  auto relay = std::make_shared<transfer_companion::CompanionRelay>(transfer_companion::CompanionRelay{
      node.share(), peer->record, std::move(*observation), binding, number, std::move(started)});
  // On the loop whose socket it reads.
  const auto loop = async::loop_of(co_await asio::this_coro::executor);
  async::TaskHandle task = async::spawn(loop, transfer_companion::relay_companion_stream(std::move(relay)));

  bool recorded = false;
  std::optional<CompanionObserverEntry> displaced;
  {
    auto registrations = co_await node.companion_registrations->lock.lock();
    auto observers = co_await node.companion_observers->lock.lock();
    auto reg = node.companion_registrations->entries.find(key);
    if (reg != node.companion_registrations->entries.end() && reg->second.number == number &&
        reg->second.generation == generation) {
      CompanionObserverEntry entry;
      entry.generation = generation;
      entry.stream_nonce = binding.stream_nonce;
      entry.observation_challenge = std::move(challenge);
      entry.stream_task = task;
      entry.number = number;
      auto& entries = node.companion_observers->entries;
      if (auto it = entries.find(key); it != entries.end()) displaced = std::move(it->second);
      entries.insert_or_assign(key, std::move(entry));
      recorded = true;
    }
  }
  if (!recorded) {
    // A newer observation or an unobserve came in meanwhile.
    task.abort();
    co_await release_registration(node, key, generation, number);
    co_return done;
  }
  if (displaced) {
    displaced->stream_task.abort();
    node.events->discard_pending_companion(key, displaced->generation, displaced->number);
  }
  start.send(true);
  co_return done;
}

HandlerResult handle(CR::SendPeerCompanionEvent request, HandlerContext& ctx) {
  auto& node = ctx.node;
  const PairKey key{request.target_peer_id, request.task_id};
  auto peer = co_await companion_peer(node, request.target_peer_id);
  if (!peer) co_return std::unexpected(std::move(peer.error()));

  std::uint64_t number = 0;
  std::shared_ptr<async::Mutex> event_lock;
  {
    auto observers = co_await node.companion_observers->lock.lock();
    auto& entries = node.companion_observers->entries;
    auto it = entries.find(key);
    if (it == entries.end() || it->second.generation != request.generation) {
      co_return std::unexpected(protocol_error("companion observation is not active"));
    }
    number = it->second.number;
    event_lock = it->second.event_lock;
  }
  // One event of an observation at a time.
  auto one_at_a_time = co_await event_lock->lock();

  auto send_event = [&]() -> asio::awaitable<std::expected<void, TransferError>> {
    const std::string peer_request_id = transfer_peer::next_peer_request_id(node, "companion-event");
    transfer_companion::CompanionEventAddress address;
    {
      auto observers = co_await node.companion_observers->lock.lock();
      auto& entries = node.companion_observers->entries;
      auto it = entries.find(key);
      if (it == entries.end() || it->second.generation != request.generation || it->second.number != number) {
        co_return std::unexpected(protocol_error("companion observation is not active"));
      }
      address = transfer_companion::CompanionEventAddress{
          peer_request_id, node.config.peer_id, request.task_id, request.session_id, request.revision,
          request.generation, it->second.stream_nonce, it->second.observation_challenge,
          it->second.event_counter->fetch_add(1)};
    }
    auto sealed = transfer_companion::seal_companion_event_proof(node.identity, peer->key, address, request.event);
    if (!sealed) co_return std::unexpected(std::move(sealed.error()));
    transfer_peer::PeerCapacity capacity = transfer_peer::ordinary_capacity(node);
    capacity.frame_limit = kEventAnswerLimit;
    const PeerRequest outgoing{
        PeerRequest::SendCompanionEvent{peer_request_id, node.config.peer_id, std::move(*sealed)}};
    auto reply = co_await transfer_peer::send_peer_request_with_capacity(capacity, peer->record, outgoing);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (auto* error = std::get_if<PeerResponse::Error>(&reply->value)) {
      co_return std::unexpected(transfer_protocol::peer_refusal(error->message));
    }
    auto* answer = std::get_if<PeerResponse::SendCompanionEvent>(&reply->value);
    if (answer == nullptr || answer->request_id != peer_request_id) {
      co_return std::unexpected(transfer_peer::unexpected_response("send-companion-event", *reply));
    }
    auto payload = transfer_companion::open_companion_owner_payload(node.identity, peer->key, answer->sealed_payload);
    if (!payload) co_return std::unexpected(std::move(payload.error()));
    if (payload->operation != "companion_event_result" || payload->request_id != peer_request_id ||
        payload->task_id != request.task_id || payload->generation != request.generation ||
        payload->stream_nonce != address.stream_nonce ||
        payload->observation_challenge != address.observation_challenge || payload->sequence != address.sequence) {
      co_return std::unexpected(protocol_error("companion event result binding is invalid"));
    }
    auto frame = transfer_protocol::error_companion_event_result_frame_missing(&payload->frame);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    const std::string* frame_task = std::visit(
        [](const auto& f) -> const std::string* {
          using F = std::decay_t<decltype(f)>;
          if constexpr (std::is_same_v<F, ServerFrame::CompanionSnapshot> ||
                        std::is_same_v<F, ServerFrame::CompanionUnavailable> ||
                        std::is_same_v<F, ServerFrame::CompanionEventResult> ||
                        std::is_same_v<F, ServerFrame::CompanionError>) {
            return &f.task_id;
          } else {
            return nullptr;
          }
        },
        payload->frame->value);
    if (frame_task == nullptr || *frame_task != request.task_id) {
      co_return std::unexpected(protocol_error("companion event result task is invalid"));
    }
    transfer_protocol::ControlEvent event{transfer_protocol::ControlEvent::CompanionEvent{
        request.target_peer_id, request.task_id, request.generation, number, std::move(*payload->frame)}};
    if (!co_await node.events->enqueue_companion(std::move(event))) {
      co_return std::unexpected(TransferError::IncomingEventChannelClosed{});
    }
    co_return std::expected<void, TransferError>{};
  };
  auto sent = co_await send_event();
  if (!sent) {
    // The observation is torn down: the desktop must observe again.
    auto removed = co_await transfer_companion::end_companion_observation(node, key, request.generation, number);
    if (removed) removed->abort();
    co_return std::unexpected(std::move(sent.error()));
  }
  co_return ControlResponse{ControlResponse::SendPeerCompanionEvent{std::move(request.request_id)}};
}

HandlerResult handle(CR::UnobservePeerCompanion request, HandlerContext& ctx) {
  auto& node = ctx.node;
  const PairKey key{request.target_peer_id, request.task_id};
  std::optional<CompanionObserverEntry> taken;
  std::optional<CompanionRegistration> removed;
  {
    auto registrations = co_await node.companion_registrations->lock.lock();
    auto observers = co_await node.companion_observers->lock.lock();
    auto& entries = node.companion_observers->entries;
    if (auto it = entries.find(key); it != entries.end() && it->second.generation == request.generation) {
      taken = std::move(it->second);
      entries.erase(it);
    }
    auto& regs = node.companion_registrations->entries;
    if (auto it = regs.find(key); it != regs.end() && it->second.generation == request.generation) {
      removed = it->second;
      regs.erase(it);
    }
  }
  if (taken) {
    taken->stream_task.abort();
    if (!removed || removed->number != taken->number) {
      node.events->forget_generation(key, taken->generation, taken->number);
    }
  }
  if (removed) node.events->forget_generation(key, removed->generation, removed->number);
  ctx.companion.retire(request.target_peer_id, request.task_id, request.generation);
  co_return ControlResponse{ControlResponse::UnobservePeerCompanion{std::move(request.request_id)}};
}

}  // namespace orvel::transfer_control
