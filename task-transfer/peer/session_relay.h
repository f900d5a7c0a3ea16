#pragma once

// The observing end of a remote terminal session: one task per observation.
// It connects to the owner, sends the prepared observe_session request, checks
// the answer, then forwards every terminal event line of the owner to the
// desktop as a terminal_event control event (waiting while the node's event
// channel is half full: a desktop that falls behind slows the stream down,
// and the room left keeps the node's other events flowing) and writes the
// desktop's input and sizes for the session, in the order queued, to the
// owner as terminal control lines, one after another without waiting for
// acknowledgements. An input whose requester waits is reported delivered once
// the owner has acknowledged it: its receipt says the owner took it into the
// session's input queue, where it will run (the observe_session request names
// this node's input run to ask for receipts; an owner that does not answer
// that it gives them is an older one, whose TCP stack's acknowledgement of
// all of the input's bytes is taken instead), or reported refused when the
// owner's receipt refuses it; when the relay ends first, its connection is
// reset (what had not left this node is dropped, never delivered later) and
// each such input is reported by what this node knows of it
// (input_delivery.h): not sent, or sent and maybe run. The relay ends when
// its stream is gone (liveness.h), busy or idle alike, or when it is stopped
// (an unobserve, a newer observation): it then relays nothing more, writes
// what was queued, gives what it wrote a few seconds to be acknowledged and
// ends the same way. It writes nothing before the relays of its session
// stopped before it have ended, so the session's input keeps its order.
// Every line read from the owner is bounded (16 MiB), so an owner
// cannot make this node hold more. A relay that fails tells the desktop with
// one last error event; a stopped or aborted relay says nothing more.
//
//   auto [tx, rx] = async::bounded_channel<transfer_node::RelayedControl>(256);
//   auto task = async::spawn(executor, relay_observed_session(SessionRelay{peer, request, ..., std::move(rx)}));

#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/async/bounded.h"
#include "os/async/notify.h"
#include "os/async/task.h"
#include "task-transfer/node/events.h"
#include "task-transfer/node/session_observers.h"
#include "task-transfer/protocol/errors.h"
#include "task-transfer/protocol/peer_request.h"
#include "task-transfer/protocol/peers.h"
#include "task-transfer/protocol/terminal.h"

namespace orvel::transfer_peer {

struct SessionRelay {
  transfer_protocol::PeerRegistryEntry owner;
  transfer_protocol::PeerRequest request;  // observe_session, sealed
  std::string session_id;
  std::string observer_lease_id;
  transfer_node::RuntimeEventSender events;
  // None for an owner that takes no terminal controls.
  std::optional<async::BoundedReceiver<transfer_node::RelayedControl>> controls;
  // The relays of the session stopped before this one.
  std::vector<async::TaskHandle> predecessors;
  // Notified to stop it (see above).
  std::shared_ptr<async::Notify> stop = std::make_shared<async::Notify>();
};

// How long a stopped relay waits for what it wrote to be acknowledged.
inline constexpr std::chrono::seconds kStoppedRelaySettles{5};

asio::awaitable<void> relay_observed_session(SessionRelay relay);

// One owner line (its line end removed) as a terminal event: "peer {} returned
// an empty terminal event for session {}" or "peer {} returned a non-JSON
// terminal event for session {}: {}".
std::expected<transfer_protocol::PeerTerminalEvent, transfer_protocol::TransferError> parse_peer_terminal_event_line(
    std::string_view owner_peer_id, std::string_view session_id, std::string_view line);

}  // namespace orvel::transfer_peer
