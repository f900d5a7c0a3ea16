// Private directories and files: what one user's programs keep for that user
// alone (terminal contents, logs, records).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "os/error.h"
#include "os/fd.h"

namespace orvel::os {

// Makes `dir` a directory of mode 0700. Missing parents are created 0755 (less
// what the umask takes), never writable by others. A directory that exists and
// belongs to this user is set to 0700; one that belongs to another user is used
// as it is. Something else at `dir` is ENOTDIR, a link at `dir` too (it is never
// followed, so nothing it points at is changed).
std::expected<void, Error> make_private_dir(const std::string& dir);

// Sets `mode` (0700 for a directory, 0600 for a file) on what `fd` holds, as
// it was found (`st`), when it belongs to this user and has another mode.
std::expected<void, Error> own_mode(int fd, const struct stat& st, mode_t mode);

// Makes directory `name` in the directory open at `dir_fd`, of mode 0700
// whatever the umask: true when it made it, false when `name` was there
// already (left as it is, whatever it is).
std::expected<bool, Error> make_private_dir_at(int dir_fd, const std::string& name);
// The same for a directory on the way to a private one, made as
// make_private_dir makes a missing parent (0755 less the umask).
std::expected<bool, Error> make_parent_dir_at(int dir_fd, const std::string& name);

// Makes `base` private as make_private_dir does, then every directory from it
// down to `dir` (`base` itself or a path below it: "<base>/a/b"): one that is
// missing is made 0700, one of this user's that exists is set to 0700, each
// opened from the one above without following a link (a link is ENOTDIR, as
// is anything else that is not a directory), so nothing below `base` is ever
// reached through one. A `dir` outside `base`, or with "." or ".." below it,
// is EINVAL. Returns `dir` open.
std::expected<Fd, Error> make_private_dirs(const std::string& base, const std::string& dir);

// Opens (and with O_CREAT in `flags`, creates) a regular file of mode 0600: a
// file that exists and belongs to this user is set to 0600. Never follows a
// link at `path` and never blocks on a FIFO or device; anything that is not a
// regular file is refused (Error::kNotRegularFile).
std::expected<Fd, Error> open_private_file(const std::string& path, int flags);
// The same for `name` in the directory open at `dir_fd`.
std::expected<Fd, Error> open_private_file_at(int dir_fd, const std::string& name, int flags);

// Reads a whole regular file of at most `max_bytes` bytes without blocking on
// what is not one: a missing file is ENOENT, a link at `path` (unless
// `follow_links`) ELOOP, anything but a regular file Error::kNotRegularFile, a
// larger file EFBIG (also when it grows while being read), and with
// `own_only` another user's file Error::kForeignOwner.
struct ReadLimits {
  std::size_t max_bytes = 64u << 20;
  bool follow_links = false;
  bool own_only = false;
};
std::expected<std::string, Error> read_regular_file(const std::string& path, const ReadLimits& limits = {});

// The temporary path for one atomic write of `path`; `attempt` counts the names
// already found taken. It must lie in the directory of `path`.
using TempNamer = std::function<std::string(const std::string& path, std::uint32_t attempt)>;

// "<path>.tmp-<pid>-<n>" with n counting the writes of this process: unique per
// process and call.
std::string unique_temp_path(const std::string& path, std::uint32_t attempt);

struct AtomicWriteError {
  // Write: creating, writing, syncing or closing the temporary file.
  // Publish: renaming it onto the final path.
  // SyncDir: opening or syncing the directory after the rename. The new file is
  // in place and readers see it, but a crash of the machine may bring the old
  // one back.
  enum class Stage { Write, Publish, SyncDir } stage;
  Error error;
  std::string temp_path;

  // The error's text; for SyncDir it says that the file was replaced.
  std::string text() const;
};

// How far a whole-file write goes. Synced: the disk after a crash of the
// machine holds the old file or the new one. Volatile: only readers are kept
// from a half-written file; for files that mean nothing once the machine
// restarts (an entry naming a running process), where the syncs would only
// add their wait.
enum class Durability { Synced, Volatile };

// Replaces `path` with `bytes` so that readers, and the disk after a crash, see
// the old file or the new one whole: a new temporary file (O_EXCL, 0600, a
// taken name skipped for the next), written, fsynced, renamed onto `path`,
// then the directory fsynced (no syncs when Volatile). The temporary file is
// removed on failure.
std::expected<void, AtomicWriteError> write_file_atomically(const std::string& path, std::string_view bytes,
                                                            const TempNamer& temp_namer = unique_temp_path,
                                                            Durability durability = Durability::Synced);

// The same write in two steps, for a file whose bytes can be written before it
// may replace the old one: stage_file writes (and syncs) the temporary file,
// publish() renames it onto the final path (and syncs the directory). Dropped
// unpublished, the temporary file is removed.
class StagedFile {
 public:
  StagedFile() = default;
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&& other) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  // Once only; the temporary file is removed when the rename fails.
  std::expected<void, AtomicWriteError> publish();
  // publish() in two steps, for a caller that holds a lock of its own around
  // the rename alone: rename() puts the file in place, sync_rename() then makes
  // that durable (nothing for a Volatile file).
  std::expected<void, AtomicWriteError> rename();
  std::expected<void, AtomicWriteError> sync_rename();
  const std::string& path() const { return path_; }
  const std::string& temp_path() const { return temp_; }

 private:
  friend std::expected<StagedFile, AtomicWriteError> stage_file(const std::string&,
                                                               std::span<const std::string_view>, const TempNamer&,
                                                               Durability);
  std::string path_;
  std::string temp_;  // empty once published or dropped
  std::string renamed_from_;  // the temporary name, between rename() and sync_rename()
  bool synced_ = true;
};

std::expected<StagedFile, AtomicWriteError> stage_file(const std::string& path, std::string_view bytes,
                                                       const TempNamer& temp_namer = unique_temp_path,
                                                       Durability durability = Durability::Synced);
// The same for a file made of `pieces`, one after another (none is joined in memory).
std::expected<StagedFile, AtomicWriteError> stage_file(const std::string& path,
                                                       std::span<const std::string_view> pieces,
                                                       const TempNamer& temp_namer = unique_temp_path,
                                                       Durability durability = Durability::Synced);

namespace detail {
// The directory sync of write_file_atomically (fsync(2)); tests put a failing
// one in. Returns the one it replaces.
using DirSync = int (*)(int fd);
DirSync replace_dir_sync(DirSync sync);
}  // namespace detail

}  // namespace orvel::os
