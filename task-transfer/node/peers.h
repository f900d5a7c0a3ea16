#pragma once

// The node's view of its peers: the peer list entry of a discovered or
// external peer (trusted? found on the LAN?), the trusted-peer records.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "task-transfer/node/node.h"
#include "task-transfer/protocol/control_response.h"

namespace orvel::transfer_node {

// Both sides of a transfer agree on this label.
inline constexpr std::string_view kTransferProtocolLabel = "transfer-v2-reconciliation-v1";

// The trusted-peer records in force, read once for a whole listing (not at
// all when nothing is `needed`); a store that does not read is PeerStore.
std::expected<std::vector<transfer_protocol::PeerRecord>, TransferError> read_trusted_peer_records(
    const NodeRuntime& node, bool needed = true);

// The record of `peer_id` among them, if any.
const transfer_protocol::PeerRecord* find_trusted_peer_record(const std::vector<transfer_protocol::PeerRecord>& records,
                                                              std::string_view peer_id);

// Whether `peer` carries the key this node trusts for its id: that of its
// trusted record (in `trusted`) or of its external peer (null: none).
bool carries_trusted_key(const std::vector<transfer_protocol::PeerRecord>& trusted,
                         const transfer_protocol::ExternalPeer* external, const PeerRegistryEntry& peer);
// The same, the trusted-peers store of `own_peer_id` below `state_dir` read
// now (one that does not read trusts nobody).
bool carries_trusted_key(const std::string& state_dir, std::string_view own_peer_id,
                         const transfer_discovery::ExternalPeerTable& externals, const PeerRegistryEntry& peer);

// trusted: a trusted record or an external peer with the same key;
// lan_discovered: false only for an external peer with the same endpoint.
transfer_protocol::PeerListEntry build_peer_list_entry(const NodeRuntime& node,
                                                       const std::vector<transfer_protocol::PeerRecord>& trusted,
                                                       const PeerRegistryEntry& peer);
// The same with the external peer of the same id already looked up (null:
// none), taking the record's strings.
transfer_protocol::PeerListEntry build_peer_list_entry(const std::vector<transfer_protocol::PeerRecord>& trusted,
                                                       PeerRegistryEntry&& peer,
                                                       const transfer_protocol::ExternalPeer* external);

}  // namespace orvel::transfer_node
