// Test support for the visual companion: a task workspace holding companions
// as an agent skill lays them out, and a desktop database that points a task
// at it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "testing/files.h"

namespace orvel::test_support {

// <root>/workspace with ".superpowers/brainstorm/<id>/{state,content}".
class CompanionWorkspace {
 public:
  explicit CompanionWorkspace(std::string_view tag = "companion");

  const std::string& path() const { return workspace_; }
  // The directory of the temporary tree around the workspace (for other files).
  const TempDir& root() const { return root_; }

  // <workspace>/.superpowers/brainstorm/<id>
  std::string companion_dir(std::string_view id) const;
  // Creates the companion's "state" and "content"; with `started`, a
  // "server-info" naming `url`; with `stopped`, a "server-stopped".
  void add_companion(std::string_view id, bool started = true, bool stopped = false,
                     std::string_view url = "http://127.0.0.1:3000");
  // Writes <companion>/content/<name>; returns its path.
  std::string write_content(std::string_view id, std::string_view name, std::string_view bytes) const;
  // Replaces <companion>/content/<name> at once (written beside the workspace,
  // then renamed), as a scan may come at any moment; returns its path.
  std::string replace_content(std::string_view id, std::string_view name, std::string_view bytes) const;
  // Writes <companion>/state/<name>; returns its path.
  std::string write_state(std::string_view id, std::string_view name, std::string_view bytes) const;

 private:
  TempDir root_;
  std::string workspace_;
};

// Sets a file's modification time (and access time) without following a link.
void set_modified(const std::string& path, std::int64_t seconds, std::int64_t nanoseconds = 0);

// An SQLite file with the desktop's "pipeline_item" and "worktree" tables.
class DesktopDatabase {
 public:
  explicit DesktopDatabase(std::string path);
  const std::string& path() const { return path_; }
  // A task with its branch and one worktree row.
  void add_task(std::string_view task_id, std::string_view branch, std::string_view worktree,
                std::int64_t created_at = 1);
  // Runs statements; a failure fails the current test.
  void exec(std::string_view sql) const;

 private:
  std::string path_;
};

}  // namespace orvel::test_support
