#include "task-transfer/stores/trusted_peers.h"

#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "os/files.h"
#include "task-transfer/crypto/digest.h"
#include "task-transfer/crypto/labels.h"
#include "task-transfer/stores/files.h"

namespace orvel::transfer_stores {

namespace tp = transfer_protocol;

namespace {
constexpr std::size_t kMaxStoreBytes = 64u << 20;

// Read-modify-write of a trusted-peers file is one step for this process.
std::mutex& store_mutex() {
  static std::mutex m;
  return m;
}

std::string parent_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}
}  // namespace

std::string trusted_peers_path(const std::string& state_dir, std::string_view local_peer_id) {
  return encoded_json_path(join_path(state_dir, "trusted-peers"), local_peer_id);
}

std::expected<std::vector<PeerRecord>, PeerStoreError> read_trusted_peers(const std::string& path) {
  // Trust is only taken from a file of this user's.
  auto text = os::read_regular_file(path, os::ReadLimits{.max_bytes = kMaxStoreBytes, .own_only = true});
  if (!text) {
    if (text.error().code == ENOENT) return std::vector<PeerRecord>{};
    return std::unexpected(PeerStoreError::io(io_error("reading", path, text.error())));
  }
  if (tp::trim_white_space(*text).empty()) return std::vector<PeerRecord>{};
  auto peers = tp::read_trusted_peers(*text);
  if (!peers) return std::unexpected(PeerStoreError::json(std::move(peers.error())));
  return std::move(*peers);
}

std::expected<std::vector<PeerRecord>, PeerStoreError> list_trusted_peers(const std::string& path) {
  auto peers = read_trusted_peers(path);
  if (!peers) return peers;
  std::erase_if(*peers, [](const PeerRecord& p) { return p.revoked_at.has_value(); });
  return peers;
}

std::expected<void, PeerStoreError> write_trusted_peer_record(const std::string& path,
                                                              const std::vector<PeerRecord>& peers) {
  // "<state dir>/trusted-peers/<file>" (trusted_peers_path): the state
  // directory is private too.
  const std::string dir = parent_of(path);
  auto written = write_private_file(parent_of(dir), dir, path, tp::trusted_peers_text(peers),
                                    timestamped_temp_namer("peer-store"));
  if (!written) return std::unexpected(PeerStoreError::io(std::move(written.error().error)));
  return {};
}

std::expected<void, PeerStoreError> store_trusted_peer(const std::string& path, const PeerRecord& peer) {
  std::lock_guard lock(store_mutex());
  auto peers = read_trusted_peers(path);
  if (!peers) return std::unexpected(std::move(peers.error()));
  auto it = std::find_if(peers->begin(), peers->end(), [&](const PeerRecord& p) { return p.peer_id == peer.peer_id; });
  if (it == peers->end()) {
    peers->push_back(peer);
  } else {
    it->display_name = peer.display_name;
    it->public_key = peer.public_key;
    it->capabilities_json = peer.capabilities_json;
    if (peer.last_seen_at) it->last_seen_at = peer.last_seen_at;
    if (peer.revoked_at) it->revoked_at = peer.revoked_at;
  }
  return write_trusted_peer_record(path, *peers);
}

std::expected<std::optional<PeerRecord>, TransferError> lookup_trusted_peer_record(const std::string& state_dir,
                                                                                   std::string_view local_peer_id,
                                                                                   std::string_view peer_id) {
  auto peers = list_trusted_peers(trusted_peers_path(state_dir, local_peer_id));
  if (!peers) return std::unexpected(TransferError(std::move(peers.error())));
  for (PeerRecord& p : *peers) {
    if (p.peer_id == peer_id) return std::optional<PeerRecord>(std::move(p));
  }
  return std::optional<PeerRecord>();
}

std::expected<void, TransferError> require_trusted_peer(const std::string& state_dir, std::string_view local_peer_id,
                                                        std::string_view peer_id, std::string_view public_key) {
  auto record = lookup_trusted_peer_record(state_dir, local_peer_id, peer_id);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!*record || (*record)->public_key != public_key) {
    return std::unexpected(TransferError(TransferError::Protocol{fmt::format("peer {} is not trusted", peer_id)}));
  }
  return {};
}

std::string pairing_verification_code(std::string_view first_peer_id, std::string_view first_public_key,
                                      std::string_view second_peer_id, std::string_view second_public_key) {
  using Side = std::pair<std::string_view, std::string_view>;
  Side a{first_peer_id, first_public_key}, b{second_peer_id, second_public_key};
  if (b < a) std::swap(a, b);
  // Each text after its length, so no two different pairs hash the same bytes.
  std::string input(transfer_crypto::kPairingCodeLabel);
  for (std::string_view s : {a.first, a.second, b.first, b.second}) {
    for (int shift = 56; shift >= 0; shift -= 8) input.push_back(char(std::uint64_t(s.size()) >> shift & 0xff));
    input.append(s);
  }
  const auto digest = transfer_crypto::sha256(input);
  std::uint64_t n = 0;
  for (int i = 0; i < 8; ++i) n = n << 8 | digest[std::size_t(i)];
  return fmt::format("{:06}", n % 1000000);
}

}  // namespace orvel::transfer_stores
