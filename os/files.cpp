#include "os/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include <fmt/core.h>

namespace orvel::os {
namespace {

std::atomic<detail::DirSync> g_dir_sync{&::fsync};

std::string parent_of(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A missing parent of a private directory: readable on the way, never
// writable by others (the umask may take more).
constexpr mode_t kParentDirMode = 0755;

// `dir` without its trailing "/"s (a trailing "/" would make a link at its
// last component be followed).
std::string_view without_trailing_slashes(std::string_view dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  return dir;
}

// Directory `name` in the one open at `parent` (AT_FDCWD: a path), set to
// 0700 when it is this user's; never through a link.
std::expected<Fd, Error> open_dir_0700(int parent, const std::string& name) {
  int raw = -1;
  do {
    raw = ::openat(parent, name.c_str(), kDirFlags);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return std::unexpected(Error::last());
  Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(Error::last());
  if (auto ok = own_mode(fd.get(), st, 0700); !ok) return std::unexpected(ok.error());
  return fd;
}

// make_private_dir, the directory left open.
std::expected<Fd, Error> open_private_dir(const std::string& dir) {
  if (dir.empty()) return std::unexpected(Error{ENOENT});
  // Parents first, shortest prefix first; each may already exist.
  for (std::size_t pos = dir.find('/', 1); pos != std::string::npos; pos = dir.find('/', pos + 1)) {
    if (dir[pos - 1] == '/') continue;
    if (::mkdir(dir.substr(0, pos).c_str(), kParentDirMode) != 0 && errno != EEXIST) {
      return std::unexpected(Error::last());
    }
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(Error::last());
  // Also a directory just made: the umask may have taken owner bits.
  return open_dir_0700(AT_FDCWD, std::string(without_trailing_slashes(dir)));
}

// Directory `name` in the one open at `parent`, made 0700 when missing, set
// to 0700 when it is this user's; never through a link.
std::expected<Fd, Error> open_private_subdir(int parent, const std::string& name) {
  auto fd = open_dir_0700(parent, name);
  if (fd || fd.error().code != ENOENT) return fd;
  if (auto made = make_private_dir_at(parent, name); !made) return std::unexpected(made.error());
  return open_dir_0700(parent, name);
}

}  // namespace

std::expected<void, Error> own_mode(int fd, const struct stat& st, mode_t mode) {
  if (st.st_uid != ::geteuid() || (st.st_mode & 07777) == mode) return {};
  if (::fchmod(fd, mode) != 0) return std::unexpected(Error::last());
  return {};
}

std::expected<bool, Error> make_private_dir_at(int dir_fd, const std::string& name) {
  if (::mkdirat(dir_fd, name.c_str(), 0700) != 0) {
    if (errno == EEXIST) return false;
    return std::unexpected(Error::last());
  }
  // The umask may have taken owner bits.
  if (auto made = open_dir_0700(dir_fd, name); !made) return std::unexpected(made.error());
  return true;
}

std::expected<bool, Error> make_parent_dir_at(int dir_fd, const std::string& name) {
  if (::mkdirat(dir_fd, name.c_str(), kParentDirMode) != 0) {
    if (errno == EEXIST) return false;
    return std::unexpected(Error::last());
  }
  return true;
}

std::expected<void, Error> make_private_dir(const std::string& dir) {
  auto fd = open_private_dir(dir);
  if (!fd) return std::unexpected(fd.error());
  return {};
}

std::expected<Fd, Error> make_private_dirs(const std::string& base, const std::string& dir) {
  const std::string_view top = without_trailing_slashes(base);
  std::string_view below = without_trailing_slashes(dir);
  if (top.empty() || !below.starts_with(top)) return std::unexpected(Error{EINVAL});
  below.remove_prefix(top.size());
  if (!below.empty() && below.front() != '/' && top != "/") return std::unexpected(Error{EINVAL});
  auto fd = open_private_dir(base);
  while (fd && !below.empty()) {
    const std::size_t start = below.find_first_not_of('/');
    if (start == std::string_view::npos) break;
    below.remove_prefix(start);
    const std::string name(below.substr(0, below.find('/')));
    below.remove_prefix(name.size());
    if (name == "." || name == "..") return std::unexpected(Error{EINVAL});
    fd = open_private_subdir(fd->get(), name);
  }
  return fd;
}

std::expected<Fd, Error> open_private_file(const std::string& path, int flags) {
  return open_private_file_at(AT_FDCWD, path, flags);
}

std::expected<Fd, Error> open_private_file_at(int dir_fd, const std::string& name, int flags) {
  int raw = -1;
  do {
    raw = ::openat(dir_fd, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return std::unexpected(Error::last());
  Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(Error::last());
  if (!S_ISREG(st.st_mode)) return std::unexpected(Error{Error::kNotRegularFile});
  if (auto ok = own_mode(fd.get(), st, 0600); !ok) return std::unexpected(ok.error());
  // Regular files ignore O_NONBLOCK; cleared all the same so the flags say what they mean.
  if (!(flags & O_NONBLOCK)) (void)::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

std::expected<std::string, Error> read_regular_file(const std::string& path, const ReadLimits& limits) {
  auto fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | (limits.follow_links ? 0 : O_NOFOLLOW));
  if (!fd) return std::unexpected(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(Error::last());
  if (!S_ISREG(st.st_mode)) return std::unexpected(Error{Error::kNotRegularFile});
  if (limits.own_only && st.st_uid != ::geteuid()) return std::unexpected(Error{Error::kForeignOwner});
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > limits.max_bytes) {
    return std::unexpected(Error{EFBIG});
  }
  return read_all(fd->get(), limits.max_bytes);
}

std::string unique_temp_path(const std::string& path, std::uint32_t) {
  static std::atomic<std::uint64_t> counter{0};
  return fmt::format("{}.tmp-{}-{}", path, ::getpid(), counter.fetch_add(1, std::memory_order_relaxed));
}

std::expected<StagedFile, AtomicWriteError> stage_file(const std::string& path, std::string_view bytes,
                                                       const TempNamer& temp_namer, Durability durability) {
  return stage_file(path, std::span(&bytes, 1), temp_namer, durability);
}

std::expected<StagedFile, AtomicWriteError> stage_file(const std::string& path,
                                                       std::span<const std::string_view> pieces,
                                                       const TempNamer& temp_namer, Durability durability) {
  const bool synced = durability == Durability::Synced;
  // A name taken by another writer (or a leftover) is skipped for the next one.
  constexpr std::uint32_t kAttempts = 100;
  std::string temp;
  Fd fd;
  for (std::uint32_t attempt = 0;; ++attempt) {
    temp = temp_namer(path, attempt);
    auto opened = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (opened) {
      fd = std::move(*opened);
      break;
    }
    if (opened.error().code != EEXIST || attempt + 1 == kAttempts) {
      return std::unexpected(AtomicWriteError{AtomicWriteError::Stage::Write, opened.error(), temp});
    }
  }
  auto fail = [&](Error error) {
    fd.reset();
    ::unlink(temp.c_str());
    return std::unexpected(AtomicWriteError{AtomicWriteError::Stage::Write, error, temp});
  };
  // O_EXCL made the file, so its mode is 0600 less the umask: make it exactly 0600.
  if (::fchmod(fd.get(), 0600) != 0) return fail(Error::last());
  for (std::string_view bytes : pieces) {
    if (auto written = write_all(fd.get(), bytes); !written) return fail(written.error().error);
  }
  // Synced before the rename, so a crash of the machine leaves the old file or the new one.
  if (synced && ::fsync(fd.get()) != 0) return fail(Error::last());
  // Unsynced, its writing starts now (not waited for): the file system gives
  // it its blocks here rather than in a later rename that replaces a file
  // (ext4 does that work in the rename then).
  if (!synced) (void)::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  if (auto closed = fd.close(); !closed) return fail(closed.error());
  StagedFile staged;
  staged.path_ = path;
  staged.temp_ = std::move(temp);
  staged.synced_ = synced;
  return staged;
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : path_(std::move(other.path_)),
      temp_(std::exchange(other.temp_, std::string())),
      renamed_from_(std::exchange(other.renamed_from_, std::string())),
      synced_(other.synced_) {}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this != &other) {
    if (!temp_.empty()) ::unlink(temp_.c_str());
    path_ = std::move(other.path_);
    temp_ = std::exchange(other.temp_, std::string());
    renamed_from_ = std::exchange(other.renamed_from_, std::string());
    synced_ = other.synced_;
  }
  return *this;
}

StagedFile::~StagedFile() {
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

std::expected<void, AtomicWriteError> StagedFile::publish() {
  if (auto renamed = rename(); !renamed) return renamed;
  return sync_rename();
}

std::expected<void, AtomicWriteError> StagedFile::rename() {
  const std::string temp = std::exchange(temp_, std::string());
  if (::rename(temp.c_str(), path_.c_str()) != 0) {
    const Error error = Error::last();
    ::unlink(temp.c_str());
    return std::unexpected(AtomicWriteError{AtomicWriteError::Stage::Publish, error, temp});
  }
  renamed_from_ = temp;
  return {};
}

std::expected<void, AtomicWriteError> StagedFile::sync_rename() {
  const std::string temp = std::exchange(renamed_from_, std::string());
  if (!synced_) return {};
  // Make the rename itself durable. A failure here is one: the file is in
  // place, but a crash of the machine may still undo the rename.
  auto dir = open(parent_of(path_), O_RDONLY | O_DIRECTORY);
  if (!dir) return std::unexpected(AtomicWriteError{AtomicWriteError::Stage::SyncDir, dir.error(), temp});
  if (g_dir_sync.load()(dir->get()) != 0) {
    return std::unexpected(AtomicWriteError{AtomicWriteError::Stage::SyncDir, Error::last(), temp});
  }
  return {};
}

std::expected<void, AtomicWriteError> write_file_atomically(const std::string& path, std::string_view bytes,
                                                            const TempNamer& temp_namer, Durability durability) {
  auto staged = stage_file(path, bytes, temp_namer, durability);
  if (!staged) return std::unexpected(std::move(staged.error()));
  return staged->publish();
}

std::string AtomicWriteError::text() const {
  if (stage != Stage::SyncDir) return error.text();
  return fmt::format("file renamed into place, but syncing its directory failed: {}", error.text());
}

namespace detail {
DirSync replace_dir_sync(DirSync sync) { return g_dir_sync.exchange(sync); }
}  // namespace detail

}  // namespace orvel::os
