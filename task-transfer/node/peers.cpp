#include "task-transfer/node/peers.h"

#include "task-transfer/stores/trusted_peers.h"

namespace orvel::transfer_node {

std::expected<std::optional<transfer_protocol::PeerRecord>, TransferError> lookup_trusted_peer_record(
    const NodeRuntime& node, std::string_view peer_id) {
  return transfer_stores::lookup_trusted_peer_record(node.config.state_dir, node.config.peer_id, peer_id);
}

std::expected<transfer_protocol::PeerListEntry, TransferError> build_peer_list_entry(const NodeRuntime& node,
                                                                                      const PeerRegistryEntry& peer) {
  auto record = lookup_trusted_peer_record(node, peer.peer_id);
  if (!record) return std::unexpected(std::move(record.error()));
  bool trusted = *record && (*record)->public_key == peer.public_key;
  const auto external = node.external_peers.get(peer.peer_id);
  if (!trusted) trusted = external && external->public_key == peer.public_key;
  const bool lan_discovered = !(external && external->endpoint == peer.endpoint);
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
