// Any line read as a control request: no crash, and an accepted request is
// written and read back to the same request and the same text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "task-transfer/protocol/control_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvel::transfer_protocol;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  (void)extract_request_id(line);
  auto request = parse_control_request(line);
  if (!request) {
    if (request.error().text().empty()) std::abort();
    return 0;
  }
  const std::string text = control_request_to_json(*request);
  auto again = parse_control_request(text);
  if (!again || !(*again == *request) || control_request_to_json(*again) != text) std::abort();
  return 0;
}
