#include "task-transfer/protocol/peer_request.h"

#include "task-transfer/protocol/reading.h"

namespace orvel::transfer_protocol {

std::string_view tag_of(const PeerRequest& request) { return json::tag_spec<PeerRequest>().names[request.value.index()]; }

const std::string& request_id_of(const PeerRequest& request) {
  return std::visit([](const auto& kind) -> const std::string& { return kind.request_id; }, request.value);
}

std::expected<PeerRequest, json::Error> parse_peer_request(std::string_view line, std::size_t values_limit) {
  return read_tagged_line<PeerRequest>(line, values_limit);
}

std::string peer_request_to_json(const PeerRequest& request) { return compact_text(request); }

}  // namespace orvel::transfer_protocol
