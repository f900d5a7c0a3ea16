#include "task-transfer/node/discovery_records.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "json/json.h"
#include "os/files.h"
#include "os/number.h"
#include "os/utf8.h"
#include "task-transfer/protocol/base64.h"

namespace orvel::transfer_node {

namespace {

// Something other than white space, and no control character.
bool is_presentable(std::string_view text) {
  if (os::trim_white_space(text).empty()) return false;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = os::decode_utf8(text, i);
    if (c.cp < 32 || (c.cp >= 127 && c.cp <= 159)) return false;
    i += c.size;
  }
  return true;
}

std::string url_b64(std::string_view text) {
  return transfer_protocol::base64_encode(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
      transfer_protocol::Base64Form::UrlSafeUnpadded);
}

}  // namespace

bool is_valid_peer_id(std::string_view peer_id) {
  return !peer_id.empty() && std::all_of(peer_id.begin(), peer_id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

std::expected<transfer_discovery::TxtProperties, std::string> mdns_txt_properties(
    const std::string& peer_id, const std::string& display_name, const std::string& public_key,
    std::uint32_t protocol_version, bool accepting_transfers) {
  if (!is_valid_peer_id(peer_id)) return std::unexpected("invalid peer_id");
  if (!is_presentable(display_name)) return std::unexpected("invalid display_name");
  if (!is_presentable(public_key)) return std::unexpected("invalid public_key");
  if (protocol_version == 0) return std::unexpected("invalid protocol_version: 0");
  transfer_discovery::TxtProperties txt{
      {"accepting_transfers", accepting_transfers ? "1" : "0"},
      {"display_name", display_name},
      {"peer_id", peer_id},
      {"protocol_version", std::to_string(protocol_version)},
      {"public_key", public_key},
  };
  for (const auto& [key, value] : txt) {
    if (key.size() + value.size() + 1 > 255) {
      return std::unexpected(fmt::format("TXT entry for {} exceeds 255 bytes: {}", key, key.size() + value.size() + 1));
    }
  }
  return txt;
}

std::expected<std::string, std::string> mdns_host_name(std::string_view peer_id) {
  if (!is_valid_peer_id(peer_id)) return std::unexpected("invalid peer_id");
  std::string label = "orvel-";
  for (char c : peer_id) {
    if (label.size() == 63) break;
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      label += c;
    } else if (c >= 'A' && c <= 'Z') {
      label += char(c - 'A' + 'a');
    } else {
      label += '-';
    }
  }
  if (label.back() == '-') {
    if (label.size() == 63) {
      label.back() = '0';
    } else {
      label += '0';
    }
  }
  return label + ".local.";
}

std::expected<PeerRegistryEntry, std::string> peer_from_resolved_service(
    const transfer_discovery::ResolvedService& service) {
  const auto& txt = service.txt;
  for (const char* key : {"peer_id", "display_name", "public_key", "protocol_version", "accepting_transfers"}) {
    if (!txt.contains(key)) return std::unexpected(fmt::format("missing TXT field: {}", key));
  }
  for (const auto& [key, value] : txt) {
    if (key.size() + value.size() + 1 > 255) {
      return std::unexpected(fmt::format("TXT entry for {} exceeds 255 bytes: {}", key, key.size() + value.size() + 1));
    }
  }
  PeerRegistryEntry entry;
  entry.peer_id = txt.at("peer_id");
  entry.display_name = txt.at("display_name");
  entry.public_key = txt.at("public_key");
  if (!is_valid_peer_id(entry.peer_id)) return std::unexpected("invalid peer_id");
  if (!is_presentable(entry.display_name)) return std::unexpected("invalid display_name");
  if (!is_presentable(entry.public_key)) return std::unexpected("invalid public_key");
  const std::string& version = txt.at("protocol_version");
  auto v = os::parse_unsigned(version, UINT32_MAX);
  if (!v || version.starts_with('+') || *v == 0) {
    return std::unexpected(fmt::format("invalid protocol_version: {}", version));
  }
  entry.protocol_version = static_cast<std::uint32_t>(*v);
  const std::string& accepting = txt.at("accepting_transfers");
  if (accepting != "1" && accepting != "0") {
    return std::unexpected(fmt::format("invalid accepting_transfers flag: {}", accepting));
  }
  entry.accepting_transfers = accepting == "1";
  // A LAN IPv4 address first, then an IPv6 one other than ::1, then any.
  const asio::ip::address* chosen = nullptr;
  for (const auto& a : service.addresses) {
    if (a.is_v4() && !a.is_loopback()) { chosen = &a; break; }
  }
  if (!chosen) {
    for (const auto& a : service.addresses) {
      if (a.is_v6() && !a.is_loopback()) { chosen = &a; break; }
    }
  }
  if (!chosen && !service.addresses.empty()) chosen = &service.addresses.front();
  if (!chosen) return std::unexpected("resolved service is missing an address");
  if (chosen->is_v6()) {
    const auto v6 = chosen->to_v6();
    std::string text = asio::ip::address_v6(v6.to_bytes()).to_string();
    if (v6.scope_id() != 0) text += fmt::format("%{}", v6.scope_id());
    entry.endpoint = fmt::format("[{}]:{}", text, service.port);
  } else {
    entry.endpoint = fmt::format("{}:{}", chosen->to_string(), service.port);
  }
  return entry;
}

std::string registry_entry_path(const std::string& dir, std::string_view peer_id) {
  return fmt::format("{}/{}.json", dir, url_b64(peer_id));
}

std::expected<void, std::string> publish_peer_registry_entry(const std::string& dir, const PeerRegistryEntry& entry) {
  if (!is_valid_peer_id(entry.peer_id)) return std::unexpected("invalid peer_id");
  if (auto made = os::make_private_dir(dir); !made) return std::unexpected(made.error().text());
  auto written = os::write_file_atomically(registry_entry_path(dir, entry.peer_id),
                                           json::to_string(entry, json::Layout::Indented));
  if (!written) return std::unexpected(written.error().text());
  return {};
}

std::expected<std::vector<PeerRegistryEntry>, std::string> read_peer_registry(const std::string& dir,
                                                                             std::string_view own_peer_id) {
  std::vector<PeerRegistryEntry> out;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::unexpected(os::error_text(errno));
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() > 5 && name.ends_with(".json")) names.emplace_back(name);
  }
  const int read_error = errno;
  ::closedir(d);
  if (read_error != 0) return std::unexpected(os::error_text(read_error));
  for (const std::string& name : names) {
    const std::string path = dir + "/" + name;
    auto text = os::read_regular_file(path);
    if (!text) {
      if (text.error().code == ENOENT) continue;  // its node just left
      return std::unexpected(text.error().text());
    }
    auto entry = json::from_text<PeerRegistryEntry>(*text);
    if (!entry || !is_valid_peer_id(entry->peer_id)) {
      ::unlink(path.c_str());
      continue;
    }
    if (entry->peer_id == own_peer_id) continue;
    const auto pid = static_cast<std::int32_t>(entry->pid);
    if (pid < 1 || (::kill(pid, 0) != 0 && errno != EPERM)) {
      ::unlink(path.c_str());  // its process is gone
      continue;
    }
    out.push_back(std::move(*entry));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const PeerRegistryEntry& a, const PeerRegistryEntry& b) { return a.peer_id < b.peer_id; });
  return out;
}

}  // namespace orvel::transfer_node
