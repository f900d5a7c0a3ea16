// Where the recovery service keeps its files.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvel::recovery {

// Reads one environment variable as raw bytes; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const char*)>;
std::optional<std::string> process_env(const char* name);

// ORVEL_TERMINAL_RECOVERY_DIR, else ORVEL_DAEMON_DIR/terminal-recovery, else
// <data dir>/Orvel/terminal-recovery. An empty or non-UTF-8 value counts as
// unset: an empty one must never mean the working directory.
std::string choose_snapshot_dir(const EnvLookup& env = process_env);

// Joins a relative name onto a directory.
std::string join_path(std::string_view dir, std::string_view name);

}  // namespace orvel::recovery
