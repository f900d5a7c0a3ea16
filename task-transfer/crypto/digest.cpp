#include "task-transfer/crypto/digest.h"

#include <sodium.h>

#include "task-transfer/crypto/keys.h"
#include "task-transfer/protocol/stored.h"

namespace orvel::transfer_crypto {

Sha256 sha256(std::span<const std::uint8_t> bytes) {
  ensure_sodium();
  Sha256 out;
  crypto_hash_sha256(out.data(), bytes.data(), bytes.size());
  return out;
}

Sha256 sha256(std::string_view text) {
  return sha256({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

std::string sha256_hex(std::string_view text) { return transfer_protocol::hex_encode_lower(sha256(text)); }

}  // namespace orvel::transfer_crypto
