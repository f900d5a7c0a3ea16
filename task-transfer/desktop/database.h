#pragma once

// The desktop application's SQLite database, as the transfer service reads it:
// the worktree directory of a task. Every opening passes a guard that keeps
// processes running inside task worktrees, tests and other isolated setups
// away from the desktop's production database, and asks everybody else for an
// explicit authorization (ORVEL_DESKTOP_DB_ACCESS=desktop) before touching it.
//
// The database is only ever opened read-only: a lookup creates no file and
// takes no write lock on the desktop's database.

#include <array>
#include <expected>
#include <string>
#include <string_view>

namespace orvel::transfer_desktop {

// The desktop application's data directory names: its own, its staging
// build's (its own followed by ".staging") and the legacy reverse-DNS one.
inline constexpr std::string_view kAppIdentifier = "dev.orvel.app";
inline constexpr std::string_view kStagingAppIdentifier = "dev.orvel.app.staging";
inline constexpr std::string_view kLegacyAppIdentifier = "com.orvel.desktop";
inline constexpr std::string_view kDatabaseFileName = "orvel-v2.db";

// The default database path: <data dir>/dev.orvel.app/orvel-v2.db when it exists, else
// the legacy location when that exists, else the first. The data directory is
// XDG_DATA_HOME when absolute, else $HOME/.local/share ("/tmp" for an unset or
// empty HOME).
std::string desktop_database_candidates();
// <data dir>/dev.orvel.app/transfer.
std::string default_transfer_root();

// What the guard needs to know besides the path.
struct GuardContext {
  // The six production paths below the account's home, or why they could not
  // be computed (every guarded opening is then refused with that text).
  std::expected<std::array<std::string, 6>, std::string> protected_paths;
  // A process inside a task worktree, a test or another isolated setup.
  bool isolated = false;
  // ORVEL_DESKTOP_DB_ACCESS is exactly "desktop".
  bool authorized = false;
};

// The production paths below `account_home`, for the bases "Library/Application
// Support" and ".local/share" and the three identifiers.
std::expected<std::array<std::string, 6>, std::string> protected_database_paths(std::string_view account_home);

// The guard on a given context. Allowed, or refused with the refusal text.
std::expected<void, std::string> check_database_access(std::string_view path, const GuardContext& context);

// The guard for this process: the production paths of the real user's account
// home (looked up once per process), isolation from ORVEL_DB_ISOLATED,
// ORVEL_TASK_ID, ORVEL_WORKTREE, ORVEL_E2E_TEST_SQL and TAURI_WEBDRIVER_PORT
// (present at all, even empty) or a working directory or executable inside a
// task worktree; `assume_isolated` skips that look.
std::expected<void, std::string> guard_desktop_database_access(std::string_view path, bool assume_isolated = false);

// What a task lookup found.
struct TaskWorkspace {
  enum class Kind { Found, NoTask, NoWorkspace } kind = Kind::NoTask;
  std::string path;  // Found: the worktree directory
};

// The worktree of a task, named by its id or its branch: the task's worktree
// row with the latest created_at (of equal times, the higher rowid). Fails with
// the guard's refusal, "failed to open Orvel database", "failed to resolve
// companion task" or "failed to resolve task workspace". Blocking: each call
// opens its own read-only connection and closes it.
std::expected<TaskWorkspace, std::string> resolve_task_workspace(const std::string& database_path,
                                                                 std::string_view task_key);

}  // namespace orvel::transfer_desktop
