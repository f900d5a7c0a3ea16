#include "task-transfer/discovery/external_peers.h"

#include <gtest/gtest.h>

#include "task-transfer/protocol/base64.h"
#include "task-transfer/stores/trusted_peers.h"
#include "testing/files.h"

namespace orvel::transfer_discovery {
namespace {

using namespace transfer_protocol;

// 32 bytes of 0x01 in URL-safe base64 without padding.
const std::string kKey = base64_encode(std::vector<std::uint8_t>(32, 1), Base64Form::UrlSafeUnpadded);

ExternalPeer good_peer() { return ExternalPeer{"peer-a", "Laptop", "127.0.0.1:4455", kKey, 1, true}; }

TEST(ExternalPeerCheck, RefusesInOrder) {
  struct Case {
    const char* name;
    void (*edit)(ExternalPeer&);
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"good", [](ExternalPeer&) {}, nullptr},
      {"other loopback", [](ExternalPeer& p) { p.endpoint = "127.0.0.2:4455"; }, nullptr},
      {"v6 loopback", [](ExternalPeer& p) { p.endpoint = "[::1]:4455"; }, nullptr},
      {"blank id", [](ExternalPeer& p) { p.peer_id = " \t\u3000"; }, "external peer id must not be blank"},
      {"blank name", [](ExternalPeer& p) { p.display_name = ""; }, "external peer display name must not be blank"},
      {"lan address", [](ExternalPeer& p) { p.endpoint = "192.168.1.5:4455"; },
       "external peer endpoint must be loopback"},
      {"host name", [](ExternalPeer& p) { p.endpoint = "localhost:4455"; },
       "invalid external peer endpoint: invalid socket address syntax"},
      {"no port", [](ExternalPeer& p) { p.endpoint = "127.0.0.1"; },
       "invalid external peer endpoint: invalid socket address syntax"},
      {"port too large", [](ExternalPeer& p) { p.endpoint = "127.0.0.1:65536"; },
       "invalid external peer endpoint: invalid socket address syntax"},
      {"v6 without brackets", [](ExternalPeer& p) { p.endpoint = "::1:4455"; },
       "invalid external peer endpoint: invalid socket address syntax"},
      {"mapped v4 is not loopback", [](ExternalPeer& p) { p.endpoint = "[::ffff:127.0.0.1]:4455"; },
       "external peer endpoint must be loopback"},
      {"version 5", [](ExternalPeer& p) { p.protocol_version = 5; },
       "unsupported external peer protocol version: 5"},
      {"blank key", [](ExternalPeer& p) { p.public_key = "  "; }, "external peer public key must not be blank"},
      {"padded key", [](ExternalPeer& p) { p.public_key = base64_encode(std::vector<std::uint8_t>(32, 1), Base64Form::StandardPadded); },
       "base64 error: invalid symbol 61 at offset 43"},
      {"short key", [](ExternalPeer& p) { p.public_key = "AQID"; },
       "invalid public key length: expected 32 bytes, got 3"},
      // The first failing check wins.
      {"bad endpoint and version", [](ExternalPeer& p) { p.endpoint = "10.0.0.1:1"; p.protocol_version = 7; },
       "external peer endpoint must be loopback"},
      {"bad key and version: the key first", [](ExternalPeer& p) { p.public_key = "AQID"; p.protocol_version = 5; },
       "invalid public key length: expected 32 bytes, got 3"},
  };
  for (const Case& c : cases) {
    ExternalPeer peer = good_peer();
    c.edit(peer);
    auto r = validate_external_peer(peer);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << (r ? "" : r.error().message());
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().message(), std::string("invalid runtime config: ") + c.error) << c.name;
    }
  }
}

TEST(ExternalPeers, TableAndTrustDecisions) {
  test_support::TempDir tmp("external");
  const std::string root = tmp / "state";
  ExternalPeerTable table;
  table.upsert(good_peer());
  EXPECT_EQ(table.get("peer-a").value(), good_peer());
  EXPECT_FALSE(table.get("peer-b").has_value());
  ExternalPeer replaced = good_peer();
  replaced.display_name = "Desk";
  table.upsert(replaced);
  ASSERT_EQ(table.list().size(), 1u);
  EXPECT_EQ(table.list()[0].display_name, "Desk");
  EXPECT_EQ(clone_external_peer(replaced), (PeerRegistryEntry{"peer-a", "Desk", "127.0.0.1:4455", 0, kKey, 1, true}));

  const std::string paired_key(43, 'P');
  ASSERT_TRUE(transfer_stores::store_trusted_peer(transfer_stores::trusted_peers_path(root, "me"),
                                                  PeerRecord{"peer-a", "Laptop", paired_key, "{}", "t", {}, {}})
                  .has_value());
  // Paired and external: either key admits, through its own entry.
  EXPECT_TRUE(require_trusted_or_external_peer(root, "me", table, "peer-a", kKey).has_value());
  EXPECT_TRUE(require_trusted_or_external_peer(root, "me", table, "peer-a", paired_key).has_value());
  EXPECT_EQ(require_trusted_or_external_peer(root, "me", table, "peer-a", std::string(43, 'X')).error().message(),
            "protocol error: peer peer-a is not trusted");
  // Over the cloud only the external entry counts.
  EXPECT_TRUE(require_peer_trusted_for_transport(root, "me", table, "peer-a", kKey, TransferTransport::Cloud).has_value());
  EXPECT_EQ(require_peer_trusted_for_transport(root, "me", table, "peer-a", paired_key, TransferTransport::Cloud)
                .error()
                .message(),
            "protocol error: peer peer-a is not trusted for cloud transfer");
  EXPECT_TRUE(
      require_peer_trusted_for_transport(root, "me", table, "peer-a", paired_key, TransferTransport::Lan).has_value());
  EXPECT_TRUE(require_peer_trusted_for_transport(root, "me", table, "peer-a", paired_key, std::nullopt).has_value());
}

}  // namespace
}  // namespace orvel::transfer_discovery
