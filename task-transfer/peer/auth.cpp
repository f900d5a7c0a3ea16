#include "task-transfer/peer/auth.h"

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "os/async/blocking.h"
#include "task-transfer/crypto/sealed.h"
#include "task-transfer/node/peers.h"
#include "task-transfer/peer/client.h"
#include "task-transfer/stores/trusted_peers.h"
#include "task-transfer/protocol/peers.h"
#include "task-transfer/protocol/missing.h"

namespace orvel::transfer_peer {

namespace {

constexpr std::array<std::string_view, 5> kPersistedActions{"close_task", "prepare_transfer", "advance_task_stage",
                                                            "finalize_transfer_v2", "request_task_pull"};

using transfer_protocol::protocol_error;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The requester is trusted with the key it is known by: whether as an
// external peer, and its trusted-peer record otherwise.
struct Trust {
  bool external = false;
  std::optional<transfer_protocol::PeerRecord> record;
};

std::expected<Trust, TransferError> trust_of(const NodeRuntime& node, const transfer_protocol::PeerRegistryEntry& peer) {
  if (node.external_peers.is_external_peer_key(peer.peer_id, peer.public_key)) return Trust{true, {}};
  auto record = transfer_stores::lookup_trusted_peer_record(node.config.state_dir, node.config.peer_id, peer.peer_id);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!*record || (*record)->public_key != peer.public_key) {
    return std::unexpected(protocol_error(fmt::format("peer {} is not trusted", peer.peer_id)));
  }
  return Trust{false, std::move(*record)};
}

}  // namespace

bool is_persisted_action(std::string_view action) {
  for (auto persisted : kPersistedActions) {
    if (persisted == action) return true;
  }
  return false;
}

std::string replay_key(std::string_view requester_peer_id, std::string_view action, std::string_view request_id) {
  return fmt::format("{}\n{}\n{}", requester_peer_id, action, request_id);
}

asio::awaitable<std::expected<json::Value, TransferError>> check_authenticated_payload(
    NodeRuntime& node, std::string_view requester_peer_id, std::string_view request_id,
    const std::optional<std::string>& sealed_payload, std::string_view action) {
  auto requester = co_await resolve_peer(node, requester_peer_id);
  if (!requester) co_return std::unexpected(std::move(requester.error()));
  const auto& peer = requester->record;
  auto trust = trust_of(node, peer);
  if (!trust) co_return std::unexpected(std::move(trust.error()));
  auto sealed = transfer_protocol::missing_authenticated_payload_error(
      &sealed_payload, action,
      {trust->external, trust->record ? std::optional(trust->record->capabilities_json) : std::nullopt, peer.peer_id,
       peer.protocol_version});
  if (!sealed) co_return std::unexpected(std::move(sealed.error()));
  auto sender = transfer_crypto::decode_public_key(peer.public_key);
  if (!sender) co_return std::unexpected(TransferError(std::move(sender.error())));
  auto open = [&node, &sender, &sealed] {
    return transfer_crypto::open_sealed_json(node.identity, *sender, **sealed);
  };
  auto payload = co_await async::run_blocking_if((*sealed)->size() >= async::kLongWorkBytes, std::move(open));
  if (!payload) co_return std::unexpected(TransferError(std::move(payload.error())));

  const json::Value* member = payload->find("action");
  if (member == nullptr || !member->is_string() || member->as_string() != action) {
    co_return std::unexpected(protocol_error(fmt::format("authenticated payload action does not match {}", action)));
  }
  member = payload->find("request_id");
  if (member == nullptr || !member->is_string() || member->as_string() != request_id) {
    co_return std::unexpected(protocol_error("authenticated payload request_id does not match outer request"));
  }
  member = payload->find("owner_epoch");
  if (member == nullptr || !member->is_string() || member->as_string() != node.owner_epoch) {
    co_return std::unexpected(protocol_error(fmt::format("authenticated {} request targets a stale owner epoch", action)));
  }
  member = payload->find("issued_at_unix_ms");
  if (member == nullptr || !member->is_u64()) {
    co_return std::unexpected(protocol_error(fmt::format("authenticated {} payload is missing issued_at_unix_ms", action)));
  }
  const std::uint64_t issued = member->as_u64();
  const std::uint64_t now = unix_time_ms();
  const std::uint64_t window = transfer_node::duration_ms(node.config.authenticated_request_window);
  if (now > issued && now - issued > window) {
    co_return std::unexpected(protocol_error(fmt::format("stale authenticated {} request", action)));
  }
  if (issued > now && issued - now > window) {
    co_return std::unexpected(protocol_error(fmt::format("authenticated {} request was issued too far in the future", action)));
  }

  const std::string key = replay_key(peer.peer_id, action, request_id);
  const std::uint64_t expires = saturating_add(std::max(issued, now), window);
  const bool persisted = is_persisted_action(action);
  std::vector<std::string> expired_on_disk;
  {
    auto guard = co_await node.authenticated_requests->lock.lock();
    auto& table = node.authenticated_requests->entries;
    expired_on_disk = table.expire(now);
    if (table.contains(key)) {
      co_return std::unexpected(protocol_error(fmt::format("replayed authenticated {} request", action)));
    }
    if (table.size() >= node.config.authenticated_request_maximum) {
      co_return std::unexpected(TransferError::Backpressure{fmt::format(
          "authenticated request replay window is full (maximum {})", node.config.authenticated_request_maximum)});
    }
    // One peer cannot take the window from the others: past its share it alone is refused.
    if (table.held_by(peer.peer_id) >= node.config.authenticated_request_peer_share) {
      co_return std::unexpected(TransferError::Backpressure{
          fmt::format("authenticated request replay window of peer {} is full (maximum {})", peer.peer_id,
                      node.config.authenticated_request_peer_share)});
    }
    table.insert(key, expires, persisted);
  }
  if (!expired_on_disk.empty()) {
    // Not waited for: a file left behind is deleted as expired at the next start.
    async::spawn_blocking([settings = node.replay_store, keys = std::move(expired_on_disk)] {
      for (const auto& k : keys) transfer_stores::delete_authenticated_request(settings, k);
    });
  }
  if (persisted) {
    // A named job: g++ 12 mishandles a capturing lambda made inside the co_await.
    auto record = [settings = node.replay_store, key, expires] {
      return transfer_stores::record_authenticated_request(settings, key, expires);
    };
    auto written = co_await async::run_blocking(std::move(record));
    if (!written) {
      {
        auto guard = co_await node.authenticated_requests->lock.lock();
        node.authenticated_requests->entries.erase(key);
      }
      co_return std::unexpected(std::move(written.error().error));
    }
  }
  co_return std::move(*payload);
}

asio::awaitable<std::expected<transfer_protocol::PeerRegistryEntry, TransferError>> admit_requesting_peer(
    const NodeRuntime& node, std::string_view requester_peer_id,
    const std::optional<transfer_protocol::PeerRegistryEntry>& stored,
    std::optional<transfer_protocol::TransferTransport> transport) {
  if (stored) {
    auto admitted = transfer_discovery::require_peer_trusted_for_transport(
        node.config.state_dir, node.config.peer_id, node.external_peers, stored->peer_id, stored->public_key, transport);
    if (!admitted) co_return std::unexpected(std::move(admitted.error()));
    co_return *stored;
  }
  auto peer = co_await resolve_peer(node, requester_peer_id);
  if (!peer) co_return std::unexpected(std::move(peer.error()));
  auto admitted = transfer_discovery::require_trusted_or_external_peer(
      node.config.state_dir, node.config.peer_id, node.external_peers, peer->record.peer_id, peer->record.public_key);
  if (!admitted) co_return std::unexpected(std::move(admitted.error()));
  co_return std::move(peer->record);
}

asio::awaitable<std::expected<std::uint32_t, TransferError>> requester_protocol_version(const NodeRuntime& node,
                                                                                       std::string_view requester) {
  auto peer = co_await resolve_peer(node, requester);
  if (!peer) co_return std::unexpected(std::move(peer.error()));
  co_return peer->record.protocol_version;
}

asio::awaitable<std::expected<transfer_crypto::PublicKey, TransferError>> require_discovered_requester(
    const NodeRuntime& node, std::string_view requester_peer_id) {
  auto discovered = co_await transfer_node::list_discovered_peers(node);
  if (!discovered) co_return std::unexpected(std::move(discovered.error()));
  auto peer = std::find_if(discovered->begin(), discovered->end(),
                           [&](const auto& p) { return p.peer_id == requester_peer_id; });
  if (peer == discovered->end()) {
    co_return std::unexpected(protocol_error(fmt::format("requester peer {} is not currently discovered", requester_peer_id)));
  }
  if (auto trusted = transfer_stores::require_trusted_peer(node.config.state_dir, node.config.peer_id,
                                                           requester_peer_id, peer->public_key);
      !trusted) {
    co_return std::unexpected(std::move(trusted.error()));
  }
  auto key = transfer_crypto::decode_public_key(peer->public_key);
  if (!key) co_return std::unexpected(TransferError(std::move(key.error())));
  co_return *key;
}

}  // namespace orvel::transfer_peer
