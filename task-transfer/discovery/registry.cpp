#include "task-transfer/discovery/registry.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "os/files.h"
#include "task-transfer/discovery/records.h"
#include "task-transfer/protocol/stored.h"
#include "task-transfer/stores/files.h"

namespace orvel::transfer_discovery {

namespace tp = transfer_protocol;
namespace ts = transfer_stores;

namespace {

constexpr std::size_t kMaxEntryBytes = 1u << 20;

RegistryError io(std::string_view what, const std::string& path, int code) {
  return RegistryError::io(ts::io_error(what, path, os::Error{code}));
}

// Another node's process is alive unless signal 0 fails for a reason other
// than its belonging to another user.
bool process_alive(std::uint32_t pid) {
  const auto signed_pid = static_cast<std::int32_t>(pid);
  if (signed_pid < 1) return false;
  return ::kill(signed_pid, 0) == 0 || errno == EPERM;
}

}  // namespace

std::string registry_entry_path(const std::string& registry_dir, std::string_view peer_id) {
  return ts::encoded_json_path(registry_dir, peer_id);
}

std::expected<void, RegistryError> publish_peer_registry_entry(const std::string& registry_dir,
                                                               const PeerRegistryEntry& entry) {
  if (!is_valid_peer_id(entry.peer_id)) return std::unexpected(RegistryError::invalid_peer_id());
  // The entry names a running process: nothing to keep across a crash of the
  // machine (readers drop an entry whose process is gone), so no syncs, which
  // cost the start tens of milliseconds on a busy disk.
  auto written = ts::write_private_file(registry_dir, registry_dir, registry_entry_path(registry_dir, entry.peer_id),
                                        tp::record_file_text(entry), ts::timestamped_temp_namer("peer-registry"),
                                        os::Durability::Volatile);
  if (!written) return std::unexpected(RegistryError::io(std::move(written.error().error)));
  return {};
}

std::expected<void, RegistryError> remove_peer_registry_entry(const std::string& registry_dir,
                                                              std::string_view peer_id) {
  const std::string path = registry_entry_path(registry_dir, peer_id);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(io("removing", path, errno));
  return {};
}

std::expected<std::vector<PeerRegistryEntry>, RegistryError> read_peer_registry(const std::string& registry_dir,
                                                                                std::string_view own_peer_id) {
  struct stat st {};
  if (::stat(registry_dir.c_str(), &st) != 0) return std::vector<PeerRegistryEntry>{};
  std::error_code ec;
  std::filesystem::directory_iterator it(registry_dir, ec);
  if (ec) return std::unexpected(io("listing", registry_dir, ec.value()));
  std::vector<PeerRegistryEntry> out;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::filesystem::path& name = it->path();
    if (name.extension() != ".json" || name.stem().empty()) continue;
    const std::string path = name.string();
    auto text = os::read_regular_file(path, os::ReadLimits{.max_bytes = kMaxEntryBytes});
    if (!text) {
      if (text.error().code == ENOENT) continue;  // removed meanwhile
      return std::unexpected(io("reading", path, text.error().code));
    }
    auto entry = tp::read_record_file<PeerRegistryEntry>(*text);
    const bool usable =
        entry && is_valid_peer_id(entry->peer_id) && entry->display_name.size() <= kMaxDisplayNameBytes;
    if (usable && entry->peer_id == own_peer_id) continue;
    if (!usable || !process_alive(entry->pid)) {
      (void)::unlink(path.c_str());  // best effort: another reader may have removed it
      continue;
    }
    out.push_back(std::move(*entry));
  }
  if (ec) return std::unexpected(io("listing", registry_dir, ec.value()));
  std::sort(out.begin(), out.end(),
            [](const PeerRegistryEntry& a, const PeerRegistryEntry& b) { return a.peer_id < b.peer_id; });
  return out;
}

}  // namespace orvel::transfer_discovery
