// The node's configuration from a table of environments: defaults, the strict
// port reader, the state directory and database choices, the refusals and the
// order in which the variables are read; the in-flight limits' accepted forms.
#include "task-transfer/node/config.h"

#include <gtest/gtest.h>

#include <map>

namespace orvel::transfer_node {
namespace {

using Env = std::map<std::string, std::string>;

struct Sources {
  Env env;
  int guarded = 0;  // calls of the database guard
  ConfigSources get() {
    ConfigSources s;
    s.env = [this](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    s.pid = 77;
    s.default_transfer_root = [] { return std::string("/data/app/transfer"); };
    s.default_database_path = [] { return std::string("/data/app/orvel-v2.db"); };
    s.guard_database = [this](const std::string& path) -> std::expected<void, std::string> {
      ++guarded;
      if (path == "/prod.db") return std::unexpected("REFUSED: protected");
      return {};
    };
    s.default_daemon_dir = [] { return std::string("/data/Orvel"); };
    return s;
  }
};

TEST(TransferConfig, NothingSetGivesTheDefaults) {
  Sources sources;
  auto c = load_transfer_config(sources.get());
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->transfer_port, 4455);
  EXPECT_EQ(c->peer_id, "peer-77-4455");
  EXPECT_EQ(c->display_name, "Orvel 77");
  EXPECT_EQ(c->state_dir, "/data/app/transfer/registry");
  EXPECT_EQ(c->discovery, DiscoveryMode::Mdns);
  EXPECT_EQ(c->database_path, "/data/app/orvel-v2.db");
  EXPECT_EQ(c->daemon_dir, "/data/Orvel");
  EXPECT_FALSE(c->desktop_server_port.has_value());
  EXPECT_EQ(sources.guarded, 1);
}

TEST(TransferConfig, ReadsEachVariableByItsRule) {
  struct Case {
    Env env;
    std::function<void(const RuntimeConfig&)> check;
  };
  const Case cases[] = {
      {{{"ORVEL_TRANSFER_PORT", "  "}}, [](const RuntimeConfig& c) { EXPECT_EQ(c.transfer_port, 4455); }},
      {{{"ORVEL_TRANSFER_PORT", "+8080"}}, [](const RuntimeConfig& c) { EXPECT_EQ(c.transfer_port, 8080); }},
      {{{"ORVEL_TRANSFER_PORT", "0"}}, [](const RuntimeConfig& c) { EXPECT_EQ(c.transfer_port, 0); }},
      {{{"ORVEL_TRANSFER_PORT", "5000"}}, [](const RuntimeConfig& c) { EXPECT_EQ(c.peer_id, "peer-77-5000"); }},
      {{{"ORVEL_TRANSFER_ROOT", "/r"}}, [](const RuntimeConfig& c) { EXPECT_EQ(c.state_dir, "/r/registry"); }},
      {{{"ORVEL_TRANSFER_ROOT", "/r"}, {"ORVEL_TRANSFER_REGISTRY_DIR", "/reg"}},
       [](const RuntimeConfig& c) { EXPECT_EQ(c.state_dir, "/reg"); }},
      {{{"ORVEL_TRANSFER_PEER_ID", " a b "}, {"ORVEL_TRANSFER_DISPLAY_NAME", " Desk "}},
       [](const RuntimeConfig& c) {
         EXPECT_EQ(c.peer_id, " a b ");  // used unchanged; node start checks it
         EXPECT_EQ(c.display_name, " Desk ");
       }},
      {{{"ORVEL_TRANSFER_DISCOVERY", "bonjour"}},
       [](const RuntimeConfig& c) { EXPECT_EQ(c.discovery, DiscoveryMode::Mdns); }},
      {{{"ORVEL_TRANSFER_DISCOVERY", "registry"}},
       [](const RuntimeConfig& c) { EXPECT_EQ(c.discovery, DiscoveryMode::Registry); }},
      {{{"ORVEL_DB_PATH", " "}, {"ORVEL_CLI_DB_PATH", "/cli.db"}},
       [](const RuntimeConfig& c) { EXPECT_EQ(c.database_path, "/data/app/orvel-v2.db"); }},
      {{{"ORVEL_DB_PATH", "\xff"}, {"ORVEL_CLI_DB_PATH", "/cli.db"}},
       [](const RuntimeConfig& c) { EXPECT_EQ(c.database_path, "/cli.db"); }},
      {{{"ORVEL_DB_PATH", " /x.db"}}, [](const RuntimeConfig& c) { EXPECT_EQ(c.database_path, " /x.db"); }},
      {{{"ORVEL_DAEMON_DIR", "/d"}, {"ORVEL_MOBILE_SERVER_PORT", "+48120"}},
       [](const RuntimeConfig& c) {
         EXPECT_EQ(c.daemon_dir, "/d");
         EXPECT_EQ(c.desktop_server_port, 48120);
       }},
  };
  for (const Case& k : cases) {
    Sources sources{k.env};
    auto c = load_transfer_config(sources.get());
    ASSERT_TRUE(c.has_value()) << k.env.begin()->first << "=" << k.env.begin()->second << ": " << c.error().message();
    k.check(*c);
  }
}

// One requester's share of the observations is a quarter of their capacity
// (at least one), whatever a test makes the capacity, unless it sets the share.
TEST(TransferConfig, ObservationSharesFollowTheirCapacity) {
  struct Case {
    Env env;
    std::uint64_t terminal, companion;
  };
  const Case cases[] = {
      {{}, 16, 16},
      {{{"ORVEL_TRANSFER_TEST_TERMINAL_OBSERVERS", "3"}, {"ORVEL_TRANSFER_TEST_COMPANION_OBSERVERS", "40"}}, 1, 10},
      {{{"ORVEL_TRANSFER_TEST_COMPANION_OBSERVERS", "40"}, {"ORVEL_TRANSFER_TEST_COMPANION_OBSERVER_PEER_SHARE", "40"},
        {"ORVEL_TRANSFER_TEST_TERMINAL_OBSERVER_PEER_SHARE", "2"}},
       2, 40},
  };
  for (const auto& c : cases) {
    Sources sources{c.env};
    auto config = load_transfer_config(sources.get());
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->terminal_observer_peer_share, c.terminal);
    EXPECT_EQ(config->companion_observer_peer_share, c.companion);
  }
}

TEST(TransferConfig, TheFirstBadValueEndsTheLoad) {
  struct Case {
    Env env;
    std::string error;
    int guarded;  // whether the database guard ran before the refusal
  };
  const Case cases[] = {
      {{{"ORVEL_TRANSFER_PORT", "65536"}, {"ORVEL_DB_PATH", "/prod.db"}}, "number too large to fit in target type", 0},
      {{{"ORVEL_TRANSFER_PORT", "8080 "}}, "invalid digit found in string", 0},
      {{{"ORVEL_TRANSFER_PORT", "-1"}}, "invalid digit found in string", 0},
      {{{"ORVEL_TRANSFER_PORT", "+"}}, "invalid digit found in string", 0},
      {{{"ORVEL_TRANSFER_DISCOVERY", "MDNS"}}, "unsupported transfer discovery mode: MDNS", 0},
      {{{"ORVEL_TRANSFER_DISCOVERY", " mdns"}}, "unsupported transfer discovery mode:  mdns", 0},
      {{{"ORVEL_DB_PATH", "/prod.db"}, {"ORVEL_MOBILE_SERVER_PORT", "x"}}, "REFUSED: protected", 1},
      {{{"ORVEL_MOBILE_SERVER_PORT", "70000"}}, "number too large to fit in target type", 1},
  };
  for (const Case& k : cases) {
    Sources sources{k.env};
    auto c = load_transfer_config(sources.get());
    ASSERT_FALSE(c.has_value()) << k.error;
    EXPECT_EQ(c.error(), TransferError(TransferError::InvalidConfig{k.error}));
    EXPECT_EQ(sources.guarded, k.guarded) << k.error;
  }
}

TEST(TransferConfig, InFlightLimitsTakeOnlyPlainDecimalsAboveZero) {
  const std::pair<std::string, std::uint64_t> cases[] = {
      {"8", 8},   {"+8", 8},  {"0", 32},    {"", 32},         {"-1", 32},
      {" 8", 32}, {"8 ", 32}, {"eight", 32}, {"8.0", 32},     {"18446744073709551616", 32},
      {"\xff", 32},
      // Beyond what a limiter counts: as good as unlimited.
      {"18446744073709551615", (std::uint64_t{1} << 61) - 1},
  };
  for (const auto& [value, expected] : cases) {
    Sources sources{{{"ORVEL_TRANSFER_CONTROL_MAX_IN_FLIGHT", value}}};
    EXPECT_EQ(read_limit(sources.get(), "ORVEL_TRANSFER_CONTROL_MAX_IN_FLIGHT", 32), expected) << value;
  }
  Sources unset;
  EXPECT_EQ(read_limit(unset.get(), "ORVEL_TRANSFER_MARK_READ_CONTROL_MAX_IN_FLIGHT", 4), 4u);
}

}  // namespace
}  // namespace orvel::transfer_node
