#pragma once

// The peer registry directory: one file per running node of this machine,
// "<registry dir>/<encoded peer id>.json" holding its PeerRegistryEntry
// (indented, 0600 in a 0700 directory). A node publishes its entry at start
// and removes it at stop; listings delete the entries of processes that are gone.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "task-transfer/protocol/errors.h"
#include "task-transfer/protocol/peers.h"

namespace orvel::transfer_discovery {

using transfer_protocol::PeerRegistryEntry;
using transfer_protocol::RegistryError;

std::string registry_entry_path(const std::string& registry_dir, std::string_view peer_id);

// Writes the node's own entry atomically (InvalidPeerId for a peer id that
// breaks the rule; Io when the directory or file cannot be written).
std::expected<void, RegistryError> publish_peer_registry_entry(const std::string& registry_dir,
                                                               const PeerRegistryEntry& entry);

// Removes the node's own entry; one already gone is no error.
std::expected<void, RegistryError> remove_peer_registry_entry(const std::string& registry_dir,
                                                              std::string_view peer_id);

// The other live nodes' entries, sorted by peer id. Files that are not an
// entry, or name a bad peer id, a pid below 1 or a process that is gone, are
// deleted. No directory: an empty list. A directory or file that cannot be
// read: Io (a file that vanished meanwhile is skipped).
std::expected<std::vector<PeerRegistryEntry>, RegistryError> read_peer_registry(const std::string& registry_dir,
                                                                                std::string_view own_peer_id);

}  // namespace orvel::transfer_discovery
