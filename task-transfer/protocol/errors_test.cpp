#include "task-transfer/protocol/errors.h"

#include <gtest/gtest.h>

namespace orvel::transfer_protocol {
namespace {

TEST(ErrorForms, MessagesDiagnosticsAndCauses) {
  struct Case {
    TransferError error;
    const char* message;
    const char* diagnostic;
  };
  const Case cases[] = {
      {CryptoError::plaintext_too_large(10, 4), "crypto error: sealed payload plaintext is 10 bytes; maximum is 4",
       "Crypto(PlaintextTooLarge { actual: 10, maximum: 4 })"},
      {CryptoError(CryptoError::Kind::Decrypt), "crypto error: payload decryption failed", "Crypto(Decrypt)"},
      {CryptoError(CryptoError::Kind::KeyDerivation), "crypto error: shared key derivation failed",
       "Crypto(KeyDerivation)"},
      {CryptoError::invalid_nonce_length(12), "crypto error: invalid nonce length: expected 24 bytes, got 12",
       "Crypto(InvalidNonceLength(12))"},
      {CryptoError::unexpected_stream_sequence(3, 5), "crypto error: unexpected stream chunk sequence: expected 3, got 5",
       "Crypto(UnexpectedStreamSequence { expected: 3, actual: 5 })"},
      {CryptoError::allocation_budget_exceeded(64),
       "crypto error: sealed payload retained allocations exceed the 64-byte memory budget",
       "Crypto(AllocationBudgetExceeded { maximum: 64 })"},
      {CryptoError::json(json::Error{"missing field `version`", 1, 9}),
       "crypto error: json error: missing field `version` at line 1 column 9",
       R"(Crypto(Json(Error("missing field `version`", line: 1, column: 9))))"},
      {CryptoError::base64(Base64Error{"invalid symbol 61 at offset 43"}),
       "crypto error: base64 error: invalid symbol 61 at offset 43",
       R"(Crypto(Base64(Base64Error("invalid symbol 61 at offset 43"))))"},
      {PeerStoreError::peer_not_found("a\"b"), "peer store error: peer not found: a\"b",
       R"(PeerStore(PeerNotFound("a\"b")))"},
      {PeerStoreError::io(IoError::from_errno(ENOENT)), "peer store error: i/o error: No such file or directory",
       R"(PeerStore(Io(Os { code: 2, message: "No such file or directory" })))"},
      {RegistryError::invalid_peer_id(), "registry error: invalid peer id", "Registry(InvalidPeerId)"},
      {DiscoveryError::txt_entry_too_long("display_name", 263),
       "discovery error: TXT entry for display_name exceeds 255 bytes: 263",
       R"(Discovery(TxtEntryTooLong { key: "display_name", length: 263 }))"},
      {DiscoveryError(DiscoveryError::Kind::InvalidPeerId), "discovery error: invalid peer_id",
       "Discovery(InvalidPeerId)"},
      {DiscoveryError::missing_txt_field("public_key"), "discovery error: missing TXT field: public_key",
       R"(Discovery(MissingTxtField("public_key")))"},
      {DiscoveryError::invalid_protocol_version("-1"), "discovery error: invalid protocol_version: -1",
       R"(Discovery(InvalidProtocolVersion("-1")))"},
      {DiscoveryError::invalid_accepting_transfers("true"), "discovery error: invalid accepting_transfers flag: true",
       R"(Discovery(InvalidAcceptingTransfers("true")))"},
      {DiscoveryError(DiscoveryError::Kind::MissingAddress), "discovery error: resolved service is missing an address",
       "Discovery(MissingAddress)"},
      {TransferError::PeerRequestTimeout{"p", 5000}, "peer request to p timed out after 5000ms",
       R"(PeerRequestTimeout { peer_id: "p", timeout_ms: 5000 })"},
      {TransferError::Backpressure{"too many"}, "too many", R"(Backpressure("too many"))"},
      {TransferError::Protocol{"x"}, "protocol error: x", R"(Protocol("x"))"},
      {TransferError::InvalidConfig{"bad"}, "invalid runtime config: bad", R"(InvalidConfig("bad"))"},
      {TransferError::IncomingEventChannelClosed{}, "incoming event channel closed", "IncomingEventChannelClosed"},
      {TransferError::Json{json::Error{"expected value", 1, 1}}, "json error: expected value at line 1 column 1",
       R"(Json(Error("expected value", line: 1, column: 1)))"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.diagnostic(), c.diagnostic);
  }
  EXPECT_FALSE(CryptoError(CryptoError::Kind::Decrypt).cause().has_value());
  auto cause = CryptoError::json(json::Error{"x"}).cause();
  ASSERT_TRUE(cause.has_value());
  EXPECT_EQ(cause_message(*cause), "x");
  EXPECT_TRUE(TransferError(RegistryError::invalid_peer_id()).cause().has_value());
  EXPECT_FALSE(TransferError(TransferError::Protocol{"x"}).cause().has_value());
}

}  // namespace
}  // namespace orvel::transfer_protocol
