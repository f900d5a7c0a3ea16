#include "task-transfer/protocol/control_request.h"

#include "task-transfer/protocol/reading.h"

namespace orvel::transfer_protocol {

std::string_view tag_of(const ControlRequest& request) {
  return json::tag_spec<ControlRequest>().names[request.value.index()];
}

const std::string& request_id_of(const ControlRequest& request) {
  return std::visit([](const auto& kind) -> const std::string& { return kind.request_id; }, request.value);
}

std::expected<ControlRequest, json::Error> parse_control_request(std::string_view line) {
  return read_tagged_line<ControlRequest>(line);
}

std::string control_request_to_json(const ControlRequest& request) { return compact_text(request); }

}  // namespace orvel::transfer_protocol
