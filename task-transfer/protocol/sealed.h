#pragma once

// The records that carry what a recipient needs to open a sealed payload: the
// sealed JSON envelope (travelling as the text of a "sealed_payload" string)
// and the header of an encrypted artifact stream. Only their form is checked
// here; the opener checks versions, lengths and decryption.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "json/json.h"
#include "json/record.h"
#include "task-transfer/protocol/common.h"

namespace orvel::transfer_protocol {

// Read straight from the envelope text: unknown members refused, and the three
// strings taken as they stand (an escape in one fails with "a borrowed string").
// The views point into the text read, which must outlive them.
struct BorrowedSealedJsonEnvelope {
  static constexpr std::string_view json_name = "BorrowedSealedJsonEnvelope";
  static constexpr json::RecordOptions json_options{.deny_unknown_fields = true};
  std::uint32_t version = 0;
  std::string_view ephemeral_public_key;
  std::string_view nonce_b64;
  std::string_view ciphertext_b64;
  bool operator==(const BorrowedSealedJsonEnvelope&) const = default;
};
template <class V>
void fields(BorrowedSealedJsonEnvelope& x, V& v) {
  v("version", x.version);
  v("ephemeral_public_key", x.ephemeral_public_key, json::with<Borrowed>);
  v("nonce_b64", x.nonce_b64, json::with<Borrowed>);
  v("ciphertext_b64", x.ciphertext_b64, json::with<Borrowed>);
}
std::expected<BorrowedSealedJsonEnvelope, json::Error> read_sealed_envelope(std::string_view text);
// {"version":1,"ephemeral_public_key":"K","nonce_b64":"N","ciphertext_b64":"C"}
std::string sealed_envelope_text(const BorrowedSealedJsonEnvelope& envelope);

// The "stream_header" of a fetch_transfer_artifact answer. Read from the
// answer's buffered members: unknown members are skipped.
struct SealedStreamHeader {
  static constexpr std::string_view json_name = "SealedStreamHeader";
  std::uint32_t version = 0;
  std::string ephemeral_public_key;
  std::string nonce_prefix_b64;
  bool operator==(const SealedStreamHeader&) const = default;
};
template <class V>
void fields(SealedStreamHeader& x, V& v) {
  v("version", x.version);
  v("ephemeral_public_key", x.ephemeral_public_key);
  v("nonce_prefix_b64", x.nonce_prefix_b64);
}

}  // namespace orvel::transfer_protocol
