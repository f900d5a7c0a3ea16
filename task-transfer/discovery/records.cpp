#include "task-transfer/discovery/records.h"

#include <charconv>

#include <fmt/format.h>

#include "os/utf8.h"

namespace orvel::transfer_discovery {

namespace {

constexpr std::size_t kMaxTxtEntry = 255;
constexpr std::size_t kMaxLabel = 63;

DiscoveryError kind(DiscoveryError::Kind k) { return DiscoveryError(k); }

// The first property, in key order, whose "key=value" is longer than 255 bytes.
std::expected<void, DiscoveryError> check_entry_lengths(const TxtProperties& txt) {
  for (const auto& [key, value] : txt) {
    const std::size_t length = key.size() + value.size() + 1;
    if (length > kMaxTxtEntry) return std::unexpected(DiscoveryError::txt_entry_too_long(key, length));
  }
  return {};
}

}  // namespace

bool is_valid_peer_id(std::string_view peer_id) {
  if (peer_id.empty()) return false;
  for (char c : peer_id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::expected<void, DiscoveryError> validate_peer_id(std::string_view peer_id) {
  if (!is_valid_peer_id(peer_id)) return std::unexpected(kind(DiscoveryError::Kind::InvalidPeerId));
  return {};
}

bool is_valid_display_text(std::string_view text) {
  bool substance = false;
  for (std::size_t at = 0; at < text.size();) {
    const os::Utf8Char c = os::decode_utf8(text, at);
    if (c.valid && (c.cp < 0x20 || (c.cp >= 0x7f && c.cp <= 0x9f))) return false;
    if (!c.valid || !os::is_white_space(c.cp)) substance = true;
    at += c.size;
  }
  return substance;
}

std::optional<std::string> display_name_too_long(std::string_view subject, std::string_view name) {
  if (name.size() <= kMaxDisplayNameBytes) return std::nullopt;
  return fmt::format("{} display name exceeds {} bytes (received {})", subject, kMaxDisplayNameBytes, name.size());
}

std::expected<TxtProperties, DiscoveryError> mdns_txt_properties(std::string_view peer_id,
                                                                 std::string_view display_name,
                                                                 std::string_view public_key,
                                                                 std::uint32_t protocol_version,
                                                                 bool accepting_transfers) {
  if (!is_valid_peer_id(peer_id)) return std::unexpected(kind(DiscoveryError::Kind::InvalidPeerId));
  if (!is_valid_display_text(display_name)) return std::unexpected(kind(DiscoveryError::Kind::InvalidDisplayName));
  if (!is_valid_display_text(public_key)) return std::unexpected(kind(DiscoveryError::Kind::InvalidPublicKey));
  if (protocol_version == 0) return std::unexpected(DiscoveryError::invalid_protocol_version("0"));
  TxtProperties txt{
      {"accepting_transfers", accepting_transfers ? "1" : "0"},
      {"display_name", std::string(display_name)},
      {"peer_id", std::string(peer_id)},
      {"protocol_version", std::to_string(protocol_version)},
      {"public_key", std::string(public_key)},
  };
  if (auto s = check_entry_lengths(txt); !s) return std::unexpected(std::move(s.error()));
  return txt;
}

std::expected<std::string, DiscoveryError> mdns_host_name(std::string_view peer_id) {
  if (!is_valid_peer_id(peer_id)) return std::unexpected(kind(DiscoveryError::Kind::InvalidPeerId));
  std::string label = "orvel-";
  for (char c : peer_id) {
    if (label.size() == kMaxLabel) break;
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) label.push_back(c);
    else if (c >= 'A' && c <= 'Z') label.push_back(char(c - 'A' + 'a'));
    else label.push_back('-');
  }
  if (label.back() == '-') {
    if (label.size() == kMaxLabel) label.back() = '0';
    else label.push_back('0');
  }
  return label + ".local.";
}

std::string endpoint_text(const asio::ip::address& address, std::uint16_t port) {
  if (address.is_v4()) return fmt::format("{}:{}", address.to_v4().to_string(), port);
  asio::ip::address_v6 v6 = address.to_v6();
  const unsigned long zone = v6.scope_id();
  v6.scope_id(0);
  if (zone == 0) return fmt::format("[{}]:{}", v6.to_string(), port);
  return fmt::format("[{}%{}]:{}", v6.to_string(), zone, port);
}

std::expected<PeerRegistryEntry, DiscoveryError> peer_from_resolved_service(const ResolvedService& service) {
  static constexpr std::string_view kKeys[] = {"peer_id", "display_name", "public_key", "protocol_version",
                                               "accepting_transfers"};
  for (std::string_view key : kKeys) {
    if (!service.txt.contains(key)) return std::unexpected(DiscoveryError::missing_txt_field(std::string(key)));
  }
  TxtProperties five;
  for (std::string_view key : kKeys) five.emplace(key, service.txt.find(key)->second);
  if (auto s = check_entry_lengths(five); !s) return std::unexpected(std::move(s.error()));

  const std::string& peer_id = five["peer_id"];
  const std::string& display_name = five["display_name"];
  const std::string& public_key = five["public_key"];
  if (!is_valid_peer_id(peer_id)) return std::unexpected(kind(DiscoveryError::Kind::InvalidPeerId));
  if (!is_valid_display_text(display_name)) return std::unexpected(kind(DiscoveryError::Kind::InvalidDisplayName));
  if (!is_valid_display_text(public_key)) return std::unexpected(kind(DiscoveryError::Kind::InvalidPublicKey));

  const std::string& version_text = five["protocol_version"];
  std::uint32_t version = 0;
  const char* end = version_text.data() + version_text.size();
  auto [stop, ec] = std::from_chars(version_text.data(), end, version);
  if (version_text.empty() || ec != std::errc() || stop != end) {
    return std::unexpected(DiscoveryError::invalid_protocol_version(version_text));
  }
  if (version == 0) return std::unexpected(DiscoveryError::invalid_protocol_version("0"));

  const std::string& accepting = five["accepting_transfers"];
  if (accepting != "1" && accepting != "0") return std::unexpected(DiscoveryError::invalid_accepting_transfers(accepting));

  const asio::ip::address* chosen = nullptr;
  for (const auto& a : service.addresses) {
    if (!a.is_v4()) continue;  // the listener is IPv4 only
    if (!a.is_loopback()) {
      chosen = &a;
      break;
    }
    if (chosen == nullptr) chosen = &a;
  }
  if (chosen == nullptr) return std::unexpected(kind(DiscoveryError::Kind::MissingAddress));

  return PeerRegistryEntry{peer_id,      display_name, endpoint_text(*chosen, service.port), 0,
                           public_key,   version,      accepting == "1"};
}

}  // namespace orvel::transfer_discovery
