#pragma once

// Where the daemon keeps its files and its socket. The task transfer service
// and a successor daemon use the same rules to find the socket.
//
// The daemon directory is ORVEL_DAEMON_DIR when set (and non-empty), except that
// inside a task worktree (a direct child of a ".orvel-worktrees" directory, found
// from the executable, else from the working directory) a value naming one of
// the two default locations gives the worktree's ".orvel-daemon"; without the
// variable a worktree gets ".orvel-daemon" and everything else
// "<data dir>/Orvel". The socket is "orvel-<8 hex digits>.sock" in the runtime
// directory, the digits hashing the daemon directory's path components.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::daemon {

// Reads one environment variable; empty values count as unset.
using EnvLookup = std::optional<std::string> (*)(const char* name);
std::optional<std::string> process_env(const char* name);

// A numeric setting or test hook: the variable's value as os::parse_unsigned
// reads it; nothing when it is unset, empty or no such number.
std::optional<std::uint64_t> env_decimal(const char* name);

// The reverse-DNS identifier of the desktop application's staging build.
inline constexpr std::string_view kStagingIdentifier = "dev.orvel.app.stage";

// The directory of the daemon socket: XDG_RUNTIME_DIR when it is absolute and a
// directory of this user; otherwise the private per-user directory
// "/tmp/orvel-<uid>" (which `prepare_runtime_dir` creates 0700 and checks).
std::string runtime_dir(EnvLookup env = process_env);
std::string fallback_runtime_dir();

// Creates `dir` (mode 0700, missing parents 0755) or takes access away from
// group and others on one of this user's; refuses a link, something that is no
// directory, and another user's directory. `what` names it in the error texts
// ("daemon directory {} belongs to another user (uid {})").
std::expected<void, std::string> prepare_private_dir(const std::string& dir, std::string_view what);

// prepare_private_dir for the fallback runtime directory when it is the one
// given. XDG_RUNTIME_DIR itself is left as it is.
std::expected<void, std::string> prepare_runtime_dir(const std::string& dir);

// The task worktree `path` lies in: its first ancestor-or-self whose parent
// directory is named ".orvel-worktrees".
std::optional<std::string> find_worktree(std::string_view path);

// XDG_DATA_HOME when absolute, else <home>/.local/share.
std::string data_dir(std::string_view home, EnvLookup env = process_env);

std::string app_data_subdir(std::optional<std::string_view> app_identifier, bool plain,
                            std::string_view data_directory);

std::string choose_daemon_dir(const std::optional<std::string>& override_dir,
                              std::string_view executable, std::string_view working_dir,
                              std::string_view home, std::optional<std::string_view> app_identifier,
                              bool plain, EnvLookup env = process_env);

std::string resolve_daemon_dir(std::optional<std::string_view> app_identifier, bool plain,
                               EnvLookup env = process_env);

// The daemon's own directory (no application identifier).
std::string daemon_dir();

// The socket path of a daemon directory: <runtime dir>/orvel-<hex>.sock.
std::string daemon_socket_name(std::string_view daemon_directory, EnvLookup env = process_env);
// Only the file name part, "orvel-c36b36fa.sock".
std::string socket_file_name(std::string_view daemon_directory);

// Where a helper program shipped beside the daemon may lie, in search order.
std::vector<std::string> sidecar_candidate_paths(std::string_view executable,
                                                 std::string_view helper_name);

// The target triple of this build ("x86_64-unknown-linux-gnu" on x86-64).
std::string_view target_triple();

// Joins a name onto a directory; an absolute name replaces the directory.
std::string join_path(std::string_view dir, std::string_view name);

// Path equality by components: "/a//b/" equals "/a/b" and "/a/./b"; ".." counts.
bool same_path(std::string_view a, std::string_view b);

// SipHash-1-3 with the keys (k0, k1) over `data`.
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view data);

// The running executable as the kernel reports it; empty when unreadable.
std::string current_executable();

}  // namespace orvel::daemon
