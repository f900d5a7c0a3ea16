#include "task-transfer/discovery/registry.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "task-transfer/protocol/stored.h"
#include "testing/files.h"

namespace orvel::transfer_discovery {
namespace {

using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;
namespace tp = transfer_protocol;

PeerRegistryEntry entry(std::string id, std::uint32_t pid) {
  return PeerRegistryEntry{std::move(id), "Node", "127.0.0.1:4455", pid, std::string(43, 'K'), 5, true};
}

// A process id that is certainly gone: a reaped child's.
std::uint32_t dead_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return std::uint32_t(child);
}

TEST(PeerRegistry, PublishedEntriesAreListedByOthersAndStaleOnesDeleted) {
  TempDir tmp("registry");
  const std::string dir = tmp / "registry";
  EXPECT_TRUE(read_peer_registry(dir, "me").value().empty());  // no directory yet
  EXPECT_FALSE(std::filesystem::exists(dir));

  ASSERT_TRUE(publish_peer_registry_entry(dir, entry("me", std::uint32_t(::getpid()))).has_value());
  ASSERT_TRUE(publish_peer_registry_entry(dir, entry("zeta", std::uint32_t(::getpid()))).has_value());
  ASSERT_TRUE(publish_peer_registry_entry(dir, entry("alpha", 1)).has_value());  // init: alive, maybe not ours
  ASSERT_TRUE(publish_peer_registry_entry(dir, entry("dead", dead_pid())).has_value());
  ASSERT_TRUE(publish_peer_registry_entry(dir, entry("zero", 0)).has_value());
  ASSERT_TRUE(publish_peer_registry_entry(dir, entry("negative", 0x80000000u)).has_value());
  const std::string me_path = registry_entry_path(dir, "me");
  EXPECT_EQ(me_path, dir + "/bWU.json");
  EXPECT_EQ(read_file(me_path), tp::record_file_text(entry("me", std::uint32_t(::getpid()))));
  struct stat st {};
  ASSERT_EQ(::stat(me_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  write_file(dir + "/garbage.json", "{");
  write_file(dir + "/" + "YmFkIGlk.json", tp::record_file_text(entry("bad id", std::uint32_t(::getpid()))));
  write_file(dir + "/leftover.json.1.2.tmp", "{");
  write_file(dir + "/notes.txt", "kept");

  auto listed = read_peer_registry(dir, "me");
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  std::vector<std::string> ids;
  for (const auto& e : *listed) ids.push_back(e.peer_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"alpha", "zeta"}));
  EXPECT_TRUE(std::filesystem::exists(me_path));  // the own entry is never deleted
  for (std::string_view gone : {"dead", "zero", "negative"}) {
    EXPECT_FALSE(std::filesystem::exists(registry_entry_path(dir, gone))) << gone;
  }
  EXPECT_FALSE(std::filesystem::exists(dir + "/garbage.json"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/YmFkIGlk.json"));
  EXPECT_TRUE(std::filesystem::exists(dir + "/leftover.json.1.2.tmp"));
  EXPECT_TRUE(std::filesystem::exists(dir + "/notes.txt"));

  ASSERT_TRUE(remove_peer_registry_entry(dir, "me").has_value());
  ASSERT_TRUE(remove_peer_registry_entry(dir, "me").has_value());
  EXPECT_FALSE(std::filesystem::exists(me_path));
  EXPECT_EQ(publish_peer_registry_entry(dir, entry("a/b", 1)).error().message(), "invalid peer id");
}

TEST(PeerRegistry, AnEntryThatCannotBeReadFailsTheListingAndStays) {
  TempDir tmp("registry");
  const std::string dir = tmp / "registry";
  ASSERT_TRUE(publish_peer_registry_entry(dir, entry("zeta", std::uint32_t(::getpid()))).has_value());
  std::filesystem::create_directory(dir + "/dir.json");
  auto listed = read_peer_registry(dir, "me");
  ASSERT_FALSE(listed.has_value());
  EXPECT_TRUE(listed.error().message().starts_with("i/o error: reading " + dir + "/dir.json")) << listed.error().message();
  EXPECT_TRUE(std::filesystem::exists(dir + "/dir.json"));
}

}  // namespace
}  // namespace orvel::transfer_discovery
