#pragma once

// Transfer artifacts on the wire: the fetching node's side (the serving side
// is the listener's fetch_transfer_artifact handler, artifacts.cpp).
//
// An artifact travels as one answer line, whose sealed metadata names the
// artifact and its size, then a stream of frames: a flag byte (1: the last),
// the ciphertext's length (32-bit big-endian) and the ciphertext of at most
// 65,536 bytes of the file (crypto/stream.h); the last frame carries an empty
// piece. The fetcher writes the plaintext to a partial file beside the
// artifact's final place and renames it there only once every frame checked
// out; on any failure (or cancellation) the partial file is removed.
//
// A peer of protocol version 2 or lower speaks the legacy framing instead:
// one answer line whose sealed metadata carries the whole file in base64.
// Building or opening one holds a few hundred MiB for the largest artifact,
// so a node does one at a time (the node's legacy memory permit).
//
// A fetch has no overall deadline: every step on the connection (connect,
// write, each read) must make progress within `idle_timeout`, so a slow link
// finishes and a stalled one fails ("peer request to {} timed out after {}ms").

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "task-transfer/node/node.h"
#include "task-transfer/protocol/artifacts.h"
#include "task-transfer/protocol/peer_request.h"

namespace orvel::transfer_peer {

using transfer_node::NodeRuntime;
using transfer_protocol::PeerRegistryEntry;
using transfer_protocol::PeerRequest;
using transfer_protocol::TransferError;

// The largest artifact either side handles.
inline constexpr std::uint64_t kMaxArtifactBytes = 134'217'728;
// The largest frame's ciphertext: a full piece and its tag.
inline constexpr std::uint64_t kMaxArtifactFrameBytes = 65'552;

// ---------------------------------------------------------------- the node's table

// The node's transfer artifacts (staged here, or fetched by this node), each
// kept for the node's artifact lifetime (900 s) from when it was put in.
using TransferArtifactMap = std::map<std::string, std::map<std::string, transfer_node::TransferArtifact>>;

// Drops the entries as old as `lifetime` and the transfers left without
// any; the paths of the dropped entries the node manages.
std::vector<std::string> expire_transfer_artifacts(TransferArtifactMap& table, transfer_node::Duration lifetime,
                                                   std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// The path of a (transfer, artifact) the table holds, after the expiry.
asio::awaitable<std::optional<std::string>> transfer_artifact_path(NodeRuntime& node, const std::string& transfer_id,
                                                                  const std::string& artifact_id);

// Puts the entry in after the expiry, replacing the pair's earlier one. The
// files of expired managed entries are removed (transfer/owner.h's
// remove_managed_paths), and, when `remove_replaced`, the replaced entry's
// file if it was managed and is not the new entry's.
asio::awaitable<void> put_transfer_artifact(NodeRuntime& node, const std::string& transfer_id,
                                            const std::string& artifact_id, transfer_node::TransferArtifact entry,
                                            bool remove_replaced);

// ---------------------------------------------------------------- fetching

// Fetches the artifact `fetch` names from `source` with `request` (its sealed
// fetch_transfer_artifact) into the node's artifact area; the stored path.
// Either framing; the caller holds the legacy memory permit for a legacy one.
asio::awaitable<std::expected<std::string, TransferError>> fetch_transfer_artifact_to_file(
    NodeRuntime& node, const PeerRegistryEntry& source, const PeerRequest& request,
    const transfer_protocol::ArtifactFetch& fetch, std::uint64_t max_size, transfer_node::Duration idle_timeout);

}  // namespace orvel::transfer_peer
