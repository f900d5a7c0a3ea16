#pragma once

// What discovery publishes and reads: the peer id rule, the mDNS TXT
// properties and host name, a resolved service as a peer, and the shared
// registry directory's entry files (one per running node, pruned when its
// process is gone).

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "task-transfer/discovery/mdns.h"
#include "task-transfer/protocol/peers.h"

namespace orvel::transfer_node {

using transfer_protocol::PeerRegistryEntry;

// ASCII letters, digits, "-", "." and "_"; at least one.
bool is_valid_peer_id(std::string_view peer_id);

// The five TXT properties, or the first failing check's text ("invalid
// peer_id", "TXT entry for {} exceeds 255 bytes: {}", ...).
std::expected<transfer_discovery::TxtProperties, std::string> mdns_txt_properties(
    const std::string& peer_id, const std::string& display_name, const std::string& public_key,
    std::uint32_t protocol_version, bool accepting_transfers);

// "orvel-<peer id mapped>.local.", the label at most 63 bytes.
std::expected<std::string, std::string> mdns_host_name(std::string_view peer_id);

// A resolved service as a discovered peer (pid 0), or why it is unusable.
std::expected<PeerRegistryEntry, std::string> peer_from_resolved_service(
    const transfer_discovery::ResolvedService& service);

// "<dir>/<URL-safe base64 of the peer id>.json".
std::string registry_entry_path(const std::string& dir, std::string_view peer_id);

// Writes the node's own entry (pretty JSON, 0600 in a 0700 directory).
std::expected<void, std::string> publish_peer_registry_entry(const std::string& dir, const PeerRegistryEntry& entry);

// The other live nodes' entries, sorted by peer id; entries of processes that
// are gone, and files that are not entries, are deleted on the way.
std::expected<std::vector<PeerRegistryEntry>, std::string> read_peer_registry(const std::string& dir,
                                                                             std::string_view own_peer_id);

}  // namespace orvel::transfer_node
