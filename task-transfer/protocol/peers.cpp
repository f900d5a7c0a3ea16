#include "task-transfer/protocol/peers.h"

#include <arpa/inet.h>

#include <charconv>

#include <fmt/format.h>

#include "task-transfer/protocol/base64.h"
#include "task-transfer/protocol/reading.h"

namespace orvel::transfer_protocol {

// ---------------------------------------------------------------- records

std::expected<std::vector<PeerRecord>, json::Error> read_trusted_peers(std::string_view text) {
  return read_text<std::vector<PeerRecord>>(text);
}

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<nanoseconds>(t.time_since_epoch());
  auto seconds_part = floor<seconds>(since_epoch);
  const std::int64_t nanos = (since_epoch - seconds_part).count();
  const sys_days day = floor<days>(sys_seconds(seconds_part));
  const year_month_day ymd(day);
  const hh_mm_ss<seconds> clock(seconds_part - day.time_since_epoch());
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(ymd.year()), unsigned(ymd.month()),
                                unsigned(ymd.day()), clock.hours().count(), clock.minutes().count(),
                                clock.seconds().count());
  if (nanos % 1000000 == 0 && nanos != 0) out += fmt::format(".{:03}", nanos / 1000000);
  else if (nanos % 1000 == 0 && nanos != 0) out += fmt::format(".{:06}", nanos / 1000);
  else if (nanos != 0) out += fmt::format(".{:09}", nanos);
  out += "+00:00";
  return out;
}

std::string trusted_peers_text(const std::vector<PeerRecord>& peers) {
  std::string out;
  json::Writer w(out, json::Layout::Indented);
  encode(w, peers);
  return out;
}

// ---------------------------------------------------------------- external peers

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

bool is_loopback(const SocketAddress& a) {
  if (!a.v6) return a.bytes[0] == 127;
  for (int i = 0; i < 15; ++i) {
    if (a.bytes[i] != 0) return false;
  }
  return a.bytes[15] == 1;
}

}  // namespace

std::expected<void, std::string> validate_external_peer(const ExternalPeer& peer) {
  if (trim_white_space(peer.peer_id).empty()) return std::unexpected("external peer id must not be blank");
  if (trim_white_space(peer.display_name).empty()) {
    return std::unexpected("external peer display name must not be blank");
  }
  auto address = parse_socket_address(peer.endpoint);
  if (!address) return std::unexpected(fmt::format("invalid external peer endpoint: {}", address.error()));
  if (!is_loopback(*address)) return std::unexpected("external peer endpoint must be loopback");
  if (peer.protocol_version != 1) {
    return std::unexpected(fmt::format("unsupported external peer protocol version: {}", peer.protocol_version));
  }
  if (trim_white_space(peer.public_key).empty()) return std::unexpected("external peer public key must not be blank");
  auto key = base64_decode(peer.public_key, Base64Form::UrlSafeUnpadded);
  if (!key) return std::unexpected(fmt::format("base64 error: {}", key.error().message));
  if (key->size() != 32) {
    return std::unexpected(fmt::format("invalid public key length: expected 32 bytes, got {}", key->size()));
  }
  return {};
}

}  // namespace orvel::transfer_protocol
