#include "task-transfer/protocol/errors.h"

#include <cstring>

#include <fmt/format.h>

#include "json/read.h"

namespace orvel::transfer_protocol {

namespace {
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;
}  // namespace

IoError IoError::from_errno(int err) { return IoError{err, std::strerror(err)}; }

std::string IoError::diagnostic() const {
  if (code == 0) return fmt::format("Custom {{ message: {} }}", json::debug_quote(message));
  return fmt::format("Os {{ code: {}, message: {} }}", code, json::debug_quote(message));
}

std::string Base64Error::diagnostic() const { return fmt::format("Base64Error({})", json::debug_quote(message)); }

std::string json_error_diagnostic(const json::Error& e) {
  return fmt::format("Error({}, line: {}, column: {})", json::debug_quote(e.message), e.line, e.column);
}

std::string cause_message(const ErrorCause& cause) {
  return std::visit(Overload{[](const IoError& e) { return e.message; },
                             [](const json::Error& e) { return e.text(); },
                             [](const Base64Error& e) { return e.message; }},
                    cause);
}

namespace {
std::string cause_diagnostic(const ErrorCause& cause) {
  return std::visit(Overload{[](const IoError& e) { return e.diagnostic(); },
                             [](const json::Error& e) { return json_error_diagnostic(e); },
                             [](const Base64Error& e) { return e.diagnostic(); }},
                    cause);
}
}  // namespace

// ---------------------------------------------------------------- CryptoError

std::string CryptoError::message() const {
  switch (kind_) {
    case Kind::Json: return fmt::format("json error: {}", cause_message(*cause_));
    case Kind::Base64: return fmt::format("base64 error: {}", cause_message(*cause_));
    case Kind::UnsupportedVersion: return fmt::format("unsupported sealed payload version: {}", a_);
    case Kind::InvalidNonceLength: return fmt::format("invalid nonce length: expected 24 bytes, got {}", a_);
    case Kind::InvalidCiphertextLength: return fmt::format("invalid ciphertext length: {}", a_);
    case Kind::CiphertextEncodingTooLarge:
      return fmt::format("ciphertext base64 encoding is {} bytes; maximum is {}", a_, b_);
    case Kind::InvalidPaddedBase64Length: return fmt::format("invalid padded base64 length: {}", a_);
    case Kind::PlaintextTooLarge: return fmt::format("sealed payload plaintext is {} bytes; maximum is {}", a_, b_);
    case Kind::AllocationBudgetExceeded:
      return fmt::format("sealed payload retained allocations exceed the {}-byte memory budget", a_);
    case Kind::AllocationFailed: return "could not reserve bounded sealed payload allocation";
    case Kind::InvalidPublicKeyLength: return fmt::format("invalid public key length: expected 32 bytes, got {}", a_);
    case Kind::InvalidEncodedPublicKeyLength:
      return fmt::format("invalid encoded public key length: expected 43 bytes, got {}", a_);
    case Kind::InvalidEncodedNonceLength:
      return fmt::format("invalid encoded nonce length: expected 32 bytes, got {}", a_);
    case Kind::InvalidSecretKeyLength: return fmt::format("invalid secret key length: expected 32 bytes, got {}", a_);
    case Kind::KeyDerivation: return "shared key derivation failed";
    case Kind::Encrypt: return "payload encryption failed";
    case Kind::Decrypt: return "payload decryption failed";
    case Kind::UnsupportedStreamVersion: return fmt::format("unsupported sealed stream version: {}", a_);
    case Kind::InvalidStreamNoncePrefixLength:
      return fmt::format("invalid stream nonce prefix length: expected 16 bytes, got {}", a_);
    case Kind::UnexpectedStreamSequence:
      return fmt::format("unexpected stream chunk sequence: expected {}, got {}", a_, b_);
    case Kind::StreamSequenceExhausted: return "stream chunk sequence exhausted";
  }
  std::abort();
}

std::string CryptoError::diagnostic() const {
  switch (kind_) {
    case Kind::Json: return fmt::format("Json({})", cause_diagnostic(*cause_));
    case Kind::Base64: return fmt::format("Base64({})", cause_diagnostic(*cause_));
    case Kind::UnsupportedVersion: return fmt::format("UnsupportedVersion({})", a_);
    case Kind::InvalidNonceLength: return fmt::format("InvalidNonceLength({})", a_);
    case Kind::InvalidCiphertextLength: return fmt::format("InvalidCiphertextLength({})", a_);
    case Kind::CiphertextEncodingTooLarge:
      return fmt::format("CiphertextEncodingTooLarge {{ actual: {}, maximum: {} }}", a_, b_);
    case Kind::InvalidPaddedBase64Length: return fmt::format("InvalidPaddedBase64Length({})", a_);
    case Kind::PlaintextTooLarge: return fmt::format("PlaintextTooLarge {{ actual: {}, maximum: {} }}", a_, b_);
    case Kind::AllocationBudgetExceeded: return fmt::format("AllocationBudgetExceeded {{ maximum: {} }}", a_);
    case Kind::AllocationFailed: return "AllocationFailed";
    case Kind::InvalidPublicKeyLength: return fmt::format("InvalidPublicKeyLength({})", a_);
    case Kind::InvalidEncodedPublicKeyLength: return fmt::format("InvalidEncodedPublicKeyLength({})", a_);
    case Kind::InvalidEncodedNonceLength: return fmt::format("InvalidEncodedNonceLength({})", a_);
    case Kind::InvalidSecretKeyLength: return fmt::format("InvalidSecretKeyLength({})", a_);
    case Kind::KeyDerivation: return "KeyDerivation";
    case Kind::Encrypt: return "Encrypt";
    case Kind::Decrypt: return "Decrypt";
    case Kind::UnsupportedStreamVersion: return fmt::format("UnsupportedStreamVersion({})", a_);
    case Kind::InvalidStreamNoncePrefixLength: return fmt::format("InvalidStreamNoncePrefixLength({})", a_);
    case Kind::UnexpectedStreamSequence:
      return fmt::format("UnexpectedStreamSequence {{ expected: {}, actual: {} }}", a_, b_);
    case Kind::StreamSequenceExhausted: return "StreamSequenceExhausted";
  }
  std::abort();
}

std::optional<ErrorCause> CryptoError::cause() const { return cause_; }

// ---------------------------------------------------------------- PeerStoreError, RegistryError

std::string PeerStoreError::message() const {
  switch (kind_) {
    case Kind::Io: return fmt::format("i/o error: {}", cause_message(*cause_));
    case Kind::Json: return fmt::format("json error: {}", cause_message(*cause_));
    case Kind::PeerNotFound: return fmt::format("peer not found: {}", peer_id_);
  }
  std::abort();
}

std::string PeerStoreError::diagnostic() const {
  switch (kind_) {
    case Kind::Io: return fmt::format("Io({})", cause_diagnostic(*cause_));
    case Kind::Json: return fmt::format("Json({})", cause_diagnostic(*cause_));
    case Kind::PeerNotFound: return fmt::format("PeerNotFound({})", json::debug_quote(peer_id_));
  }
  std::abort();
}

std::string RegistryError::message() const {
  switch (kind_) {
    case Kind::Io: return fmt::format("i/o error: {}", cause_message(*cause_));
    case Kind::Json: return fmt::format("json error: {}", cause_message(*cause_));
    case Kind::InvalidPeerId: return "invalid peer id";
  }
  std::abort();
}

std::string RegistryError::diagnostic() const {
  switch (kind_) {
    case Kind::Io: return fmt::format("Io({})", cause_diagnostic(*cause_));
    case Kind::Json: return fmt::format("Json({})", cause_diagnostic(*cause_));
    case Kind::InvalidPeerId: return "InvalidPeerId";
  }
  std::abort();
}

// ---------------------------------------------------------------- DiscoveryError

std::string DiscoveryError::message() const {
  switch (kind_) {
    case Kind::MissingTxtField: return fmt::format("missing TXT field: {}", text_);
    case Kind::InvalidPeerId: return "invalid peer_id";
    case Kind::InvalidDisplayName: return "invalid display_name";
    case Kind::InvalidPublicKey: return "invalid public_key";
    case Kind::InvalidProtocolVersion: return fmt::format("invalid protocol_version: {}", text_);
    case Kind::InvalidAcceptingTransfers: return fmt::format("invalid accepting_transfers flag: {}", text_);
    case Kind::MissingAddress: return "resolved service is missing an address";
    case Kind::TxtEntryTooLong: return fmt::format("TXT entry for {} exceeds 255 bytes: {}", text_, length_);
    case Kind::Responder: return text_;
  }
  std::abort();
}

std::string DiscoveryError::diagnostic() const {
  const auto q = [](const std::string& s) { return json::debug_quote(s); };
  switch (kind_) {
    case Kind::MissingTxtField: return fmt::format("MissingTxtField({})", q(text_));
    case Kind::InvalidPeerId: return "InvalidPeerId";
    case Kind::InvalidDisplayName: return "InvalidDisplayName";
    case Kind::InvalidPublicKey: return "InvalidPublicKey";
    case Kind::InvalidProtocolVersion: return fmt::format("InvalidProtocolVersion({})", q(text_));
    case Kind::InvalidAcceptingTransfers: return fmt::format("InvalidAcceptingTransfers({})", q(text_));
    case Kind::MissingAddress: return "MissingAddress";
    case Kind::TxtEntryTooLong: return fmt::format("TxtEntryTooLong {{ key: {}, length: {} }}", q(text_), length_);
    case Kind::Responder: return fmt::format("Responder({})", q(text_));
  }
  std::abort();
}

// ---------------------------------------------------------------- TransferError

std::string TransferError::message() const {
  using T = TransferError;
  return std::visit(
      Overload{
          [](const T::Io& e) { return fmt::format("i/o error: {}", e.error.message); },
          [](const T::Json& e) { return fmt::format("json error: {}", e.error.text()); },
          [](const T::Registry& e) { return fmt::format("registry error: {}", e.error.message()); },
          [](const T::PeerStore& e) { return fmt::format("peer store error: {}", e.error.message()); },
          [](const T::Crypto& e) { return fmt::format("crypto error: {}", e.error.message()); },
          [](const T::InvalidConfig& e) { return fmt::format("invalid runtime config: {}", e.text); },
          [](const T::PeerNotFound& e) { return fmt::format("peer not found: {}", e.peer_id); },
          [](const T::Protocol& e) { return fmt::format("protocol error: {}", e.text); },
          [](const T::Backpressure& e) { return e.text; },
          [](const T::PeerRequestTimeout& e) {
            return fmt::format("peer request to {} timed out after {}ms", e.peer_id, e.timeout_ms);
          },
          [](const T::Discovery& e) { return fmt::format("discovery error: {}", e.error.message()); },
          [](const T::IncomingEventChannelClosed&) { return std::string("incoming event channel closed"); },
      },
      value);
}

std::string TransferError::diagnostic() const {
  using T = TransferError;
  const auto q = [](const std::string& s) { return json::debug_quote(s); };
  return std::visit(
      Overload{
          [](const T::Io& e) { return fmt::format("Io({})", e.error.diagnostic()); },
          [](const T::Json& e) { return fmt::format("Json({})", json_error_diagnostic(e.error)); },
          [](const T::Registry& e) { return fmt::format("Registry({})", e.error.diagnostic()); },
          [](const T::PeerStore& e) { return fmt::format("PeerStore({})", e.error.diagnostic()); },
          [](const T::Crypto& e) { return fmt::format("Crypto({})", e.error.diagnostic()); },
          [&](const T::InvalidConfig& e) { return fmt::format("InvalidConfig({})", q(e.text)); },
          [&](const T::PeerNotFound& e) { return fmt::format("PeerNotFound({})", q(e.peer_id)); },
          [&](const T::Protocol& e) { return fmt::format("Protocol({})", q(e.text)); },
          [&](const T::Backpressure& e) { return fmt::format("Backpressure({})", q(e.text)); },
          [&](const T::PeerRequestTimeout& e) {
            return fmt::format("PeerRequestTimeout {{ peer_id: {}, timeout_ms: {} }}", q(e.peer_id), e.timeout_ms);
          },
          [](const T::Discovery& e) { return fmt::format("Discovery({})", e.error.diagnostic()); },
          [](const T::IncomingEventChannelClosed&) { return std::string("IncomingEventChannelClosed"); },
      },
      value);
}

std::optional<TransferError::Cause> TransferError::cause() const {
  using T = TransferError;
  return std::visit(Overload{
                        [](const T::Io& e) -> std::optional<Cause> { return e.error; },
                        [](const T::Json& e) -> std::optional<Cause> { return e.error; },
                        [](const T::Registry& e) -> std::optional<Cause> { return e.error; },
                        [](const T::PeerStore& e) -> std::optional<Cause> { return e.error; },
                        [](const T::Crypto& e) -> std::optional<Cause> { return e.error; },
                        [](const auto&) -> std::optional<Cause> { return std::nullopt; },
                    },
                    value);
}

std::string_view peer_refusal_text(std::string_view peer_message) {
  constexpr std::string_view kPrefix = "protocol error: ";
  if (peer_message.starts_with(kPrefix)) peer_message.remove_prefix(kPrefix.size());
  return peer_message;
}

TransferError peer_refusal(std::string_view peer_message) {
  return TransferError::Protocol{std::string(peer_refusal_text(peer_message))};
}

}  // namespace orvel::transfer_protocol
