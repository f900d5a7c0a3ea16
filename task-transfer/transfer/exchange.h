#pragma once

// The transfer protocol with this machine's desktop server, and the checks
// that both nodes of a transfer apply to what the other sends. The desktop
// server speaks one protocol label; a node whose desktop (or whose peer)
// speaks another, or none, refuses the transfer with the incompatible-version
// text, which tells the user to upgrade both machines.

#include <asio/awaitable.hpp>

#include <expected>
#include <string>
#include <string_view>

#include "json/value.h"
#include "task-transfer/node/node.h"
#include "task-transfer/protocol/errors.h"

namespace orvel::transfer_moves {

using transfer_node::NodeRuntime;
using transfer_protocol::TransferError;

inline constexpr std::string_view kIncompatibleTransferVersion =
    "incompatible-transfer-version: upgrade Orvel on both machines (server and transfer sidecar) before retrying";

using transfer_protocol::protocol_error;

// POST /v1/transfers/protocol within the peer request time-out ("transfer
// protocol server connection timed out after 15s"); without a configured
// desktop server port, the incompatible-version error and nothing is sent.
asio::awaitable<std::expected<json::Value, TransferError>> post_transfer_protocol_with_timeout(const NodeRuntime& node,
                                                                                               json::Value body);

// The desktop's answer to {"operation":"capabilities"}, which must carry the label.
asio::awaitable<std::expected<json::Value, TransferError>> check_local_transfer_protocol(const NodeRuntime& node);

// The object's "transfer_protocol" is the label, else the incompatible-version error.
std::expected<void, TransferError> require_transfer_protocol_version(const json::Value& object);

// Not blank, at most 1024 UTF-8 bytes, no control character (in this order).
std::expected<void, TransferError> validate_source_task_id(std::string_view id);
// The same rules with 256 bytes.
std::expected<void, TransferError> validate_pull_request_id(std::string_view id);

// At most 512 characters, else the first 512 and "…".
std::string truncate_for_message(std::string_view text);

// A value sealed by this node for the peer's key, and one the peer sealed for this node.
std::expected<std::string, TransferError> seal_for_peer(const NodeRuntime& node,
                                                        const transfer_protocol::PeerRegistryEntry& peer,
                                                        const json::Value& value);
std::expected<json::Value, TransferError> open_from_peer(const NodeRuntime& node,
                                                         const transfer_protocol::PeerRegistryEntry& peer,
                                                         const std::string& sealed);

// Lower-case hexadecimal of 32 random bytes.
std::string new_transfer_id();

}  // namespace orvel::transfer_moves
