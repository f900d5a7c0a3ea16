#pragma once

// What nodes publish to be found, and how a browsing node reads it: the peer id
// rule, the TXT properties of the mDNS service, the mDNS host name, and the
// discovered peer made from a resolved service.

#include <asio/ip/address.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "task-transfer/protocol/errors.h"
#include "task-transfer/protocol/peers.h"

namespace orvel::transfer_discovery {

using transfer_protocol::DiscoveryError;
using transfer_protocol::PeerRegistryEntry;

inline constexpr std::string_view kServiceType = "_orvel-xfer._tcp.local.";
// The protocol version this node announces (TXT, registry entry).
inline constexpr std::uint32_t kPeerProtocolVersion = 5;

// A peer id is a non-empty string of ASCII letters, digits, "-", "." and "_".
bool is_valid_peer_id(std::string_view peer_id);
std::expected<void, DiscoveryError> validate_peer_id(std::string_view peer_id);

// A display name (and a public key text, as a TXT value): something besides
// white space, and no control character (below U+0020, U+007F to U+009F).
bool is_valid_display_text(std::string_view text);

// The longest display name a node gives or takes: what the TXT property
// "display_name=..." carries (255 bytes in all), wherever a name comes from
// (a pairing, an external peer, a registry entry).
inline constexpr std::size_t kMaxDisplayNameBytes = 242;
// "{subject} display name exceeds 242 bytes (received {})" for a longer name.
std::optional<std::string> display_name_too_long(std::string_view subject, std::string_view name);

// TXT properties in key order.
using TxtProperties = std::map<std::string, std::string, std::less<>>;

// The five properties of a node: accepting_transfers ("1"/"0"), display_name,
// peer_id, protocol_version (decimal), public_key. Each "key=value" must fit
// in 255 bytes (TxtEntryTooLong names the first that does not).
std::expected<TxtProperties, DiscoveryError> mdns_txt_properties(std::string_view peer_id,
                                                                 std::string_view display_name,
                                                                 std::string_view public_key,
                                                                 std::uint32_t protocol_version,
                                                                 bool accepting_transfers);

// "orvel-" and the peer id lower-cased, every character but a-z and 0-9 as
// "-", at most 63 bytes, never ending in "-" (a "0" instead), then ".local.":
// "Node_1.lab" -> "orvel-node-1-lab.local.".
std::expected<std::string, DiscoveryError> mdns_host_name(std::string_view peer_id);

// A service the mDNS browser resolved.
struct ResolvedService {
  TxtProperties txt;
  std::vector<asio::ip::address> addresses;  // v6 ones carry their zone (scope id)
  std::uint16_t port = 0;
};

// The discovered peer (pid 0) of a resolved service, its TXT checked; the
// endpoint is an IPv4 address outside 127/8 if there is one, else any IPv4
// address. A node's peer listener serves IPv4 only (it is bound to 0.0.0.0),
// so a service resolved to IPv6 addresses alone is MissingAddress: nothing
// would answer there.
std::expected<PeerRegistryEntry, DiscoveryError> peer_from_resolved_service(const ResolvedService& service);

// "a.b.c.d:port" or "[v6%zone]:port".
std::string endpoint_text(const asio::ip::address& address, std::uint16_t port);

}  // namespace orvel::transfer_discovery
