#pragma once

// The process inventory: a JSON file, shared by several programs, that lists
// processes (pid, label, spawn identity) and tmux servers. Every change happens
// under a lock directory beside the file that works across processes and daemon
// generations, and is published by an atomic rename. The daemon only records its
// own helpers there; it never acts on what it reads.
//
// Entries this daemon cannot interpret (another program's newer kinds, damaged
// entries) are written back unchanged. A file that cannot be interpreted as a
// whole (not JSON, another format version) is left alone: the change is refused
// with the reason, so that no other program's registrations are dropped.
//
// All calls block: they run `ps`, sleep while the lock is contended (up to about
// 5 seconds) and do file I/O. Keep them off the asynchronous runtime.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace orvel::daemon::proc {

struct InventoryRegistration {
  std::filesystem::path path;
  std::string label;
  std::string identity;
  std::uint32_t pid = 0;
  bool operator==(const InventoryRegistration&) const = default;
};

// The inventory path named by ORVEL_PROCESS_INVENTORY_PATH (raw bytes); absent when
// unset, in which case the daemon keeps no inventory.
std::optional<std::filesystem::path> inventory_path_from_env();

// What `ps -p <pid> -o lstart=` prints, trimmed; nothing when ps cannot run or
// prints nothing.
std::optional<std::string> read_spawn_identity(std::uint32_t pid);

// Records the process (replacing any entry with the same pid) and answers the
// registration that removes it again.
std::expected<InventoryRegistration, std::string> inventory_add_process(const std::filesystem::path& path,
                                                                        std::uint32_t pid, const std::string& label);

// Removes the entry made by inventory_add_process; the file goes when it empties.
// Failures are logged.
void inventory_remove_process(const InventoryRegistration& registration);

// The lock directory L (the inventory path followed by ".lock"): answers the
// holder's owner file inside L. Breaks the lock of a holder that is gone.
std::expected<std::filesystem::path, std::string> acquire_inventory_lock(const std::filesystem::path& lock_dir);
void release_inventory_lock(const std::filesystem::path& lock_dir, const std::filesystem::path& owner_file);

}  // namespace orvel::daemon::proc
