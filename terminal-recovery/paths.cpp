#include "terminal-recovery/paths.h"

#include <cstdlib>

#include "os/utf8.h"

namespace orvel::recovery {

std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string join_path(std::string_view dir, std::string_view name) {
  if (!name.empty() && name.front() == '/') return std::string(name);
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::string choose_snapshot_dir(const EnvLookup& env) {
  auto usable = [&](const char* name) -> std::optional<std::string> {
    auto v = env(name);
    if (!v || v->empty() || !os::is_valid_utf8(*v)) return std::nullopt;
    return v;
  };
  if (auto dir = usable("ORVEL_TERMINAL_RECOVERY_DIR")) return *dir;
  if (auto dir = usable("ORVEL_DAEMON_DIR")) return join_path(*dir, "terminal-recovery");

  std::string home = "/tmp";
  if (auto h = env("HOME"); h && !h->empty()) home = *h;
  std::string data;
  if (auto x = env("XDG_DATA_HOME"); x && !x->empty() && x->front() == '/') {
    data = *x;
  } else {
    data = join_path(home, ".local/share");
  }
  return join_path(join_path(data, "Orvel"), "terminal-recovery");
}

}  // namespace orvel::recovery
