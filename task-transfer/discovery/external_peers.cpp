#include "task-transfer/discovery/external_peers.h"

#include <arpa/inet.h>

#include <charconv>
#include <mutex>

#include <fmt/format.h>

#include "task-transfer/crypto/keys.h"
#include "task-transfer/discovery/records.h"
#include "task-transfer/stores/trusted_peers.h"

namespace orvel::transfer_discovery {

namespace tp = transfer_protocol;

namespace {

// A socket address as text: a numeric IPv4 address, or an IPv6 address in
// square brackets, then ":" and a port. Host names are not resolved.
struct SocketAddress {
  bool v6 = false;
  std::uint8_t bytes[16] = {};
  std::uint16_t port = 0;
};

std::expected<SocketAddress, std::string> parse_socket_address(std::string_view text) {
  static constexpr std::string_view kSyntax = "invalid socket address syntax";
  SocketAddress out;
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::unexpected(std::string(kSyntax));
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    out.v6 = true;
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected(std::string(kSyntax));
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  const std::string host_text(host);
  if (inet_pton(out.v6 ? AF_INET6 : AF_INET, host_text.c_str(), out.bytes) != 1) {
    return std::unexpected(std::string(kSyntax));
  }
  if (port.empty() || port.size() > 5) return std::unexpected(std::string(kSyntax));
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return std::unexpected(std::string(kSyntax));
  }
  out.port = std::uint16_t(value);
  return out;
}

// 127.0.0.0/8 or ::1; an IPv4-mapped IPv6 address does not count.
bool is_loopback(const SocketAddress& a) {
  if (!a.v6) return a.bytes[0] == 127;
  for (int i = 0; i < 15; ++i) {
    if (a.bytes[i] != 0) return false;
  }
  return a.bytes[15] == 1;
}

TransferError invalid(std::string text) { return TransferError(TransferError::InvalidConfig{std::move(text)}); }

}  // namespace

std::expected<void, TransferError> validate_external_peer(const ExternalPeer& peer) {
  if (tp::trim_white_space(peer.peer_id).empty()) return std::unexpected(invalid("external peer id must not be blank"));
  if (tp::trim_white_space(peer.display_name).empty()) {
    return std::unexpected(invalid("external peer display name must not be blank"));
  }
  if (auto long_name = display_name_too_long("external peer", peer.display_name)) {
    return std::unexpected(invalid(std::move(*long_name)));
  }
  auto address = parse_socket_address(peer.endpoint);
  if (!address) return std::unexpected(invalid(fmt::format("invalid external peer endpoint: {}", address.error())));
  if (!is_loopback(*address)) return std::unexpected(invalid("external peer endpoint must be loopback"));
  if (tp::trim_white_space(peer.public_key).empty()) {
    return std::unexpected(invalid("external peer public key must not be blank"));
  }
  if (auto key = transfer_crypto::decode_public_key(peer.public_key); !key) {
    return std::unexpected(invalid(key.error().message()));
  }
  if (peer.protocol_version != 1) {
    return std::unexpected(invalid(fmt::format("unsupported external peer protocol version: {}", peer.protocol_version)));
  }
  return {};
}

PeerRegistryEntry clone_external_peer(const ExternalPeer& peer) {
  return PeerRegistryEntry{peer.peer_id,    peer.display_name,     peer.endpoint,          0,
                           peer.public_key, peer.protocol_version, peer.accepting_transfers};
}

void ExternalPeerTable::upsert(ExternalPeer peer) {
  std::unique_lock lock(mutex_);
  std::string id = peer.peer_id;
  peers_.insert_or_assign(std::move(id), std::move(peer));
  changes_.fetch_add(1, std::memory_order_release);
}

void ExternalPeerTable::remove(std::string_view peer_id) {
  std::unique_lock lock(mutex_);
  if (auto it = peers_.find(peer_id); it != peers_.end()) {
    peers_.erase(it);
    changes_.fetch_add(1, std::memory_order_release);
  }
}

void ExternalPeerTable::clear() {
  std::unique_lock lock(mutex_);
  peers_.clear();
  changes_.fetch_add(1, std::memory_order_release);
}

std::optional<ExternalPeer> ExternalPeerTable::get(std::string_view peer_id) const {
  std::shared_lock lock(mutex_);
  auto it = peers_.find(peer_id);
  if (it == peers_.end()) return std::nullopt;
  return it->second;
}

std::vector<ExternalPeer> ExternalPeerTable::list() const {
  std::shared_lock lock(mutex_);
  std::vector<ExternalPeer> out;
  out.reserve(peers_.size());
  for (const auto& [id, peer] : peers_) out.push_back(peer);
  return out;
}

bool ExternalPeerTable::is_external_peer_key(std::string_view peer_id, std::string_view public_key) const {
  std::shared_lock lock(mutex_);
  auto it = peers_.find(peer_id);
  return it != peers_.end() && it->second.public_key == public_key;
}

std::expected<void, TransferError> require_trusted_or_external_peer(const std::string& state_dir,
                                                                    std::string_view local_peer_id,
                                                                    const ExternalPeerTable& table,
                                                                    std::string_view peer_id,
                                                                    std::string_view public_key) {
  if (table.is_external_peer_key(peer_id, public_key)) return {};
  return transfer_stores::require_trusted_peer(state_dir, local_peer_id, peer_id, public_key);
}

std::expected<void, TransferError> require_peer_trusted_for_transport(
    const std::string& state_dir, std::string_view local_peer_id, const ExternalPeerTable& table,
    std::string_view peer_id, std::string_view public_key, std::optional<TransferTransport> transport) {
  if (transport == TransferTransport::Cloud) {
    if (table.is_external_peer_key(peer_id, public_key)) return {};
    return std::unexpected(
        TransferError(TransferError::Protocol{fmt::format("peer {} is not trusted for cloud transfer", peer_id)}));
  }
  return require_trusted_or_external_peer(state_dir, local_peer_id, table, peer_id, public_key);
}

}  // namespace orvel::transfer_discovery
