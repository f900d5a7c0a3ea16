#pragma once

// The observing end of a visual companion another node owns.
//
// request_companion_observation runs the opening exchange: one sealed
// "observe_companion" line, one acknowledgement line (at most 65,536 bytes)
// whose owner payload must repeat the observation's binding with sequence 0 and
// carry the owner's challenge. The same connection then carries the owner's
// frame lines, which relay_companion_stream (one task per observation) reads,
// bounds (41,950,348 bytes a line, every buffered byte counted against the
// node's ByteAdmission), opens on a thread of its own (two at a time
// node-wide) and hands to the desktop as companion events. A relay that fails
// tells the desktop with a "connection_failed" frame and gives its
// registration up; an aborted one (a newer observation, an unobserve) says
// nothing more.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "os/async/oneshot.h"
#include "task-transfer/companion/proof.h"
#include "task-transfer/node/node.h"
#include "task-transfer/peer/wire.h"
#include "task-transfer/protocol/peers.h"

namespace orvel::transfer_companion {

inline constexpr std::size_t kCompanionAckLimit = 65536;
inline constexpr std::size_t kCompanionFrameLineLimit = 41950348;

// The connection of an accepted observation (bytes the owner sent after its
// acknowledgement stay buffered) and the owner's challenge.
struct AcceptedObservation {
  struct Stream {
    explicit Stream(asio::ip::tcp::socket s) : socket(std::move(s)), reader(socket) {}
    asio::ip::tcp::socket socket;
    transfer_peer::BufferedReader reader;
  };
  std::unique_ptr<Stream> stream;
  std::string observation_challenge;
};

// Connects, writes `request` (an observe_companion) and checks the owner's
// acknowledgement against `binding`. No deadline of its own.
asio::awaitable<std::expected<AcceptedObservation, TransferError>> request_companion_observation(
    const transfer_protocol::PeerRegistryEntry& owner, const transfer_protocol::PeerRequest& request,
    const NodeKeyPair& local, const CompanionBinding& binding);

// What the relay task of one observation is given.
struct CompanionRelay {
  std::shared_ptr<transfer_node::NodeRuntime> node;
  transfer_protocol::PeerRegistryEntry owner;
  AcceptedObservation observation;
  CompanionBinding binding;
  std::uint64_t number = 0;  // the observation's generation order
  // Sent once the observation is recorded; dropped unsent when it was not.
  async::OneShotReceiver<bool> start;
};

asio::awaitable<void> relay_companion_stream(std::shared_ptr<CompanionRelay> relay);

// One frame line: its ServerFrame once opened and checked against the binding
// and the expected sequence.
std::expected<transfer_protocol::ServerFrame, TransferError> open_companion_frame_line(
    std::string_view line, const NodeKeyPair& local, std::string_view owner_peer_id, std::string_view owner_key,
    const CompanionBinding& binding, std::string_view challenge, std::uint64_t expected_sequence);

// Removes the observer entry of `key` when it is still this observation's and
// then its registration when still current, and forgets the generation on the
// node's event state. The removed entry's stream task, when one was removed.
asio::awaitable<std::optional<async::TaskHandle>> end_companion_observation(transfer_node::NodeRuntime& node, transfer_node::PairKey key,
                                                std::string generation, std::uint64_t number);

}  // namespace orvel::transfer_companion
