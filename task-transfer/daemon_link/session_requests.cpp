#include "task-transfer/daemon_link/session_requests.h"

#include <fmt/format.h>

#include <utility>

#include "task-transfer/protocol/binding.h"

namespace orvel::transfer_daemon_link {

namespace {

using transfer_protocol::bind_member;
using Checked = std::expected<void, TransferError>;

using transfer_protocol::protocol_error;

// The key's order, when its requester numbered it, is the sealed one.
Checked bind_order(const json::Value& payload, const std::optional<transfer_protocol::InputOrder>& order) {
  if (!order && !payload.find("input_order")) return {};
  return bind_member(payload, "input_order", order);
}

Checked daemon_configured(const std::string& daemon_dir) {
  if (daemon_dir.empty()) return std::unexpected(protocol_error("daemon directory is not configured"));
  return {};
}

}  // namespace

Admission admit_session_request(PeerRequest::SendSessionInput r, json::Value payload, VersionLookup requester_version,
                                std::string daemon_dir) {
  Checked bound = bind_member(payload, "session_id", r.session_id);
  if (bound) bound = bind_member(payload, "data", r.data);
  if (!bound) co_return std::unexpected(std::move(bound.error()));
  auto version = co_await requester_version();
  if (!version) co_return std::unexpected(std::move(version.error()));
  if (*version <= 4) {
    co_return std::unexpected(protocol_error(fmt::format(
        "peer {} uses task-transfer protocol v{} without explicit terminal submission/control semantics; upgrade "
        "the peer before sending terminal input",
        r.requester_peer_id, *version)));
  }
  bound = bind_member(payload, "submission_boundary", r.submission_boundary);
  if (bound) bound = bind_member(payload, "control_input", r.control_input);
  if (bound) bound = bind_order(payload, r.input_order);
  if (bound) bound = daemon_configured(daemon_dir);
  if (!bound) co_return std::unexpected(std::move(bound.error()));
  co_return AdmittedControl{
      PeerTerminalControl{PeerTerminalControl::Input{std::move(r.session_id), std::move(r.data), r.submission_boundary,
                                                     r.control_input, std::nullopt}},
      std::move(r.input_order)};
}

Admission admit_session_request(PeerRequest::ResizeSession r, json::Value payload, VersionLookup,
                                std::string daemon_dir) {
  Checked bound = bind_member(payload, "session_id", r.session_id);
  if (bound) bound = bind_member(payload, "cols", r.cols);
  if (bound) bound = bind_member(payload, "rows", r.rows);
  if (bound) bound = bind_order(payload, r.input_order);
  if (bound) bound = daemon_configured(daemon_dir);
  if (!bound) co_return std::unexpected(std::move(bound.error()));
  co_return AdmittedControl{
      PeerTerminalControl{PeerTerminalControl::Resize{std::move(r.session_id), r.cols, r.rows, std::nullopt}},
      std::move(r.input_order)};
}

asio::awaitable<std::expected<OpenedObservation, TransferError>> open_session_observation(
    PeerRequest::ObserveSession r, json::Value payload, VersionLookup requester_version, std::string daemon_dir) {
  Checked bound = bind_member(payload, "session_id", r.session_id);
  if (!bound) co_return std::unexpected(std::move(bound.error()));
  auto version = co_await requester_version();
  if (!version) co_return std::unexpected(std::move(version.error()));
  if (*version == 4) {
    co_return std::unexpected(protocol_error(fmt::format(
        "peer {} uses task-transfer protocol v{} duplex terminal control without explicit submission/control "
        "semantics; upgrade the peer before observing terminal sessions",
        r.requester_peer_id, *version)));
  }
  if (bound = daemon_configured(daemon_dir); !bound) co_return std::unexpected(std::move(bound.error()));
  co_return co_await open_observation(std::move(daemon_dir), std::move(r.session_id));
}

}  // namespace orvel::transfer_daemon_link
