#include "task-transfer/stores/stores.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "os/fd.h"
#include "os/files.h"
#include "task-transfer/protocol/base64.h"
#include "task-transfer/protocol/common.h"

namespace orvel::transfer_stores {

namespace tp = transfer_protocol;

namespace {

// Identity and store files are a few hundred bytes; anything this large is not one.
constexpr std::size_t kMaxRecordBytes = 16u << 20;

TransferError io_error(const std::string& what, const os::Error& e) {
  return tp::IoError{e.code, fmt::format("{}: {}", what, e.text())};
}

std::expected<void, TransferError> sync_dir(const std::string& dir) {
  auto fd = os::open(dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return std::unexpected(io_error("opening " + dir, fd.error()));
  if (::fsync(fd->get()) != 0) return std::unexpected(io_error("syncing " + dir, os::Error::last()));
  return {};
}

std::expected<void, TransferError> write_atomically(const std::string& path, std::string_view text,
                                                    const os::TempNamer& namer = os::unique_temp_path) {
  auto written = os::write_file_atomically(path, text, namer);
  if (!written) {
    const os::AtomicWriteError& e = written.error();
    return std::unexpected(tp::IoError{e.error.code, fmt::format("writing {}: {}", path, e.text())});
  }
  return {};
}

std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

}  // namespace

// ---------------------------------------------------------------- node identity

SecretKey random_secret_key() {
  if (sodium_init() < 0) std::abort();  // the system's random source is unusable
  SecretKey key;
  randombytes_buf(key.data(), key.size());
  return key;
}

std::string identity_file_path(const std::string& identity_dir, std::string_view peer_id) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(peer_id.data());
  return join(identity_dir, tp::base64_encode({bytes, peer_id.size()}, tp::Base64Form::UrlSafeUnpadded) + ".json");
}

std::expected<void, TransferError> write_identity(const std::string& identity_dir, std::string_view peer_id,
                                                  const SecretKey& key) {
  if (auto made = os::make_private_dir(identity_dir); !made) {
    return std::unexpected(io_error("creating " + identity_dir, made.error()));
  }
  const tp::StoredIdentity record{tp::base64_encode(key, tp::Base64Form::UrlSafeUnpadded)};
  return write_atomically(identity_file_path(identity_dir, peer_id), tp::record_file_text(record));
}

std::expected<SecretKey, TransferError> load_or_create_identity(const std::string& identity_dir,
                                                                std::string_view peer_id,
                                                                const KeySource& new_key) {
  const std::string path = identity_file_path(identity_dir, peer_id);
  auto text = os::read_regular_file(path, os::ReadLimits{.max_bytes = kMaxRecordBytes});
  // Only a file that is not there, or holds nothing, makes room for a new key:
  // an identity that could not be read this time is never replaced.
  const bool absent = !text ? text.error().code == ENOENT : tp::trim_white_space(*text).empty();
  if (!text && !absent) return std::unexpected(io_error("reading " + path, text.error()));
  if (absent) {
    SecretKey key = new_key();
    if (auto written = write_identity(identity_dir, peer_id, key); !written) {
      return std::unexpected(std::move(written.error()));
    }
    return key;
  }
  auto record = tp::read_record_file<tp::StoredIdentity>(*text);
  if (!record) return std::unexpected(TransferError::Json{std::move(record.error())});
  auto bytes = tp::base64_decode(record->secret_key, tp::Base64Form::UrlSafeUnpadded);
  if (!bytes) return std::unexpected(tp::CryptoError::base64(std::move(bytes.error())));
  if (bytes->size() != 32) return std::unexpected(tp::CryptoError::invalid_secret_key_length(bytes->size()));
  SecretKey key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

// ---------------------------------------------------------------- state stores

std::string store_file_name(std::string_view key) {
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest;
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(key.data()), key.size());
  return tp::hex_encode_lower(digest) + ".json";
}

std::expected<std::vector<StoreDir::Found>, TransferError> StoreDir::read_all() const {
  if (auto made = os::make_private_dir(dir_); !made) return std::unexpected(io_error("creating " + dir_, made.error()));
  std::error_code ec;
  std::filesystem::directory_iterator it(dir_, ec);
  if (ec) return std::unexpected(io_error("listing " + dir_, os::Error{ec.value()}));
  std::vector<Found> found;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::string path = join(dir_, name);
    if (name.ends_with(".tmp")) {
      // A write that a crash interrupted; the record it was replacing is intact.
      (void)::unlink(path.c_str());
      continue;
    }
    if (!name.ends_with(".json")) continue;
    auto text = os::read_regular_file(path, os::ReadLimits{.max_bytes = kMaxRecordBytes});
    if (!text) {
      if (text.error().code == ENOENT) continue;  // removed meanwhile
      return std::unexpected(io_error("reading " + path, text.error()));
    }
    found.push_back(Found{name, std::move(*text)});
  }
  if (ec) return std::unexpected(io_error("listing " + dir_, os::Error{ec.value()}));
  return found;
}

std::expected<void, TransferError> StoreDir::discard(const std::string& name) const {
  const std::string path = join(dir_, name);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(io_error("removing " + path, os::Error::last()));
  }
  return sync_dir(dir_);
}

std::expected<void, TransferError> StoreDir::write(std::string_view key, std::string_view text) const {
  if (auto made = os::make_private_dir(dir_); !made) return std::unexpected(io_error("creating " + dir_, made.error()));
  static std::atomic<std::uint64_t> counter{0};
  const std::string name = store_file_name(key);
  const os::TempNamer namer = [&](const std::string&, std::uint32_t) {
    return join(dir_, fmt::format(".{}.{}.{}.tmp", name, ::getpid(), counter.fetch_add(1)));
  };
  return write_atomically(join(dir_, name), text, namer);
}

std::expected<void, TransferError> StoreDir::remove(std::string_view key) const { return discard(store_file_name(key)); }

}  // namespace orvel::transfer_stores
