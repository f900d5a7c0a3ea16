#pragma once

// Records that describe another node: a running node's peer registry entry, a
// paired (trusted) peer, the peer that answers a pairing request.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "json/record.h"
#include "task-transfer/protocol/common.h"

namespace orvel::transfer_protocol {

// A running node's entry in the peer registry directory (also the
// "target_peer" of the stored transfer records). Written pretty, all seven keys.
struct PeerRegistryEntry {
  static constexpr std::string_view json_name = "PeerRegistryEntry";
  std::string peer_id;
  std::string display_name;
  std::string endpoint;  // "127.0.0.1:<port>" for a node's own entry
  std::uint32_t pid = 0;
  std::string public_key;
  std::uint32_t protocol_version = 0;
  bool accepting_transfers = false;
  bool operator==(const PeerRegistryEntry&) const = default;
};
template <class V>
void fields(PeerRegistryEntry& x, V& v) {
  v("peer_id", x.peer_id);
  v("display_name", x.display_name);
  v("endpoint", x.endpoint);
  v("pid", x.pid);
  v("public_key", x.public_key);
  v("protocol_version", x.protocol_version);
  v("accepting_transfers", x.accepting_transfers);
}

// One paired peer of the trusted-peers store. Times are RFC 3339 text, read
// unchecked; "last_seen_at" and "revoked_at" are written as null when absent.
struct PeerRecord {
  static constexpr std::string_view json_name = "PeerRecord";
  std::string peer_id;
  std::string display_name;
  std::string public_key;
  std::string capabilities_json;
  std::string paired_at;
  std::optional<std::string> last_seen_at;
  std::optional<std::string> revoked_at;
  bool operator==(const PeerRecord&) const = default;
};
template <class V>
void fields(PeerRecord& x, V& v) {
  v("peer_id", x.peer_id);
  v("display_name", x.display_name);
  v("public_key", x.public_key);
  v("capabilities_json", x.capabilities_json);
  v("paired_at", x.paired_at);
  v("last_seen_at", x.last_seen_at);
  v("revoked_at", x.revoked_at);
}

// The answering node of a pairing (the "peer" of a start_pairing peer answer),
// written compact.
struct PairingPeer {
  static constexpr std::string_view json_name = "PairingPeer";
  std::string peer_id;
  std::string display_name;
  std::string public_key;
  std::string capabilities_json;
  bool operator==(const PairingPeer&) const = default;
};
template <class V>
void fields(PairingPeer& x, V& v) {
  v("peer_id", x.peer_id);
  v("display_name", x.display_name);
  v("public_key", x.public_key);
  v("capabilities_json", x.capabilities_json);
}

// A time of a PeerRecord: RFC 3339 in UTC to the second, a fraction only when
// there is one (3, 6 or 9 digits, as few as hold it), and "+00:00", never "Z":
// "2025-01-01T00:00:00+00:00", "2025-01-01T00:00:00.250+00:00".
std::string rfc3339_utc(std::chrono::system_clock::time_point t);

// The trusted-peers store: a JSON array of PeerRecord, in file order.
std::expected<std::vector<PeerRecord>, json::Error> read_trusted_peers(std::string_view text);
std::string trusted_peers_text(const std::vector<PeerRecord>& peers);

// The capabilities this node announces, members in name order.
inline constexpr std::string_view kLocalCapabilitiesJson =
    "{\"authenticatedTaskRequestVersion\":1,\"authenticatedTaskRequests\":true,"
    "\"companionCapabilityVersion\":1,\"protocolVersion\":5,\"transferCapabilityVersion\":1}";
inline std::string_view local_capabilities_json() { return kLocalCapabilitiesJson; }

// Whether a peer speaks authenticated task requests: protocol version 2 or
// more, and a capability document whose "authenticatedTaskRequests" is true
// and whose "authenticatedTaskRequestVersion" is a whole number above 0.
// Anything unreadable is false; never an error.
bool peer_supports_authenticated_requests(std::uint32_t protocol_version, std::string_view capabilities_json);

}  // namespace orvel::transfer_protocol
