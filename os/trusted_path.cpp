#include "os/trusted_path.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "os/files.h"

namespace orvel::os {
namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// As many links as the kernel follows in one lookup.
constexpr int kMaxLinks = 40;

bool trusted_owner(uid_t uid) { return uid == ::geteuid() || uid == 0; }

UntrustedPath unexamined(std::string path, Error error) {
  return UntrustedPath{UntrustedPath::Kind::Unexamined, std::move(path), 0, error};
}

std::string join(const std::string& dir, const std::string& name) {
  return dir.ends_with('/') ? dir + name : dir + "/" + name;
}

// An account database lookup whose buffer grows from 16 KiB to 1 MiB.
template <class Entry, class Lookup>
bool look_up(Entry& entry, std::vector<char>& buffer, Lookup lookup) {
  for (std::size_t size = 16 * 1024; size <= 1024 * 1024; size *= 2) {
    buffer.resize(size);
    Entry* found = nullptr;
    const int rc = lookup(&entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE) continue;
    return rc == 0 && found != nullptr;
  }
  return false;
}

// Whether group `gid` holds `owner` and no other account: as a supplementary
// member or as its primary group. A group nobody is in (one made for a
// program) or that cannot be looked up is not anyone's alone.
bool group_of_owner_alone(gid_t gid, uid_t owner) {
  struct passwd account {};
  std::vector<char> account_buffer;
  if (!look_up(account, account_buffer, [owner](passwd* e, char* b, std::size_t n, passwd** r) {
        return ::getpwuid_r(owner, e, b, n, r);
      })) {
    return false;
  }
  struct group entry {};
  std::vector<char> group_buffer;
  if (!look_up(entry, group_buffer,
               [gid](group* e, char* b, std::size_t n, group** r) { return ::getgrgid_r(gid, e, b, n, r); })) {
    return false;
  }
  bool member = account.pw_gid == gid;
  for (char** name = entry.gr_mem; name != nullptr && *name != nullptr; ++name) {
    if (std::string_view(*name) != account.pw_name) return false;
    member = true;
  }
  // Every account whose primary group it is.
  std::vector<char> buffer(16 * 1024);
  struct passwd other {};
  struct passwd* found = nullptr;
  ::setpwent();
  for (;;) {
    const int rc = ::getpwent_r(&other, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < 1024 * 1024) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) break;
    if (other.pw_gid == gid && other.pw_uid != owner) {
      ::endpwent();
      return false;
    }
  }
  ::endpwent();
  return member;
}

// Whether others may create, remove or rename entries of a directory. The
// sticky bit leaves them only their own entries, whose owners are checked.
bool writable_by_others(const struct stat& st) {
  if ((st.st_mode & S_ISVTX) != 0) return false;
  if ((st.st_mode & S_IWOTH) != 0) return true;
  return (st.st_mode & S_IWGRP) != 0 && !group_of_owner_alone(st.st_gid, st.st_uid);
}

// A directory reached on the walk, open, with what it was when opened.
struct Step {
  Fd fd;
  std::string path;
  struct stat st {};
};

std::expected<Step, UntrustedPath> open_step(int parent, const std::string& name, std::string path) {
  int raw = -1;
  do {
    raw = ::openat(parent, name.c_str(), kDirFlags);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return std::unexpected(unexamined(std::move(path), Error::last()));
  Step step{Fd(raw), std::move(path)};
  if (::fstat(step.fd.get(), &step.st) != 0) return std::unexpected(unexamined(std::move(step.path), Error::last()));
  if (!trusted_owner(step.st.st_uid)) {
    return std::unexpected(UntrustedPath{UntrustedPath::Kind::Foreign, std::move(step.path), step.st.st_uid});
  }
  return step;
}

// `text` split at "/", empty names left out.
void push_names(std::deque<std::string>& names, std::string_view text) {
  std::vector<std::string> split;
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t slash = std::min(text.find('/', start), text.size());
    if (slash > start) split.emplace_back(text.substr(start, slash - start));
    start = slash + 1;
  }
  names.insert(names.begin(), split.begin(), split.end());
}

std::expected<void, UntrustedPath> check_below(int dir_fd, const std::string& path) {
  const int listed = ::dup(dir_fd);
  if (listed < 0) return std::unexpected(unexamined(path, Error::last()));
  DIR* dir = ::fdopendir(listed);
  if (dir == nullptr) {
    const Error error = Error::last();
    ::close(listed);
    return std::unexpected(unexamined(path, error));
  }
  ::rewinddir(dir);
  std::expected<void, UntrustedPath> result;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) result = std::unexpected(unexamined(path, Error::last()));
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string below = join(path, name);
    struct stat st {};
    if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed meanwhile
      result = std::unexpected(unexamined(below, Error::last()));
      break;
    }
    if (st.st_uid != ::geteuid()) {
      result = std::unexpected(UntrustedPath{UntrustedPath::Kind::Foreign, below, st.st_uid});
      break;
    }
    if (!S_ISDIR(st.st_mode)) continue;
    auto step = open_step(::dirfd(dir), name, below);
    if (!step) {
      result = std::unexpected(std::move(step.error()));
      break;
    }
    result = check_below(step->fd.get(), below);
    if (!result) break;
  }
  ::closedir(dir);
  return result;
}

}  // namespace

std::string UntrustedPath::text() const {
  switch (kind) {
    case Kind::Foreign: return fmt::format("{} belongs to another user (uid {})", path, owner);
    case Kind::Writable: return fmt::format("{} is writable by other users", path);
    case Kind::Unexamined: break;
  }
  return fmt::format("cannot examine {}: {}", path, error.text());
}

std::expected<Fd, UntrustedPath> open_trusted_dir(const std::string& dir) {
  std::deque<std::string> names;
  push_names(names, dir);
  if (!dir.starts_with('/')) {
    char* cwd = ::getcwd(nullptr, 0);
    if (cwd == nullptr) return std::unexpected(unexamined(".", Error::last()));
    push_names(names, cwd);
    std::free(cwd);
  }
  // The directories from "/" down to the one reached so far.
  std::vector<Step> walked;
  auto root = open_step(AT_FDCWD, "/", "/");
  if (!root) return std::unexpected(std::move(root.error()));
  walked.push_back(std::move(*root));
  int links = 0;
  while (!names.empty()) {
    const std::string name = std::move(names.front());
    names.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      if (walked.size() > 1) walked.pop_back();
      continue;
    }
    const Step& at = walked.back();
    // Looking something up in it: nobody else may have put it there.
    if (writable_by_others(at.st)) return std::unexpected(UntrustedPath{UntrustedPath::Kind::Writable, at.path});
    const std::string path = join(at.path, name);
    struct stat st {};
    if (::fstatat(at.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(unexamined(path, Error::last()));
    }
    if (S_ISLNK(st.st_mode)) {
      if (!trusted_owner(st.st_uid)) return std::unexpected(UntrustedPath{UntrustedPath::Kind::Foreign, path, st.st_uid});
      if (++links > kMaxLinks) return std::unexpected(unexamined(path, Error{ELOOP}));
      std::string target(std::size_t(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
      const ssize_t n = ::readlinkat(at.fd.get(), name.c_str(), target.data(), target.size());
      if (n < 0) return std::unexpected(unexamined(path, Error::last()));
      // Changed since it was looked at: looked at again.
      if (std::size_t(n) == target.size()) return std::unexpected(unexamined(path, Error{EAGAIN}));
      target.resize(std::size_t(n));
      push_names(names, target);
      if (target.starts_with('/')) walked.resize(1);
      continue;
    }
    auto step = open_step(at.fd.get(), name, path);
    if (!step) return std::unexpected(std::move(step.error()));
    walked.push_back(std::move(*step));
  }
  Step& found = walked.back();
  if (found.st.st_uid != ::geteuid()) {
    return std::unexpected(UntrustedPath{UntrustedPath::Kind::Foreign, found.path, found.st.st_uid});
  }
  if (auto made = own_mode(found.fd.get(), found.st, 0700); !made) {
    return std::unexpected(unexamined(found.path, made.error()));
  }
  return std::move(found.fd);
}

std::expected<void, UntrustedPath> check_owned_below(int dir_fd, const std::string& path) {
  return check_below(dir_fd, path);
}

}  // namespace orvel::os
