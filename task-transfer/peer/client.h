#pragma once

// The requester's side of the peer wire. A control request that needs another
// node resolves the peer (discovered peers and configured external peers),
// takes one permit of the capacity its request kind uses without waiting
// ("{capacity} is exhausted" when none is free) and exchanges one request line
// for one answer line within the capacity's deadline ("peer request to {} timed
// out after {}ms"). Requests that act on the other node's tasks are sealed for
// it as authenticated requests, naming the owner epoch the peer handed out.
//
//   auto peer = co_await resolve_peer(node, "beta");
//   auto sealed = co_await build_owner_epoch_request(node, peer->record, "close_task", id, args);
//   auto answer = co_await send_peer_request_within_limits(node, peer->record, request);

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "json/value.h"
#include "os/async/limiter.h"
#include "task-transfer/node/node.h"
#include "task-transfer/peer/wire.h"

namespace orvel::transfer_peer {

using transfer_node::NodeRuntime;
using transfer_protocol::PeerRegistryEntry;
using transfer_protocol::TransferTransport;

// A peer as resolution finds it: its record, and how it was found (lan: a
// discovered peer; cloud: a configured external peer, pid 0).
struct ResolvedPeer {
  PeerRegistryEntry record;
  TransferTransport transport = TransferTransport::Lan;
};

// The first discovered peer with this id, or the external peer with it, as the
// transport allows (auto prefers the discovered one); else PeerNotFound. A
// failed listing of the discovered peers is passed on.
asio::awaitable<std::expected<ResolvedPeer, TransferError>> resolve_peer(
    const NodeRuntime& node, std::string_view peer_id, TransferTransport transport = TransferTransport::Auto);

// "{word}-{own peer id}-{instance token}-{n}", n counting up from 1 per run.
std::string next_peer_request_id(NodeRuntime& node, std::string_view word);

// One of the node's three peer request capacities.
struct PeerCapacity {
  std::shared_ptr<async::Limiter> limiter;
  std::string_view name;         // "peer request capacity", ...
  std::uint64_t frame_limit = 0; // the largest answer line, "\n" included
  transfer_node::Duration timeout{};
};
PeerCapacity ordinary_capacity(const NodeRuntime& node);
PeerCapacity artifact_capacity(const NodeRuntime& node);
PeerCapacity mark_read_capacity(const NodeRuntime& node);
// fetch_transfer_artifact and read_task_terminal_archive: the artifact
// capacity; every other kind the ordinary one (mark-read requests pass theirs).
PeerCapacity select_peer_request_capacity(const NodeRuntime& node, const PeerRequest& request);

// A connection to the peer's endpoint ("address:port", "[v6]:port" or a host
// name and port), with Nagle's algorithm off.
asio::awaitable<std::expected<asio::ip::tcp::socket, TransferError>> connect_peer(const PeerRegistryEntry& peer);

// Whether a request that got no answer may still reach the peer: true once
// its last byte has left this node. A request given up before that has its
// connection reset, dropping the rest: the peer never gets it whole.
struct RequestProgress {
  bool left = false;
  // The peer ended the connection (closed or reset it) before a byte of its
  // answer: what a listener whose places a crowd holds does, unread.
  bool cut = false;
};

// Connects, writes the request line and reads one answer line of at most
// `frame_limit` bytes ("\n" included). No deadline of its own. `progress`,
// when given, tells how far a request without an answer got.
asio::awaitable<std::expected<PeerResponse, TransferError>> send_peer_request(const PeerRegistryEntry& peer,
                                                                              const PeerRequest& request,
                                                                              std::uint64_t frame_limit,
                                                                              RequestProgress* progress = nullptr);

// send_peer_request under one permit of `capacity` and its deadline.
asio::awaitable<std::expected<PeerResponse, TransferError>> send_peer_request_with_capacity(
    const PeerCapacity& capacity, const PeerRegistryEntry& peer, const PeerRequest& request,
    RequestProgress* progress = nullptr);

// The same with the capacity the request's kind uses.
asio::awaitable<std::expected<PeerResponse, TransferError>> send_peer_request_within_limits(
    NodeRuntime& node, const PeerRegistryEntry& peer, const PeerRequest& request,
    RequestProgress* progress = nullptr);

// Whether authenticated requests may go to this peer: an external peer with
// exactly this key; else a trusted (paired) peer with it that speaks them
// ("peer {} uses protocol v{} without authenticated task requests; upgrade and
// re-pair the peer"); else "peer {} is not trusted".
std::expected<void, TransferError> check_authenticated_request_peer(const NodeRuntime& node,
                                                                    const PeerRegistryEntry& peer);

// The sealed payload of an authenticated request: asks the peer for its owner
// epoch, then seals `arguments` (an object) with "action", "request_id",
// "owner_epoch" and "issued_at_unix_ms" set, for the peer's key.
asio::awaitable<std::expected<std::string, TransferError>> build_owner_epoch_request(NodeRuntime& node,
                                                                                    const PeerRegistryEntry& peer,
                                                                                    std::string_view action,
                                                                                    std::string_view request_id,
                                                                                    json::Value arguments);

}  // namespace orvel::transfer_peer
