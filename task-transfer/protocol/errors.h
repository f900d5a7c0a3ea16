#pragma once

// The task transfer service's error values. Each offers three things: its
// message (what a user or a peer reads), its diagnostic form (the kind's name
// with its values, shown when the program ends with an error) and its cause
// (the wrapped error of the kinds that wrap one).
//
//   CryptoError::plaintext_too_large(10, 4).message()    "sealed payload plaintext is 10 bytes; maximum is 4"
//   CryptoError::plaintext_too_large(10, 4).diagnostic() "PlaintextTooLarge { actual: 10, maximum: 4 }"
//   TransferError{PeerStoreError::peer_not_found("p")}.diagnostic()  "PeerStore(PeerNotFound(\"p\"))"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "json/error.h"

namespace orvel::transfer_protocol {

// An operating-system error: errno and the system's text for it, or a text of
// our own (code 0).
struct IoError {
  int code = 0;
  std::string message;
  static IoError from_errno(int err);
  std::string diagnostic() const;  // Os { code: 2, message: "No such file or directory" }
  bool operator==(const IoError&) const = default;
};

// A base64 text that does not decode.
struct Base64Error {
  std::string message;
  std::string diagnostic() const;  // Base64Error("...")
  bool operator==(const Base64Error&) const = default;
};

// One wrapped cause, for the chain of causes.
using ErrorCause = std::variant<IoError, json::Error, Base64Error>;
std::string cause_message(const ErrorCause& cause);
// The JSON reader's own form: Error("missing field `x`", line: 1, column: 5).
std::string json_error_diagnostic(const json::Error& e);

class CryptoError {
 public:
  enum class Kind : std::uint8_t {
    Json,
    Base64,
    UnsupportedVersion,
    InvalidNonceLength,
    InvalidCiphertextLength,
    CiphertextEncodingTooLarge,
    InvalidPaddedBase64Length,
    PlaintextTooLarge,
    AllocationBudgetExceeded,
    AllocationFailed,
    InvalidPublicKeyLength,
    InvalidEncodedPublicKeyLength,
    InvalidEncodedNonceLength,
    InvalidSecretKeyLength,
    KeyDerivation,
    Encrypt,
    Decrypt,
    UnsupportedStreamVersion,
    InvalidStreamNoncePrefixLength,
    UnexpectedStreamSequence,
    StreamSequenceExhausted,
  };

  static CryptoError json(json::Error e) { return CryptoError(Kind::Json, std::move(e)); }
  static CryptoError base64(Base64Error e) { return CryptoError(Kind::Base64, std::move(e)); }
  static CryptoError unsupported_version(std::uint32_t v) { return CryptoError(Kind::UnsupportedVersion, v); }
  static CryptoError invalid_nonce_length(std::uint64_t n) { return CryptoError(Kind::InvalidNonceLength, n); }
  static CryptoError invalid_ciphertext_length(std::uint64_t n) {
    return CryptoError(Kind::InvalidCiphertextLength, n);
  }
  static CryptoError ciphertext_encoding_too_large(std::uint64_t actual, std::uint64_t maximum) {
    return CryptoError(Kind::CiphertextEncodingTooLarge, actual, maximum);
  }
  static CryptoError invalid_padded_base64_length(std::uint64_t n) {
    return CryptoError(Kind::InvalidPaddedBase64Length, n);
  }
  static CryptoError plaintext_too_large(std::uint64_t actual, std::uint64_t maximum) {
    return CryptoError(Kind::PlaintextTooLarge, actual, maximum);
  }
  static CryptoError allocation_budget_exceeded(std::uint64_t maximum) {
    return CryptoError(Kind::AllocationBudgetExceeded, maximum);
  }
  static CryptoError invalid_public_key_length(std::uint64_t n) {
    return CryptoError(Kind::InvalidPublicKeyLength, n);
  }
  static CryptoError invalid_encoded_public_key_length(std::uint64_t n) {
    return CryptoError(Kind::InvalidEncodedPublicKeyLength, n);
  }
  static CryptoError invalid_encoded_nonce_length(std::uint64_t n) {
    return CryptoError(Kind::InvalidEncodedNonceLength, n);
  }
  static CryptoError invalid_secret_key_length(std::uint64_t n) {
    return CryptoError(Kind::InvalidSecretKeyLength, n);
  }
  static CryptoError unsupported_stream_version(std::uint32_t v) {
    return CryptoError(Kind::UnsupportedStreamVersion, v);
  }
  static CryptoError invalid_stream_nonce_prefix_length(std::uint64_t n) {
    return CryptoError(Kind::InvalidStreamNoncePrefixLength, n);
  }
  static CryptoError unexpected_stream_sequence(std::uint64_t expected, std::uint64_t actual) {
    return CryptoError(Kind::UnexpectedStreamSequence, expected, actual);
  }
  // Kinds without values: AllocationFailed, KeyDerivation, Encrypt, Decrypt,
  // StreamSequenceExhausted.
  explicit CryptoError(Kind kind) : kind_(kind) {}

  Kind kind() const { return kind_; }
  std::string message() const;
  std::string diagnostic() const;
  std::optional<ErrorCause> cause() const;
  bool operator==(const CryptoError&) const = default;

 private:
  CryptoError(Kind kind, ErrorCause cause) : kind_(kind), cause_(std::move(cause)) {}
  CryptoError(Kind kind, std::uint64_t a, std::uint64_t b = 0) : kind_(kind), a_(a), b_(b) {}
  Kind kind_;
  std::optional<ErrorCause> cause_;
  std::uint64_t a_ = 0, b_ = 0;
};

// The trusted-peer store's error.
class PeerStoreError {
 public:
  enum class Kind : std::uint8_t { Io, Json, PeerNotFound };
  static PeerStoreError io(IoError e) { return PeerStoreError(Kind::Io, std::move(e), {}); }
  static PeerStoreError json(json::Error e) { return PeerStoreError(Kind::Json, std::move(e), {}); }
  static PeerStoreError peer_not_found(std::string peer_id) {
    return PeerStoreError(Kind::PeerNotFound, std::nullopt, std::move(peer_id));
  }
  Kind kind() const { return kind_; }
  std::string message() const;
  std::string diagnostic() const;
  std::optional<ErrorCause> cause() const { return cause_; }
  bool operator==(const PeerStoreError&) const = default;

 private:
  PeerStoreError(Kind kind, std::optional<ErrorCause> cause, std::string peer_id)
      : kind_(kind), cause_(std::move(cause)), peer_id_(std::move(peer_id)) {}
  Kind kind_;
  std::optional<ErrorCause> cause_;
  std::string peer_id_;
};

// The shared peer registry's error.
class RegistryError {
 public:
  enum class Kind : std::uint8_t { Io, Json, InvalidPeerId };
  static RegistryError io(IoError e) { return RegistryError(Kind::Io, std::move(e)); }
  static RegistryError json(json::Error e) { return RegistryError(Kind::Json, std::move(e)); }
  static RegistryError invalid_peer_id() { return RegistryError(Kind::InvalidPeerId, std::nullopt); }
  Kind kind() const { return kind_; }
  std::string message() const;
  std::string diagnostic() const;
  std::optional<ErrorCause> cause() const { return cause_; }
  bool operator==(const RegistryError&) const = default;

 private:
  RegistryError(Kind kind, std::optional<ErrorCause> cause) : kind_(kind), cause_(std::move(cause)) {}
  Kind kind_;
  std::optional<ErrorCause> cause_;
};

// A peer id, TXT property or resolved mDNS service that is not acceptable.
class DiscoveryError {
 public:
  enum class Kind : std::uint8_t {
    MissingTxtField,
    InvalidPeerId,
    InvalidDisplayName,
    InvalidPublicKey,
    InvalidProtocolVersion,
    InvalidAcceptingTransfers,
    MissingAddress,
    TxtEntryTooLong,
    Responder,  // the mDNS responder failed (its own text)
  };
  static DiscoveryError responder(std::string text) { return DiscoveryError(Kind::Responder, std::move(text)); }
  static DiscoveryError missing_txt_field(std::string key) { return DiscoveryError(Kind::MissingTxtField, std::move(key)); }
  static DiscoveryError invalid_protocol_version(std::string text) {
    return DiscoveryError(Kind::InvalidProtocolVersion, std::move(text));
  }
  static DiscoveryError invalid_accepting_transfers(std::string text) {
    return DiscoveryError(Kind::InvalidAcceptingTransfers, std::move(text));
  }
  static DiscoveryError txt_entry_too_long(std::string key, std::uint64_t length) {
    return DiscoveryError(Kind::TxtEntryTooLong, std::move(key), length);
  }
  // Kinds without values: InvalidPeerId, InvalidDisplayName, InvalidPublicKey, MissingAddress.
  explicit DiscoveryError(Kind kind) : kind_(kind) {}

  Kind kind() const { return kind_; }
  std::string message() const;
  std::string diagnostic() const;  // TxtEntryTooLong { key: "display_name", length: 263 }
  bool operator==(const DiscoveryError&) const = default;

 private:
  DiscoveryError(Kind kind, std::string text, std::uint64_t length = 0)
      : kind_(kind), text_(std::move(text)), length_(length) {}
  Kind kind_;
  std::string text_;
  std::uint64_t length_ = 0;
};

// The runtime error of orvel-task-transfer.
struct TransferError {
  struct Io { IoError error; bool operator==(const Io&) const = default; };
  struct Json { json::Error error; bool operator==(const Json&) const = default; };
  struct Registry { RegistryError error; bool operator==(const Registry&) const = default; };
  struct PeerStore { PeerStoreError error; bool operator==(const PeerStore&) const = default; };
  struct Crypto { CryptoError error; bool operator==(const Crypto&) const = default; };
  struct InvalidConfig { std::string text; bool operator==(const InvalidConfig&) const = default; };
  struct PeerNotFound { std::string peer_id; bool operator==(const PeerNotFound&) const = default; };
  struct Protocol { std::string text; bool operator==(const Protocol&) const = default; };
  struct Backpressure { std::string text; bool operator==(const Backpressure&) const = default; };
  struct PeerRequestTimeout {
    std::string peer_id;
    std::uint64_t timeout_ms = 0;
    bool operator==(const PeerRequestTimeout&) const = default;
  };
  struct Discovery { DiscoveryError error; bool operator==(const Discovery&) const = default; };
  struct IncomingEventChannelClosed { bool operator==(const IncomingEventChannelClosed&) const = default; };

  using Variant = std::variant<Io, Json, Registry, PeerStore, Crypto, InvalidConfig, PeerNotFound, Protocol,
                               Backpressure, PeerRequestTimeout, Discovery, IncomingEventChannelClosed>;
  Variant value;

  TransferError(IoError e) : value(Io{std::move(e)}) {}                      // NOLINT: implicit by design
  TransferError(RegistryError e) : value(Registry{std::move(e)}) {}          // NOLINT
  TransferError(PeerStoreError e) : value(PeerStore{std::move(e)}) {}        // NOLINT
  TransferError(CryptoError e) : value(Crypto{std::move(e)}) {}              // NOLINT
  TransferError(DiscoveryError e) : value(Discovery{std::move(e)}) {}        // NOLINT
  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  TransferError(T&& v) : value(std::forward<T>(v)) {}  // NOLINT

  std::string message() const;
  std::string diagnostic() const;
  // The wrapped error of Io, Json, Registry, PeerStore and Crypto.
  using Cause = std::variant<IoError, json::Error, RegistryError, PeerStoreError, CryptoError>;
  std::optional<Cause> cause() const;
  bool operator==(const TransferError&) const = default;
};

// A protocol error with its text.
inline TransferError protocol_error(std::string text) { return TransferError::Protocol{std::move(text)}; }

// A peer's "error" answer as the node that asked reports it: a protocol error
// around the peer's message. Most refusals already read "protocol error: {}"
// on the peer; that prefix is not written twice.
//   peer_refusal("protocol error: transfer artifact exceeds ...").message()
//     == "protocol error: transfer artifact exceeds ..."
//   peer_refusal("pairing request was not accepted").message()
//     == "protocol error: pairing request was not accepted"
TransferError peer_refusal(std::string_view peer_message);
// The text such a protocol error carries.
std::string_view peer_refusal_text(std::string_view peer_message);

}  // namespace orvel::transfer_protocol
