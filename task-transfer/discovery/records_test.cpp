#include "task-transfer/discovery/records.h"

#include <gtest/gtest.h>

namespace orvel::transfer_discovery {
namespace {

const std::string kFakeKey(43, 'K');

TEST(PeerId, LettersDigitsDashDotUnderscore) {
  for (std::string_view good : {"a", "Node_1.lab", "x-y"}) EXPECT_TRUE(validate_peer_id(good).has_value()) << good;
  for (std::string_view bad : {"", "a b", "a/b", "\xc3\xa9", "a:b"}) {
    ASSERT_FALSE(validate_peer_id(bad).has_value()) << bad;
    EXPECT_EQ(validate_peer_id(bad).error().message(), "invalid peer_id");
  }
}

TEST(HostName, LowerCasedDashedAndCutTo63Bytes) {
  const std::string sixty(60, 'a');
  std::string dot57(56, 'b');
  dot57 += ".zz";
  struct Case {
    std::string peer_id, host;
  };
  const Case cases[] = {
      {"Node_1.lab", "orvel-node-1-lab.local."},
      {sixty, "orvel-" + std::string(57, 'a') + ".local."},
      {dot57, "orvel-" + std::string(56, 'b') + "0.local."},
      {"abc_", "orvel-abc-0.local."},
  };
  for (const Case& c : cases) EXPECT_EQ(mdns_host_name(c.peer_id).value(), c.host) << c.peer_id;
  EXPECT_EQ(mdns_host_name("a b").error().message(), "invalid peer_id");
}

TEST(TxtProperties, FivePropertiesInKeyOrderEachAtMost255Bytes) {
  auto txt = mdns_txt_properties("peer-a", " Laptop ", kFakeKey, 5, true).value();
  std::vector<std::pair<std::string, std::string>> got(txt.begin(), txt.end());
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"accepting_transfers", "1"},
                                                                    {"display_name", " Laptop "},
                                                                    {"peer_id", "peer-a"},
                                                                    {"protocol_version", "5"},
                                                                    {"public_key", kFakeKey}}));
  struct Case {
    std::string peer_id, name, key;
    std::uint32_t version;
    std::string error;
  };
  const Case cases[] = {
      {"peer-a", std::string(250, 'n'), kFakeKey, 5, "TXT entry for display_name exceeds 255 bytes: 263"},
      {"peer-a", std::string(242, 'n'), kFakeKey, 5, ""},
      {"peer-a", std::string(243, 'n'), kFakeKey, 5, "TXT entry for display_name exceeds 255 bytes: 256"},
      {"bad id", "n", kFakeKey, 5, "invalid peer_id"},
      {"p", " \t", kFakeKey, 5, "invalid display_name"},
      {"p", "a\x7f", kFakeKey, 5, "invalid display_name"},
      {"p", "a\xc2\x85", kFakeKey, 5, "invalid display_name"},  // U+0085, a C1 control
      {"p", "n", "", 5, "invalid public_key"},
      {"p", "n", kFakeKey, 0, "invalid protocol_version: 0"},
  };
  for (const Case& c : cases) {
    auto r = mdns_txt_properties(c.peer_id, c.name, c.key, c.version, false);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.name.size();
    } else {
      ASSERT_FALSE(r.has_value()) << c.error;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(ResolvedService, BecomesADiscoveredPeerOnlyWhenWhole) {
  const TxtProperties good{{"peer_id", "peer-b"},     {"display_name", "Desk"},       {"public_key", kFakeKey},
                           {"protocol_version", "05"}, {"accepting_transfers", "0"}, {"extra", "ignored"}};
  const auto v4 = asio::ip::make_address("192.168.1.5");
  const auto local = asio::ip::make_address("127.0.0.1");
  const auto global6 = asio::ip::make_address("2001:db8::1");
  auto linklocal = asio::ip::make_address_v6("fe80::1");
  linklocal.scope_id(3);

  auto peer = peer_from_resolved_service({good, {global6, v4}, 4455}).value();
  EXPECT_EQ(peer, (PeerRegistryEntry{"peer-b", "Desk", "192.168.1.5:4455", 0, kFakeKey, 5, false}));
  EXPECT_EQ(peer_from_resolved_service({good, {local, linklocal, v4}, 1}).value().endpoint, "192.168.1.5:1");
  // A peer listens on IPv4 only: an IPv6 address is never its endpoint.
  EXPECT_EQ(peer_from_resolved_service({good, {global6, local}, 4455}).value().endpoint, "127.0.0.1:4455");
  for (const auto& only6 : {std::vector<asio::ip::address>{global6}, std::vector<asio::ip::address>{linklocal}}) {
    EXPECT_EQ(peer_from_resolved_service({good, only6, 1}).error().message(), "resolved service is missing an address");
  }
  EXPECT_EQ(endpoint_text(linklocal, 1), "[fe80::1%3]:1");

  struct Case {
    std::string key, value;  // the property changed ("" value with "-" key: removed)
    std::string error;
  };
  const Case cases[] = {
      {"-public_key", "", "missing TXT field: public_key"},
      {"-peer_id", "", "missing TXT field: peer_id"},
      {"accepting_transfers", "true", "invalid accepting_transfers flag: true"},
      {"protocol_version", "-1", "invalid protocol_version: -1"},
      {"protocol_version", "0", "invalid protocol_version: 0"},
      {"protocol_version", "4294967296", "invalid protocol_version: 4294967296"},
      {"peer_id", "a b", "invalid peer_id"},
      {"display_name", std::string(250, 'x'), "TXT entry for display_name exceeds 255 bytes: 263"},
      {"public_key", "\x01", "invalid public_key"},
  };
  for (const Case& c : cases) {
    TxtProperties txt = good;
    if (c.key.starts_with("-")) txt.erase(c.key.substr(1));
    else txt[c.key] = c.value;
    auto r = peer_from_resolved_service({txt, {v4}, 1});
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
  EXPECT_EQ(peer_from_resolved_service({good, {}, 1}).error().message(), "resolved service is missing an address");
}

}  // namespace
}  // namespace orvel::transfer_discovery
