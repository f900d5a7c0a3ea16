#include "task-transfer/node/config.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "os/number.h"
#include "os/utf8.h"

namespace orvel::transfer_node {
namespace {

TransferError invalid(std::string text) { return TransferError::InvalidConfig{std::move(text)}; }

// A port: the strict unsigned reader, up to 65535.
std::expected<std::uint16_t, TransferError> read_port(const std::string& value) {
  auto n = os::parse_unsigned(value, 65535);
  if (!n) return std::unexpected(invalid(std::string(n.error())));
  return static_cast<std::uint16_t>(*n);
}

std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

// A test may shorten a built-in duration (milliseconds, strict decimal).
void test_duration(const ConfigSources& sources, const char* name, Duration& d) {
  if (auto v = supplied(sources, name)) {
    if (auto ms = os::parse_unsigned(*v)) d = Duration(static_cast<Duration::rep>(*ms));
  }
}

// A test may lower (or raise) a built-in limit (strict decimal).
void test_count(const ConfigSources& sources, const char* name, std::uint64_t& n) {
  if (auto v = supplied(sources, name)) {
    if (auto parsed = os::parse_unsigned(*v)) n = *parsed;
  }
}

}  // namespace

std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> supplied(const ConfigSources& sources, const char* name) {
  auto v = sources.env(name);
  if (!v || !os::is_valid_utf8(*v) || os::trim_white_space(*v).empty()) return std::nullopt;
  return v;
}

std::uint64_t read_limit(const ConfigSources& sources, const char* name, std::uint64_t fallback) {
  auto v = sources.env(name);
  if (!v || !os::is_valid_utf8(*v)) return fallback;
  auto n = os::parse_unsigned(*v);
  if (!n || *n == 0) return fallback;
  // Beyond what any limiter counts: as good as unlimited.
  constexpr std::uint64_t kMost = (std::uint64_t{1} << 61) - 1;
  return *n > kMost ? kMost : *n;
}

std::uint64_t duration_ms(Duration d) { return static_cast<std::uint64_t>(d.count()); }

std::expected<RuntimeConfig, TransferError> load_transfer_config(const ConfigSources& sources) {
  RuntimeConfig c;
  if (auto v = supplied(sources, "ORVEL_TRANSFER_PORT")) {
    auto port = read_port(*v);
    if (!port) return std::unexpected(port.error());
    c.transfer_port = *port;
  }
  auto root = supplied(sources, "ORVEL_TRANSFER_ROOT");
  if (auto dir = supplied(sources, "ORVEL_TRANSFER_REGISTRY_DIR")) {
    c.state_dir = *dir;  // the root plays no part then
  } else {
    c.state_dir = join(root ? *root : sources.default_transfer_root(), "registry");
  }
  c.peer_id = supplied(sources, "ORVEL_TRANSFER_PEER_ID")
                  .value_or(fmt::format("peer-{}-{}", sources.pid, c.transfer_port));
  c.display_name = supplied(sources, "ORVEL_TRANSFER_DISPLAY_NAME").value_or(fmt::format("Orvel {}", sources.pid));
  if (auto mode = supplied(sources, "ORVEL_TRANSFER_DISCOVERY")) {
    if (*mode == "mdns" || *mode == "bonjour") {
      c.discovery = DiscoveryMode::Mdns;
    } else if (*mode == "registry") {
      c.discovery = DiscoveryMode::Registry;
    } else {
      return std::unexpected(invalid(fmt::format("unsupported transfer discovery mode: {}", *mode)));
    }
  }
  // ORVEL_DB_PATH when set and UTF-8 (blank: the default, never the CLI's
  // variable), else ORVEL_CLI_DB_PATH the same way, else the default.
  auto taken = sources.env("ORVEL_DB_PATH");
  if (!taken || !os::is_valid_utf8(*taken)) taken = sources.env("ORVEL_CLI_DB_PATH");
  if (taken && os::is_valid_utf8(*taken) && !os::trim_white_space(*taken).empty()) {
    c.database_path = *taken;
  } else {
    c.database_path = sources.default_database_path();
  }
  if (auto refused = sources.guard_database(c.database_path); !refused) {
    return std::unexpected(invalid(refused.error()));
  }
  if (auto dir = supplied(sources, "ORVEL_DAEMON_DIR")) {
    c.daemon_dir = *dir;
  } else {
    c.daemon_dir = sources.default_daemon_dir();
  }
  if (auto v = supplied(sources, "ORVEL_MOBILE_SERVER_PORT")) {
    auto port = read_port(*v);
    if (!port) return std::unexpected(port.error());
    c.desktop_server_port = *port;
  }
  // Test hooks: shorter waits than the built-in ones.
  test_duration(sources, "ORVEL_TRANSFER_TEST_PEER_REQUEST_TIMEOUT_MS", c.peer_request_timeout);
  test_duration(sources, "ORVEL_TRANSFER_TEST_MARK_READ_TIMEOUT_MS", c.mark_read_timeout);
  test_duration(sources, "ORVEL_TRANSFER_TEST_MAINTENANCE_INTERVAL_MS", c.maintenance_interval);
  test_duration(sources, "ORVEL_TRANSFER_TEST_COMPANION_SCAN_INTERVAL_MS", c.companion_scan_interval);
  test_duration(sources, "ORVEL_TRANSFER_TEST_PAIRING_PROMPT_INTERVAL_MS", c.pairing_prompt_interval);
  c.pairing_timeout = c.peer_request_timeout + std::chrono::seconds(5);
  test_duration(sources, "ORVEL_TRANSFER_TEST_PAIRING_TIMEOUT_MS", c.pairing_timeout);
  test_count(sources, "ORVEL_TRANSFER_TEST_AUTHENTICATED_REQUEST_MAXIMUM", c.authenticated_request_maximum);
  c.authenticated_request_peer_share = std::max<std::uint64_t>(c.authenticated_request_maximum / 4, 1);
  test_count(sources, "ORVEL_TRANSFER_TEST_AUTHENTICATED_REQUEST_PEER_SHARE", c.authenticated_request_peer_share);
  test_count(sources, "ORVEL_TRANSFER_TEST_REQUEST_LINE_BUDGET", c.request_line_budget);
  test_count(sources, "ORVEL_TRANSFER_TEST_PENDING_PAIRING_CAPACITY", c.pending_pairing_capacity);
  test_count(sources, "ORVEL_TRANSFER_TEST_PAIRING_PROMPTS", c.pairing_prompts);
  test_count(sources, "ORVEL_TRANSFER_TEST_COMPANION_OBSERVERS", c.companion_observer_capacity);
  test_count(sources, "ORVEL_TRANSFER_TEST_PEER_CONNECTIONS", c.connection_count);
  test_count(sources, "ORVEL_TRANSFER_TEST_PEER_CONNECTIONS_PER_ADDRESS", c.connections_per_address);
  test_count(sources, "ORVEL_TRANSFER_TEST_PEER_SERVING_PER_ADDRESS", c.serving_per_address);
  test_count(sources, "ORVEL_TRANSFER_TEST_TERMINAL_OBSERVERS", c.terminal_observer_capacity);
  c.companion_observer_peer_share = std::max<std::uint64_t>(c.companion_observer_capacity / 4, 1);
  c.terminal_observer_peer_share = std::max<std::uint64_t>(c.terminal_observer_capacity / 4, 1);
  test_count(sources, "ORVEL_TRANSFER_TEST_COMPANION_OBSERVER_PEER_SHARE", c.companion_observer_peer_share);
  test_count(sources, "ORVEL_TRANSFER_TEST_TERMINAL_OBSERVER_PEER_SHARE", c.terminal_observer_peer_share);
  return c;
}

}  // namespace orvel::transfer_node
