#include "task-transfer/protocol/control_response.h"

#include "task-transfer/protocol/reading.h"

namespace orvel::transfer_protocol {

std::string control_response_to_json(const ControlResponse& response) { return compact_text(response); }

std::expected<ControlResponse, json::Error> parse_control_response(std::string_view line) {
  return read_tagged_line<ControlResponse>(line);
}

}  // namespace orvel::transfer_protocol
