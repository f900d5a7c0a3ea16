#pragma once
// The process environment as orvel-cli reads it, and the base-URL rule.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvel::cli {

// The environment as (name, value) text pairs in the order the process lists them;
// entries that are not valid UTF-8 are left out.
using EnvView = std::vector<std::pair<std::string, std::string>>;
EnvView environment_view();

// The value of the first pair whose name equals name byte for byte.
std::optional<std::string> find_env_value(const EnvView& env, std::string_view name);

inline constexpr std::string_view kDefaultBaseUrl = "http://127.0.0.1:48120";

// --server-url when given (even empty), else ORVEL_SERVER_BASE_URL when set, else the
// loopback default. Taken as it is: neither trimmed nor checked.
std::string select_server_base_url(const EnvView& env, const std::optional<std::string>& server_url);
std::string server_base_url(const std::optional<std::string>& server_url);

// ORVEL_TASK_ID when it is set, valid UTF-8 and not blank; the value untrimmed.
std::optional<std::string> session_task_id();

// A variable that is set to valid UTF-8 (possibly empty).
std::optional<std::string> env_text(const char* name);

}  // namespace orvel::cli
