#include "terminal-recovery/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include <fmt/core.h>

#include "terminal-recovery/paths.h"

namespace orvel::recovery {

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

std::uint64_t wall_clock_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t wall_clock_seconds() { return wall_clock_ms() / 1000; }

namespace {

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p; returns whether the last component was created by this call.
std::expected<bool, int> make_dirs(const std::string& dir, mode_t final_mode) {
  if (dir.empty()) return std::unexpected(ENOENT);
  if (is_directory(dir)) return false;
  // Create the parents first (from the shortest prefix).
  for (std::size_t pos = dir.find('/', 1); pos != std::string::npos; pos = dir.find('/', pos + 1)) {
    const std::string prefix = dir.substr(0, pos);
    if (prefix.empty() || prefix.back() == '/') continue;
    if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(errno);
  }
  if (::mkdir(dir.c_str(), final_mode) == 0) return true;
  const int err = errno;
  if (err == EEXIST && is_directory(dir)) return false;
  return std::unexpected(err);
}

}  // namespace

std::expected<void, std::string> create_private_dir(const std::string& dir) {
  auto made = make_dirs(dir, 0700);
  if (!made) return std::unexpected(os_error_text(made.error()));
  if (*made && ::chmod(dir.c_str(), 0700) != 0) return std::unexpected(os_error_text(errno));
  return {};
}

std::expected<void, AtomicWriteError> write_file_atomically(const std::string& dir, const std::string& temp_path,
                                                            const std::string& final_path, std::string_view bytes) {
  auto fail = [&](AtomicWriteError::Stage stage, int err) {
    ::unlink(temp_path.c_str());
    return std::unexpected(AtomicWriteError{stage, os_error_text(err)});
  };
  const int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(AtomicWriteError::Stage::Write, errno);
  // A truncated older file keeps its mode; the contents are private either way.
  if (::fchmod(fd, 0600) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(AtomicWriteError::Stage::Write, err);
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail(AtomicWriteError::Stage::Write, err);
    }
    done += static_cast<std::size_t>(n);
  }
  // Synced before the rename, so a crash of the machine leaves the old file or the new one.
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(AtomicWriteError::Stage::Write, err);
  }
  if (::close(fd) != 0) return fail(AtomicWriteError::Stage::Write, errno);
  if (::rename(temp_path.c_str(), final_path.c_str()) != 0) return fail(AtomicWriteError::Stage::Publish, errno);
  // Make the rename itself durable; the file is published either way.
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

std::expected<std::string, ReadFailure> read_whole_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno == ENOENT ? ReadFailure::NotFound : ReadFailure::Other);
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::unexpected(ReadFailure::Other);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

namespace {

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

void remove_leftover_temp_files(const std::string& dir, std::uint64_t now_ms, std::uint64_t min_age_ms) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  constexpr std::string_view kMarker = ".json.tmp-";
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(d);
    if (entry == nullptr) break;  // end, or a read failure: stop either way
    const std::string_view name(entry->d_name);
    if (!is_valid_utf8(name)) continue;
    const std::size_t at = name.rfind(kMarker);
    if (at == std::string_view::npos) continue;
    const std::string_view rest = name.substr(at + kMarker.size());
    const std::size_t dash = rest.rfind('-');
    if (dash == std::string_view::npos) continue;
    const auto stamp = parse_u64(rest.substr(dash + 1));
    if (!stamp) continue;
    const std::uint64_t age = now_ms > *stamp ? now_ms - *stamp : 0;
    if (age < min_age_ms) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) break;
    if (!S_ISREG(st.st_mode)) continue;
    if (::unlinkat(::dirfd(d), entry->d_name, 0) != 0) break;
  }
  ::closedir(d);
}

}  // namespace orvel::recovery
