#include "task-transfer/companion/discovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "os/number.h"
#include "os/utf8.h"

namespace orvel::transfer_companion {
namespace {

using Kind = VisualCompanionError::Kind;

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kFileFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

FileTime modified_of(const struct stat& st) { return {st.st_mtim.tv_sec, st.st_mtim.tv_nsec}; }

}  // namespace

std::string VisualCompanionError::text() const {
  switch (kind) {
    case Kind::TaskMissing: return "TaskMissing";
    case Kind::WorkspaceUnavailable: return "WorkspaceUnavailable";
    case Kind::ResourceLimit: return "ResourceLimit";
    case Kind::NotUtf8: return "NotUtf8";
    case Kind::NotCurrent: return "NotCurrent";
    case Kind::InvalidEvent: return "InvalidEvent";
    case Kind::Failed: return message;
  }
  return message;
}

// ---------------------------------------------------------------- names

bool ascii_iequals(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

bool is_plain_entry_name(std::string_view name) {
  if (name.empty() || has_nul(name) || name.front() == '/') return false;
  // One component after dropping empty ones and a "." that does not lead.
  int normal = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i < name.size() && name[i] != '/') continue;
    const std::string_view part = name.substr(start, i - start);
    const bool leading = start == 0;
    start = i + 1;
    if (part.empty() || (part == "." && !leading)) continue;
    if (part == "." || part == "..") return false;
    ++normal;
  }
  return normal == 1;
}

std::optional<std::string_view> file_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::string_view companion_content_type(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"png", "image/png"},   {"jpg", "image/jpeg"},  {"jpeg", "image/jpeg"},    {"gif", "image/gif"},
      {"webp", "image/webp"}, {"avif", "image/avif"}, {"css", "text/css"},       {"txt", "text/plain"},
      {"ico", "image/x-icon"}, {"woff", "font/woff"}, {"woff2", "font/woff2"},   {"ttf", "font/ttf"},
      {"otf", "font/otf"},
  };
  if (auto ext = file_extension(name); ext && os::is_valid_utf8(*ext)) {
    for (const auto& [e, type] : kTypes) {
      if (ascii_iequals(*ext, e)) return type;
    }
  }
  return "application/octet-stream";
}

std::optional<std::string> parse_companion_server_url(std::string_view url) {
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos || !ascii_iequals(url.substr(0, sep), "http")) return std::nullopt;
  const std::string_view rest = url.substr(sep + 3);
  const std::size_t end = std::min(rest.find_first_of("/?#"), rest.size());
  const std::string_view authority = rest.substr(0, end);
  const std::string_view after = rest.substr(end);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  if (!(after.empty() || after == "/" || after.starts_with("/?") || after.starts_with("/#"))) return std::nullopt;

  std::string_view host, port;
  if (authority.starts_with("[::1]:")) {
    host = "[::1]";
    port = authority.substr(6);
  } else {
    const std::size_t colon = authority.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view given = authority.substr(0, colon);
    if (ascii_iequals(given, "localhost")) host = "localhost";
    else if (given == "127.0.0.1") host = "127.0.0.1";
    else return std::nullopt;
    port = authority.substr(colon + 1);
  }
  if (port.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = std::min<std::uint32_t>(value * 10 + static_cast<std::uint32_t>(c - '0'), 100000);
  }
  if (value < 1 || value > 65535) return std::nullopt;
  return "http://" + std::string(host) + ":" + std::to_string(value);
}

// ---------------------------------------------------------------- opening

Result<os::Fd> open_workspace_dir(std::string_view path) {
  if (!path.starts_with('/') || has_nul(path)) return fail(Kind::WorkspaceUnavailable);
  const int fd = ::open(std::string(path).c_str(), kDirFlags);
  if (fd < 0) return fail(Kind::WorkspaceUnavailable);
  return os::Fd(fd);
}

bool usable_companion_file(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid();
}

Result<std::optional<os::Fd>> open_companion_subdir(int dir, std::string_view name) {
  if (has_nul(name)) return fail("failed to access visual companion");
  const int fd = ::openat(dir, std::string(name).c_str(), kDirFlags);
  if (fd >= 0) return std::optional<os::Fd>(os::Fd(fd));
  if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return std::optional<os::Fd>();
  return fail("failed to access visual companion");
}

Result<std::optional<OpenedFile>> open_companion_document(int dir, std::string_view name) {
  if (has_nul(name)) return fail("failed to access visual companion");
  OpenedFile file{os::Fd(::openat(dir, std::string(name).c_str(), kFileFlags)), {}};
  if (!file.fd) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return std::optional<OpenedFile>();
    return fail("failed to access visual companion");
  }
  if (::fstat(file.fd.get(), &file.status) != 0) return fail("failed to inspect visual companion");
  if (!usable_companion_file(file.status)) return std::optional<OpenedFile>();
  return std::optional<OpenedFile>(std::move(file));
}

bool is_stable_error(int code) {
  switch (code) {
    case EPERM: case ENOENT: case ENXIO: case EACCES: case ENOTDIR: case EISDIR: case ELOOP:
      return true;
    default:
      return false;
  }
}

PassiveFile open_passive_file(int dir, std::string_view name) {
  if (has_nul(name)) return {std::nullopt, false};
  OpenedFile file{os::Fd(::openat(dir, std::string(name).c_str(), kFileFlags)), {}};
  if (!file.fd) return {std::nullopt, is_stable_error(errno)};
  if (::fstat(file.fd.get(), &file.status) != 0) return {std::nullopt, is_stable_error(errno)};
  if (!usable_companion_file(file.status)) return {std::nullopt, false};
  return {std::move(file), true};
}

std::expected<void, os::Error> read_at_most_into(int fd, std::uint64_t max, std::uint64_t expected, std::string& out) {
  out.resize(static_cast<std::size_t>(std::min(max, std::max<std::uint64_t>(expected, 4096))));
  std::size_t used = 0;
  while (used < max) {
    if (used == out.size()) out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(max, out.size() * 2)));
    auto n = os::read_some(fd, std::span<char>(out.data() + used, out.size() - used));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    used += *n;
  }
  out.resize(used);
  return {};
}

std::expected<std::string, os::Error> read_at_most(int fd, std::uint64_t max, std::uint64_t expected) {
  std::string out;
  if (auto ok = read_at_most_into(fd, max, expected, out); !ok) return std::unexpected(ok.error());
  return out;
}

// ---------------------------------------------------------------- listings

Result<std::vector<std::string>> list_companion_dir(int dir, CompanionScanCounters& counters) {
  constexpr std::string_view kFailed = "failed to enumerate visual companions";
  const int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail(kFailed);
  DIR* stream = ::fdopendir(copy);
  if (stream == nullptr) {
    ::close(copy);
    return fail(kFailed);
  }
  std::unique_ptr<DIR, int (*)(DIR*)> guard(stream, &::closedir);
  ::rewinddir(stream);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      if (errno != 0) return fail(kFailed);
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    counters.entries = os::saturating_add(counters.entries, 1);
    counters.name_bytes = os::saturating_add(counters.name_bytes, name.size());
    if (counters.entries > kMaxListedEntries || counters.name_bytes > kMaxListedNameBytes) {
      return fail(Kind::ResourceLimit);
    }
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// ---------------------------------------------------------------- records

RecordHasher::RecordHasher() = default;

void RecordHasher::bytes(std::string_view data) {
  hasher_.update(data);
}

void RecordHasher::u32(std::uint32_t v) {
  std::uint8_t b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  hasher_.update({b, sizeof b});
}

void RecordHasher::u64(std::uint64_t v) {
  std::uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  hasher_.update({b, sizeof b});
}

void RecordHasher::text(std::string_view s) {
  u64(s.size());
  bytes(s);
}

Result<void> RecordHasher::directory_metadata(int dir) {
  struct stat st {};
  if (::fstat(dir, &st) != 0) return fail("failed to inspect visual companion metadata");
  u64(st.st_dev);
  u64(st.st_ino);
  u32(st.st_mode);
  u64(static_cast<std::uint64_t>(st.st_size));
  u64(static_cast<std::uint64_t>(st.st_mtim.tv_sec));
  u64(static_cast<std::uint64_t>(st.st_mtim.tv_nsec));
  u64(static_cast<std::uint64_t>(st.st_ctim.tv_sec));
  u64(static_cast<std::uint64_t>(st.st_ctim.tv_nsec));
  return {};
}

Result<bool> RecordHasher::entry_metadata(int dir, const std::string& name) {
  if (has_nul(name)) return fail("invalid visual companion entry");
  text(name);
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return fail("failed to inspect visual companion entry");
    byte(0);
    return false;
  }
  // One update for the whole record.
  std::uint8_t record[1 + 8 * 8];
  record[0] = 1;
  const std::uint64_t values[8] = {st.st_dev,
                                   st.st_ino,
                                   st.st_mode,
                                   static_cast<std::uint64_t>(st.st_size),
                                   static_cast<std::uint64_t>(st.st_mtim.tv_sec),
                                   static_cast<std::uint64_t>(st.st_mtim.tv_nsec),
                                   static_cast<std::uint64_t>(st.st_ctim.tv_sec),
                                   static_cast<std::uint64_t>(st.st_ctim.tv_nsec)};
  for (int v = 0; v < 8; ++v) {
    for (int i = 0; i < 8; ++i) record[1 + 8 * v + i] = static_cast<std::uint8_t>(values[v] >> (8 * i));
  }
  hasher_.update({record, sizeof record});
  return true;
}

void RecordHasher::name_list(const std::vector<std::string>& names) {
  u64(names.size());
  for (const std::string& name : names) text(name);
}

Digest RecordHasher::finish() {
  return hasher_.finish();
}

// ---------------------------------------------------------------- the walk

namespace {

// Opens a directory below `dir` and hashes whether it is there and, when it
// is, its metadata.
Result<std::optional<os::Fd>> hashed_subdir(RecordHasher& h, int dir, std::string_view name) {
  auto sub = open_companion_subdir(dir, name);
  if (!sub) return sub;
  if (!*sub) {
    h.byte(0);
    return sub;
  }
  h.byte(1);
  if (auto ok = h.directory_metadata((*sub)->get()); !ok) return std::unexpected(ok.error());
  return sub;
}

struct Document {
  std::string name;
  OpenedFile file;
};

// The newest document among the content's "*.html" names; of equal times the
// name that sorts last.
Result<std::optional<Document>> choose_document(int content, const std::vector<std::string>& listing) {
  std::optional<Document> best;
  for (const std::string& name : listing) {
    if (file_extension(name) != std::optional<std::string_view>("html")) continue;
    auto doc = open_companion_document(content, name);
    if (!doc) return std::unexpected(doc.error());
    if (!*doc) continue;
    // The listing is sorted, so a later name of equal time is the greater one.
    if (!best || modified_of((*doc)->status) >= modified_of(best->file.status)) {
      best = Document{name, std::move(**doc)};
    }
  }
  return best;
}

bool replaces(const CompanionCandidate& next, const CompanionCandidate& kept) {
  if (next.modified != kept.modified) return next.modified > kept.modified;
  if (next.companion_id != kept.companion_id) return next.companion_id > kept.companion_id;
  return next.document_name > kept.document_name;
}

}  // namespace

Result<CompanionTree> fingerprint_companion_tree(int workspace_dir) {
  RecordHasher h;
  h.bytes("orvel-companion-fingerprint-v1");
  CompanionTree tree;
  if (auto ok = h.directory_metadata(workspace_dir); !ok) return std::unexpected(ok.error());
  auto superpowers = hashed_subdir(h, workspace_dir, kSuperpowersDir);
  if (!superpowers) return std::unexpected(superpowers.error());
  if (!*superpowers) {
    tree.fingerprint = h.finish();
    return tree;
  }
  auto brainstorm = hashed_subdir(h, (*superpowers)->get(), kBrainstormDir);
  if (!brainstorm) return std::unexpected(brainstorm.error());
  if (!*brainstorm) {
    tree.fingerprint = h.finish();
    return tree;
  }
  const int companions = (*brainstorm)->get();
  CompanionScanCounters counters;
  auto names = list_companion_dir(companions, counters);
  if (!names) return std::unexpected(names.error());
  h.name_list(*names);

  for (const std::string& id : *names) {
    if (!os::is_valid_utf8(id) || !is_plain_entry_name(id)) continue;
    auto companion = hashed_subdir(h, companions, id);
    if (!companion) return std::unexpected(companion.error());
    if (!*companion) continue;
    auto state = hashed_subdir(h, (*companion)->get(), kStateDir);
    if (!state) return std::unexpected(state.error());
    if (!*state) continue;
    auto started = h.entry_metadata((*state)->get(), std::string(kServerInfo));
    if (!started) return std::unexpected(started.error());
    auto stopped = h.entry_metadata((*state)->get(), std::string(kServerStopped));
    if (!stopped) return std::unexpected(stopped.error());
    if (!*started || *stopped) continue;

    auto content = hashed_subdir(h, (*companion)->get(), kContentDir);
    if (!content) return std::unexpected(content.error());
    if (!*content) continue;
    auto listing = list_companion_dir((*content)->get(), counters);
    if (!listing) return std::unexpected(listing.error());
    h.name_list(*listing);
    for (const std::string& name : *listing) {
      if (auto ok = h.entry_metadata((*content)->get(), name); !ok) return std::unexpected(ok.error());
    }

    auto document = choose_document((*content)->get(), *listing);
    if (!document) return std::unexpected(document.error());
    if (!*document) continue;
    CompanionCandidate next{id,
                            std::move((*document)->name),
                            std::move(*listing),
                            modified_of((*document)->file.status),
                            static_cast<std::uint64_t>((*document)->file.status.st_size),
                            std::move((*document)->file.fd),
                            std::move(**state),
                            std::move(**content)};
    if (!tree.candidate || replaces(next, *tree.candidate)) tree.candidate = std::move(next);
  }
  tree.fingerprint = h.finish();
  return tree;
}

}  // namespace orvel::transfer_companion
