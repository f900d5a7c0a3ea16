#pragma once

// The transfer root's files: the node identity and the replay-protected state
// stores, one record per file.
//
// Nothing here is ever lost to a passing failure: a file that cannot be read is
// reported, never taken for absent, deleted or overwritten; every file is
// written whole through a temporary file, synced and renamed (0600 in a 0700
// directory), so a crash leaves the old record or the new one.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "task-transfer/protocol/errors.h"
#include "task-transfer/protocol/stored.h"

namespace orvel::transfer_stores {

using transfer_protocol::TransferError;

// ---------------------------------------------------------------- node identity

// The node's static secret key.
using SecretKey = std::array<std::uint8_t, 32>;
// Where new secret keys come from (the system's random source by default).
using KeySource = std::function<SecretKey()>;
SecretKey random_secret_key();

// "<identity dir>/<peer id in URL-safe base64 without padding>.json".
std::string identity_file_path(const std::string& identity_dir, std::string_view peer_id);

// Loads the node identity, creating one only when the file does not exist (or
// holds nothing but white space). Any other read failure is an error and the
// file is left as it is; so is a file whose record or key does not read
// ("base64 error: {}", "invalid secret key length: expected 32 bytes, got {}").
std::expected<SecretKey, TransferError> load_or_create_identity(const std::string& identity_dir,
                                                                std::string_view peer_id,
                                                                const KeySource& new_key = random_secret_key);

// Writes the identity file atomically (0600, in a 0700 directory).
std::expected<void, TransferError> write_identity(const std::string& identity_dir, std::string_view peer_id,
                                                  const SecretKey& key);

// ---------------------------------------------------------------- state stores

// The name of a record's file: the lower-case hex SHA-256 of its key, ".json".
std::string store_file_name(std::string_view key);

// One store directory (0700). Its records are files named after their keys.
class StoreDir {
 public:
  explicit StoreDir(std::string dir) : dir_(std::move(dir)) {}
  const std::string& path() const { return dir_; }

  // Creates the directory, deletes leftover temporary files, and reads every
  // ".json" file with `read`: a file that reads but does not parse, or whose
  // name is not the one its record's key gives, is deleted; a file that cannot
  // be read fails the opening (and stays), so that a passing I/O error never
  // loses a replay record or a receipt.
  template <class Record>
  std::expected<std::vector<Record>, TransferError> open(std::string (*key_of)(const Record&)) const;

  // Replaces the record's file: ".{name}.{pid}.{n}.tmp", synced, renamed.
  std::expected<void, TransferError> write(std::string_view key, std::string_view text) const;
  // Removes the record's file; one already gone is no error.
  std::expected<void, TransferError> remove(std::string_view key) const;

 private:
  struct Found {
    std::string name;
    std::string text;
  };
  // Prepares the directory and reads its record files (see open()).
  std::expected<std::vector<Found>, TransferError> read_all() const;
  // Deletes one file that does not hold a valid record.
  std::expected<void, TransferError> discard(const std::string& name) const;

  std::string dir_;
};

template <class Record>
std::expected<std::vector<Record>, TransferError> StoreDir::open(std::string (*key_of)(const Record&)) const {
  auto files = read_all();
  if (!files) return std::unexpected(std::move(files.error()));
  std::vector<Record> records;
  records.reserve(files->size());
  for (Found& f : *files) {
    auto record = transfer_protocol::read_record_file<Record>(f.text);
    if (!record || store_file_name(key_of(*record)) != f.name) {
      if (auto s = discard(f.name); !s) return std::unexpected(std::move(s.error()));
      continue;
    }
    records.push_back(std::move(*record));
  }
  return records;
}

}  // namespace orvel::transfer_stores
