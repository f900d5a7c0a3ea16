#include "daemon/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

namespace orvel::daemon {
namespace {

// A fake environment for the pure path rules.
std::map<std::string, std::string>* g_env = nullptr;
std::optional<std::string> fake_env(const char* name) {
  auto it = g_env->find(name);
  if (it == g_env->end() || it->second.empty()) return std::nullopt;
  return it->second;
}

class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override { g_env = &env; }
  std::map<std::string, std::string> env;
};

TEST(SocketName, VectorsHashComponentsNotSeparators) {
  const std::pair<const char*, const char*> cases[] = {
      {"/home/dev/.local/share/Orvel", "orvel-c36b36fa.sock"},
      {"/a/b", "orvel-1bcc96f1.sock"},
      {"/a//b/", "orvel-1bcc96f1.sock"},
      {"/ab", "orvel-6751986d.sock"},
      {"/x", "orvel-b3ef6561.sock"},
      {"/x/", "orvel-b3ef6561.sock"},
      {"/x/./", "orvel-b3ef6561.sock"},
  };
  for (const auto& [dir, name] : cases) EXPECT_EQ(socket_file_name(dir), name) << dir;
}

TEST_F(PathsTest, RuntimeDirFallsBackToPrivateDirectoryNotTmp) {
  const std::string fallback = fallback_runtime_dir();
  EXPECT_EQ(fallback, "/tmp/orvel-" + std::to_string(::geteuid()));
  EXPECT_EQ(runtime_dir(fake_env), fallback);
  env["XDG_RUNTIME_DIR"] = "relative/dir";
  EXPECT_EQ(runtime_dir(fake_env), fallback);
  env["XDG_RUNTIME_DIR"] = "/nonexistent/orvel-test";
  EXPECT_EQ(runtime_dir(fake_env), fallback);
  char tmpl[] = "/tmp/orvel-rt-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  env["XDG_RUNTIME_DIR"] = tmpl;
  EXPECT_EQ(runtime_dir(fake_env), tmpl);
  EXPECT_EQ(daemon_socket_name("/a/b", fake_env), std::string(tmpl) + "/orvel-1bcc96f1.sock");
  ::rmdir(tmpl);
}

TEST(RuntimeDir, PrepareMakesFallbackPrivate) {
  const std::string dir = fallback_runtime_dir();
  ASSERT_TRUE(prepare_runtime_dir(dir).has_value());
  struct stat st {};
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 077, 0u);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST_F(PathsTest, DaemonDirRule) {
  env["HOME"] = "/home/u";
  const std::string shared = "/home/u/.local/share/Orvel";
  const std::string task = "/r/.orvel-worktrees/t1";
  struct Case {
    std::optional<std::string> override_dir;
    std::string exe, cwd;
    std::string expected;
  };
  const Case cases[] = {
      {std::nullopt, "/usr/bin/orvel-daemon", "/home/u", shared},
      {std::nullopt, task + "/bin/orvel-daemon", "/", task + "/.orvel-daemon"},
      {std::nullopt, "/usr/bin/orvel-daemon", task + "/src", task + "/.orvel-daemon"},
      {std::nullopt, "/r/.orvel-worktrees/t2/x", task, "/r/.orvel-worktrees/t2/.orvel-daemon"},
      {std::nullopt, "/r/.orvel-worktrees", "/", shared},  // the parent itself is no worktree
      {shared + "/", task + "/orvel-daemon", "/", task + "/.orvel-daemon"},
      {"/home/u/.local/share/dev.orvel.app.stage/Orvel", task + "/d", "/", task + "/.orvel-daemon"},
      {shared + "/", "/usr/bin/orvel-daemon", "/", shared + "/"},
      {"/custom", task + "/orvel-daemon", "/", "/custom"},
      {"rel/dir", "/usr/bin/x", "/", "rel/dir"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_daemon_dir(c.override_dir, c.exe, c.cwd, "/home/u", std::nullopt, false,
                                fake_env),
              c.expected)
        << c.exe << " " << c.cwd;
  }
  EXPECT_EQ(choose_daemon_dir(std::nullopt, "", "", "/tmp", std::nullopt, false, fake_env),
            "/tmp/.local/share/Orvel");
  env["XDG_DATA_HOME"] = "relative";
  EXPECT_EQ(data_dir("/h", fake_env), "/h/.local/share");
  env["XDG_DATA_HOME"] = "/data";
  EXPECT_EQ(data_dir("/h", fake_env), "/data");
  EXPECT_EQ(app_data_subdir(kStagingIdentifier, false, "/d"), "/d/dev.orvel.app.stage/Orvel");
  EXPECT_EQ(app_data_subdir(kStagingIdentifier, true, "/d"), "/d/Orvel");
  EXPECT_EQ(app_data_subdir("other", false, "/d"), "/d/Orvel");
  EXPECT_EQ(kStagingIdentifier.size(), 19u);
}

TEST(Sidecar, CandidateLists) {
  const std::string t(target_triple());
  EXPECT_EQ(sidecar_candidate_paths("/opt/x/.build/release/orvel-daemon", "orvel-terminal-recovery"),
            (std::vector<std::string>{
                "/opt/x/.build/release/orvel-terminal-recovery",
                "/opt/x/.build/release/orvel-terminal-recovery-" + t,
                "/opt/x/.build/" + t + "/release/orvel-terminal-recovery",
                "/opt/x/.build/" + t + "/release/orvel-terminal-recovery-" + t,
                "/opt/x/.build/release/../Resources/orvel-terminal-recovery-" + t,
                "/opt/x/.build/release/../Resources/orvel-terminal-recovery",
            }));
  EXPECT_EQ(sidecar_candidate_paths("/usr/bin/orvel-daemon", "h").size(), 4u);
  EXPECT_TRUE(sidecar_candidate_paths("orvel-daemon", "h").empty());
}

TEST(Paths, SamePathByComponents) {
  EXPECT_TRUE(same_path("/a//b/", "/a/b"));
  EXPECT_TRUE(same_path("/a/./b", "/a/b"));
  EXPECT_FALSE(same_path("/a/../b", "/b"));
  EXPECT_FALSE(same_path("a/b", "/a/b"));
  EXPECT_EQ(join_path("/a", "b"), "/a/b");
  EXPECT_EQ(join_path("/a", "/b"), "/b");
}

}  // namespace
}  // namespace orvel::daemon
