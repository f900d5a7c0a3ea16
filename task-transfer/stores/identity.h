#pragma once

// The node identity: the long-term X25519 key pair of one peer id, kept in
// "<state dir>/transfer-identities/<encoded peer id>.json" as
//
//   {
//     "secret_key": "<43 characters, URL-safe base64 without padding>"
//   }
//
// The file is the node's secret: written only when there is none (missing, or
// nothing but white space), atomically and privately (0600 in a 0700
// directory), never replaced because a read failed.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "task-transfer/crypto/keys.h"
#include "task-transfer/protocol/errors.h"

namespace orvel::transfer_stores {

using transfer_crypto::NodeKeyPair;
using transfer_crypto::SecretKey;
using transfer_protocol::TransferError;

// Where new secret keys come from (the system's random source; tests pass their own).
using KeySource = std::function<SecretKey()>;

std::string identity_dir(const std::string& state_dir);
// "<identity dir>/<encoded peer id>.json".
std::string identity_file_path(const std::string& state_dir, std::string_view peer_id);

// Loads the identity of `peer_id`, creating it when the file is missing or
// blank. Errors: a file that cannot be read (Io; the file is left alone), one
// that is not the record (Json), a key that does not decode to 32 bytes
// (InvalidConfig with the key's error text), a failed write (Io).
std::expected<NodeKeyPair, TransferError> load_or_create_transfer_identity(
    const std::string& state_dir, std::string_view peer_id,
    const KeySource& new_key = transfer_crypto::random_secret_key);

// Writes the identity file (replacing one that is there).
std::expected<void, TransferError> write_transfer_identity(const std::string& state_dir, std::string_view peer_id,
                                                           const SecretKey& key);

}  // namespace orvel::transfer_stores
