#include "task-transfer/stores/trusted_peers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "testing/files.h"

namespace orvel::transfer_stores {
namespace {

using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

PeerRecord record(std::string id, std::string key, std::string paired_at = "2025-01-01T00:00:00+00:00") {
  return PeerRecord{std::move(id), "Laptop", std::move(key), "{}", std::move(paired_at), std::nullopt, std::nullopt};
}

// Trust comes only from a file of this user's: one of another user's (as
// root: of uid 65534) is a store failure, never a trusted peer.
TEST(TrustedPeers, AnotherUsersFileTrustsNobody) {
  TempDir tmp("trust");
  const std::string root = tmp / "state";
  const std::string path = trusted_peers_path(root, "me");
  ASSERT_TRUE(store_trusted_peer(path, record("peer-a", "KEY1")).has_value());
  ASSERT_TRUE(require_trusted_peer(root, "me", "peer-a", "KEY1").has_value());
  if (::geteuid() != 0) GTEST_SKIP() << "making a file another user's needs root";
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  auto refused = require_trusted_peer(root, "me", "peer-a", "KEY1");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), fmt::format("peer store error: i/o error: reading {}: belongs to another user", path));
}

TEST(TrustedPeers, TheFirstPeerCreatesTheFileAndRepairingKeepsPairedAt) {
  TempDir tmp("trust");
  const std::string root = tmp / "state";
  const std::string path = trusted_peers_path(root, "me");
  EXPECT_EQ(path, root + "/trusted-peers/bWU.json");
  auto untrusted = require_trusted_peer(root, "me", "peer-a", "KEY1");
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_EQ(untrusted.error().message(), "protocol error: peer peer-a is not trusted");
  EXPECT_FALSE(std::filesystem::exists(path));

  ASSERT_TRUE(store_trusted_peer(path, record("peer-a", "KEY1")).has_value());
  EXPECT_EQ(read_file(path),
            "[\n"
            "  {\n"
            "    \"peer_id\": \"peer-a\",\n"
            "    \"display_name\": \"Laptop\",\n"
            "    \"public_key\": \"KEY1\",\n"
            "    \"capabilities_json\": \"{}\",\n"
            "    \"paired_at\": \"2025-01-01T00:00:00+00:00\",\n"
            "    \"last_seen_at\": null,\n"
            "    \"revoked_at\": null\n"
            "  }\n"
            "]");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((root + "/trusted-peers").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(require_trusted_peer(root, "me", "peer-a", "KEY1").has_value());
  EXPECT_FALSE(require_trusted_peer(root, "me", "peer-a", "key1").has_value());  // case matters

  // Pairing again with a new key: one record, the new key, the first paired_at.
  ASSERT_TRUE(store_trusted_peer(path, record("peer-b", "KEY2")).has_value());
  PeerRecord again = record("peer-a", "KEY3", "2026-06-01T00:00:00+00:00");
  again.display_name = "Desk";
  ASSERT_TRUE(store_trusted_peer(path, again).has_value());
  auto peers = read_trusted_peers(path).value();
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0].peer_id, "peer-a");
  EXPECT_EQ(peers[0].public_key, "KEY3");
  EXPECT_EQ(peers[0].display_name, "Desk");
  EXPECT_EQ(peers[0].paired_at, "2025-01-01T00:00:00+00:00");
  EXPECT_FALSE(require_trusted_peer(root, "me", "peer-a", "KEY1").has_value());
  EXPECT_TRUE(require_trusted_peer(root, "me", "peer-a", "KEY3").has_value());
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root + "/trusted-peers"), {}), 1);
}

TEST(TrustedPeers, ARevokedPeerStaysRevokedAndIsNeverTrusted) {
  TempDir tmp("trust");
  const std::string root = tmp / "state";
  const std::string path = trusted_peers_path(root, "me");
  PeerRecord revoked = record("p", "K");
  revoked.revoked_at = "2025-02-01T00:00:00+00:00";
  ASSERT_TRUE(store_trusted_peer(path, revoked).has_value());
  EXPECT_FALSE(require_trusted_peer(root, "me", "p", "K").has_value());
  ASSERT_TRUE(store_trusted_peer(path, record("p", "K")).has_value());  // re-paired without revoked_at
  EXPECT_EQ(read_trusted_peers(path).value()[0].revoked_at, revoked.revoked_at);
  EXPECT_TRUE(list_trusted_peers(path).value().empty());
  EXPECT_FALSE(require_trusted_peer(root, "me", "p", "K").has_value());
}

TEST(TrustedPeers, AFileThatDoesNotReadFailsEveryUseAndIsLeftAlone) {
  TempDir tmp("trust");
  const std::string root = tmp / "state";
  const std::string path = trusted_peers_path(root, "me");
  std::filesystem::create_directories(root + "/trusted-peers");
  write_file(path, "{\"not\":\"an array\"}");
  auto trust = require_trusted_peer(root, "me", "p", "K");
  ASSERT_FALSE(trust.has_value());
  EXPECT_EQ(trust.error().message(),
            "peer store error: json error: invalid type: map, expected a sequence at line 1 column 0");
  EXPECT_FALSE(store_trusted_peer(path, record("p", "K")).has_value());
  EXPECT_EQ(read_file(path), "{\"not\":\"an array\"}");
  // Blank is empty.
  write_file(path, " \n");
  EXPECT_TRUE(read_trusted_peers(path).value().empty());
}

TEST(TrustedPeers, ConcurrentPairingsKeepEveryRecord) {
  TempDir tmp("trust");
  const std::string path = trusted_peers_path(tmp / "state", "me");
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] { ASSERT_TRUE(store_trusted_peer(path, record(fmt::format("p{}", i), "K")).has_value()); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(read_trusted_peers(path).value().size(), 8u);
}

TEST(PairingCode, SixDigitsTheSameFromEitherSide) {
  const std::string a = pairing_verification_code("alpha", "KA", "beta", "KB");
  EXPECT_EQ(a, pairing_verification_code("beta", "KB", "alpha", "KA"));
  ASSERT_EQ(a.size(), 6u);
  EXPECT_EQ(a.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_NE(a, pairing_verification_code("alpha", "KA", "beta", "KC"));
  // Leading zeros stay: some pair among many gives a code starting with 0.
  std::set<char> first_digits;
  for (int i = 0; i < 200; ++i) first_digits.insert(pairing_verification_code("x", std::to_string(i), "y", "K")[0]);
  EXPECT_TRUE(first_digits.contains('0'));
}

}  // namespace
}  // namespace orvel::transfer_stores
