#include "os/trusted_path.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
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

// Whether the access ACL of the directory open at `fd` lets another user or
// group write there: a named user other than the owner, or a named group that
// is not the owner's alone, with write permission that the mask leaves. The
// extended attribute's form: a 4-byte version (2), then entries of a 2-byte
// tag, 2-byte permissions and a 4-byte id, all little-endian. An ACL that
// cannot be read or understood counts as one that lets others write.
bool acl_lets_others_write(int fd, const struct stat& st) {
  constexpr std::uint16_t kUser = 0x02, kGroup = 0x08, kMask = 0x10;
  constexpr std::uint16_t kWrite = 0x02;
  std::vector<unsigned char> acl(256);
  ssize_t n = -1;
  for (;;) {
    n = ::fgetxattr(fd, "system.posix_acl_access", acl.data(), acl.size());
    if (n >= 0 || errno != ERANGE || acl.size() >= 64 * 1024) break;
    acl.resize(acl.size() * 4);
  }
  if (n < 0) return !(errno == ENODATA || errno == ENOTSUP);  // none: the mode says it all
  const auto u16 = [&](std::size_t at) { return std::uint16_t(acl[at] | acl[at + 1] << 8); };
  const auto u32 = [&](std::size_t at) {
    return std::uint32_t(acl[at]) | std::uint32_t(acl[at + 1]) << 8 | std::uint32_t(acl[at + 2]) << 16 |
           std::uint32_t(acl[at + 3]) << 24;
  };
  const auto size = static_cast<std::size_t>(n);
  if (size < 4 || (size - 4) % 8 != 0 || u32(0) != 2) return true;
  bool mask_writes = true;
  for (std::size_t at = 4; at < size; at += 8) {
    if (u16(at) == kMask) mask_writes = (u16(at + 2) & kWrite) != 0;
  }
  if (!mask_writes) return false;
  for (std::size_t at = 4; at < size; at += 8) {
    const std::uint16_t tag = u16(at);
    if ((u16(at + 2) & kWrite) == 0) continue;
    if (tag == kUser && u32(at + 4) != st.st_uid) return true;
    if (tag == kGroup && !group_of_owner_alone(u32(at + 4), st.st_uid)) return true;
  }
  return false;
}

// Whether others may create, remove or rename entries of the directory open
// at `fd`, by its mode or its ACL. The sticky bit leaves them only their own
// entries, whose owners are checked.
bool writable_by_others(int fd, const struct stat& st) {
  if ((st.st_mode & S_ISVTX) != 0) return false;
  if ((st.st_mode & S_IWOTH) != 0) return true;
  if ((st.st_mode & S_IWGRP) != 0 && !group_of_owner_alone(st.st_gid, st.st_uid)) return true;
  return acl_lets_others_write(fd, st);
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
    case Kind::Unmade: return fmt::format("cannot create {}: {}", path, error.text());
    case Kind::Unexamined: break;
  }
  return fmt::format("cannot examine {}: {}", path, error.text());
}

std::expected<Fd, UntrustedPath> open_trusted_dir(const std::string& dir, Missing missing) {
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
    if (writable_by_others(at.fd.get(), at.st)) {
      return std::unexpected(UntrustedPath{UntrustedPath::Kind::Writable, at.path});
    }
    const std::string path = join(at.path, name);
    struct stat st {};
    if (::fstatat(at.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT || missing != Missing::Make) return std::unexpected(unexamined(path, Error::last()));
      // Made only here, in a directory found to be safe, as make_private_dir
      // makes a directory and its missing parents.
      auto made = names.empty() ? make_private_dir_at(at.fd.get(), name) : make_parent_dir_at(at.fd.get(), name);
      if (!made) return std::unexpected(UntrustedPath{UntrustedPath::Kind::Unmade, path, 0, made.error()});
      names.push_front(name);  // looked at again, as made (or as someone else made it)
      continue;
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
