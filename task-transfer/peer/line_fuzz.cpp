// The listener's line path: the bytes of one connection, handed to the line
// reader in chunks of the sizes a reader could deliver, then the decoding of
// the line or the request id salvaged from it. The first byte chooses the
// bounds (the listener's, or a small copy of them that the fuzzer can reach
// past) and the chunk sizes. Whatever the bytes: no crash, a line that is
// accepted is within its limit, UTF-8 and whole, showed its type within the
// untyped limit (or fits it) whatever the chunks, the incremental type scan
// agrees with a scan of the whole line, and a request that decodes writes back
// to a text that decodes to the same request.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "os/utf8.h"
#include "task-transfer/peer/line.h"
#include "task-transfer/protocol/common.h"
#include "task-transfer/protocol/peer_request.h"

namespace {

using namespace orvel::transfer_peer;

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr TypeLimit kSmall[] = {{"submit_transfer_payload", 1024}, {"observe_companion", 64}};
const LineBounds kSmallBounds{"peer request", 64, 256, kSmall};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t control = data[0];
  const LineBounds& bounds = (control & 1) ? kSmallBounds : peer_request_bounds();
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  // Chunk sizes from 1 byte to a whole read, cycling through a few set by the control byte.
  const std::size_t sizes[] = {1u + (control >> 1 & 7u), kReadBuffer, 3u + (control >> 4), 17};
  LineAssembler line(bounds);
  std::size_t turn = 0;
  std::optional<std::string> got;
  bool refused = false;
  while (!rest.empty()) {
    auto taken = line.feed(rest.substr(0, sizes[turn++ % 4]));
    if (!taken) {
      refused = true;
      break;
    }
    check(*taken <= rest.size());
    rest.remove_prefix(*taken);
    if (line.complete()) {
      auto whole = line.take();
      if (!whole) {
        refused = true;
        break;
      }
      got = std::move(*whole);
      break;
    }
  }
  if (!got && !refused) {
    auto ended = line.end_of_stream();
    check(ended.has_value() == (size == 1));
    return 0;
  }
  if (!got) return 0;

  check(got->find('\n') == std::string::npos);
  check(orvel::os::is_valid_utf8(*got));
  TypeScan incremental;
  std::optional<std::string> seen;
  for (std::size_t n = 0; n <= got->size(); n += 1 + n / 2) {
    if (auto t = incremental.scan(std::string_view(*got).substr(0, n))) seen = std::string(*t);
  }
  if (auto t = incremental.scan(*got)) seen = std::string(*t);
  const auto whole = peek_request_type(*got);
  check(seen == whole);
  check(got->size() <= bounds.limit_for(whole));
  // The type showed within the bytes the untyped limit allows, whatever the chunks.
  check(got->size() <= bounds.untyped + 1 || peek_request_type(std::string_view(*got).substr(0, bounds.untyped + 2)));

  auto request = orvel::transfer_protocol::parse_peer_request(orvel::os::trim_white_space(*got));
  if (!request) {
    (void)orvel::transfer_protocol::extract_request_id(*got);
    return 0;
  }
  auto again = orvel::transfer_protocol::parse_peer_request(orvel::transfer_protocol::peer_request_to_json(*request));
  check(again.has_value() && *again == *request);
  return 0;
}
