#include "task-transfer/protocol/sealed.h"

#include "task-transfer/protocol/reading.h"

namespace orvel::transfer_protocol {

std::expected<BorrowedSealedJsonEnvelope, json::Error> read_sealed_envelope(std::string_view text) {
  return read_text<BorrowedSealedJsonEnvelope>(text);
}

std::string sealed_envelope_text(const BorrowedSealedJsonEnvelope& envelope) {
  return compact_text(envelope, envelope.ephemeral_public_key.size() + envelope.nonce_b64.size() +
                                    envelope.ciphertext_b64.size() + 80);
}

}  // namespace orvel::transfer_protocol
