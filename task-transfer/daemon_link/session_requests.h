#pragma once

// The owner's side of a peer's session requests, once the request's payload
// has been opened and checked: the fields bound to that payload, the
// requester's protocol version gate, the daemon directory; then an input or
// a resize is the control to take into the session's input queue (with its
// place in the initiator's order), an observation the daemon's.
//
//   auto admitted = co_await admit_session_request(request, payload, version_of_requester, config.daemon_dir);
//   auto opened = co_await open_session_observation(request, payload, version_of_requester, config.daemon_dir);
//   // answer "observe_session", then serve_observation(stream, std::move(opened->daemon), ...)
//
// The version is asked for only when the gate is reached, so a refused
// binding stays the answer. Arguments are taken by value: a call may start
// after the caller's temporaries are gone.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "json/value.h"
#include "task-transfer/daemon_link/daemon_link.h"
#include "task-transfer/protocol/peer_request.h"

namespace orvel::transfer_daemon_link {

using transfer_protocol::PeerRequest;

// The requester's advertised protocol version, or why it is not known.
using VersionLookup = std::function<asio::awaitable<std::expected<std::uint32_t, TransferError>>()>;

// A request's key for the session's input queue.
struct AdmittedControl {
  PeerTerminalControl control;
  std::optional<transfer_protocol::InputOrder> order;
};
using Admission = asio::awaitable<std::expected<AdmittedControl, TransferError>>;

// One input: refused to requesters of version 4 and below (they lack the
// submission and control flags).
Admission admit_session_request(PeerRequest::SendSessionInput request, json::Value payload,
                                VersionLookup requester_version, std::string daemon_dir);
// One resize; no version gate.
Admission admit_session_request(PeerRequest::ResizeSession request, json::Value payload,
                                VersionLookup requester_version, std::string daemon_dir);

// The start of an observation: refused to a requester of version 4 exactly
// (its terminal controls carry no submission or control semantics).
asio::awaitable<std::expected<OpenedObservation, TransferError>> open_session_observation(
    PeerRequest::ObserveSession request, json::Value payload, VersionLookup requester_version,
    std::string daemon_dir);

}  // namespace orvel::transfer_daemon_link
