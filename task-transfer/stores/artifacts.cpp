#include "task-transfer/stores/artifacts.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "task-transfer/crypto/digest.h"
#include "task-transfer/protocol/base64.h"
#include "task-transfer/stores/files.h"

namespace orvel::transfer_stores {

namespace tp = transfer_protocol;

namespace {

constexpr std::size_t kMaxStemBytes = 79;
constexpr int kRenameBudget = 1024;
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

using tp::IoError;
using Cleaned = std::expected<void, IoError>;

std::unexpected<IoError> fail(const os::Error& e) { return std::unexpected(IoError{e.code, e.text()}); }

bool has_nul(std::string_view name) { return name.find('\0') != std::string_view::npos; }

std::expected<os::Fd, os::Error> open_root(const std::string& path) {
  const int fd = ::open(path.c_str(), kDirFlags);
  if (fd < 0) return std::unexpected(os::Error::last());
  return os::Fd(fd);
}

// Unlinks a non-directory entry; a missing one counts as gone.
Cleaned unlink_gone_ok(int dir_fd, std::string_view name) {
  auto r = unlink_entry(dir_fd, name, false);
  if (!r && r.error().code != ENOENT) return fail(r.error());
  return {};
}

// Empties `dir` (a managed or transfer directory) one level: files and links
// are unlinked, directories are moved up into `managed` under a fresh name, to
// be emptied by a later round. Then removes `name` from `parent` when empty.
struct Cleaner {
  int managed_fd;
  int counter = 0;  // every attempt of this clean-up call

  Cleaned move_aside(int from_fd, const std::string& name) {
    for (int attempt = 0; attempt < kRenameBudget; ++attempt) {
      const std::string aside = fmt::format(".orvel-cleanup-{}-{}", ::getpid(), ++counter);
      if (::renameat(from_fd, name.c_str(), managed_fd, aside.c_str()) == 0) return {};
      const int err = errno;
      if (err == ENOENT) return {};
      if (err != EEXIST && err != ENOTEMPTY && err != ENOTDIR) return fail(os::Error{err});
    }
    return std::unexpected(IoError{EEXIST, "managed artifact cleanup rename budget exhausted"});
  }

  // Step 4: empties the entry E of the managed directory and removes it.
  Cleaned clean_entry(const std::string& entry) {
    auto dir = open_subdirectory(managed_fd, entry);
    if (!dir) {
      const int err = dir.error().code;
      if (err == ENOENT) return {};
      if (err == ENOTDIR || err == ELOOP) return unlink_gone_ok(managed_fd, entry);
      return fail(dir.error());
    }
    for (;;) {
      auto first = first_directory_entry(dir->get());
      if (!first) return fail(first.error());
      if (!*first) break;
      const std::string& name = **first;
      struct stat st {};
      if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        return fail(os::Error::last());
      }
      if (S_ISDIR(st.st_mode)) {
        if (auto moved = move_aside(dir->get(), name); !moved) return moved;
      } else if (auto removed = unlink_gone_ok(dir->get(), name); !removed) {
        return removed;
      }
    }
    auto removed = unlink_entry(managed_fd, entry, true);
    if (removed) return {};
    const int err = removed.error().code;
    if (err == ENOENT || err == ENOTEMPTY) return {};  // a non-empty one comes round again
    if (err == ENOTDIR || err == ELOOP) return unlink_gone_ok(managed_fd, entry);
    return fail(removed.error());
  }
};

}  // namespace

std::string artifact_path(const std::string& state_dir, std::string_view local_peer_id, std::string_view transfer_id) {
  return join_path(join_path(join_path(state_dir, "artifacts"), encoded_id(local_peer_id)), encoded_id(transfer_id));
}

std::string digest_suffixed_name(std::string_view name) {
  const auto digest = transfer_crypto::sha256(name);
  const std::string suffix =
      tp::base64_encode(std::span<const std::uint8_t>(digest.data(), 12), tp::Base64Form::UrlSafeUnpadded);
  std::string stem(name);
  for (char& c : stem) {
    if (c == '/' || c == '\\') c = '-';
  }
  if (stem.empty()) stem = "artifact";
  if (stem.size() > kMaxStemBytes) {
    std::size_t cut = kMaxStemBytes;
    // Never inside a character: back off over continuation bytes.
    while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
    stem.resize(cut);
  }
  return stem + "-" + suffix;
}

std::expected<os::Fd, os::Error> open_subdirectory(int dir_fd, std::string_view name) {
  if (has_nul(name)) return std::unexpected(os::Error{EINVAL});
  const int fd = ::openat(dir_fd, std::string(name).c_str(), kDirFlags);
  if (fd < 0) return std::unexpected(os::Error::last());
  return os::Fd(fd);
}

std::expected<std::optional<std::string>, os::Error> first_directory_entry(int dir_fd) {
  const int copy = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(os::Error::last());
  DIR* d = ::fdopendir(copy);
  if (d == nullptr) {
    const os::Error e = os::Error::last();
    ::close(copy);
    return std::unexpected(e);
  }
  ::rewinddir(d);  // the duplicate shares its offset with the original
  std::expected<std::optional<std::string>, os::Error> out = std::optional<std::string>();
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) out = std::unexpected(os::Error::last());
      break;
    }
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") {
      out = std::optional<std::string>(std::string(n));
      break;
    }
  }
  ::closedir(d);
  return out;
}

std::expected<void, os::Error> unlink_entry(int dir_fd, std::string_view name, bool remove_directory) {
  if (has_nul(name)) return std::unexpected(os::Error{EINVAL});
  if (::unlinkat(dir_fd, std::string(name).c_str(), remove_directory ? AT_REMOVEDIR : 0) != 0) {
    return std::unexpected(os::Error::last());
  }
  return {};
}

Cleaned cleanup_managed_artifacts(const std::string& state_dir, std::string_view local_peer_id) {
  auto root = open_root(state_dir);
  if (!root) return root.error().code == ENOENT ? Cleaned() : fail(root.error());
  auto artifacts = open_subdirectory(root->get(), "artifacts");
  if (!artifacts) return artifacts.error().code == ENOENT ? Cleaned() : fail(artifacts.error());
  const std::string managed_name = encoded_id(local_peer_id);
  Cleaner cleaner{-1};
  for (;;) {
    auto managed = open_subdirectory(artifacts->get(), managed_name);
    if (!managed) {
      const int err = managed.error().code;
      if (err == ENOENT) return {};
      // A file or a link in its place: unlinked, whatever it points at untouched.
      if (err == ENOTDIR || err == ELOOP) return unlink_gone_ok(artifacts->get(), managed_name);
      return fail(managed.error());
    }
    cleaner.managed_fd = managed->get();
    for (;;) {
      auto first = first_directory_entry(managed->get());
      if (!first) return fail(first.error());
      if (!*first) break;
      if (auto cleaned = cleaner.clean_entry(**first); !cleaned) return cleaned;
    }
    auto removed = unlink_entry(artifacts->get(), managed_name, true);
    if (removed) return {};
    const int err = removed.error().code;
    if (err == ENOENT) return {};
    if (err == ENOTEMPTY) continue;  // something arrived meanwhile: once more
    if (err == ENOTDIR || err == ELOOP) return unlink_gone_ok(artifacts->get(), managed_name);
    return fail(removed.error());
  }
}

}  // namespace orvel::transfer_stores
