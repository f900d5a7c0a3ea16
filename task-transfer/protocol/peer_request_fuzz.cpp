// Any line read as a peer request: no crash, and an accepted request is
// written and read back to the same request and the same text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "task-transfer/protocol/peer_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvel::transfer_protocol;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto request = parse_peer_request(line);
  if (!request) {
    if (request.error().text().empty()) std::abort();
    return 0;
  }
  const std::string text = peer_request_to_json(*request);
  auto again = parse_peer_request(text);
  if (!again || !(*again == *request) || peer_request_to_json(*again) != text) std::abort();
  return 0;
}
