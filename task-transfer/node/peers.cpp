#include "task-transfer/node/peers.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

namespace orvel::transfer_node {

std::vector<ExternalPeer> external_peers_sorted(const NodeRuntime& node) {
  std::vector<ExternalPeer> out;
  {
    std::shared_lock lock(node.external_peers.lock);
    out.reserve(node.external_peers.peers.size());
    for (const auto& [id, peer] : node.external_peers.peers) out.push_back(peer);
  }
  return out;  // the map keeps them in id order
}

bool is_configured_external_peer(const NodeRuntime& node, std::string_view peer_id, std::string_view public_key) {
  std::shared_lock lock(node.external_peers.lock);
  auto it = node.external_peers.peers.find(std::string(peer_id));
  return it != node.external_peers.peers.end() && it->second.public_key == public_key;
}

std::expected<std::optional<transfer_protocol::PeerRecord>, TransferError> lookup_trusted_peer_record(
    const NodeRuntime&, std::string_view) {
  // Pairing (and with it the trusted-peers store) has not joined the node yet:
  // no peer is trusted through a record.
  return std::optional<transfer_protocol::PeerRecord>();
}

std::expected<transfer_protocol::PeerListEntry, TransferError> build_peer_list_entry(const NodeRuntime& node,
                                                                                      const PeerRegistryEntry& peer) {
  auto record = lookup_trusted_peer_record(node, peer.peer_id);
  if (!record) return std::unexpected(std::move(record.error()));
  bool trusted = *record && (*record)->public_key == peer.public_key;
  if (!trusted) trusted = is_configured_external_peer(node, peer.peer_id, peer.public_key);
  bool lan_discovered = true;
  {
    std::shared_lock lock(node.external_peers.lock);
    auto it = node.external_peers.peers.find(peer.peer_id);
    if (it != node.external_peers.peers.end() && it->second.endpoint == peer.endpoint) lan_discovered = false;
  }
  return transfer_protocol::PeerListEntry{lan_discovered,    peer.peer_id,          peer.display_name,
                                          peer.endpoint,     peer.pid,              peer.public_key,
                                          peer.protocol_version, peer.accepting_transfers, trusted};
}

asio::awaitable<std::expected<transfer_protocol::PeerTaskSnapshotEntry, TransferError>> fetch_peer_task_snapshot(
    NodeRuntime&, const PeerRegistryEntry& peer) {
  // Peer requests have not joined the node yet.
  co_return std::unexpected(TransferError::Protocol{
      "peer " + peer.peer_id + " cannot be asked yet: peer requests are not supported by this node"});
}

}  // namespace orvel::transfer_node
