#include "testing/companion_fixture.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

namespace orvel::test_support {

namespace fs = std::filesystem;

CompanionWorkspace::CompanionWorkspace(std::string_view tag) : root_(tag), workspace_(root_ / "workspace") {
  fs::create_directories(workspace_);
}

std::string CompanionWorkspace::companion_dir(std::string_view id) const {
  return workspace_ + "/.superpowers/brainstorm/" + std::string(id);
}

void CompanionWorkspace::add_companion(std::string_view id, bool started, bool stopped, std::string_view url) {
  const std::string dir = companion_dir(id);
  fs::create_directories(dir + "/state");
  fs::create_directories(dir + "/content");
  if (started) write_state(id, "server-info", R"({"url":")" + std::string(url) + R"("})");
  if (stopped) write_state(id, "server-stopped", "");
}

std::string CompanionWorkspace::write_content(std::string_view id, std::string_view name,
                                              std::string_view bytes) const {
  const std::string path = companion_dir(id) + "/content/" + std::string(name);
  write_file(path, bytes);
  return path;
}

std::string CompanionWorkspace::replace_content(std::string_view id, std::string_view name,
                                                std::string_view bytes) const {
  const std::string path = companion_dir(id) + "/content/" + std::string(name);
  const std::string next = root_ / "next";
  write_file(next, bytes);
  if (::rename(next.c_str(), path.c_str()) != 0) ADD_FAILURE() << "rename " << path;
  return path;
}

std::string CompanionWorkspace::write_state(std::string_view id, std::string_view name, std::string_view bytes) const {
  const std::string path = companion_dir(id) + "/state/" + std::string(name);
  write_file(path, bytes);
  return path;
}

void set_modified(const std::string& path, std::int64_t seconds, std::int64_t nanoseconds) {
  const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) ADD_FAILURE() << "utimensat " << path;
}

DesktopDatabase::DesktopDatabase(std::string path) : path_(std::move(path)) {
  exec(
      "PRAGMA synchronous=OFF;"
      "CREATE TABLE IF NOT EXISTS pipeline_item (id TEXT PRIMARY KEY, branch TEXT);"
      "CREATE TABLE IF NOT EXISTS worktree (path TEXT, pipeline_item_id TEXT, created_at INTEGER);");
}

void DesktopDatabase::add_task(std::string_view task_id, std::string_view branch, std::string_view worktree,
                               std::int64_t created_at) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
  const auto run = [&](const char* sql, std::string_view a, std::string_view b, std::int64_t n) {
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr), SQLITE_OK) << sql;
    sqlite3_bind_text(stmt, 1, a.data(), static_cast<int>(a.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 2, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
    if (n >= 0) sqlite3_bind_int64(stmt, 3, n);
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE) << sql;
    sqlite3_finalize(stmt);
  };
  run("INSERT INTO pipeline_item (id, branch) VALUES (?, ?)", task_id, branch, -1);
  run("INSERT INTO worktree (pipeline_item_id, path, created_at) VALUES (?, ?, ?)", task_id, worktree, created_at);
  sqlite3_close(db);
}

void DesktopDatabase::exec(std::string_view sql) const {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, std::string(sql).c_str(), nullptr, nullptr, &error), SQLITE_OK)
      << (error ? error : "") << ": " << sql;
  sqlite3_free(error);
  sqlite3_close(db);
}

}  // namespace orvel::test_support
