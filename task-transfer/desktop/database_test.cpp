#include "task-transfer/desktop/database.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "testing/files.h"

namespace orvel::transfer_desktop {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

const std::string kIsolated =
    "REFUSED: isolated/test/worktree process cannot access desktop production database {} (including legacy paths). "
    "Supply an isolated database path; XDG_DATA_HOME does not isolate macOS.";
const std::string kUnauthorized =
    "REFUSED: opening desktop production database {} requires deliberate ORVEL_DESKTOP_DB_ACCESS=desktop "
    "authorization. Supply an isolated database path for tests; XDG_DATA_HOME does not isolate macOS.";
const std::string kUri = "REFUSED: database access requires a filesystem path, not an empty path or SQLite URI";

std::string fill(const std::string& pattern, const std::string& path) {
  std::string out = pattern;
  out.replace(out.find("{}"), 2, path);
  return out;
}

std::string outcome(const std::expected<void, std::string>& r) { return r ? "allowed" : r.error(); }

// Sets or removes an environment variable for one test, restoring it after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(DatabaseGuard, RefusesProductionPathsHoweverTheyAreNamed) {
  TempDir home("guard-home");
  auto paths = protected_database_paths(home.path());
  ASSERT_TRUE(paths.has_value());
  EXPECT_EQ((*paths)[0], home.path() + "/Library/Application Support/dev.orvel.app/orvel-v2.db");
  EXPECT_EQ((*paths)[5], home.path() + "/.local/share/com.orvel.desktop/orvel-v2.db");
  // The current database exists; the staging one does not, nor does its directory.
  const std::string current = (*paths)[3];
  const std::string staging = (*paths)[4];
  fs::create_directories(fs::path(current).parent_path());
  test_support::write_file(current, "db");
  TempDir elsewhere("guard-elsewhere");
  fs::create_symlink(current, elsewhere / "link.db");
  fs::create_symlink(elsewhere / "link.db", elsewhere / "link2.db");
  fs::create_hard_link(current, elsewhere / "hard.db");
  fs::create_directory_symlink(home.path() + "/.local", elsewhere / "dotlocal");
  fs::create_symlink(elsewhere / "loop-b", elsewhere / "loop-a");
  fs::create_symlink(elsewhere / "loop-a", elsewhere / "loop-b");

  struct Case {
    std::string path;
    bool isolated, authorized;
    std::string expected;  // "{}" stands for the path
  };
  const std::string own = elsewhere / "own.db";
  const Case cases[] = {
      {current, true, true, kIsolated},
      {current, false, false, kUnauthorized},
      {current, false, true, "allowed"},
      {staging, true, false, kIsolated},  // missing: found through its parent
      {elsewhere / "link2.db", true, false, kIsolated},
      {elsewhere / "hard.db", true, false, kIsolated},
      {elsewhere / "dotlocal/share/dev.orvel.app.staging/orvel-v2.db", false, false, kUnauthorized},
      {home.path() + "//.local/./share/dev.orvel.app/orvel-v2.db", true, false, kIsolated},
      {own, true, false, "allowed"},
      {elsewhere / "missing/dir/new.db", true, false, "allowed"},
      {"", false, true, kUri},
      {"file:x", false, true, kUri},
      {"file:\xff", false, true, kUri},
      {elsewhere / "loop-a", false, true, "REFUSED: database path has too many ancestors or symbolic links"},
  };
  for (const Case& c : cases) {
    GuardContext context{paths, c.isolated, c.authorized};
    const std::string want = c.expected.find("{}") != std::string::npos ? fill(c.expected, c.path) : c.expected;
    EXPECT_EQ(outcome(check_database_access(c.path, context)), want) << c.path;
  }

  // A relative path through the working directory.
  const fs::path before = fs::current_path();
  fs::current_path(home.path() + "/.local");
  GuardContext context{paths, true, false};
  EXPECT_EQ(outcome(check_database_access("share/dev.orvel.app/orvel-v2.db", context)),
            fill(kIsolated, "share/dev.orvel.app/orvel-v2.db"));
  fs::current_path(before);

  // An account whose home could not be found refuses everything.
  GuardContext unknown{std::unexpected(std::string("REFUSED: account home is not absolute")), false, true};
  EXPECT_EQ(outcome(check_database_access(own, unknown)), "REFUSED: account home is not absolute");
}

TEST(DatabaseGuard, ThisProcessIsJudgedByItsEnvironment) {
  const struct passwd* account = ::getpwuid(::getuid());
  ASSERT_NE(account, nullptr);
  const std::string production = std::string(account->pw_dir) + "/.local/share/dev.orvel.app/orvel-v2.db";
  ScopedEnv authorize("ORVEL_DESKTOP_DB_ACCESS", "desktop");
  std::optional<ScopedEnv> signals[5];
  const char* names[] = {"ORVEL_DB_ISOLATED", "ORVEL_TASK_ID", "ORVEL_WORKTREE", "ORVEL_E2E_TEST_SQL",
                         "TAURI_WEBDRIVER_PORT"};
  for (int i = 0; i < 5; ++i) signals[i].emplace(names[i], std::nullopt);

  EXPECT_EQ(outcome(guard_desktop_database_access(production)), "allowed");
  EXPECT_EQ(outcome(guard_desktop_database_access(production, true)), fill(kIsolated, production));
  {
    ScopedEnv task("ORVEL_TASK_ID", "");  // present, even empty
    EXPECT_EQ(outcome(guard_desktop_database_access(production)), fill(kIsolated, production));
    TempDir own("guard-own");
    EXPECT_EQ(outcome(guard_desktop_database_access(own / "tasks.db")), "allowed");
  }
  {
    ScopedEnv capital("ORVEL_DESKTOP_DB_ACCESS", "Desktop");
    EXPECT_EQ(outcome(guard_desktop_database_access(production)), fill(kUnauthorized, production));
  }
  // Inside a task worktree.
  TempDir root("guard-worktree");
  fs::create_directories(root / ".orvel-worktrees/task-1/sub");
  const fs::path before = fs::current_path();
  fs::current_path(root / ".orvel-worktrees/task-1/sub");
  EXPECT_EQ(outcome(guard_desktop_database_access(production)), fill(kIsolated, production));
  fs::current_path(before);
}

TEST(DatabaseDefaults, CurrentThenLegacyThenCurrent) {
  TempDir data("guard-data");
  ScopedEnv xdg("XDG_DATA_HOME", data.path());
  const std::string current = data / "dev.orvel.app/orvel-v2.db";
  const std::string legacy = data / "com.orvel.desktop/orvel-v2.db";
  EXPECT_EQ(desktop_database_candidates(), current);
  fs::create_directories(data / "com.orvel.desktop");
  test_support::write_file(legacy, "");
  EXPECT_EQ(desktop_database_candidates(), legacy);
  fs::create_directories(data / "dev.orvel.app");
  test_support::write_file(current, "");
  EXPECT_EQ(desktop_database_candidates(), current);
  EXPECT_EQ(default_transfer_root(), data / "dev.orvel.app/transfer");

  ScopedEnv relative("XDG_DATA_HOME", "relative");
  ScopedEnv home("HOME", "");
  EXPECT_EQ(default_transfer_root(), "/tmp/.local/share/dev.orvel.app/transfer");
}

// A desktop database with tasks and worktrees.
class WorkspaceLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db_), SQLITE_OK);
    exec(
        "PRAGMA synchronous=OFF;"
        "CREATE TABLE pipeline_item (id TEXT PRIMARY KEY, branch TEXT);"
        "CREATE TABLE worktree (path TEXT, pipeline_item_id TEXT, created_at INTEGER);"
        "INSERT INTO pipeline_item VALUES ('t1', 'feature/one'), ('t2', 't1-branch'), ('t3', NULL), ('t4', NULL);"
        "INSERT INTO worktree VALUES ('/w/old', 't1', 100), ('/w/new', 't1', 200), ('/w/older', 't1', 50);"
        "INSERT INTO worktree VALUES ('/w/a', 't2', 7), ('/w/b', 't2', 7);"
        "INSERT INTO worktree VALUES (NULL, 't4', 1);");
  }
  void TearDown() override { sqlite3_close(db_); }
  void exec(const char* sql) { ASSERT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql; }

  static std::string show(const std::expected<TaskWorkspace, std::string>& r) {
    if (!r) return "error: " + r.error();
    switch (r->kind) {
      case TaskWorkspace::Kind::Found: return r->path;
      case TaskWorkspace::Kind::NoTask: return "no task";
      case TaskWorkspace::Kind::NoWorkspace: return "no workspace";
    }
    return "?";
  }

  TempDir dir_{"desktop-db"};
  std::string path_ = dir_ / "orvel-v2.db";
  sqlite3* db_ = nullptr;
};

TEST_F(WorkspaceLookup, FindsTheLatestWorktreeByIdOrBranch) {
  const std::pair<std::string, std::string> cases[] = {
      {"t1", "/w/new"},                // latest created_at
      {"feature/one", "/w/new"},       // by branch
      {"t2", "/w/b"},                  // equal times: the higher rowid
      {"t1-branch", "/w/b"},
      {"t3", "no workspace"},          // no worktree row
      {"t4", "no workspace"},          // a NULL path
      {"t9", "no task"},
      {"t1' OR '1'='1", "no task"},    // a value, never SQL
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(show(resolve_task_workspace(path_, key)), want) << key;
}

TEST_F(WorkspaceLookup, FailuresNameTheStepAndCreateNothing) {
  const std::string missing = dir_ / "missing.db";
  EXPECT_EQ(show(resolve_task_workspace(missing, "t1")), "error: failed to open Orvel database");
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_EQ(show(resolve_task_workspace(std::string("a\0b", 3), "t1")), "error: failed to open Orvel database");

  const std::string empty = dir_.write("empty.db", "");
  EXPECT_EQ(show(resolve_task_workspace(empty, "t1")), "error: failed to resolve companion task");
  exec("DROP TABLE worktree;");
  EXPECT_EQ(show(resolve_task_workspace(path_, "t1")), "error: failed to resolve task workspace");
  EXPECT_EQ(show(resolve_task_workspace("file:x", "t1")), "error: " + kUri);
}

TEST_F(WorkspaceLookup, ReadsWhileTheDesktopWritesAndChangesNothing) {
  exec("BEGIN IMMEDIATE; INSERT INTO worktree VALUES ('/w/pending', 't1', 999);");
  EXPECT_EQ(show(resolve_task_workspace(path_, "t1")), "/w/new");
  exec("COMMIT;");
  const std::string before = test_support::read_file(path_);
  EXPECT_EQ(show(resolve_task_workspace(path_, "t1")), "/w/pending");
  EXPECT_EQ(test_support::read_file(path_), before);
  EXPECT_FALSE(fs::exists(path_ + "-journal"));
  EXPECT_FALSE(fs::exists(path_ + "-wal"));
}

}  // namespace
}  // namespace orvel::transfer_desktop
