#include "orvel-cli/env.h"

#include <unistd.h>

#include <cstdlib>

#include "orvel-cli/text.h"

namespace orvel::cli {

EnvView environment_view() {
  EnvView env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos || !is_valid_utf8(entry)) continue;
    env.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

std::optional<std::string> find_env_value(const EnvView& env, std::string_view name) {
  for (const auto& [n, v] : env)
    if (n == name) return v;
  return std::nullopt;
}

std::string select_server_base_url(const EnvView& env, const std::optional<std::string>& server_url) {
  if (server_url) return *server_url;
  if (auto v = find_env_value(env, "ORVEL_SERVER_BASE_URL")) return *v;
  return std::string(kDefaultBaseUrl);
}

std::string server_base_url(const std::optional<std::string>& server_url) {
  return select_server_base_url(environment_view(), server_url);
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> session_task_id() {
  auto v = env_text("ORVEL_TASK_ID");
  if (!v || is_blank(*v)) return std::nullopt;
  return v;
}

}  // namespace orvel::cli
