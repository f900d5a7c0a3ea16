#pragma once

// The peer listener: accepts other nodes' connections on the node's peer port
// and serves one request per connection. At most 32 request connections are
// open at once, 16 of them from one remote address; when all 32 places are
// taken, a connection from an address holding fewer places than another takes
// the place of one of that other's connections not yet served (shares.h);
// else it is closed right after accept, with no byte written. A request line
// must arrive within the peer request timeout of accept; then the request
// waits as long at most for its turn among the 16 requests decoded or handled
// at once (8 of them from one address). Observations that stream after their
// answer leave the request connections and are bounded by their own limits
// (64 terminal sessions and 64 companions at once). A line that cannot be read
// gets no answer; one that is not a request gets "error" with the request id
// found in it (both looked for on a blocking worker when the line is long);
// everything else goes to its kind's handler (handlers.h).
//
// Accepting survives transient failures (no descriptors or memory left, an
// aborted connection): one line on standard error per run of failures, 100 ms
// between tries; the loop ends only when the node is released.

#include <asio/awaitable.hpp>

#include <memory>

#include "task-transfer/node/node.h"

namespace orvel::transfer_peer {

// The accept loop on the node's bound listener (start_node's PeerListenerBody).
asio::awaitable<void> accept_peer_connections(std::shared_ptr<transfer_node::NodeRuntime> node);

}  // namespace orvel::transfer_peer
