#pragma once

// Trusted peers: the peers this node has paired with, one JSON array of
// PeerRecord per local peer id in "<state dir>/trusted-peers/<encoded id>.json"
// (indented, no final line break; 0600 in a 0700 directory). Read from disk on
// every use; a record whose "revoked_at" is set is ignored by every look-up.
//
// Also here: the six-digit code both users compare while pairing.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "task-transfer/protocol/errors.h"
#include "task-transfer/protocol/peers.h"

namespace orvel::transfer_stores {

using transfer_protocol::PeerRecord;
using transfer_protocol::PeerStoreError;
using transfer_protocol::TransferError;

std::string trusted_peers_path(const std::string& state_dir, std::string_view local_peer_id);

// The whole list in file order. A missing or blank file is an empty list; a
// file that cannot be read is Io, one that is not an array of records Json.
std::expected<std::vector<PeerRecord>, PeerStoreError> read_trusted_peers(const std::string& path);
// The records in force (no "revoked_at"), in file order.
std::expected<std::vector<PeerRecord>, PeerStoreError> list_trusted_peers(const std::string& path);

// Adds the record, or updates the one with the same peer id: that keeps its
// place, its peer id and its "paired_at"; "last_seen_at" and "revoked_at" are
// taken from `peer` only when set there (a revoked peer stays revoked). A file
// that does not read is left as it is and nothing is written. Updates of one
// process are serialised, so two pairings finishing together both stay.
std::expected<void, PeerStoreError> store_trusted_peer(const std::string& path, const PeerRecord& peer);

// Writes the whole list atomically.
std::expected<void, PeerStoreError> write_trusted_peer_record(const std::string& path,
                                                              const std::vector<PeerRecord>& peers);

// The stored record of `peer_id` in force, if any.
std::expected<std::optional<PeerRecord>, TransferError> lookup_trusted_peer_record(const std::string& state_dir,
                                                                                   std::string_view local_peer_id,
                                                                                   std::string_view peer_id);

// Succeeds when the first record in force with `peer_id` has exactly this
// public key text (byte for byte); else Protocol "peer {} is not trusted", or
// PeerStore when the file does not read.
std::expected<void, TransferError> require_trusted_peer(const std::string& state_dir, std::string_view local_peer_id,
                                                        std::string_view peer_id, std::string_view public_key);

// Six decimal digits ("000042" keeps its zeros), the same on both machines
// whichever side is named first.
std::string pairing_verification_code(std::string_view first_peer_id, std::string_view first_public_key,
                                      std::string_view second_peer_id, std::string_view second_public_key);

}  // namespace orvel::transfer_stores
