#pragma once

// The node's view of its peers: external peers in id order, the peer list
// entry of a discovered or external peer (trusted? found on the LAN?), the
// trusted-peer record of an id, and the task snapshot a peer serves.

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

// The trusted-peer record in force for the id (none when there is none), or
// the store's error.
std::expected<std::optional<transfer_protocol::PeerRecord>, TransferError> lookup_trusted_peer_record(
    const NodeRuntime& node, std::string_view peer_id);

// trusted: a trusted record or an external peer with the same key;
// lan_discovered: false only for an external peer with the same endpoint.
std::expected<transfer_protocol::PeerListEntry, TransferError> build_peer_list_entry(const NodeRuntime& node,
                                                                                      const PeerRegistryEntry& peer);

// Asks one trusted peer for the task snapshot it serves.
asio::awaitable<std::expected<transfer_protocol::PeerTaskSnapshotEntry, TransferError>> fetch_peer_task_snapshot(
    NodeRuntime& node, const PeerRegistryEntry& peer);

}  // namespace orvel::transfer_node
