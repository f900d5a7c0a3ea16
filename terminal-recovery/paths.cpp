#include "terminal-recovery/paths.h"

#include <cstdlib>

namespace orvel::recovery {

bool is_safe_path_id(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  for (char ch : id) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == 0 || c == '/' || c == '\\' || c >= 0x80 || (c >= 'A' && c <= 'Z')) return false;
  }
  return true;
}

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

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t n;
    char32_t cp;
    if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

std::string choose_snapshot_dir(const EnvLookup& env) {
  auto usable = [&](const char* name) -> std::optional<std::string> {
    auto v = env(name);
    if (!v || v->empty() || !is_valid_utf8(*v)) return std::nullopt;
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
