#pragma once

// The version probe: an agent tool started in a PTY session is run once more with
// the probe arguments of its provider ("--version"), and the version it prints
// selects the session's rules. Results are cached per executable identity (path,
// arguments, size, modification time) for the daemon's life, failures included.
//
// A probe is an asynchronous task on the daemon's runtime: waiting for the child
// and for the 10-second limit blocks no thread. A child that outlives the limit is
// killed with its process group and reaped. The session side is the caller's:
//
//   auto version = co_await probe_agent_version(executable, cwd, env, provider);
//   { auto lock = co_await session->terminal_state_lock();   // the session's lock
//     if (set_cli_version(session->detector, version))
//       log_cli_version_change(session->provider, session->detector.cli_version); }

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "daemon/detection/classify.h"
#include "daemon/detection/version.h"

namespace orvel::daemon::detection {

struct CliIdentityKey {
  std::string program;  // the executable's path (a bare name resolved through PATH)
  std::vector<std::string> args;
  unsigned __int128 modified = 0;  // nanoseconds since the epoch; 0 before it or unreadable
  std::uint64_t size = 0;
  auto operator<=>(const CliIdentityKey&) const = default;
};

// Nothing when the program's metadata (links followed) cannot be read.
std::optional<CliIdentityKey> cli_identity_key(const std::string& program, const std::vector<std::string>& args);

// Not cached, or cached with a version or with none (the tool printed none).
std::optional<std::optional<CliVersion>> cached_cli_version(const CliIdentityKey& key);
// Stores a result; a cache of 65 entries is emptied first.
void store_cli_version(const CliIdentityKey& key, std::optional<CliVersion> version);

// The probe child's environment: the daemon's own without the stripped keys, then
// the spawn request's entries.
std::vector<std::string> probe_child_env(const std::map<std::string, std::string>& request_env);

inline constexpr std::chrono::seconds kProbeTimeLimit{10};

// The version of the agent executable: from the cache, or by running it with the
// provider's probe arguments (rules in force) in `cwd` when that is a directory.
asio::awaitable<std::optional<CliVersion>> probe_agent_version(
    std::string program, std::string cwd, std::map<std::string, std::string> env, AgentProvider provider,
    std::chrono::steady_clock::duration limit = kProbeTimeLimit);

// Records a probed version on a detector; true (and the rules re-selected) when
// it changed. Versions compare by their numbers only: 1.2 and 1.2.0 are the same.
bool set_cli_version(SessionDetector& detector, std::optional<CliVersion> version);

// "[detection] session provider=Some(Claude) is running CLI version 2.1.263".
void log_cli_version_change(std::optional<AgentProvider> provider, const std::optional<CliVersion>& version);

}  // namespace orvel::daemon::detection
