#include "task-transfer/desktop/database.h"

#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "daemon/paths.h"
#include "os/error.h"
#include "os/utf8.h"

namespace orvel::transfer_desktop {
namespace {

constexpr std::string_view kUriRefusal =
    "REFUSED: database access requires a filesystem path, not an empty path or SQLite URI";
constexpr std::string_view kTooDeep = "REFUSED: database path has too many ancestors or symbolic links";
constexpr int kMaxResolveDepth = 128;

std::string home_from_env() { return daemon::process_env("HOME").value_or("/tmp"); }

std::string join(std::string_view dir, std::string_view name) { return daemon::join_path(dir, name); }

bool exists_following_links(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// ---------------------------------------------------------------- path pieces

// The path's components without empty ones and without "." after the first.
std::vector<std::string_view> components_of(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      const auto part = path.substr(start, i - start);
      if (!part.empty() && part != ".") out.push_back(part);
      start = i + 1;
    }
  }
  return out;
}

struct Split {
  std::string parent;
  std::string name;
};
// An absolute path's parent and last component; none for "/" or a path ending "..".
std::optional<Split> split_last(std::string_view absolute) {
  const auto parts = components_of(absolute);
  if (parts.empty() || parts.back() == "..") return std::nullopt;
  std::string parent = "/";
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parent.size() > 1) parent += '/';
    parent += parts[i];
  }
  return Split{std::move(parent), std::string(parts.back())};
}

std::expected<std::string, std::string> working_directory() {
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (!cwd) return std::unexpected(os::Error::last().text());
  return std::string(cwd.get());
}

// The path with every symbolic link resolved; a missing file is resolved
// through its parent directory, so a database that does not exist yet is still
// recognised by where it would be.
std::expected<std::string, std::string> resolve_path(std::string path, int depth) {
  if (depth > kMaxResolveDepth) return std::unexpected(std::string(kTooDeep));
  if (!path.starts_with('/')) {
    auto cwd = working_directory();
    if (!cwd) return std::unexpected(std::move(cwd.error()));
    path = join(*cwd, path);
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    std::vector<char> target(PATH_MAX + 1);
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return std::unexpected(os::Error::last().text());
    std::string link(target.data(), static_cast<std::size_t>(n));
    if (link.starts_with('/')) return resolve_path(std::move(link), depth + 1);
    auto split = split_last(path);
    if (!split) return std::unexpected(std::string("symlink has no parent"));
    return resolve_path(join(split->parent, link), depth + 1);
  }
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (real) return std::string(real.get());
  const os::Error error = os::Error::last();
  if (error.code != ENOENT) return std::unexpected(fmt::format("cannot validate database path {}: {}", path, error.text()));
  auto split = split_last(path);
  if (!split) return std::unexpected(error.text());
  auto parent = resolve_path(split->parent, depth + 1);
  if (!parent) return parent;
  return join(*parent, split->name);
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// ---------------------------------------------------------------- this process

std::expected<std::string, std::string> account_home() {
  constexpr std::size_t kStart = 16 * 1024, kLimit = 1024 * 1024;
  constexpr std::string_view kUnknown = "REFUSED: cannot determine account home for database protection";
  for (std::size_t size = kStart; size <= kLimit; size *= 2) {
    std::vector<char> buffer(size);
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE) continue;
    if (rc != 0 || found == nullptr) return std::unexpected(std::string(kUnknown));
    if (found->pw_dir == nullptr || *found->pw_dir == '\0') {
      return std::unexpected(std::string("REFUSED: account has no home directory"));
    }
    std::string home = found->pw_dir;
    if (!home.starts_with('/')) return std::unexpected(std::string("REFUSED: account home is not absolute"));
    return home;
  }
  return std::unexpected(std::string(kUnknown));
}

// Computed on the first guarded opening and kept for the process's life, a
// failure included.
const std::expected<std::array<std::string, 6>, std::string>& process_protected_paths() {
  static const auto paths = []() -> std::expected<std::array<std::string, 6>, std::string> {
    auto home = account_home();
    if (!home) return std::unexpected(std::move(home.error()));
    return protected_database_paths(*home);
  }();
  return paths;
}

bool env_present(const char* name) { return std::getenv(name) != nullptr; }

bool process_is_isolated() {
  for (const char* name : {"ORVEL_DB_ISOLATED", "ORVEL_TASK_ID", "ORVEL_WORKTREE", "ORVEL_E2E_TEST_SQL",
                           "TAURI_WEBDRIVER_PORT"}) {
    if (env_present(name)) return true;
  }
  if (auto cwd = working_directory(); cwd && daemon::find_worktree(*cwd)) return true;
  const std::string exe = daemon::current_executable();
  return !exe.empty() && daemon::find_worktree(exe).has_value();
}

bool desktop_authorized() {
  const char* value = std::getenv("ORVEL_DESKTOP_DB_ACCESS");
  return value != nullptr && std::string_view(value) == "desktop";
}

// ---------------------------------------------------------------- SQLite

struct DbCloser {
  void operator()(sqlite3* db) const { ::sqlite3_close_v2(db); }
};
struct StmtCloser {
  void operator()(sqlite3_stmt* s) const { ::sqlite3_finalize(s); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;
using Stmt = std::unique_ptr<sqlite3_stmt, StmtCloser>;

enum class Row { Text, Null, None, Failed };

// Runs `sql` with `value` as its one parameter and reads the first column of
// the first row.
Row query_text(sqlite3* db, std::string_view sql, std::string_view value, std::string& out) {
  sqlite3_stmt* raw = nullptr;
  if (::sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
    ::sqlite3_finalize(raw);
    return Row::Failed;
  }
  Stmt stmt(raw);
  if (::sqlite3_bind_text(raw, 1, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT) != SQLITE_OK) {
    return Row::Failed;
  }
  switch (::sqlite3_step(raw)) {
    case SQLITE_DONE:
      return Row::None;
    case SQLITE_ROW:
      break;
    default:
      return Row::Failed;
  }
  switch (::sqlite3_column_type(raw, 0)) {
    case SQLITE_NULL:
      return Row::Null;
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(::sqlite3_column_text(raw, 0));
      out.assign(text, static_cast<std::size_t>(::sqlite3_column_bytes(raw, 0)));
      return Row::Text;
    }
    default:
      return Row::Failed;
  }
}

constexpr std::string_view kTaskById = "SELECT id FROM pipeline_item WHERE id = ?";
constexpr std::string_view kTaskByBranch = "SELECT id FROM pipeline_item WHERE branch = ?";
constexpr std::string_view kLatestWorktree =
    "SELECT path FROM worktree\n"
    "         WHERE pipeline_item_id = ?\n"
    "         ORDER BY created_at DESC, rowid DESC\n"
    "         LIMIT 1";

}  // namespace

std::string desktop_database_candidates() {
  const std::string data = daemon::data_dir(home_from_env());
  std::string current = join(join(data, kAppIdentifier), kDatabaseFileName);
  if (exists_following_links(current)) return current;
  std::string legacy = join(join(data, kLegacyAppIdentifier), kDatabaseFileName);
  if (exists_following_links(legacy)) return legacy;
  return current;
}

std::string default_transfer_root() {
  return join(join(daemon::data_dir(home_from_env()), kAppIdentifier), "transfer");
}

std::expected<std::array<std::string, 6>, std::string> protected_database_paths(std::string_view account_home) {
  std::array<std::string, 6> out;
  std::size_t i = 0;
  for (std::string_view base : {"Library/Application Support", ".local/share"}) {
    for (std::string_view id : {kAppIdentifier, kStagingAppIdentifier, kLegacyAppIdentifier}) {
      out[i++] = join(join(join(account_home, base), id), kDatabaseFileName);
    }
  }
  return out;
}

std::expected<void, std::string> check_database_access(std::string_view path, const GuardContext& context) {
  if (!context.protected_paths) return std::unexpected(context.protected_paths.error());
  if (path.empty() || os::to_valid_utf8(path).starts_with("file:")) return std::unexpected(std::string(kUriRefusal));
  auto resolved = resolve_path(std::string(path), 0);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  const std::string given(path);
  bool is_protected = false;
  for (const std::string& candidate : *context.protected_paths) {
    if (daemon::same_path(*resolved, candidate) || same_file(given, candidate)) {
      is_protected = true;
      break;
    }
  }
  if (!is_protected) return {};
  if (context.isolated) {
    return std::unexpected(fmt::format(
        "REFUSED: isolated/test/worktree process cannot access desktop production database {} (including legacy "
        "paths). Supply an isolated database path; XDG_DATA_HOME does not isolate macOS.",
        path));
  }
  if (context.authorized) return {};
  return std::unexpected(fmt::format(
      "REFUSED: opening desktop production database {} requires deliberate {}=desktop authorization. Supply an "
      "isolated database path for tests; XDG_DATA_HOME does not isolate macOS.",
      path, "ORVEL_DESKTOP_DB_ACCESS"));
}

std::expected<void, std::string> guard_desktop_database_access(std::string_view path, bool assume_isolated) {
  GuardContext context{process_protected_paths(), false, false};
  if (!context.protected_paths) return std::unexpected(context.protected_paths.error());
  context.isolated = assume_isolated || process_is_isolated();
  context.authorized = desktop_authorized();
  return check_database_access(path, context);
}

std::expected<TaskWorkspace, std::string> resolve_task_workspace(const std::string& database_path,
                                                                 std::string_view task_key) {
  if (auto allowed = guard_desktop_database_access(database_path); !allowed) return std::unexpected(allowed.error());
  const std::string kOpenFailed = "failed to open Orvel database";
  if (database_path.find('\0') != std::string::npos) return std::unexpected(kOpenFailed);
  sqlite3* raw = nullptr;
  const int rc = ::sqlite3_open_v2(database_path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  Db db(raw);
  if (rc != SQLITE_OK) return std::unexpected(kOpenFailed);

  std::string task_id;
  switch (query_text(raw, kTaskById, task_key, task_id)) {
    case Row::Text:
      break;
    case Row::None:
      switch (query_text(raw, kTaskByBranch, task_key, task_id)) {
        case Row::Text:
          break;
        case Row::None:
          return TaskWorkspace{TaskWorkspace::Kind::NoTask, {}};
        default:
          return std::unexpected(std::string("failed to resolve companion task"));
      }
      break;
    default:
      return std::unexpected(std::string("failed to resolve companion task"));
  }

  std::string path;
  switch (query_text(raw, kLatestWorktree, task_id, path)) {
    case Row::Text:
      return TaskWorkspace{TaskWorkspace::Kind::Found, std::move(path)};
    case Row::Null:
    case Row::None:
      return TaskWorkspace{TaskWorkspace::Kind::NoWorkspace, {}};
    case Row::Failed:
      break;
  }
  return std::unexpected(std::string("failed to resolve task workspace"));
}

}  // namespace orvel::transfer_desktop
