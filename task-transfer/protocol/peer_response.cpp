#include "task-transfer/protocol/peer_response.h"

#include <fmt/format.h>

#include "task-transfer/protocol/reading.h"

namespace orvel::transfer_protocol {

std::string_view tag_of(const PeerResponse& response) {
  return json::tag_spec<PeerResponse>().names[response.value.index()];
}

const std::string& request_id_of(const PeerResponse& response) {
  return std::visit([](const auto& kind) -> const std::string& { return kind.request_id; }, response.value);
}

std::expected<PeerResponse, json::Error> parse_peer_response(std::string_view line) {
  return read_tagged_line<PeerResponse>(line);
}

std::string peer_response_to_json(const PeerResponse& response, std::size_t reserve) {
  return compact_text(response, reserve);
}

std::uint64_t peer_response_json_size(const PeerResponse& response) {
  json::Writer counter{json::Writer::CountBytes{}};
  encode(counter, response);
  return counter.count();
}

std::string debug_text(const PeerResponse& response) { return json::debug_text(response); }

std::string unexpected_response_error(std::string_view operation, const PeerResponse& response) {
  return fmt::format("unexpected response while handling {}: {}", operation, debug_text(response));
}

std::expected<PeerResponse::TaskSnapshot, std::string> take_task_snapshot(PeerResponse response,
                                                                          std::string_view asked_peer_id,
                                                                          std::string_view request_id) {
  if (auto* error = std::get_if<PeerResponse::Error>(&response.value)) {
    return std::unexpected(fmt::format("peer {} rejected task snapshot request: {}", asked_peer_id, error->message));
  }
  auto* snapshot = std::get_if<PeerResponse::TaskSnapshot>(&response.value);
  if (snapshot == nullptr) return std::unexpected(unexpected_response_error("task snapshot", response));
  if (snapshot->request_id != request_id) {
    return std::unexpected(fmt::format("peer {} returned task snapshot request id {} for {}", asked_peer_id,
                                       snapshot->request_id, request_id));
  }
  if (snapshot->peer_id != asked_peer_id) {
    return std::unexpected(
        fmt::format("peer {} returned task snapshot for mismatched peer {}", asked_peer_id, snapshot->peer_id));
  }
  return std::move(*snapshot);
}

std::expected<void, std::string> take_observe_session(const PeerResponse& response, std::string_view request_id,
                                                      std::string_view session_id) {
  auto taken = take_answer<PeerResponse::ObserveSession>(response, request_id, "observe-session");
  if (!taken) return std::unexpected(std::move(taken.error()));
  if (taken->session_id != session_id) return std::unexpected(unexpected_response_error("observe-session", response));
  return {};
}

}  // namespace orvel::transfer_protocol
