#include "task-transfer/stores/stores.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "task-transfer/protocol/base64.h"
#include "testing/files.h"

namespace orvel::transfer_stores {
namespace {

using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;
namespace tp = transfer_protocol;

SecretKey key_of_byte(std::uint8_t b) {
  SecretKey k;
  k.fill(b);
  return k;
}
KeySource fixed(std::uint8_t b) {
  return [b] { return key_of_byte(b); };
}
std::string identity_text(const SecretKey& k) {
  return tp::record_file_text(tp::StoredIdentity{tp::base64_encode(k, tp::Base64Form::UrlSafeUnpadded)});
}
mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(NodeIdentity, CreatedOnceWhenAbsentThenLoaded) {
  TempDir tmp("identity");
  const std::string dir = tmp / "root/transfer-identities";
  auto created = load_or_create_identity(dir, "peer-a", fixed(7));
  ASSERT_TRUE(created.has_value()) << created.error().message();
  EXPECT_EQ(*created, key_of_byte(7));
  const std::string path = identity_file_path(dir, "peer-a");
  EXPECT_EQ(path, dir + "/cGVlci1h.json");
  EXPECT_EQ(read_file(path), identity_text(key_of_byte(7)));
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(dir), 0700u);
  auto loaded = load_or_create_identity(dir, "peer-a", fixed(9));
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, key_of_byte(7));
  // A file holding only white space holds no key: a new one takes its place.
  write_file(path, " \n\t");
  EXPECT_EQ(load_or_create_identity(dir, "peer-a", fixed(9)).value(), key_of_byte(9));
}

TEST(NodeIdentity, AnUnreadableFileIsReportedAndLeftAsItIs) {
  TempDir tmp("identity");
  const std::string dir = tmp / "ids";
  ASSERT_TRUE(write_identity(dir, "p", key_of_byte(1)).has_value());
  const std::string path = identity_file_path(dir, "p");
  const std::string original = read_file(path);

  struct Case {
    const char* name;
    std::string text;  // the file's content, or "" for special files below
    std::string error;
  };
  const Case cases[] = {
      {"not a record", "{\"secret\":1}", "json error: missing field `secret_key` at line 1 column 12"},
      {"not base64", "{\"secret_key\":\"a=\"}", "crypto error: base64 error: invalid symbol 61 at offset 1"},
      {"short key", "{\"secret_key\":\"AQID\"}", "crypto error: invalid secret key length: expected 32 bytes, got 3"},
  };
  for (const Case& c : cases) {
    write_file(path, c.text);
    auto r = load_or_create_identity(dir, "p", fixed(2));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
    EXPECT_EQ(read_file(path), c.text) << c.name;
  }

  // A link in its place (refused, never followed or replaced).
  write_file(tmp / "elsewhere.json", original);
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::symlink((tmp / "elsewhere.json").c_str(), path.c_str()), 0);
  auto linked = load_or_create_identity(dir, "p", fixed(2));
  ASSERT_FALSE(linked.has_value());
  EXPECT_NE(linked.error().message().find("i/o error: reading " + path), std::string::npos) << linked.error().message();
  EXPECT_TRUE(std::filesystem::is_symlink(path));
  EXPECT_EQ(read_file(tmp / "elsewhere.json"), original);
  ASSERT_EQ(::unlink(path.c_str()), 0);

  // Out of descriptors (EMFILE): an error, not a new key.
  write_file(path, original);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    struct rlimit lim {3, 3};  // only the standard descriptors
    ::setrlimit(RLIMIT_NOFILE, &lim);
    auto r = load_or_create_identity(dir, "p", fixed(2));
    ::_exit(!r.has_value() && r.error().message().find("os error 24") != std::string::npos ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(read_file(path), original);

  // Permission denied (only meaningful when not running as root).
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    auto denied = load_or_create_identity(dir, "p", fixed(2));
    ASSERT_FALSE(denied.has_value());
    EXPECT_NE(denied.error().message().find("Permission denied"), std::string::npos);
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    EXPECT_EQ(read_file(path), original);
  }
}

TEST(NodeIdentity, AKilledWriterNeverLeavesATruncatedFile) {
  TempDir tmp("identity");
  const std::string dir = tmp / "ids";
  for (int round = 0; round < 20; ++round) {
    int progress[2];
    ASSERT_EQ(::pipe(progress), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(progress[0]);
      for (std::uint8_t i = 0;; ++i) {
        if (!write_identity(dir, "p", key_of_byte(i % 2 == 0 ? 0x11 : 0x22))) ::_exit(1);
        if (::write(progress[1], "x", 1) != 1) ::_exit(0);
      }
    }
    ::close(progress[1]);
    // Kill it somewhere inside a later write, after `round` writes finished.
    char c;
    for (int done = 0; done <= round; ++done) ASSERT_EQ(::read(progress[0], &c, 1), 1);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(progress[0]);
    const std::string text = read_file(identity_file_path(dir, "p"));
    EXPECT_TRUE(text == identity_text(key_of_byte(0x11)) || text == identity_text(key_of_byte(0x22))) << text;
  }
}

std::string key_of_request(const tp::StoredAuthenticatedPeerRequest& r) { return r.replay_key; }

TEST(StateStores, OpeningKeepsWhatItCannotReadAndDeletesOnlyWhatIsWrong) {
  TempDir tmp("store");
  const StoreDir store(tmp / "replay/authenticated-peer-requests");
  const tp::StoredAuthenticatedPeerRequest good{"a\nb\nc", 5};
  ASSERT_TRUE(store.write(good.replay_key, tp::record_file_text(good)).has_value());
  EXPECT_EQ(mode_of(store.path()), 0700u);
  const std::string good_path = store.path() + "/" + store_file_name(good.replay_key);
  EXPECT_EQ(mode_of(good_path), 0600u);

  const std::string corrupt = store.path() + "/" + store_file_name("x");
  write_file(corrupt, "{\"replay_key\":");
  const std::string misnamed = store.path() + "/" + store_file_name("y");
  write_file(misnamed, tp::record_file_text(tp::StoredAuthenticatedPeerRequest{"z", 1}));
  const std::string leftover = store.path() + "/." + store_file_name("w") + ".1.2.tmp";
  write_file(leftover, "{");
  const std::string other = store.path() + "/README";
  write_file(other, "kept");
  // A record file that cannot be read: the opening fails and deletes nothing.
  const std::string unreadable = store.path() + "/" + store_file_name("v");
  ASSERT_TRUE(std::filesystem::create_directory(unreadable));

  auto failed = store.open<tp::StoredAuthenticatedPeerRequest>(&key_of_request);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message().find("i/o error: reading " + unreadable), std::string::npos)
      << failed.error().message();
  EXPECT_TRUE(std::filesystem::exists(good_path));
  EXPECT_TRUE(std::filesystem::exists(unreadable));

  std::filesystem::remove(unreadable);
  auto opened = store.open<tp::StoredAuthenticatedPeerRequest>(&key_of_request);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  ASSERT_EQ(opened->size(), 1u);
  EXPECT_EQ(opened->front(), good);
  EXPECT_FALSE(std::filesystem::exists(corrupt));
  EXPECT_FALSE(std::filesystem::exists(misnamed));
  EXPECT_FALSE(std::filesystem::exists(leftover));
  EXPECT_TRUE(std::filesystem::exists(other));

  ASSERT_TRUE(store.remove(good.replay_key).has_value());
  ASSERT_TRUE(store.remove(good.replay_key).has_value());  // already gone
  EXPECT_TRUE(store.open<tp::StoredAuthenticatedPeerRequest>(&key_of_request).value().empty());
}

TEST(StateStores, FileNamesAreTheHashOfTheKey) {
  EXPECT_EQ(store_file_name(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855.json");
  EXPECT_EQ(store_file_name("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad.json");
}

}  // namespace
}  // namespace orvel::transfer_stores
