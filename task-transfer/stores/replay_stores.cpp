#include "task-transfer/stores/replay_stores.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "os/fd.h"
#include "os/files.h"
#include "task-transfer/crypto/digest.h"
#include "task-transfer/stores/files.h"

namespace orvel::transfer_stores {

namespace tp = transfer_protocol;

namespace {

// Records are a few hundred bytes (an incoming reservation carries its event's
// payload); anything larger is not one of ours.
constexpr std::size_t kMaxRecordBytes = 64u << 20;

enum class Store { Receipts, Outgoing, Incoming, Authenticated, Accepted };

std::string store_path(const ReplayStoreSettings& s, Store store) {
  static constexpr std::string_view kNames[] = {"receipts", "reservations", "incoming-reservations",
                                                "authenticated-peer-requests", "accepted-payloads"};
  return join_path(s.store_dir, kNames[static_cast<int>(store)]);
}

std::uint64_t now_ms(const ReplayStoreSettings& s) { return s.clock->wall_ms(); }

// Now less `created`, 0 for a time in the future.
std::uint64_t age_ms(std::uint64_t now, std::uint64_t created) { return now > created ? now - created : 0; }

void sync_dir(const std::string& dir) {
  if (auto fd = os::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC)) (void)::fsync(fd->get());
}

// Unlinks one record file (a missing one counts as removed), then syncs the
// directory, whose failure is ignored. Loading removes many and syncs once.
std::expected<void, TransferError> remove_file(const std::string& dir, std::string_view name, bool sync = true) {
  const std::string path = join_path(dir, name);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(TransferError(io_error("removing", path, os::Error::last())));
  }
  if (sync) sync_dir(dir);
  return {};
}

// The extension of a file name: after its last "." unless that is its first character.
std::string_view extension_of(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

template <class Record>
struct Loaded {
  std::string name;
  Record record;
};

// Removals while a store is opened are synced once, at its end.
template <class Table>
Table synced(const std::string& dir, Table table) {
  sync_dir(dir);
  return table;
}

// Reads a store's directory: records that read and sit under their own key's
// name, in listing order. Leftover temporary files, files that are not
// records and records under another name are deleted; a record file that
// cannot be read fails the load and stays. No directory: no records.
template <class Record, class KeyOf>
std::expected<std::vector<Loaded<Record>>, TransferError> load(const std::string& dir, KeyOf key_of) {
  std::vector<Loaded<Record>> out;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return out;
    return std::unexpected(TransferError(io_error("examining", dir, os::Error::last())));
  }
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(TransferError(io_error("listing", dir, os::Error{ec.value()})));
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::string_view ext = extension_of(name);
    if (ext == "tmp") {
      // A write that a crash interrupted; the record it was replacing is intact.
      (void)remove_file(dir, name, false);
      continue;
    }
    if (ext != "json") continue;
    const std::string path = join_path(dir, name);
    auto text = os::read_regular_file(path, os::ReadLimits{.max_bytes = kMaxRecordBytes});
    if (!text) {
      if (text.error().code == ENOENT) continue;  // removed meanwhile
      return std::unexpected(TransferError(io_error("reading", path, text.error())));
    }
    auto record = tp::read_record_file<Record>(*text);
    if (!record || replay_record_file_name(key_of(*record)) != name) {
      (void)remove_file(dir, name, false);
      continue;
    }
    out.push_back(Loaded<Record>{name, std::move(*record)});
  }
  if (ec) return std::unexpected(TransferError(io_error("listing", dir, os::Error{ec.value()})));
  // The removals above, and those the caller makes next, are made durable by
  // the caller's one sync (`synced`).
  return out;
}

std::expected<void, RecordWriteError> write_record(const ReplayStoreSettings& s, Store store, std::string_view key,
                                                   const std::string& text) {
  const std::string dir = store_path(s, store);
  // One counter for the five stores, from 1: two writes of this process never
  // share a temporary name.
  static std::atomic<std::uint64_t> counter{1};
  const std::string name = replay_record_file_name(key);
  const os::TempNamer namer = [&](const std::string&, std::uint32_t) {
    return join_path(dir, fmt::format(".{}.{}.{}.tmp", name, ::getpid(), counter.fetch_add(1)));
  };
  auto written = write_private_file(s.state_dir, dir, join_path(dir, name), text, namer);
  if (!written) return std::unexpected(RecordWriteError{TransferError(std::move(written.error().error)),
                                                        written.error().in_place});
  return {};
}

TransferError invalid_config(std::string text) { return TransferError(TransferError::InvalidConfig{std::move(text)}); }

}  // namespace

ReplayStoreSettings replay_store_paths(const std::string& state_dir, std::string_view node_id,
                                       std::chrono::milliseconds reservation_lifetime,
                                       std::chrono::milliseconds applied_receipt_retention,
                                       std::size_t max_unapplied_receipts, std::size_t max_retained_applied_receipts,
                                       std::size_t max_active_incoming_reservations) {
  ReplayStoreSettings s;
  s.state_dir = state_dir;
  s.store_dir = join_path(join_path(state_dir, "transfer-replay"), encoded_id(node_id));
  s.reservation_lifetime = reservation_lifetime;
  s.applied_receipt_retention = applied_receipt_retention;
  s.max_unapplied_receipts = max_unapplied_receipts;
  s.max_retained_applied_receipts = max_retained_applied_receipts;
  s.max_active_incoming_reservations = max_active_incoming_reservations;
  return s;
}

std::string replay_record_file_name(std::string_view key) { return transfer_crypto::sha256_hex(key) + ".json"; }

// ---------------------------------------------------------------- opening

std::expected<OutgoingReservationTable, TransferError> open_outgoing_reservation_store(
    const ReplayStoreSettings& s) {
  const std::string dir = store_path(s, Store::Outgoing);
  const std::uint64_t now = now_ms(s);
  const PendingClock::time_point steady_now = s.clock->steady();
  auto loaded = load<StoredOutgoingTransferReservation>(dir, [](const auto& r) { return r.transfer_id; });
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  OutgoingReservationTable table;
  for (auto& [name, record] : *loaded) {
    const std::uint64_t age = age_ms(now, record.created_at_unix_ms);
    if (age >= std::uint64_t(s.reservation_lifetime.count())) {
      (void)remove_file(dir, name, false);
      continue;
    }
    const auto since = std::chrono::milliseconds(age);
    const PendingClock::time_point added = steady_now.time_since_epoch() >= since ? steady_now - since : steady_now;
    std::string id = record.transfer_id;
    table.insert_or_assign(std::move(id), OutgoingReservation{std::move(record), std::nullopt, added});
  }
  return synced(dir, std::move(table));
}

std::expected<ReceiptTable, TransferError> open_receipt_store(const ReplayStoreSettings& s) {
  const std::string dir = store_path(s, Store::Receipts);
  const std::uint64_t now = now_ms(s);
  auto loaded = load<StoredImportCommitReceipt>(dir, [](const auto& r) { return r.transfer_id; });
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  std::vector<Loaded<StoredImportCommitReceipt>> unapplied, applied;
  for (auto& l : *loaded) {
    if (!l.record.applied) {
      unapplied.push_back(std::move(l));
    } else if (age_ms(now, l.record.created_at_unix_ms) < std::uint64_t(s.applied_receipt_retention.count())) {
      applied.push_back(std::move(l));
    } else {
      (void)remove_file(dir, l.name, false);
    }
  }
  if (unapplied.size() > s.max_unapplied_receipts) {
    return std::unexpected(invalid_config(fmt::format("replay store contains {} unapplied receipts, exceeding "
                                                      "configured maximum {}",
                                                      unapplied.size(), s.max_unapplied_receipts)));
  }
  std::stable_sort(applied.begin(), applied.end(), [](const auto& a, const auto& b) {
    return a.record.created_at_unix_ms > b.record.created_at_unix_ms;
  });
  ReceiptTable table;
  for (std::size_t i = 0; i < applied.size(); ++i) {
    if (i >= s.max_retained_applied_receipts) {
      (void)remove_file(dir, applied[i].name, false);
      continue;
    }
    std::string id = applied[i].record.transfer_id;
    table.insert_or_assign(std::move(id), ReceiptEntry{std::move(applied[i].record)});
  }
  for (auto& l : unapplied) {
    std::string id = l.record.transfer_id;
    table.insert_or_assign(std::move(id), ReceiptEntry{std::move(l.record)});
  }
  return synced(dir, std::move(table));
}

std::expected<IncomingReservationTable, TransferError> open_incoming_reservation_store(
    const ReplayStoreSettings& s) {
  const std::string dir = store_path(s, Store::Incoming);
  const std::uint64_t now = now_ms(s);
  auto loaded = load<StoredIncomingTransferReservation>(dir, [](const auto& r) { return r.transfer_id; });
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  IncomingReservationTable table;
  for (auto& [name, record] : *loaded) {
    if (!record.committed &&
        age_ms(now, record.created_at_unix_ms) >= std::uint64_t(s.reservation_lifetime.count())) {
      (void)remove_file(dir, name, false);
      continue;
    }
    std::string id = record.transfer_id;
    table.insert_or_assign(std::move(id), std::move(record));
  }
  return synced(dir, std::move(table));
}

std::expected<AuthenticatedRequestTable, TransferError> open_authenticated_request_store(
    const ReplayStoreSettings& s) {
  const std::string dir = store_path(s, Store::Authenticated);
  const std::uint64_t now = now_ms(s);
  auto loaded = load<StoredAuthenticatedPeerRequest>(dir, [](const auto& r) { return r.replay_key; });
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  AuthenticatedRequestTable table;
  for (auto& [name, record] : *loaded) {
    if (record.expires_at_unix_ms < now) {
      (void)remove_file(dir, name, false);
      continue;
    }
    table.insert_or_assign(std::move(record.replay_key), AuthenticatedRequestEntry{record.expires_at_unix_ms, true});
  }
  return synced(dir, std::move(table));
}

namespace {
// The last `maximum` payloads (the newest), the older dropped.
void keep_newest(std::vector<AcceptedPayload>& payloads, std::size_t maximum) {
  if (payloads.size() > maximum) payloads.erase(payloads.begin(), payloads.end() - std::ptrdiff_t(maximum));
}
}  // namespace

std::expected<AcceptedPayloadTable, TransferError> open_accepted_payload_store(const ReplayStoreSettings& s) {
  const std::string dir = store_path(s, Store::Accepted);
  auto loaded = load<StoredAcceptedPayloads>(dir, [](const auto& r) { return r.source_peer_id; });
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  AcceptedPayloadTable table;
  for (auto& [name, record] : *loaded) {
    keep_newest(record.payloads, s.max_accepted_payloads_per_source);
    std::string source = record.source_peer_id;
    table.insert_or_assign(std::move(source), std::move(record));
  }
  return synced(dir, std::move(table));
}

const AcceptedPayload* find_accepted_payload(const StoredAcceptedPayloads& record, std::string_view nonce) {
  auto found = std::ranges::find(record.payloads, nonce, &AcceptedPayload::nonce);
  return found == record.payloads.end() ? nullptr : &*found;
}

void add_accepted_payload(StoredAcceptedPayloads& record, AcceptedPayload payload, std::size_t maximum) {
  record.payloads.push_back(std::move(payload));
  keep_newest(record.payloads, maximum);
}

std::expected<void, TransferError> check_authenticated_request_count(const AuthenticatedRequestTable& table,
                                                                     std::size_t maximum) {
  if (table.size() <= maximum) return {};
  return std::unexpected(invalid_config(fmt::format(
      "replay store contains {} authenticated requests, exceeding configured maximum {}", table.size(), maximum)));
}

// ---------------------------------------------------------------- writing

std::expected<void, RecordWriteError> store_import_commit_receipt(const ReplayStoreSettings& s,
                                                                  const std::string& transfer_id,
                                                                  StoredImportCommitReceipt& receipt) {
  // The file's name comes from the key; a record naming another id would be
  // deleted as misplaced at the next start.
  receipt.transfer_id = transfer_id;
  return write_record(s, Store::Receipts, transfer_id, tp::record_file_text(receipt));
}

std::expected<void, TransferError> write_import_commit_receipt(const ReplayStoreSettings& s, ReceiptTable& table,
                                                               const std::string& transfer_id, ReceiptEntry entry) {
  auto written = store_import_commit_receipt(s, transfer_id, entry.receipt);
  return put_written(table, transfer_id, std::move(written), std::move(entry));
}

std::expected<void, TransferError> write_outgoing_reservation(const ReplayStoreSettings& s,
                                                              OutgoingReservationTable& table,
                                                              const std::string& transfer_id,
                                                              OutgoingReservation reservation) {
  reservation.stored.transfer_id = transfer_id;
  reservation.stored.created_at_unix_ms = now_ms(s);
  auto written = write_record(s, Store::Outgoing, transfer_id, tp::record_file_text(reservation.stored));
  return put_written(table, transfer_id, std::move(written), std::move(reservation));
}

std::expected<void, RecordWriteError> store_incoming_reservation(const ReplayStoreSettings& s,
                                                                 const std::string& transfer_id,
                                                                 StoredIncomingTransferReservation& reservation) {
  reservation.transfer_id = transfer_id;
  return write_record(s, Store::Incoming, transfer_id, tp::record_file_text(reservation));
}

std::expected<void, TransferError> write_incoming_reservation(const ReplayStoreSettings& s,
                                                              IncomingReservationTable& table,
                                                              const std::string& transfer_id,
                                                              StoredIncomingTransferReservation reservation) {
  auto written = store_incoming_reservation(s, transfer_id, reservation);
  return put_written(table, transfer_id, std::move(written), std::move(reservation));
}

std::expected<void, RecordWriteError> store_accepted_payloads(const ReplayStoreSettings& s,
                                                              const std::string& source_peer_id,
                                                              StoredAcceptedPayloads& record) {
  record.source_peer_id = source_peer_id;
  return write_record(s, Store::Accepted, source_peer_id, tp::record_file_text(record));
}

std::expected<void, RecordWriteError> record_authenticated_request(const ReplayStoreSettings& s,
                                                                   const std::string& replay_key,
                                                                   std::uint64_t expires_at_unix_ms) {
  const std::string text = tp::record_file_text(StoredAuthenticatedPeerRequest{replay_key, expires_at_unix_ms});
  return write_record(s, Store::Authenticated, replay_key, text);
}

// ---------------------------------------------------------------- removing

void delete_outgoing_reservation(const ReplayStoreSettings& s, std::string_view transfer_id) {
  (void)remove_file(store_path(s, Store::Outgoing), replay_record_file_name(transfer_id));
}
void forget_outgoing_reservation(const ReplayStoreSettings& s, std::string_view transfer_id) {
  (void)remove_file(store_path(s, Store::Outgoing), replay_record_file_name(transfer_id), false);
}
void delete_incoming_reservation(const ReplayStoreSettings& s, std::string_view transfer_id) {
  (void)remove_file(store_path(s, Store::Incoming), replay_record_file_name(transfer_id));
}
void delete_authenticated_request(const ReplayStoreSettings& s, std::string_view replay_key) {
  (void)remove_file(store_path(s, Store::Authenticated), replay_record_file_name(replay_key));
}
std::expected<void, TransferError> remove_outgoing_reservation_checked(const ReplayStoreSettings& s,
                                                                       std::string_view transfer_id) {
  return remove_file(store_path(s, Store::Outgoing), replay_record_file_name(transfer_id));
}
std::expected<void, TransferError> remove_incoming_reservation_checked(const ReplayStoreSettings& s,
                                                                       std::string_view transfer_id) {
  return remove_file(store_path(s, Store::Incoming), replay_record_file_name(transfer_id));
}

void prune_receipts(const ReplayStoreSettings& s, ReceiptTable& table) {
  const std::uint64_t now = now_ms(s);
  std::vector<std::pair<std::string, std::uint64_t>> applied;
  for (const auto& [id, entry] : table) {
    if (entry.receipt.applied) applied.emplace_back(id, entry.receipt.created_at_unix_ms);
  }
  std::stable_sort(applied.begin(), applied.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  const std::string dir = store_path(s, Store::Receipts);
  for (std::size_t position = 0; position < applied.size(); ++position) {
    const auto& [id, created] = applied[position];
    if (position >= s.max_retained_applied_receipts ||
        age_ms(now, created) >= std::uint64_t(s.applied_receipt_retention.count())) {
      table.erase(id);
      (void)remove_file(dir, replay_record_file_name(id));
    }
  }
}

void expire_incoming_reservations(const ReplayStoreSettings& s, IncomingReservationTable& table,
                                  const std::set<std::string>& kept) {
  const std::uint64_t now = now_ms(s);
  std::vector<std::string> expired;
  for (const auto& [id, r] : table) {
    if (!r.committed && age_ms(now, r.created_at_unix_ms) >= std::uint64_t(s.reservation_lifetime.count()) &&
        !kept.contains(id)) {
      expired.push_back(id);
    }
  }
  const std::string dir = store_path(s, Store::Incoming);
  for (const std::string& id : expired) {
    table.erase(id);
    (void)remove_file(dir, replay_record_file_name(id));
  }
}

}  // namespace orvel::transfer_stores
