#pragma once

// The replay-protected state stores: five directories of small records that
// keep transfers, import acknowledgments, sealed payloads and authenticated
// peer requests from being lost or applied twice across a restart.
//
//   <state dir>/transfer-replay/<encoded node id>/
//     receipts/                      StoredImportCommitReceipt by transfer_id
//     reservations/                  StoredOutgoingTransferReservation by transfer_id
//     incoming-reservations/         StoredIncomingTransferReservation by transfer_id
//     authenticated-peer-requests/   StoredAuthenticatedPeerRequest by replay_key
//     accepted-payloads/             StoredAcceptedPayloads by source_peer_id
//
// A record's file is "<lower-case hex SHA-256 of its key>.json", pretty JSON
// with every key (absent values null), written through ".<name>.<pid>.<n>.tmp",
// synced, renamed, the directory synced; 0600 in 0700 directories.
//
// Node start opens the five stores (in the order below) into in-memory tables;
// from then on the runtime keeps memory and disk in step with the writers here,
// which update the table with what the disk holds: on success, and also when
// only the directory sync after the rename failed (the new record is in place;
// the error is still returned). A record file that cannot be read fails the
// opening and is kept; only a file that was read and is not a record, or sits
// under another record's name, is deleted. All calls are synchronous file I/O.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "os/clock.h"
#include "task-transfer/protocol/errors.h"
#include "task-transfer/protocol/stored.h"
#include "task-transfer/stores/pending.h"

namespace orvel::transfer_stores {

using transfer_protocol::AcceptedPayload;
using transfer_protocol::StoredAcceptedPayloads;
using transfer_protocol::StoredAuthenticatedPeerRequest;
using transfer_protocol::StoredImportCommitReceipt;
using transfer_protocol::StoredIncomingTransferReservation;
using transfer_protocol::StoredOutgoingTransferReservation;
using transfer_protocol::TransferError;

struct ReplayStoreSettings {
  std::string state_dir;  // made private (0700) with every directory below it a write makes
  std::string store_dir;
  std::chrono::milliseconds reservation_lifetime{900'000};
  std::chrono::milliseconds applied_receipt_retention{2'592'000'000};
  std::size_t max_unapplied_receipts = 256;
  std::size_t max_retained_applied_receipts = 4096;
  std::size_t max_active_incoming_reservations = 256;
  // The sealed payloads remembered of one source, the oldest dropped beyond:
  // more than the transfers between two of one user's machines come to.
  std::size_t max_accepted_payloads_per_source = 4096;
  const os::Clock* clock = &os::system_clock();  // the wall clock of created_at and expiry
};

// The settings of one node; creates nothing.
ReplayStoreSettings replay_store_paths(const std::string& state_dir, std::string_view node_id,
                                       std::chrono::milliseconds reservation_lifetime,
                                       std::chrono::milliseconds applied_receipt_retention,
                                       std::size_t max_unapplied_receipts, std::size_t max_retained_applied_receipts,
                                       std::size_t max_active_incoming_reservations);

// "<lower-case hex SHA-256 of key>.json".
std::string replay_record_file_name(std::string_view key);

// ---------------------------------------------------------------- tables

struct ReceiptEntry {
  StoredImportCommitReceipt receipt;
  bool event_queued = false;   // memory only
  bool event_emitted = false;  // memory only
};
using ReceiptTable = std::unordered_map<std::string, ReceiptEntry>;

struct OutgoingReservation {
  StoredOutgoingTransferReservation stored;
  std::optional<std::string> pull_request_id;  // memory only
  PendingClock::time_point added_at;           // monotonic; loaded ones: now less their age
};
using OutgoingReservationTable = std::unordered_map<std::string, OutgoingReservation>;

using IncomingReservationTable = std::unordered_map<std::string, StoredIncomingTransferReservation>;

struct AuthenticatedRequestEntry {
  std::uint64_t expires_at_unix_ms = 0;
  bool persisted = false;
};
using AuthenticatedRequestTable = std::unordered_map<std::string, AuthenticatedRequestEntry>;

// Source peer id to the sealed payloads accepted from it.
using AcceptedPayloadTable = std::unordered_map<std::string, StoredAcceptedPayloads>;

// The payload of `record` with this nonce, if it was accepted.
const AcceptedPayload* find_accepted_payload(const StoredAcceptedPayloads& record, std::string_view nonce);
// Adds `payload` as the newest, dropping the oldest beyond `maximum`.
void add_accepted_payload(StoredAcceptedPayloads& record, AcceptedPayload payload, std::size_t maximum);

// ---------------------------------------------------------------- opening

// Outgoing reservations younger than the lifetime (older files removed).
std::expected<OutgoingReservationTable, TransferError> open_outgoing_reservation_store(
    const ReplayStoreSettings& settings);
// Unapplied receipts of any age (more than the maximum: InvalidConfig "replay
// store contains {} unapplied receipts, exceeding configured maximum {}"), and
// the newest applied ones younger than the retention, up to the retained count.
std::expected<ReceiptTable, TransferError> open_receipt_store(const ReplayStoreSettings& settings);
// Committed reservations of any age, uncommitted ones younger than the lifetime.
std::expected<IncomingReservationTable, TransferError> open_incoming_reservation_store(
    const ReplayStoreSettings& settings);
// Records that have not expired (expiring exactly now is kept), all persisted.
std::expected<AuthenticatedRequestTable, TransferError> open_authenticated_request_store(
    const ReplayStoreSettings& settings);

// Every source's accepted payloads, the newest up to the maximum.
std::expected<AcceptedPayloadTable, TransferError> open_accepted_payload_store(const ReplayStoreSettings& settings);

// Node start's limit on the loaded authenticated requests: InvalidConfig
// "replay store contains {} authenticated requests, exceeding configured maximum {}".
std::expected<void, TransferError> check_authenticated_request_count(const AuthenticatedRequestTable& table,
                                                                     std::size_t maximum);

// ---------------------------------------------------------------- writing

// Each writes one record durably and puts it into the table (see above).
std::expected<void, TransferError> write_import_commit_receipt(const ReplayStoreSettings& settings,
                                                               ReceiptTable& table, const std::string& transfer_id,
                                                               ReceiptEntry entry);
// Sets the record's transfer_id and created_at_unix_ms (now) first.
std::expected<void, TransferError> write_outgoing_reservation(const ReplayStoreSettings& settings,
                                                              OutgoingReservationTable& table,
                                                              const std::string& transfer_id,
                                                              OutgoingReservation reservation);
std::expected<void, TransferError> write_incoming_reservation(const ReplayStoreSettings& settings,
                                                              IncomingReservationTable& table,
                                                              const std::string& transfer_id,
                                                              StoredIncomingTransferReservation reservation);

// Records written from a blocking job while the table's lock is not held:
// `record_in_place` tells the caller whether the record is on disk although
// the write failed (put it into the table, or mark it persisted, then too).
struct RecordWriteError {
  TransferError error;
  bool record_in_place = false;
};
// A write whose record is on disk (also when only the directory sync failed)
// puts it into the table; the error is passed on either way.
template <class Table, class Entry>
std::expected<void, TransferError> put_written(Table& table, const std::string& key,
                                               std::expected<void, RecordWriteError> written, Entry entry) {
  if (written || written.error().record_in_place) table.insert_or_assign(key, std::move(entry));
  if (!written) return std::unexpected(std::move(written.error().error));
  return {};
}
std::expected<void, RecordWriteError> record_authenticated_request(const ReplayStoreSettings& settings,
                                                                   const std::string& replay_key,
                                                                   std::uint64_t expires_at_unix_ms);
// Set the record's transfer_id first.
std::expected<void, RecordWriteError> store_import_commit_receipt(const ReplayStoreSettings& settings,
                                                                  const std::string& transfer_id,
                                                                  StoredImportCommitReceipt& receipt);
std::expected<void, RecordWriteError> store_incoming_reservation(const ReplayStoreSettings& settings,
                                                                 const std::string& transfer_id,
                                                                 StoredIncomingTransferReservation& reservation);
// Sets the record's source_peer_id first.
std::expected<void, RecordWriteError> store_accepted_payloads(const ReplayStoreSettings& settings,
                                                              const std::string& source_peer_id,
                                                              StoredAcceptedPayloads& record);

// ---------------------------------------------------------------- removing

// Remove one record's file, ignoring every failure.
void delete_outgoing_reservation(const ReplayStoreSettings& settings, std::string_view transfer_id);
// The same without syncing the directory, for a reservation that a durable
// receipt replaces: node start drops a reservation that has a receipt, so a
// removal a crash undoes is made again there.
void forget_outgoing_reservation(const ReplayStoreSettings& settings, std::string_view transfer_id);
void delete_incoming_reservation(const ReplayStoreSettings& settings, std::string_view transfer_id);
void delete_authenticated_request(const ReplayStoreSettings& settings, std::string_view replay_key);
// Remove one record's file; a missing file is success, other failures Io.
std::expected<void, TransferError> remove_outgoing_reservation_checked(const ReplayStoreSettings& settings,
                                                                       std::string_view transfer_id);
std::expected<void, TransferError> remove_incoming_reservation_checked(const ReplayStoreSettings& settings,
                                                                       std::string_view transfer_id);

// Applied receipts beyond the newest `max_retained_applied_receipts`, or as old
// as the retention, leave the table and the disk; unapplied ones never do.
void prune_receipts(const ReplayStoreSettings& settings, ReceiptTable& table);
// Uncommitted reservations as old as the lifetime leave the table and the
// disk, but for those `kept` (being written meanwhile).
void expire_incoming_reservations(const ReplayStoreSettings& settings, IncomingReservationTable& table,
                                  const std::set<std::string>& kept = {});

}  // namespace orvel::transfer_stores
