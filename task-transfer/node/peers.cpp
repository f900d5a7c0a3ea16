#include "task-transfer/node/peers.h"

#include "task-transfer/stores/trusted_peers.h"

namespace orvel::transfer_node {

std::expected<std::vector<transfer_protocol::PeerRecord>, TransferError> read_trusted_peer_records(
    const NodeRuntime& node, bool needed) {
  if (!needed) return std::vector<transfer_protocol::PeerRecord>();
  auto records =
      transfer_stores::list_trusted_peers(transfer_stores::trusted_peers_path(node.config.state_dir, node.config.peer_id));
  if (!records) return std::unexpected(TransferError(std::move(records.error())));
  return std::move(*records);
}

const transfer_protocol::PeerRecord* find_trusted_peer_record(const std::vector<transfer_protocol::PeerRecord>& records,
                                                              std::string_view peer_id) {
  for (const auto& record : records) {
    if (record.peer_id == peer_id) return &record;
  }
  return nullptr;
}

bool carries_trusted_key(const std::vector<transfer_protocol::PeerRecord>& trusted,
                         const transfer_protocol::ExternalPeer* external, const PeerRegistryEntry& peer) {
  const auto* record = find_trusted_peer_record(trusted, peer.peer_id);
  return (record && record->public_key == peer.public_key) || (external && external->public_key == peer.public_key);
}

bool carries_trusted_key(const std::string& state_dir, std::string_view own_peer_id,
                         const transfer_discovery::ExternalPeerTable& externals, const PeerRegistryEntry& peer) {
  if (externals.is_external_peer_key(peer.peer_id, peer.public_key)) return true;
  auto trusted = transfer_stores::list_trusted_peers(transfer_stores::trusted_peers_path(state_dir, own_peer_id));
  return trusted && carries_trusted_key(*trusted, nullptr, peer);
}

transfer_protocol::PeerListEntry build_peer_list_entry(const NodeRuntime& node,
                                                       const std::vector<transfer_protocol::PeerRecord>& trusted_records,
                                                       const PeerRegistryEntry& peer) {
  const auto external = node.external_peers.get(peer.peer_id);
  return build_peer_list_entry(trusted_records, PeerRegistryEntry(peer), external ? &*external : nullptr);
}

transfer_protocol::PeerListEntry build_peer_list_entry(const std::vector<transfer_protocol::PeerRecord>& trusted_records,
                                                       PeerRegistryEntry&& peer,
                                                       const transfer_protocol::ExternalPeer* external) {
  const bool trusted = carries_trusted_key(trusted_records, external, peer);
  const bool lan_discovered = !(external && external->endpoint == peer.endpoint);
  return transfer_protocol::PeerListEntry{lan_discovered,
                                          std::move(peer.peer_id),
                                          std::move(peer.display_name),
                                          std::move(peer.endpoint),
                                          peer.pid,
                                          std::move(peer.public_key),
                                          peer.protocol_version,
                                          peer.accepting_transfers,
                                          trusted};
}

}  // namespace orvel::transfer_node
