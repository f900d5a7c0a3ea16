#include "task-transfer/protocol/stored.h"

#include "task-transfer/protocol/reading.h"

namespace orvel::transfer_protocol {



std::string hex_encode_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xf];
  }
  return out;
}

}  // namespace orvel::transfer_protocol
