#pragma once

// The records of the transfer root's files: the node identity and the five
// replay-protected stores, one record per file. Read straight from a file's
// text (every error carries its position); written pretty (two spaces, ": "),
// every member every time, absent values as null, no line end after the "}".

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "json/record.h"
#include "task-transfer/protocol/common.h"
#include "task-transfer/protocol/peers.h"
#include "task-transfer/protocol/reading.h"

namespace orvel::transfer_protocol {

// The node's long-term X25519 secret key, 32 bytes in URL-safe base64 without
// padding. A secret: never logged or shown.
struct StoredIdentity {
  static constexpr std::string_view json_name = "StoredIdentity";
  std::string secret_key;
  bool operator==(const StoredIdentity&) const = default;
};
template <class V>
void fields(StoredIdentity& x, V& v) {
  v("secret_key", x.secret_key);
}

// An incoming transfer whose payload arrived; also the five keys of the
// "incoming_transfer_request" control event, whose tag it carries.
struct IncomingTransferEvent {
  static constexpr std::string_view json_name = "IncomingTransferEvent";
  static constexpr std::string_view json_tag = "incoming_transfer_request";
  std::string transfer_id;
  std::string source_peer_id;
  std::string source_task_id;
  std::optional<std::string> source_name;  // written as null when absent
  json::Value payload;                     // any value, null included
  bool operator==(const IncomingTransferEvent&) const = default;
};
template <class V>
void fields(IncomingTransferEvent& x, V& v) {
  v("transfer_id", x.transfer_id);
  v("source_peer_id", x.source_peer_id);
  v("source_task_id", x.source_task_id);
  v("source_name", x.source_name);
  v("payload", x.payload);
}

struct StoredImportCommitReceipt {
  static constexpr std::string_view json_name = "StoredImportCommitReceipt";
  std::string transfer_id;
  std::string target_peer_id;
  std::optional<PeerRegistryEntry> target_peer;
  std::optional<TransferTransport> transport;
  std::string source_task_id;
  std::string destination_local_task_id;
  std::optional<std::string> content_commitment;
  std::optional<std::string> destination_repo_id;
  std::uint64_t created_at_unix_ms = 0;
  bool applied = false;
  bool operator==(const StoredImportCommitReceipt&) const = default;
};
template <class V>
void fields(StoredImportCommitReceipt& x, V& v) {
  v("transfer_id", x.transfer_id);
  v("target_peer_id", x.target_peer_id);
  v("target_peer", x.target_peer, json::trailing);
  v("transport", x.transport, json::trailing);
  v("source_task_id", x.source_task_id);
  v("destination_local_task_id", x.destination_local_task_id);
  v("content_commitment", x.content_commitment, json::trailing);
  v("destination_repo_id", x.destination_repo_id, json::trailing);
  v("created_at_unix_ms", x.created_at_unix_ms);
  v("applied", x.applied);
}

struct StoredOutgoingTransferReservation {
  static constexpr std::string_view json_name = "StoredOutgoingTransferReservation";
  std::string transfer_id;
  std::string target_peer_id;
  std::string source_task_id;
  std::optional<PeerRegistryEntry> target_peer;
  std::optional<TransferTransport> transport;
  std::uint64_t created_at_unix_ms = 0;
  bool operator==(const StoredOutgoingTransferReservation&) const = default;
};
template <class V>
void fields(StoredOutgoingTransferReservation& x, V& v) {
  v("transfer_id", x.transfer_id);
  v("target_peer_id", x.target_peer_id);
  v("source_task_id", x.source_task_id);
  v("target_peer", x.target_peer, json::trailing);
  v("transport", x.transport, json::trailing);
  v("created_at_unix_ms", x.created_at_unix_ms);
}

struct StoredIncomingTransferReservation {
  static constexpr std::string_view json_name = "StoredIncomingTransferReservation";
  std::string transfer_id;
  std::string source_peer_id;
  std::string source_task_id;
  std::optional<TransferTransport> transport;
  std::uint64_t created_at_unix_ms = 0;
  bool committed = false;
  std::optional<IncomingTransferEvent> event;
  bool event_recorded = false;  // absent in a file: false
  std::optional<std::string> refused_reason;
  // Nonces of sealed payloads its source delivered for it, as files kept
  // them before the accepted-payloads store held them: node start moves them
  // there. By name only, never written anew, so files without the member
  // read as before. (Its initialiser lets aggregate initialisations leave it out.)
  std::optional<std::vector<std::string>> payload_nonces{};
  bool operator==(const StoredIncomingTransferReservation&) const = default;
};
template <class V>
void fields(StoredIncomingTransferReservation& x, V& v) {
  v("transfer_id", x.transfer_id);
  v("source_peer_id", x.source_peer_id);
  v("source_task_id", x.source_task_id);
  v("transport", x.transport, json::trailing);
  v("created_at_unix_ms", x.created_at_unix_ms);
  v("committed", x.committed);
  v("event", x.event, json::trailing);
  v("event_recorded", x.event_recorded, json::defaulted);
  v("refused_reason", x.refused_reason, json::trailing);
  v("payload_nonces", x.payload_nonces, json::named_only);
}

// A sealed payload a node accepted: its envelope's nonce (drawn afresh at
// every sealing, it names the payload) and the transfer it went to.
struct AcceptedPayload {
  static constexpr std::string_view json_name = "AcceptedPayload";
  std::string nonce;
  std::string transfer_id;
  bool operator==(const AcceptedPayload&) const = default;
};
template <class V>
void fields(AcceptedPayload& x, V& v) {
  v("nonce", x.nonce);
  v("transfer_id", x.transfer_id);
}

// The sealed payloads a node accepted from one source, oldest first: nothing
// in a payload names its transfer, so this is what keeps one from committing
// a later transfer of that source.
struct StoredAcceptedPayloads {
  static constexpr std::string_view json_name = "StoredAcceptedPayloads";
  std::string source_peer_id;
  std::vector<AcceptedPayload> payloads;
  bool operator==(const StoredAcceptedPayloads&) const = default;
};
template <class V>
void fields(StoredAcceptedPayloads& x, V& v) {
  v("source_peer_id", x.source_peer_id);
  v("payloads", x.payloads);
}

struct StoredAuthenticatedPeerRequest {
  static constexpr std::string_view json_name = "StoredAuthenticatedPeerRequest";
  std::string replay_key;
  std::uint64_t expires_at_unix_ms = 0;
  bool operator==(const StoredAuthenticatedPeerRequest&) const = default;
};
template <class V>
void fields(StoredAuthenticatedPeerRequest& x, V& v) {
  v("replay_key", x.replay_key);
  v("expires_at_unix_ms", x.expires_at_unix_ms);
}


// A file's whole text as its record: only white space may stand around the value.
template <class Record>
std::expected<Record, json::Error> read_record_file(std::string_view text) {
  return read_text<Record>(text);
}

// The pretty text of a record, as a file holds it (no line end after "}").
template <class Record>
std::string record_file_text(const Record& record) {
  std::string out;
  json::Writer w(out, json::Layout::Indented);
  encode(w, record);
  return out;
}

// Two lower-case hexadecimal digits per byte: {0, 15, 160, 255} -> "000fa0ff".
std::string hex_encode_lower(std::span<const std::uint8_t> bytes);

}  // namespace orvel::transfer_protocol
