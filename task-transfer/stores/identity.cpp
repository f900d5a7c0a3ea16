#include "task-transfer/stores/identity.h"

#include <cerrno>

#include "os/files.h"
#include "task-transfer/protocol/stored.h"
#include "task-transfer/stores/files.h"

namespace orvel::transfer_stores {

namespace tp = transfer_protocol;
namespace tc = transfer_crypto;

namespace {
// An identity file is a few dozen bytes; anything this large is not one.
constexpr std::size_t kMaxIdentityBytes = 1u << 20;
}  // namespace

std::string identity_dir(const std::string& state_dir) { return join_path(state_dir, "transfer-identities"); }

std::string identity_file_path(const std::string& state_dir, std::string_view peer_id) {
  return encoded_json_path(identity_dir(state_dir), peer_id);
}

std::expected<void, TransferError> write_transfer_identity(const std::string& state_dir, std::string_view peer_id,
                                                           const SecretKey& key) {
  tp::StoredIdentity record{tc::encode_secret_key(key)};
  std::string text = tp::record_file_text(record);
  auto written = write_private_file(state_dir, identity_dir(state_dir), identity_file_path(state_dir, peer_id), text,
                                    os::unique_temp_path);
  // The key's text is wiped from both buffers whatever happened.
  tc::detail::wipe(text.data(), text.size());
  tc::detail::wipe(record.secret_key.data(), record.secret_key.size());
  if (!written) return std::unexpected(TransferError(std::move(written.error().error)));
  return {};
}

std::expected<NodeKeyPair, TransferError> load_or_create_transfer_identity(const std::string& state_dir,
                                                                           std::string_view peer_id,
                                                                           const KeySource& new_key) {
  const std::string path = identity_file_path(state_dir, peer_id);
  auto text = os::read_regular_file(path, os::ReadLimits{.max_bytes = kMaxIdentityBytes, .own_only = true});
  // Only a file that is not there, or holds nothing, makes room for a new key:
  // an identity that could not be read this time is never replaced.
  if (!text && text.error().code != ENOENT) return std::unexpected(TransferError(io_error("reading", path, text.error())));
  if (!text || tp::trim_white_space(*text).empty()) {
    const NodeKeyPair pair = NodeKeyPair::from_secret(new_key());
    if (auto written = write_transfer_identity(state_dir, peer_id, pair.secret_key); !written) {
      return std::unexpected(std::move(written.error()));
    }
    return pair;
  }
  auto record = tp::read_record_file<tp::StoredIdentity>(*text);
  tc::detail::wipe(text->data(), text->size());
  if (!record) return std::unexpected(TransferError(TransferError::Json{std::move(record.error())}));
  auto key = tc::decode_secret_key(record->secret_key);
  tc::detail::wipe(record->secret_key.data(), record->secret_key.size());
  if (!key) return std::unexpected(TransferError(TransferError::InvalidConfig{key.error().message()}));
  return NodeKeyPair::from_secret(*key);
}

}  // namespace orvel::transfer_stores
