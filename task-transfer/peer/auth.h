#pragma once

// Authenticated peer requests, the owner's side. Every request that reads or
// changes a task here carries a payload sealed for this node by the requester;
// before its handler acts, check_authenticated_payload proves that the
// requester is trusted (a configured external peer or a paired peer, with the
// key it is known by), that the payload was sealed by it for this node, that it
// names this request (its action and request id) and this run of the node (the
// owner epoch, new at every start), that it was issued within the window (300 s
// either way) and that it was not accepted before. Accepted requests stay in
// the replay table until their window has passed; those that change state here
// (the persisted actions) are written to the authenticated-request store first,
// so the table is the same after a restart. Each requester holds at most its
// share of the table, so a peer that fills its share is refused alone.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"
#include "task-transfer/crypto/keys.h"
#include "task-transfer/node/node.h"
#include "task-transfer/protocol/errors.h"

namespace orvel::transfer_peer {

using transfer_node::NodeRuntime;
using transfer_protocol::TransferError;

// close_task, prepare_transfer, advance_task_stage, finalize_transfer_v2, request_task_pull.
bool is_persisted_action(std::string_view action);

// "{requester}\n{action}\n{request_id}".
std::string replay_key(std::string_view requester_peer_id, std::string_view action, std::string_view request_id);

// The opened payload (a JSON object whose other members are the operation's
// arguments), or why the request is refused.
asio::awaitable<std::expected<json::Value, TransferError>> check_authenticated_payload(
    NodeRuntime& node, std::string_view requester_peer_id, std::string_view request_id,
    const std::optional<std::string>& sealed_payload, std::string_view action);

// The peer that sent a sealed request, admitted: with the record stored for
// it (a reservation's or receipt's target), that record under the transport
// rule (require_peer_trusted_for_transport); without one, the peer as
// resolution finds it, trusted or external.
asio::awaitable<std::expected<transfer_protocol::PeerRegistryEntry, TransferError>> admit_requesting_peer(
    const NodeRuntime& node, std::string_view requester_peer_id,
    const std::optional<transfer_protocol::PeerRegistryEntry>& stored,
    std::optional<transfer_protocol::TransferTransport> transport);

// The requester of a companion request: currently discovered ("requester peer
// {} is not currently discovered") and trusted with the key it advertises;
// that key.
asio::awaitable<std::expected<transfer_crypto::PublicKey, TransferError>> require_discovered_requester(
    const NodeRuntime& node, std::string_view requester_peer_id);

// The protocol version the requester announces (discovered or external).
asio::awaitable<std::expected<std::uint32_t, TransferError>> requester_protocol_version(const NodeRuntime& node,
                                                                                       std::string_view requester);

}  // namespace orvel::transfer_peer
