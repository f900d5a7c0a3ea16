#pragma once

// The peer listener: accepts other nodes' connections on the node's peer port
// and serves one request per connection. At most 32 request connections are
// open at once, shared out among remote addresses by one rule (shares.h,
// share_out): an address at its share (16) makes room among its own idle
// connections, a full table takes from an address holding more, and nothing
// served, nothing of a paired peer's and no line of a newcomer's own address
// is cut off; a connection no one gives way to is closed right after accept,
// with no byte written. A request line must arrive within the peer request
// timeout of accept; then the request waits as long at most for its turn
// among the 16 requests decoded or handled at once (8 of them from one
// address). Its answer is counted in the request line budget in place of its
// line while it waits for its reader (a paired peer's is not). Observations
// that stream after their answer, and pairings that wait for the user, leave
// the request connections and are bounded by their own limits (64 terminal
// sessions and 64 companions at once; 256 pairings, the prompts shared out by
// PairingPrompts). A line that cannot be read gets no answer; one that is not
// a request gets "error" with the request id found in it (both looked for on
// a blocking worker when the line is long); everything else goes to its
// kind's handler (handlers.h).
//
// Accepting survives transient failures (no descriptors or memory left, an
// aborted connection): one line on standard error per run of failures, 100 ms
// between tries; the loop ends only when the node is released. Every
// connection's task is a member of the node's peer_connections, which the
// node's stop ends (stop_peer_listener).

#include <asio/awaitable.hpp>

#include <memory>

#include "task-transfer/node/node.h"

namespace orvel::transfer_peer {

// The accept loop on the node's bound listener (start_node's PeerListenerBody).
asio::awaitable<void> accept_peer_connections(std::shared_ptr<transfer_node::NodeRuntime> node);

}  // namespace orvel::transfer_peer
