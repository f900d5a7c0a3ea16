#include "task-transfer/stores/artifacts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/files.h"
#include "testing/rounds.h"

namespace orvel::transfer_stores {
namespace {

using test_support::TempDir;
using test_support::write_file;
namespace fs = std::filesystem;

TEST(ArtifactNames, BoundedStemsWithADigestSuffix) {
  const std::string empty = digest_suffixed_name("");
  EXPECT_EQ(empty.size(), std::string("artifact-").size() + 16);
  EXPECT_TRUE(empty.starts_with("artifact-"));
  EXPECT_EQ(digest_suffixed_name(std::string(200, 'a')).size(), 96u);
  EXPECT_TRUE(digest_suffixed_name("../a\\b").starts_with("..-a-b-"));
  // Two names that agree on their first 79 bytes stay apart.
  EXPECT_NE(digest_suffixed_name(std::string(100, 'a') + "x"), digest_suffixed_name(std::string(100, 'a') + "y"));
  // A cut never splits a character: 78 ASCII bytes and a 2-byte letter leave 78.
  const std::string split = digest_suffixed_name(std::string(78, 'a') + "\xc3\xa9" + "zz");
  EXPECT_EQ(split.substr(0, 79), std::string(78, 'a') + "-");
  EXPECT_EQ(artifact_path("/s", "me", "t1"), "/s/artifacts/bWU/dDE");
}

struct Area {
  TempDir tmp{"artifacts"};
  std::string root = tmp / "state";
  std::string managed = artifact_path(root, "me", "x").substr(0, artifact_path(root, "me", "x").rfind('/'));
  std::string transfer = artifact_path(root, "me", "t1");
};

TEST(ArtifactCleanup, NothingThereIsSuccessAndCreatesNothing) {
  Area a;
  EXPECT_TRUE(cleanup_managed_artifacts(a.root, "me").has_value());
  EXPECT_FALSE(fs::exists(a.root));
  fs::create_directories(a.root + "/artifacts");
  EXPECT_TRUE(cleanup_managed_artifacts(a.root, "me").has_value());
  EXPECT_TRUE(fs::exists(a.root + "/artifacts"));
}

TEST(ArtifactCleanup, EmptiesTheAreaAndNeverFollowsALink) {
  Area a;
  const std::string outside = a.tmp / "outside";
  fs::create_directories(outside + "/keep");
  write_file(outside + "/keep/file", "precious");
  fs::create_directories(a.transfer + "/nested/deeper");
  write_file(a.transfer + "/artifact-1", "x");
  write_file(a.transfer + "/nested/deeper/f", "y");
  fs::create_symlink(outside, a.transfer + "/link-to-outside");
  fs::create_symlink(outside, a.managed + "/transfer-link");
  write_file(a.managed + "/stray-file", "z");
  fs::create_directories(a.managed + "/.orvel-cleanup-1-1/left");  // an earlier, interrupted clean-up
  const std::string other = artifact_path(a.root, "other-node", "t1");
  fs::create_directories(other);
  write_file(other + "/artifact", "theirs");

  ASSERT_TRUE(cleanup_managed_artifacts(a.root, "me").has_value());
  EXPECT_FALSE(fs::exists(a.managed));
  EXPECT_EQ(test_support::read_file(outside + "/keep/file"), "precious");
  EXPECT_EQ(test_support::read_file(other + "/artifact"), "theirs");
  EXPECT_TRUE(fs::exists(a.root + "/artifacts"));

  // The managed directory itself a link: unlinked, the target untouched.
  fs::create_directories(a.root + "/artifacts");
  fs::create_directory_symlink(outside, a.managed);
  ASSERT_TRUE(cleanup_managed_artifacts(a.root, "me").has_value());
  EXPECT_FALSE(fs::is_symlink(a.managed));
  EXPECT_EQ(test_support::read_file(outside + "/keep/file"), "precious");
  // A file in its place: unlinked.
  write_file(a.managed, "not a directory");
  ASSERT_TRUE(cleanup_managed_artifacts(a.root, "me").has_value());
  EXPECT_FALSE(fs::exists(a.managed));
}

// Each level costs a few metadata writes: the sanitizer builds go 1,000 deep.
constexpr int kTreeDepth = test_support::kSanitized ? 1000 : 10000;

TEST(ArtifactCleanup, RemovesA10000LevelTreeWithoutRecursion) {
  Area a;
  fs::create_directories(a.transfer);
  // Built through descriptors: the path would be far longer than PATH_MAX.
  int fd = ::open(a.transfer.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int depth = 0; depth < kTreeDepth; ++depth) {
    ASSERT_EQ(::mkdirat(fd, "d", 0700), 0) << depth;
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(next, 0);
    ::close(fd);
    fd = next;
  }
  const int file = ::openat(fd, "bottom", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  ::close(file);
  ::close(fd);
  ASSERT_TRUE(cleanup_managed_artifacts(a.root, "me").has_value());
  EXPECT_FALSE(fs::exists(a.managed));
}

TEST(ArtifactCleanup, DirectoryStepsRefuseNulNamesAndLinks) {
  Area a;
  fs::create_directories(a.managed);
  fs::create_directory_symlink(a.tmp.path(), a.managed + "/link");
  const int fd = ::open(a.managed.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(open_subdirectory(fd, std::string("a\0b", 3)).error().code, EINVAL);
  EXPECT_EQ(unlink_entry(fd, std::string("a\0b", 3), false).error().code, EINVAL);
  const int linked = open_subdirectory(fd, "link").error().code;
  EXPECT_TRUE(linked == ELOOP || linked == ENOTDIR) << linked;
  EXPECT_EQ(first_directory_entry(fd).value(), std::optional<std::string>("link"));
  ASSERT_TRUE(unlink_entry(fd, "link", false).has_value());
  EXPECT_EQ(first_directory_entry(fd).value(), std::nullopt);
  ::close(fd);
}

}  // namespace
}  // namespace orvel::transfer_stores
