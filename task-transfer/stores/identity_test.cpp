#include "task-transfer/stores/identity.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "task-transfer/protocol/stored.h"
#include "testing/files.h"

namespace orvel::transfer_stores {
namespace {

using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;
namespace tp = transfer_protocol;
namespace tc = transfer_crypto;

SecretKey key_of_byte(std::uint8_t b) {
  SecretKey k;
  std::fill_n(k.data(), k.size(), b);
  return k;
}
KeySource fixed(std::uint8_t b) {
  return [b] { return key_of_byte(b); };
}
mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(NodeIdentity, CreatedOnceWhenAbsentThenLoaded) {
  TempDir tmp("identity");
  const std::string root = tmp / "state";
  auto created = load_or_create_transfer_identity(root, "alpha", fixed(7));
  ASSERT_TRUE(created.has_value()) << created.error().message();
  EXPECT_TRUE(created->secret_key == key_of_byte(7));
  EXPECT_EQ(created->public_key, tc::public_key_of(key_of_byte(7)));
  const std::string path = identity_file_path(root, "alpha");
  EXPECT_EQ(path, root + "/transfer-identities/YWxwaGE.json");
  EXPECT_EQ(read_file(path), "{\n  \"secret_key\": \"" + tc::encode_secret_key(key_of_byte(7)) + "\"\n}");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(identity_dir(root)), 0700u);

  EXPECT_TRUE(load_or_create_transfer_identity(root, "alpha", fixed(9)).value().secret_key == key_of_byte(7));
  // Another peer id in the same root: a second file beside the first.
  EXPECT_TRUE(load_or_create_transfer_identity(root, "beta", fixed(9)).value().secret_key == key_of_byte(9));
  EXPECT_TRUE(std::filesystem::exists(identity_file_path(root, "beta")));
  // Unknown members are ignored.
  write_file(path, "{\"secret_key\":\"" + tc::encode_secret_key(key_of_byte(3)) + "\",\"note\":1}");
  EXPECT_TRUE(load_or_create_transfer_identity(root, "alpha", fixed(9)).value().secret_key == key_of_byte(3));
  // A file holding only white space holds no key: a new one takes its place.
  write_file(path, "\n");
  EXPECT_TRUE(load_or_create_transfer_identity(root, "alpha", fixed(9)).value().secret_key == key_of_byte(9));
}

TEST(NodeIdentity, AFileThatDoesNotReadIsReportedAndLeftAsItIs) {
  TempDir tmp("identity");
  const std::string root = tmp / "state";
  ASSERT_TRUE(write_transfer_identity(root, "p", key_of_byte(1)).has_value());
  const std::string path = identity_file_path(root, "p");
  const std::string original = read_file(path);

  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"not a record", "{\"secret\":1}", "json error: missing field `secret_key` at line 1 column 12"},
      {"trailing text", original + "x", "json error: trailing characters at line 3 column 2"},
      {"not UTF-8", "{\"secret_key\":\"\xff\"}", "json error: invalid unicode code point at line 1 column 17"},
      {"not base64", "{\"secret_key\":\"a=\"}", "invalid runtime config: base64 error: invalid symbol 61 at offset 1"},
      {"short key", "{\"secret_key\":\"AQID\"}",
       "invalid runtime config: invalid secret key length: expected 32 bytes, got 3"},
  };
  for (const Case& c : cases) {
    write_file(path, c.text);
    auto r = load_or_create_transfer_identity(root, "p", fixed(2));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
    EXPECT_EQ(read_file(path), c.text) << c.name;
  }

  // A link in its place: refused, never followed or replaced.
  write_file(tmp / "elsewhere.json", original);
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::symlink((tmp / "elsewhere.json").c_str(), path.c_str()), 0);
  auto linked = load_or_create_transfer_identity(root, "p", fixed(2));
  ASSERT_FALSE(linked.has_value());
  EXPECT_TRUE(linked.error().message().starts_with("i/o error: reading " + path)) << linked.error().message();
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
    auto r = load_or_create_transfer_identity(root, "p", fixed(2));
    ::_exit(!r.has_value() && r.error().message().find("Too many open files") != std::string::npos ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(read_file(path), original);

  // Permission denied (as root, checked as another user).
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    for (const std::string& d : {tmp.path(), root, identity_dir(root)}) (void)::chmod(d.c_str(), 0711);
    (void)::chmod(path.c_str(), 0);
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    auto r = load_or_create_transfer_identity(root, "p", fixed(2));
    ::_exit(!r.has_value() && r.error().message().find("Permission denied") != std::string::npos ? 0 : 1);
  }
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::chmod(path.c_str(), 0600);
  EXPECT_EQ(read_file(path), original);
}

// A writer killed while creating identities leaves, for each peer id, no file
// (no key was handed out) or the whole file of the key it handed out.
TEST(NodeIdentity, AKilledCreatorNeverLeavesAFileThatLoadsAsAnotherKeyOrNotAtAll) {
  TempDir tmp("identity");
  const std::string root = tmp / "state";
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    int progress[2];
    ASSERT_EQ(::pipe(progress), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(progress[0]);
      for (int i = 0;; ++i) {
        auto pair = load_or_create_transfer_identity(root, fmt::format("r{}-{}", round, i));
        if (!pair) ::_exit(1);
        if (::write(progress[1], pair->public_key.data(), 32) != 32) ::_exit(0);
      }
    }
    ::close(progress[1]);
    std::vector<tc::PublicKey> handed_out;
    tc::PublicKey key;
    for (int done = 0; done <= round % 5; ++done) {
      ASSERT_EQ(::read(progress[0], key.data(), 32), 32);
      handed_out.push_back(key);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    while (::read(progress[0], key.data(), 32) == 32) handed_out.push_back(key);
    ::close(progress[0]);
    for (std::size_t i = 0; i <= handed_out.size(); ++i) {
      const std::string peer = fmt::format("r{}-{}", round, i);
      const bool existed = std::filesystem::exists(identity_file_path(root, peer));
      auto loaded = load_or_create_transfer_identity(root, peer);
      ASSERT_TRUE(loaded.has_value()) << peer << ": " << loaded.error().message();
      if (i < handed_out.size()) {
        EXPECT_TRUE(existed) << peer;
        EXPECT_EQ(loaded->public_key, handed_out[i]) << peer;
      }
    }
  }
}

}  // namespace
}  // namespace orvel::transfer_stores
