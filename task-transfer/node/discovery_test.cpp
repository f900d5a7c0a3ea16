// Discovered peers as resolution sees them: the mDNS browser's events in the
// node's table (a trusted peer is not shadowed or replaced by what another
// node announces under its id; a service left with no IPv4 address goes), and
// the order of entries that share a peer id, in both discovery modes.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "os/async/task.h"
#include "task-transfer/discovery/records.h"
#include "task-transfer/discovery/registry.h"
#include "task-transfer/node/node.h"
#include "task-transfer/node/peers.h"
#include "task-transfer/stores/trusted_peers.h"
#include "testing/files.h"

namespace orvel::transfer_node {
namespace {

using transfer_discovery::MdnsBrowseEvent;

const std::string kTrustedKey(43, 'T');
const std::string kForgedKey(43, 'F');
const std::string kBetaName = "beta._orvel-xfer._tcp.local.";

// A node of peer id "alpha" in `dir` (no listener, no responder), paired with
// beta under kTrustedKey.
class DiscoveryTest : public ::testing::Test {
 protected:
  DiscoveryTest() {
    runtime_.start();
    node_->config.state_dir = dir_.path();
    node_->config.peer_id = "alpha";
    auto mdns = std::make_shared<MdnsDiscovery>();
    mdns->table = table_;
    node_->discovery = mdns;
    EXPECT_TRUE(transfer_stores::store_trusted_peer(transfer_stores::trusted_peers_path(dir_.path(), "alpha"),
                                                    {"beta", "Beta", kTrustedKey, "{}", "2025-01-01T00:00:00+00:00",
                                                     std::nullopt, std::nullopt}));
  }
  ~DiscoveryTest() override { runtime_.stop(); }

  void resolved(const std::string& full_name, const std::string& peer_id, const std::string& key,
                const std::vector<std::string>& addresses, std::uint16_t port = 4455) {
    MdnsBrowseEvent event{MdnsBrowseEvent::Kind::Resolved, full_name, {}};
    event.service.txt = {{"peer_id", peer_id},
                         {"display_name", peer_id},
                         {"public_key", key},
                         {"protocol_version", "5"},
                         {"accepting_transfers", "1"}};
    for (const auto& a : addresses) event.service.addresses.push_back(asio::ip::make_address(a));
    event.service.port = port;
    apply(std::move(event));
  }
  void removed(const std::string& full_name) { apply({MdnsBrowseEvent::Kind::Removed, full_name, {}}); }

  std::vector<PeerRegistryEntry> listed() {
    return async::block_on(runtime_.executor(), [this] { return list_discovered_peers(*node_); }).value();
  }
  // What resolution takes: the first listed entry of the id.
  std::optional<PeerRegistryEntry> first_of(const std::string& peer_id) {
    for (auto& peer : listed()) {
      if (peer.peer_id == peer_id) return peer;
    }
    return std::nullopt;
  }

  void apply(MdnsBrowseEvent event) {
    const TrustedKeyCheck trusted = [this](const PeerRegistryEntry& peer) {
      return carries_trusted_key(dir_.path(), "alpha", node_->external_peers, peer);
    };
    async::block_on(runtime_.executor(), [&] { return apply_browse_event(*table_, std::move(event), trusted); });
  }

  test_support::TempDir dir_{"discovery"};
  async::Runtime runtime_{2, async::Runtime::Layout::loop_per_thread};  // as the program runs
  std::shared_ptr<NodeRuntime> node_ = std::make_shared<NodeRuntime>();
  std::shared_ptr<DiscoveredPeerTable> table_ = std::make_shared<DiscoveredPeerTable>();
};

TEST_F(DiscoveryTest, AForgedRecordDoesNotShadowOrReplaceTheTrustedPeer) {
  resolved(kBetaName, "beta", kTrustedKey, {"10.0.0.9"});
  // Another node announces beta under a name of its own, at an endpoint that
  // sorts first: the trusted record is still the one resolution takes.
  resolved("beta #2._orvel-xfer._tcp.local.", "beta", kForgedKey, {"10.0.0.1"});
  ASSERT_EQ(listed().size(), 2u);
  EXPECT_EQ(first_of("beta")->public_key, kTrustedKey);
  EXPECT_EQ(first_of("beta")->endpoint, "10.0.0.9:4455");

  // Under the trusted peer's own name: the trusted record stays.
  resolved(kBetaName, "beta", kForgedKey, {"10.0.0.1"});
  resolved(kBetaName, "gamma", kForgedKey, {"10.0.0.1"});
  EXPECT_EQ(first_of("beta")->endpoint, "10.0.0.9:4455");
  EXPECT_EQ(first_of("beta")->public_key, kTrustedKey);
  EXPECT_FALSE(first_of("gamma"));

  // The trusted peer itself moves (same key): the record follows.
  resolved(kBetaName, "beta", kTrustedKey, {"10.0.0.7"}, 4456);
  EXPECT_EQ(first_of("beta")->endpoint, "10.0.0.7:4456");

  // A key no longer trusted (beta paired again, with the other key) is
  // replaced like any other, and the order follows the store.
  ASSERT_TRUE(transfer_stores::store_trusted_peer(transfer_stores::trusted_peers_path(dir_.path(), "alpha"),
                                                  {"beta", "Beta", kForgedKey, "{}", "2025-01-01T00:00:00+00:00",
                                                   std::nullopt, std::nullopt}));
  EXPECT_EQ(first_of("beta")->endpoint, "10.0.0.1:4455");
  resolved(kBetaName, "beta", kForgedKey, {"10.0.0.3"});
  for (const auto& p : listed()) EXPECT_EQ(p.public_key, kForgedKey) << p.endpoint;

  // Once gone, its name is anyone's again; the other record remains.
  removed(kBetaName);
  ASSERT_EQ(listed().size(), 1u);
  resolved(kBetaName, "gamma", kTrustedKey, {"10.0.0.5"});
  EXPECT_EQ(first_of("gamma")->endpoint, "10.0.0.5:4455");
}

TEST_F(DiscoveryTest, AnExternalPeersKeyCountsAsTrustedAndUntrustedDuplicatesKeepTheAddressOrder) {
  resolved("delta-a._orvel-xfer._tcp.local.", "delta", kTrustedKey, {"fe80::1", "10.0.0.5"});
  resolved("delta-b._orvel-xfer._tcp.local.", "delta", kForgedKey, {"192.168.1.2"});
  resolved("delta-c._orvel-xfer._tcp.local.", "delta", std::string(43, 'X'), {"169.254.0.2"});
  // None trusted: the LAN IPv4 endpoint first, then by endpoint, link-local last.
  std::vector<std::string> endpoints;
  for (const auto& p : listed()) endpoints.push_back(p.endpoint);
  EXPECT_EQ(endpoints, (std::vector<std::string>{"10.0.0.5:4455", "192.168.1.2:4455", "169.254.0.2:4455"}));

  node_->external_peers.upsert({"delta", "Delta", "127.0.0.1:9000", kForgedKey, true, 1});
  EXPECT_EQ(first_of("delta")->endpoint, "192.168.1.2:4455");
}

TEST_F(DiscoveryTest, AServiceLeftWithoutAnIpv4AddressOrRemovedIsNoLongerListed) {
  resolved(kBetaName, "beta", kTrustedKey, {"10.0.0.9", "fe80::2"});
  ASSERT_EQ(first_of("beta")->endpoint, "10.0.0.9:4455");
  // Its IPv4 resolution went (a goodbye on one path): what is left answers
  // nowhere, since peers listen on IPv4 only.
  resolved(kBetaName, "beta", kTrustedKey, {"fe80::2"});
  EXPECT_TRUE(listed().empty());
  resolved(kBetaName, "beta", kTrustedKey, {"10.0.0.9"});
  EXPECT_EQ(listed().size(), 1u);
  removed(kBetaName);
  EXPECT_TRUE(listed().empty());
  removed(kBetaName);  // twice is no error
  EXPECT_TRUE(listed().empty());
}

TEST_F(DiscoveryTest, TheRegistrysEntryWithTheTrustedKeyComesFirst) {
  const std::string registry = dir_ / "registry";
  node_->discovery = RegistryDiscovery{registry};
  const auto pid = static_cast<std::uint32_t>(::getpid());
  // Forged files under names of their own beside beta's entry (the
  // directory's order decides nothing).
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(transfer_discovery::publish_peer_registry_entry(
        registry, {"beta", "Beta", "127.0.0.1:1", pid, i == 4 ? kTrustedKey : kForgedKey, 5, true}));
    std::filesystem::rename(transfer_discovery::registry_entry_path(registry, "beta"),
                            registry + "/entry-" + std::to_string(i) + ".json");
  }
  ASSERT_EQ(listed().size(), 8u);
  EXPECT_EQ(first_of("beta")->public_key, kTrustedKey);
}

}  // namespace
}  // namespace orvel::transfer_node
