#include "daemon/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "os/number.h"
#include "os/error.h"
#include "os/files.h"

namespace orvel::daemon {
namespace {

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  bool after_separator = false;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      const auto part = path.substr(start, i - start);
      if (!part.empty() && !(part == "." && after_separator)) out.push_back(part);
      if (i < path.size()) after_separator = true;
      start = i + 1;
    }
  }
  return out;
}

std::string_view parent_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  if (slash == 0) return path == "/" ? std::string_view{} : path.substr(0, 1);
  return path.substr(0, slash);
}

std::string_view last_component(std::string_view path) {
  const auto parts = components(path);
  return parts.empty() ? std::string_view{} : parts.back();
}

std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
  void compress(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

}  // namespace

std::optional<std::string> find_worktree(std::string_view path) {
  std::string_view current = path;
  while (!current.empty()) {
    const auto parent = parent_of(current);
    if (parent.empty()) break;
    if (last_component(parent) == ".orvel-worktrees" && last_component(current) != "") {
      return std::string(current);
    }
    current = parent;
  }
  return std::nullopt;
}

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::optional<std::uint64_t> env_decimal(const char* name) {
  const auto value = process_env(name);
  if (!value) return std::nullopt;
  const auto number = os::parse_unsigned(*value);
  return number ? std::optional(*number) : std::nullopt;
}

std::string fallback_runtime_dir() { return fmt::format("/tmp/orvel-{}", ::geteuid()); }

std::string runtime_dir(EnvLookup env) {
  if (auto dir = env("XDG_RUNTIME_DIR"); dir && dir->front() == '/') {
    struct stat st {};
    if (::stat(dir->c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) {
      return *dir;
    }
  }
  return fallback_runtime_dir();
}

std::expected<void, std::string> prepare_private_dir(const std::string& dir, std::string_view what) {
  // Made (or repaired) through a descriptor that is never a link; then checked.
  const auto made = os::make_private_dir(dir);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    return std::unexpected(fmt::format("cannot inspect {} {}: {}", what, dir, os::Error::last().text()));
  }
  if (S_ISLNK(st.st_mode)) return std::unexpected(fmt::format("{} {} is a symbolic link", what, dir));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(fmt::format("{} {} is not a directory", what, dir));
  if (st.st_uid != ::geteuid()) {
    return std::unexpected(fmt::format("{} {} belongs to another user (uid {})", what, dir, st.st_uid));
  }
  if (!made) return std::unexpected(fmt::format("cannot make {} {} private: {}", what, dir, made.error().text()));
  return {};
}

std::expected<void, std::string> prepare_runtime_dir(const std::string& dir) {
  if (dir != fallback_runtime_dir()) return {};
  return prepare_private_dir(dir, "runtime directory");
}

std::string join_path(std::string_view dir, std::string_view name) {
  if (name.starts_with('/')) return std::string(name);
  std::string out(dir);
  out += '/';
  out += name;
  return out;
}

bool same_path(std::string_view a, std::string_view b) {
  if (a.starts_with('/') != b.starts_with('/')) return false;
  return components(a) == components(b);
}

std::string data_dir(std::string_view home, EnvLookup env) {
  if (auto dir = env("XDG_DATA_HOME"); dir && dir->front() == '/') return *dir;
  return join_path(home, ".local/share");
}

std::string app_data_subdir(std::optional<std::string_view> app_identifier, bool plain,
                            std::string_view data_directory) {
  if (app_identifier && *app_identifier == kStagingIdentifier && !plain) {
    return join_path(join_path(data_directory, kStagingIdentifier), "Orvel");
  }
  return join_path(data_directory, "Orvel");
}

std::string choose_daemon_dir(const std::optional<std::string>& override_dir,
                              std::string_view executable, std::string_view working_dir,
                              std::string_view home, std::optional<std::string_view> app_identifier,
                              bool plain, EnvLookup env) {
  auto worktree = find_worktree(executable);
  if (!worktree) worktree = find_worktree(working_dir);
  const std::string data = data_dir(home, env);
  if (!override_dir) {
    if (worktree) return join_path(*worktree, ".orvel-daemon");
    if (app_identifier) return app_data_subdir(app_identifier, plain, data);
    return join_path(data, "Orvel");
  }
  const std::string shared = join_path(data, "Orvel");
  const std::string staging = app_data_subdir(kStagingIdentifier, false, data);
  if (worktree && (same_path(*override_dir, shared) || same_path(*override_dir, staging))) {
    return join_path(*worktree, ".orvel-daemon");
  }
  return *override_dir;
}

std::string current_executable() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string resolve_daemon_dir(std::optional<std::string_view> app_identifier, bool plain,
                               EnvLookup env) {
  std::string cwd;
  if (char* dir = ::getcwd(nullptr, 0)) {
    cwd = dir;
    std::free(dir);
  }
  const std::string home = env("HOME").value_or("/tmp");
  return choose_daemon_dir(env("ORVEL_DAEMON_DIR"), current_executable(), cwd, home,
                           app_identifier, plain, env);
}

std::string daemon_dir() { return resolve_daemon_dir(std::nullopt, false); }

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t n = data.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t m = 0;
    for (int b = 0; b < 8; ++b) m |= std::uint64_t{p[i + b]} << (8 * b);
    s.compress(m);
  }
  std::uint64_t last = static_cast<std::uint64_t>(n & 0xff) << 56;
  for (std::size_t b = 0; i + b < n; ++b) last |= std::uint64_t{p[i + b]} << (8 * b);
  s.compress(last);
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::string socket_file_name(std::string_view dir) {
  // The message: every component without separators, and a counter of their
  // lengths (rotated per component) so that "a/bc" and "ab/c" still differ.
  std::string message;
  std::uint64_t counter = 0;
  std::size_t start = 0;
  const auto take = [&](std::size_t end) {
    message.append(dir.substr(start, end - start));
    counter = rotl(counter + (end - start), 64 - 2);
  };
  for (std::size_t i = 0; i < dir.size(); ++i) {
    if (dir[i] != '/') continue;
    if (i > start) take(i);
    start = i + 1;
    const auto rest = dir.substr(start);
    if (rest == "." || rest.starts_with("./")) ++start;
  }
  if (start < dir.size()) take(dir.size());
  for (int b = 0; b < 8; ++b) message.push_back(static_cast<char>((counter >> (8 * b)) & 0xff));
  const auto hash = siphash13(0, 0, message);
  return fmt::format("orvel-{:08x}.sock", static_cast<std::uint32_t>(hash));
}

std::string daemon_socket_name(std::string_view daemon_directory, EnvLookup env) {
  return join_path(runtime_dir(env), socket_file_name(daemon_directory));
}

std::string_view target_triple() {
#if defined(__x86_64__)
  return "x86_64-unknown-linux-gnu";
#elif defined(__aarch64__)
  return "aarch64-unknown-linux-gnu";
#else
  return "unknown-unknown-linux-gnu";
#endif
}

std::vector<std::string> sidecar_candidate_paths(std::string_view executable,
                                                 std::string_view helper_name) {
  std::vector<std::string> out;
  const std::string_view dir = parent_of(executable);
  if (dir.empty()) return out;
  const std::string name(helper_name);
  const std::string suffixed = fmt::format("{}-{}", helper_name, target_triple());
  out.push_back(join_path(dir, name));
  out.push_back(join_path(dir, suffixed));
  const auto dir_name = last_component(dir);
  const auto parent = parent_of(dir);
  if ((dir_name == "release" || dir_name == "debug") && !parent.empty() &&
      last_component(parent) == ".build") {
    const std::string base = join_path(join_path(parent, target_triple()), dir_name);
    out.push_back(join_path(base, name));
    out.push_back(join_path(base, suffixed));
  }
  const std::string resources = join_path(dir, "../Resources");
  out.push_back(join_path(resources, suffixed));
  out.push_back(join_path(resources, name));
  return out;
}

}  // namespace orvel::daemon
