// Any line read as a peer answer: no crash; an accepted answer is written and
// read back to the same answer and text, and has a debug form.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "task-transfer/protocol/peer_response.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvel::transfer_protocol;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto response = parse_peer_response(line);
  if (!response) {
    if (response.error().text().empty()) std::abort();
    return 0;
  }
  const std::string text = peer_response_to_json(*response);
  auto again = parse_peer_response(text);
  if (!again || !(*again == *response) || peer_response_to_json(*again) != text) std::abort();
  if (debug_text(*response).empty()) std::abort();
  return 0;
}
