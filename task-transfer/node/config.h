#pragma once

// The node's configuration, read once from the environment at start. Every
// duration and limit the node uses lives here, so that tests can shorten them
// (through the environment variables that name them, for tests only).

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "task-transfer/protocol/errors.h"

namespace orvel::transfer_node {

using transfer_protocol::TransferError;
using Duration = std::chrono::milliseconds;

enum class DiscoveryMode { Mdns, Registry };

struct RuntimeConfig {
  std::string peer_id;
  std::string display_name;
  std::string state_dir;  // identity, stores, registry entry, artifacts
  std::string daemon_dir;
  std::string database_path;
  std::uint16_t transfer_port = 4455;  // replaced by the bound port at start
  std::optional<std::uint16_t> desktop_server_port;
  DiscoveryMode discovery = DiscoveryMode::Mdns;

  // Built-in durations.
  Duration replay_store_duration_a{std::chrono::seconds(900)};
  Duration listener_duration_a{std::chrono::seconds(300)};
  Duration peer_request_timeout{std::chrono::seconds(15)};
  Duration listener_duration_b{std::chrono::seconds(600)};
  Duration maintenance_interval{std::chrono::seconds(2)};
  Duration replay_store_duration_b{std::chrono::seconds(2592000)};
  Duration mark_read_timeout{std::chrono::seconds(2)};
  Duration tombstone_lifetime{std::chrono::seconds(300)};

  // Built-in limits.
  std::uint64_t unapplied_receipt_maximum = 256;
  std::uint64_t replay_store_count_b = 4096;
  std::uint64_t replay_store_count_c = 256;
  std::uint64_t connection_count = 32;
  std::uint64_t event_channel_capacity = 256;
  std::uint64_t listener_count_a = 256;
  std::uint64_t listener_count_b = 8;
  std::uint64_t peer_answer_frame_limit = 8388608;
  std::uint64_t artifact_answer_frame_limit = 241057020;
  std::uint64_t peer_request_capacity = 32;
  std::uint64_t mark_read_capacity = 4;
  std::uint64_t authenticated_request_maximum = 8192;
  // The replay table's entries one requester may hold: a quarter of the table
  // (at least one), so a peer that fills its share leaves the rest to others.
  std::uint64_t authenticated_request_peer_share = 2048;
  std::uint64_t tombstone_maximum = 1024;
  // The sealed payloads remembered of one transfer source (the oldest go):
  // more than the transfers between one user's machines come to.
  std::uint64_t accepted_payloads_per_source = 4096;

  // The peer listener and the peer request path.
  std::uint64_t serving_count = 16;  // requests read or handled at once
  // One remote address's share of the request connections and of the
  // requests served at once: another peer always gets in.
  std::uint64_t connections_per_address = 16;
  std::uint64_t serving_per_address = 8;
  // Terminal sessions streamed to observers at once (observations are not
  // counted among the request connections), and one requester's share of
  // them: a quarter (at least one), so that one paired peer cannot take them
  // all.
  std::uint64_t terminal_observer_capacity = 64;
  std::uint64_t terminal_observer_peer_share = 16;
  // Request line bytes held by all connections before their requests are
  // handled; a connection whose line would pass it is closed.
  std::uint64_t request_line_budget = std::uint64_t{256} << 20;
  std::uint64_t pending_pairing_capacity = 256;
  // Of those, one remote address's share; the prompts the desktop shows at
  // once, and the least time between two new ones: few and slow enough for
  // the user to decide, whatever crowd asks.
  std::uint64_t pending_pairings_per_address = 2;
  std::uint64_t pairing_prompts = 8;
  Duration pairing_prompt_interval{std::chrono::seconds(1)};
  Duration authenticated_request_window{std::chrono::seconds(300)};
  // The initiator's pairing exchange outlasts the responder's decision wait
  // (the peer request timeout), so a late decision reaches it as an answer.
  Duration pairing_timeout{std::chrono::seconds(20)};

  // The visual companion's owner side: observations served at once, one
  // requester's share of them (a quarter, at least one) and the scan interval
  // of an observed task.
  std::uint64_t companion_observer_capacity = 64;
  std::uint64_t companion_observer_peer_share = 16;
  Duration companion_scan_interval{std::chrono::milliseconds(500)};
};

// Where the configuration comes from: the process (main.cpp), a table in tests.
struct ConfigSources {
  // The raw value of a variable (any bytes), nothing when unset.
  std::function<std::optional<std::string>(const char*)> env;
  std::uint32_t pid = 0;
  // The default transfer root and desktop database, the guard that refuses a
  // protected database ("REFUSED: ..."), the session daemon's directory rule.
  std::function<std::string()> default_transfer_root;
  std::function<std::string()> default_database_path;
  std::function<std::expected<void, std::string>(const std::string& path)> guard_database;
  std::function<std::string()> default_daemon_dir;
};

// Reads the configuration; the first bad value ends it with InvalidConfig.
std::expected<RuntimeConfig, TransferError> load_transfer_config(const ConfigSources& sources);

// A supplied value: set, valid UTF-8 and not blank (Unicode White_Space).
std::optional<std::string> supplied(const ConfigSources& sources, const char* name);

// An in-flight limit: a plain decimal above zero (an optional "+", digits),
// else `fallback`; values above the limiter's largest count are clamped.
std::uint64_t read_limit(const ConfigSources& sources, const char* name, std::uint64_t fallback);

// A variable of the process's environment, as ConfigSources::env reads it.
std::optional<std::string> process_env(const char* name);

// The duration in whole milliseconds, as error texts show it.
std::uint64_t duration_ms(Duration d);

}  // namespace orvel::transfer_node
