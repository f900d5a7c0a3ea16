#pragma once

// External peers: peers the desktop application configures by hand
// ("upsert_external_peer"), reached on this machine's loopback and trusted by
// configuration (their public key comes with them). Kept in memory only, in a
// table shared by the node's tasks; and the trust decisions that admit a peer
// either as external or as paired.

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "task-transfer/protocol/common.h"
#include "task-transfer/protocol/errors.h"
#include "task-transfer/protocol/peers.h"

namespace orvel::transfer_discovery {

using transfer_protocol::ExternalPeer;
using transfer_protocol::PeerRegistryEntry;
using transfer_protocol::TransferError;
using transfer_protocol::TransferTransport;

// The checks a configured peer must pass, the first failure as InvalidConfig:
// blank peer id, blank or overlong display name, an endpoint that is no IP socket address
// ("invalid external peer endpoint: {}"), not loopback, a blank or undecodable
// public key, a protocol version other than 1.
std::expected<void, TransferError> validate_external_peer(const ExternalPeer& peer);

// The peer as a registry entry (pid 0).
PeerRegistryEntry clone_external_peer(const ExternalPeer& peer);

// Peer id to peer, behind a reader-writer lock held only to copy in or out.
class ExternalPeerTable {
 public:
  // Inserts or replaces (the caller has validated it).
  void upsert(ExternalPeer peer);
  // Removes the peer (an unknown id is no error), or every peer.
  void remove(std::string_view peer_id);
  void clear();
  std::optional<ExternalPeer> get(std::string_view peer_id) const;
  // All peers, by peer id.
  std::vector<ExternalPeer> list() const;
  // The table holds this peer id with exactly this public key text.
  bool is_external_peer_key(std::string_view peer_id, std::string_view public_key) const;
  // Counts the changes: what was made of the table is current while it stays.
  std::uint64_t changes() const { return changes_.load(std::memory_order_acquire); }

 private:
  mutable std::shared_mutex mutex_;
  std::atomic<std::uint64_t> changes_{0};
  std::map<std::string, ExternalPeer, std::less<>> peers_;
};

// An external peer with this key, else a paired one (require_trusted_peer).
std::expected<void, TransferError> require_trusted_or_external_peer(const std::string& state_dir,
                                                                    std::string_view local_peer_id,
                                                                    const ExternalPeerTable& table,
                                                                    std::string_view peer_id,
                                                                    std::string_view public_key);

// For a transfer or a pull: over the cloud only an external peer with this key
// ("peer {} is not trusted for cloud transfer"); otherwise as
// require_trusted_or_external_peer. No transport counts as not cloud.
std::expected<void, TransferError> require_peer_trusted_for_transport(
    const std::string& state_dir, std::string_view local_peer_id, const ExternalPeerTable& table,
    std::string_view peer_id, std::string_view public_key, std::optional<TransferTransport> transport);

}  // namespace orvel::transfer_discovery
