#include "daemon/proc/inventory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <variant>
#include <vector>

#include "daemon/log.h"
#include "daemon/proc/subprocess.h"
#include "daemon/protocol/files.h"
#include "json/json.h"
#include "os/fd.h"
#include "os/utf8.h"

namespace orvel::daemon::proc {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "orvel_daemon::process_inventory";
constexpr auto kLockTimeout = std::chrono::seconds(5);
constexpr auto kRetryPause = std::chrono::milliseconds(10);
constexpr auto kUnreadableOwnerAge = std::chrono::seconds(1);

// Wall-clock nanoseconds since the epoch, 0 before it.
std::uint64_t now_nanos() {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return ns.count() < 0 ? 0 : static_cast<std::uint64_t>(ns.count());
}

std::expected<std::string, os::Error> read_whole_file(const fs::path& path) {
  auto fd = os::open(path.string(), O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  return os::read_all(fd->get());
}

// Creates (or truncates) the file and writes the text.
std::expected<void, os::Error> write_whole_file(const fs::path& path, std::string_view text) {
  auto fd = os::open(path.string(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!fd) return std::unexpected(fd.error());
  if (auto written = os::write_all(fd->get(), text); !written) return std::unexpected(written.error().error);
  return {};
}

std::string owner_record(std::string_view identity, std::uint32_t pid) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.field("identity", identity);
  w.field("pid", pid);
  w.end_object();
  return out;
}

// ---- the file

// One entry of the file: one this daemon understands, or the text of one it
// does not, kept as it stands.
struct Entry {
  std::optional<InventoryResource> resource;
  std::string raw;
};

std::expected<std::vector<Entry>, std::string> read_inventory(const fs::path& path) {
  const auto text = read_whole_file(path);
  if (!text) {
    if (text.error().code == ENOENT) return std::vector<Entry>{};
    return std::unexpected(fmt::format("could not read process inventory: {}", text.error().text()));
  }
  if (text->find_first_not_of(" \t\r\n") == std::string::npos) return std::vector<Entry>{};
  auto refuse = [&](std::string why) {
    return std::unexpected(fmt::format("process inventory {} cannot be interpreted ({}); leaving it unchanged",
                                       path.string(), why));
  };
  json::Document doc(json::ReadOptions{.positions = true});
  if (auto s = doc.parse(*text); !s) return refuse(s.error().text());
  if (auto s = doc.end(); !s) return refuse(s.error().text());
  const json::Content root = doc.root();
  if (!root.is_object()) return refuse(root.invalid_type("struct ProcessInventory").text());
  std::optional<json::Content> version, resources;
  for (json::Entry e : root.entries()) {
    std::optional<json::Content>* slot = e.key == "version" ? &version : e.key == "resources" ? &resources : nullptr;
    if (slot == nullptr) continue;
    if (*slot) return refuse(json::duplicate_field(e.key).message);
    *slot = e.value();
  }
  if (!version) return refuse(json::missing_field("version").message);
  if (!resources) return refuse(json::missing_field("resources").message);
  std::uint8_t number = 0;
  if (auto s = json::decode(*version, number); !s) return refuse(s.error().text());
  if (number != 1) return refuse(fmt::format("version {} is not 1", number));
  if (!resources->is_array()) return refuse(resources->invalid_type("a sequence").text());

  std::vector<Entry> entries;
  for (json::Content element : resources->elements()) {
    InventoryResource resource;
    if (decode(element, resource)) {
      entries.push_back(Entry{std::move(resource), {}});
    } else {
      const auto& node = element.n();
      entries.push_back(Entry{std::nullopt, std::string(doc.text().substr(node.start, node.end - node.start))});
    }
  }
  return entries;
}

std::string inventory_text(const std::vector<Entry>& entries) {
  std::string out;
  json::Writer w(out, json::Layout::Indented);
  w.begin_object();
  w.field("version", std::uint8_t{1});
  w.key("resources");
  w.begin_array();
  for (const Entry& e : entries) {
    if (e.resource) encode(w, *e.resource);
    else w.raw(e.raw);
  }
  w.end_array();
  w.end_object();
  return out;
}

fs::path directory_of(const fs::path& path) {
  const fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

std::expected<void, std::string> publish(const fs::path& path, const std::vector<Entry>& entries) {
  const std::string text = inventory_text(entries);
  const fs::path temp =
      directory_of(path) / fmt::format("process-inventory.json.tmp-{}-{}", ::getpid(), now_nanos());
  if (auto written = write_whole_file(temp, text); !written) {
    return std::unexpected(fmt::format("could not write process inventory: {}", written.error().text()));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    return std::unexpected(fmt::format("could not publish process inventory: {}", os::Error::last().text()));
  }
  return {};
}

std::expected<void, std::string> prepare_directory(const fs::path& path) {
  if (!path.has_filename()) return std::unexpected(fmt::format("inventory path has no parent: {}", path.string()));
  const fs::path parent = path.parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(fmt::format("could not create process inventory directory: {}", os::error_text(ec.value())));
  return {};
}

fs::path lock_dir_of(const fs::path& path) {
  fs::path lock = path;
  lock += ".lock";
  return lock;
}

// Runs one change of the entries under the lock; the lock is released on every path.
template <typename Change>
std::expected<void, std::string> change_inventory(const fs::path& path, Change&& change) {
  if (auto ready = prepare_directory(path); !ready) return ready;
  const fs::path lock_dir = lock_dir_of(path);
  auto owner = acquire_inventory_lock(lock_dir);
  if (!owner) return std::unexpected(owner.error());
  std::expected<void, std::string> result;
  if (auto entries = read_inventory(path); !entries) {
    result = std::unexpected(entries.error());
  } else {
    result = change(*entries);
  }
  release_inventory_lock(lock_dir, *owner);
  return result;
}

// ---- the lock

enum class AttemptError { Held, Other };

bool is_held_error(int error) { return error == EEXIST || error == ENOTEMPTY; }

// Whether the lock's holder is gone: its recorded identity no longer matches its
// pid, or its owner file stayed unreadable for a second.
std::optional<fs::path> stale_owner(const fs::path& lock_dir) {
  DIR* dir = ::opendir(lock_dir.c_str());
  if (dir == nullptr) return std::nullopt;
  std::optional<std::string> owner, legacy;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name.starts_with("owner-") && name.ends_with(".json")) {
      owner = std::string(name);
      break;
    }
    if (name == "owner.json") legacy = std::string(name);
  }
  ::closedir(dir);
  if (!owner) owner = legacy;
  if (!owner) return std::nullopt;
  const fs::path file = lock_dir / *owner;

  if (const auto text = read_whole_file(file)) {
    if (auto value = json::Value::parse(*text); value && value->is_object()) {
      const json::Value* pid = value->find("pid");
      const json::Value* identity = value->find("identity");
      if (pid != nullptr && pid->is_u64() && pid->as_u64() <= 0xFFFFFFFFu && identity != nullptr &&
          identity->is_string()) {
        const auto live = read_spawn_identity(static_cast<std::uint32_t>(pid->as_u64()));
        if (live && *live == identity->as_string()) return std::nullopt;
        return file;
      }
    }
  }
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  const auto modified = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  const auto now = std::chrono::system_clock::now();
  if (modified > now || now - modified < kUnreadableOwnerAge) return std::nullopt;
  return file;
}

}  // namespace

std::optional<fs::path> inventory_path_from_env() {
  const char* value = std::getenv("ORVEL_PROCESS_INVENTORY_PATH");
  if (value == nullptr) return std::nullopt;
  return fs::path(std::string(value));
}

std::optional<std::string> read_spawn_identity(std::uint32_t pid) {
  const char* path = std::getenv("PATH");
  const auto ps = find_program("ps", path ? std::optional<std::string_view>(path) : std::nullopt);
  if (!ps) return std::nullopt;
  auto output = run_captured(ChildCommand{*ps, {"-p", std::to_string(pid), "-o", "lstart="}, std::nullopt, std::nullopt,
                                          false});
  if (!output) return std::nullopt;
  // The identity is compared as text, so it must be exactly what ps printed.
  std::string_view text = output->out;
  if (!os::is_valid_utf8(text)) return std::nullopt;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

std::expected<fs::path, std::string> acquire_inventory_lock(const fs::path& lock_dir) {
  const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
  const std::string owner_name = fmt::format("owner-{}-{}.json", pid, now_nanos());
  const auto deadline = std::chrono::steady_clock::now() + kLockTimeout;
  std::optional<std::string> own_identity;

  for (;;) {
    fs::path pending = lock_dir;
    pending += fmt::format(".pending-{}-{}", pid, now_nanos());
    int error = 0;
    std::string failure;
    auto attempt = [&]() -> std::optional<AttemptError> {
      if (::mkdir(pending.c_str(), 0777) != 0) {
        error = errno;
        failure = os::error_text(error);
        return is_held_error(error) ? AttemptError::Held : AttemptError::Other;
      }
      if (!own_identity) own_identity = read_spawn_identity(pid);
      if (!own_identity) {
        failure = "could not establish writer identity";
        return AttemptError::Other;
      }
      const std::string record = owner_record(*own_identity, pid);
      auto written = write_whole_file(pending / owner_name, record);
      if (written) written = write_whole_file(pending / "owner.json", record);
      if (!written) {
        failure = written.error().text();
        return AttemptError::Other;
      }
      if (::rename(pending.c_str(), lock_dir.c_str()) != 0) {
        error = errno;
        failure = os::error_text(error);
        return is_held_error(error) ? AttemptError::Held : AttemptError::Other;
      }
      return std::nullopt;
    };
    const auto outcome = attempt();
    if (!outcome) return lock_dir / owner_name;
    std::error_code ignored;
    fs::remove_all(pending, ignored);
    if (*outcome == AttemptError::Other) {
      return std::unexpected(fmt::format("could not acquire process inventory lock: {}", failure));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(fmt::format("timed out acquiring process inventory lock: {}", failure));
    }
    if (const auto stale = stale_owner(lock_dir)) release_inventory_lock(lock_dir, *stale);
    std::this_thread::sleep_for(kRetryPause);
  }
}

void release_inventory_lock(const fs::path& lock_dir, const fs::path& owner_file) {
  if (::unlink(owner_file.c_str()) != 0 && errno != ENOENT) {
    log_warn(kTarget, "could not remove inventory owner {}: {}", owner_file.string(), os::Error::last().text());
    return;
  }
  if (owner_file.filename() != "owner.json") {
    const fs::path legacy = lock_dir / "owner.json";
    if (::unlink(legacy.c_str()) != 0 && errno != ENOENT) {
      log_warn(kTarget, "could not remove legacy inventory metadata: {}", os::Error::last().text());
    }
  }
  if (::rmdir(lock_dir.c_str()) != 0 && errno != ENOENT && errno != EEXIST && errno != ENOTEMPTY) {
    log_warn(kTarget, "could not remove inventory lock {}: {}", lock_dir.string(), os::Error::last().text());
  }
}

std::expected<InventoryRegistration, std::string> inventory_add_process(const fs::path& path, std::uint32_t pid,
                                                                        const std::string& label) {
  const auto identity = read_spawn_identity(pid);
  if (!identity) return std::unexpected(fmt::format("could not establish spawn identity for {} pid {}", label, pid));
  auto changed = change_inventory(path, [&](std::vector<Entry>& entries) {
    std::erase_if(entries, [&](const Entry& e) {
      const auto* p = e.resource ? std::get_if<InventoryResource::Process>(&e.resource->value) : nullptr;
      return p != nullptr && p->pid == pid;
    });
    entries.push_back(Entry{InventoryResource{InventoryResource::Process{pid, label, *identity}}, {}});
    return publish(path, entries);
  });
  if (!changed) return std::unexpected(changed.error());
  return InventoryRegistration{path, label, *identity, pid};
}

void inventory_remove_process(const InventoryRegistration& registration) {
  const fs::path& path = registration.path;
  auto changed = change_inventory(path, [&](std::vector<Entry>& entries) -> std::expected<void, std::string> {
    std::erase_if(entries, [&](const Entry& e) {
      const auto* p = e.resource ? std::get_if<InventoryResource::Process>(&e.resource->value) : nullptr;
      return p != nullptr && p->pid == registration.pid && p->label == registration.label &&
             p->identity == registration.identity;
    });
    if (!entries.empty()) return publish(path, entries);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(fmt::format("could not remove empty process inventory: {}", os::Error::last().text()));
    }
    return {};
  });
  if (!changed) {
    log_warn(kTarget, "failed to remove {} from process inventory: {}", registration.label, changed.error());
  }
}

}  // namespace orvel::daemon::proc
