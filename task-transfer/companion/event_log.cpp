#include "task-transfer/companion/event_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "os/files.h"
#include "os/number.h"
#include "os/utf8.h"
#include "task-transfer/companion/discovery.h"
#include "task-transfer/companion/materialize.h"
#include "task-transfer/desktop/database.h"
#include "task-transfer/crypto/digest.h"

namespace orvel::transfer_companion {
namespace {

using Kind = VisualCompanionError::Kind;

constexpr int kOpenFlags = O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
constexpr int kStateDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr std::string_view kPendingSuffix = ".pending";
constexpr std::string_view kCommittedSuffix = ".committed";
constexpr std::string_view kGenerationPrefix = "events-generation-";
constexpr std::chrono::milliseconds kLockWait{250};
constexpr std::chrono::milliseconds kLockRetry{2};

// ---------------------------------------------------------------- small pieces

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

Result<struct stat> status_of(int fd, std::string_view failure) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(failure);
  return st;
}

Result<FileId> id_of(int fd, std::string_view failure) {
  auto st = status_of(fd, failure);
  if (!st) return std::unexpected(st.error());
  return FileId{st->st_dev, st->st_ino};
}

std::string system_text() { return os::Error::last().text(); }

Result<void> sync(int fd, std::string_view failure) {
  if (::fsync(fd) != 0) return fail(failure);
  return {};
}

// One write(2): a failure or a short write is an error, never continued.
bool write_once(int fd, std::string_view bytes) {
  for (;;) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    return n >= 0 && static_cast<std::size_t>(n) == bytes.size();
  }
}

// Up to `size` bytes at `offset`, fewer at the end of the file.
std::optional<std::string> read_at(int fd, std::uint64_t offset, std::size_t size) {
  std::string out(size, '\0');
  std::size_t used = 0;
  while (used < size) {
    const ssize_t n = ::pread(fd, out.data() + used, size - used, static_cast<off_t>(offset + used));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  out.resize(used);
  return out;
}

bool is_marker_name(std::string_view name) {
  return name.ends_with(kPendingSuffix) || name.ends_with(kCommittedSuffix);
}

struct MarkerNames {
  std::string pending;
  std::string committed;
};

MarkerNames marker_names(std::string_view event_id) {
  const std::string hex = transfer_crypto::sha256_hex(event_id);
  return {hex + std::string(kPendingSuffix), hex + std::string(kCommittedSuffix)};
}

// An event read back from a marker or the log: valid, with its session and revision.
std::optional<CompanionEvent> read_back_event(std::string_view text) {
  auto event = transfer_protocol::deserialize_companion_event(text);
  if (!event || event->session_id.empty() || event->revision.empty()) return std::nullopt;
  if (!encode_companion_event_record(*event)) return std::nullopt;
  return std::move(*event);
}

// ---------------------------------------------------------------- markers

// A marker file opened read-write: none when missing.
Result<std::optional<os::Fd>> open_marker(int markers, std::string_view name) {
  if (!is_plain_entry_name(name)) return fail("invalid visual companion marker name");
  os::Fd fd(::openat(markers, std::string(name).c_str(), kOpenFlags));
  if (!fd) {
    if (errno == ENOENT) return std::optional<os::Fd>();
    return fail("failed to open visual companion marker");
  }
  auto st = status_of(fd.get(), "failed to inspect visual companion marker");
  if (!st) return std::unexpected(st.error());
  if (!usable_companion_file(*st)) return fail("visual companion marker has an unsafe identity");
  return std::optional<os::Fd>(std::move(fd));
}

struct Marker {
  std::uint64_t offset = 0;
  CompanionEvent event;
};

// The marker's offset and event; none when it is corrupt.
Result<std::optional<Marker>> read_marker(int fd) {
  auto st = status_of(fd, "failed to inspect visual companion marker");
  if (!st) return std::unexpected(st.error());
  if (st->st_size <= 0 || static_cast<std::uint64_t>(st->st_size) > kMaxMarkerBytes) return std::optional<Marker>();
  auto bytes = read_at(fd, 0, kMaxMarkerBytes + 1);
  if (!bytes) return fail("failed to read visual companion marker");
  if (bytes->size() != static_cast<std::uint64_t>(st->st_size) || bytes->back() != '\n') {
    return std::optional<Marker>();
  }
  const std::size_t first = bytes->find('\n');
  if (first == bytes->size() - 1) return std::optional<Marker>();
  const auto offset = os::parse_unsigned(std::string_view(*bytes).substr(0, first));
  if (!offset) return std::optional<Marker>();
  auto event = read_back_event(std::string_view(*bytes).substr(first + 1, bytes->size() - first - 2));
  if (!event) return std::optional<Marker>();
  return Marker{*offset, std::move(*event)};
}

Result<void> remove_marker(int markers, std::string_view name) {
  if (::unlinkat(markers, std::string(name).c_str(), 0) != 0) return fail("failed to remove visual companion marker");
  return sync(markers, "failed to sync visual companion marker directory");
}

Result<void> commit_marker(int markers, const MarkerNames& names) {
  if (::renameat(markers, names.pending.c_str(), markers, names.committed.c_str()) != 0) {
    return fail("failed to commit visual companion marker");
  }
  return sync(markers, "failed to sync visual companion marker directory");
}

Result<std::vector<std::string>> list_markers(int markers) {
  CompanionScanCounters counters;
  return list_companion_dir(markers, counters);
}

// ---------------------------------------------------------------- the log

Result<std::uint64_t> log_size(int log) {
  auto st = status_of(log, "failed to inspect visual companion events");
  if (!st) return std::unexpected(st.error());
  return static_cast<std::uint64_t>(std::max<off_t>(st->st_size, 0));
}

// Whether the log holds `event` in the line starting at `offset`: the same id
// with other content is InvalidEvent.
Result<bool> find_event_at(int log, std::uint64_t offset, const CompanionEvent& event) {
  auto size = log_size(log);
  if (!size) return std::unexpected(size.error());
  if (offset >= *size) return false;
  auto bytes = read_at(log, offset, kMaxEventRecordBytes + 1);
  if (!bytes) return fail("failed to recover visual companion event");
  const std::size_t end = bytes->find('\n');
  if (end == std::string::npos) {
    if (bytes->size() > kMaxEventRecordBytes) return fail("visual companion events contains an oversized recovery record");
    if (bytes->empty()) return false;
    return fail("visual companion events contains an incomplete recovery record");
  }
  auto logged = read_back_event(std::string_view(*bytes).substr(0, end));
  if (!logged) return fail("visual companion events contains a corrupt recovery record");
  if (logged->event_id != event.event_id) return false;
  if (*logged != event) return fail(Kind::InvalidEvent);
  return true;
}

// Completes the line of a pending event at `offset`: what is missing of it is
// appended, unless the log holds something else there.
Result<void> recover_pending_line(int log, std::uint64_t offset, std::string_view line, const CompanionEvent& event) {
  auto size = log_size(log);
  if (!size) return std::unexpected(size.error());
  if (*size < offset) return fail("visual companion pending offset is beyond the event log");
  const std::size_t present = static_cast<std::size_t>(std::min<std::uint64_t>(line.size(), *size - offset));
  if (present > 0) {
    auto bytes = read_at(log, offset, present);
    if (!bytes || bytes->size() != present) return fail("failed to recover visual companion event");
    if (*bytes != line.substr(0, present)) {
      auto found = find_event_at(log, offset, event);
      if (!found) return std::unexpected(found.error());
      if (*found) return {};
      return fail("visual companion pending event conflicts with the event log");
    }
  }
  if (present < line.size() && !write_once(log, line.substr(present))) {
    return fail("failed to recover visual companion event");
  }
  return sync(log, "failed to sync recovered visual companion event");
}

// Cuts a last line that lacks its "\n".
Result<void> repair_tail(int log) {
  auto size = log_size(log);
  if (!size) return std::unexpected(size.error());
  if (*size == 0) return {};
  const std::size_t tail = static_cast<std::size_t>(std::min<std::uint64_t>(*size, kMaxEventRecordBytes + 1));
  auto bytes = read_at(log, *size - tail, tail);
  if (!bytes || bytes->size() != tail) return fail("failed to inspect visual companion events");
  if (bytes->back() == '\n') return {};
  std::uint64_t keep = 0;
  if (const std::size_t last = bytes->rfind('\n'); last != std::string::npos) {
    keep = *size - tail + last + 1;
  } else if (*size > kMaxEventRecordBytes) {
    return fail("visual companion events contains an oversized legacy tail");
  }
  if (::ftruncate(log, static_cast<off_t>(keep)) != 0 || ::fsync(log) != 0) {
    return fail("failed to repair visual companion events");
  }
  return {};
}

struct OpenedLog {
  os::Fd fd;
  bool created = false;
};

Result<OpenedLog> open_log(int state) {
  const std::string name(kEventsFile);
  for (int creations = 0;;) {
    OpenedLog log{os::Fd(::openat(state, name.c_str(), kOpenFlags)), false};
    if (!log.fd) {
      if (errno != ENOENT) return fail("failed to open visual companion events: " + system_text());
      if (creations == 4) return fail("visual companion events changed repeatedly during creation");
      ++creations;
      auto created = os::open_private_file_at(state, name, kOpenFlags | O_CREAT | O_EXCL);
      if (!created) {
        if (created.error().code == EEXIST) continue;
        return fail("failed to create visual companion events: " + created.error().text());
      }
      log = {std::move(*created), true};
    }
    auto st = status_of(log.fd.get(), "failed to inspect visual companion events");
    if (!st) return std::unexpected(st.error());
    if (!usable_companion_file(*st)) return fail("visual companion events has an unsafe identity");
    return log;
  }
}

Result<void> lock_log(int log) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (::flock(log, LOCK_EX | LOCK_NB) == 0) return {};
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return fail("failed to lock visual companion events");
    if (std::chrono::steady_clock::now() - start >= kLockWait) return fail("timed out locking visual companion events");
    std::this_thread::sleep_for(kLockRetry);
  }
}

Result<os::Fd> open_marker_dir(int state) {
  const std::string name(kMarkerDir);
  const auto made = os::make_private_dir_at(state, name);
  if (!made) return fail("failed to create visual companion directory");
  const bool created = *made;
  os::Fd dir(::openat(state, name.c_str(), kStateDirFlags));
  if (!dir) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return fail("visual companion directory is not a directory");
    return fail("failed to access visual companion");
  }
  if (created) {
    if (auto ok = sync(state, "failed to sync visual companion directory"); !ok) return std::unexpected(ok.error());
  }
  return dir;
}

// Whether the markers in the directory may be kept for a log that has none of
// its generation yet (a log written before markers existed).
Result<bool> markers_fit_log(int markers, int log, const std::vector<std::string>& listing,
                             const CompanionEvent& event) {
  for (const std::string& name : listing) {
    if (!is_marker_name(name)) continue;
    auto fd = open_marker(markers, name);
    if (!fd) return std::unexpected(fd.error());
    if (!*fd) return fail("visual companion marker disappeared");
    auto marker = read_marker((*fd)->get());
    if (!marker) return std::unexpected(marker.error());
    const bool committed = name.ends_with(kCommittedSuffix);
    if (!*marker) {
      if (committed) return fail("visual companion committed marker is corrupt");
      continue;
    }
    if ((*marker)->event.session_id != event.session_id || (*marker)->event.revision != event.revision) return false;
    if (!committed) continue;
    auto found = find_event_at(log, (*marker)->offset, (*marker)->event);
    if (!found && found.error().kind == Kind::InvalidEvent) return false;
    if (!found) return std::unexpected(found.error());
    if (!*found) return false;
  }
  return true;
}

// Ties the marker directory to this log file, clearing markers of another.
Result<void> check_generation(int markers, int log, bool log_created, const CompanionEvent& event) {
  auto listing = list_markers(markers);
  if (!listing) return std::unexpected(listing.error());
  auto id = id_of(log, "failed to inspect visual companion events");
  if (!id) return std::unexpected(id.error());
  const std::string expected = fmt::format("{}{}-{}", kGenerationPrefix, id->dev, id->ino);
  std::vector<std::string_view> generations;
  for (const std::string& name : *listing) {
    if (name.starts_with(kGenerationPrefix)) generations.push_back(name);
  }
  if (generations.size() == 1 && generations[0] == expected) return {};

  bool keep = false;
  if (generations.empty() && !log_created) {
    auto fits = markers_fit_log(markers, log, *listing, event);
    if (!fits) return std::unexpected(fits.error());
    keep = *fits;
  }
  if (!keep) {
    for (const std::string& name : *listing) {
      if (!os::is_valid_utf8(name)) return fail("visual companion marker name is not valid UTF-8");
      auto fd = open_marker(markers, name);
      if (!fd) return std::unexpected(fd.error());
      if (!*fd) return fail("visual companion marker disappeared");
      fd->reset();
      if (auto ok = remove_marker(markers, name); !ok) return ok;
    }
  }
  auto generation = os::open_private_file_at(markers, expected, kOpenFlags | O_CREAT | O_EXCL);
  if (!generation) {
    if (generation.error().code == EEXIST) return fail("visual companion event generation changed during creation");
    return fail("failed to create visual companion event generation");
  }
  if (auto ok = sync(generation->get(), "failed to sync visual companion event generation"); !ok) return ok;
  generation->reset();
  return sync(markers, "failed to sync visual companion marker directory");
}

// Finishes an event that a crash left pending; returns the marker listing
// as it is afterwards.
Result<std::vector<std::string>> reconcile_pending(int markers, int log) {
  auto listing = list_markers(markers);
  if (!listing) return listing;
  std::vector<std::string> pending;
  for (const std::string& name : *listing) {
    if (name.ends_with(kPendingSuffix)) pending.push_back(name);
  }
  if (pending.empty()) return listing;
  if (pending.size() > 1) return fail("visual companion contains multiple pending events");
  const std::string& name = pending[0];
  auto without = [&](std::string replacement) {
    std::erase(*listing, name);
    if (!replacement.empty()) listing->push_back(std::move(replacement));
    return std::move(*listing);
  };

  auto fd = open_marker(markers, name);
  if (!fd) return std::unexpected(fd.error());
  if (!*fd) return fail("visual companion pending marker disappeared");
  auto marker = read_marker((*fd)->get());
  if (!marker) return std::unexpected(marker.error());
  if (!*marker) {
    fd->reset();
    if (auto ok = remove_marker(markers, name); !ok) return std::unexpected(ok.error());
    return without({});
  }
  const MarkerNames names = marker_names((*marker)->event.event_id);
  if (names.pending != name) return fail("visual companion pending marker hash collision");
  auto record = encode_companion_event_record((*marker)->event);
  if (!record) return std::unexpected(record.error());
  if (auto ok = recover_pending_line(log, (*marker)->offset, *record + "\n", (*marker)->event); !ok) {
    return std::unexpected(ok.error());
  }

  auto committed_fd = open_marker(markers, names.committed);
  if (!committed_fd) return std::unexpected(committed_fd.error());
  fd->reset();
  if (*committed_fd) {
    auto committed = read_marker((*committed_fd)->get());
    if (!committed) return std::unexpected(committed.error());
    if (!*committed) return fail("visual companion committed marker is corrupt");
    if ((*committed)->offset != (*marker)->offset || (*committed)->event != (*marker)->event) {
      return fail("visual companion pending marker conflicts with its committed marker");
    }
    if (auto ok = remove_marker(markers, name); !ok) return std::unexpected(ok.error());
    return without({});
  }
  if (auto ok = commit_marker(markers, names); !ok) return std::unexpected(ok.error());
  return without(names.committed);
}

// ---------------------------------------------------------------- identity

struct Request {
  const std::string& database_path;
  std::string_view task_id;
  std::string_view session_id;
  std::string_view revision;
};

// The task's workspace from the desktop database.
Result<std::string> resolve_workspace(const Request& rq) {
  auto found = transfer_desktop::resolve_task_workspace(rq.database_path, rq.task_id);
  if (!found) return fail(found.error());
  switch (found->kind) {
    case transfer_desktop::TaskWorkspace::Kind::Found: return std::move(found->path);
    case transfer_desktop::TaskWorkspace::Kind::NoTask: return fail(Kind::TaskMissing);
    case transfer_desktop::TaskWorkspace::Kind::NoWorkspace: break;
  }
  return fail(Kind::WorkspaceUnavailable);
}

// The companion is still the one addressed, at the revision addressed.
Result<void> require_current(const Request& rq, int workspace) {
  auto identity = current_companion_identity(workspace);
  if (!identity) return std::unexpected(identity.error());
  if (!*identity || (*identity)->companion_id != rq.session_id || (*identity)->revision != rq.revision) {
    return fail(Kind::NotCurrent);
  }
  return {};
}

struct CompanionDirs {
  os::Fd companion;
  os::Fd state;
};

// ".superpowers/brainstorm/<session>/state" below the workspace; NotCurrent
// when any of them is missing.
Result<CompanionDirs> open_companion_dirs(const Request& rq, int workspace) {
  os::Fd dir;
  int parent = workspace;
  const std::string_view path[] = {kSuperpowersDir, kBrainstormDir, rq.session_id};
  for (std::string_view name : path) {
    auto next = open_companion_subdir(parent, name);
    if (!next) return std::unexpected(next.error());
    if (!*next) return fail(Kind::NotCurrent);
    dir = std::move(**next);
    parent = dir.get();
  }
  auto state = open_companion_subdir(parent, kStateDir);
  if (!state) return std::unexpected(state.error());
  if (!*state) return fail(Kind::NotCurrent);
  return CompanionDirs{std::move(dir), std::move(**state)};
}

// Resolves the workspace afresh and checks that it, the companion and its
// state directory are still the ones held; returns the fresh state directory.
Result<os::Fd> recheck_identity(const Request& rq, int workspace, const CompanionDirs& held) {
  constexpr std::string_view kInspect = "failed to inspect task workspace identity";
  auto path = resolve_workspace(rq);
  if (!path) {
    const Kind kind = path.error().kind;
    if (kind == Kind::TaskMissing || kind == Kind::WorkspaceUnavailable) return fail(Kind::NotCurrent);
    return std::unexpected(path.error());
  }
  auto fresh = open_workspace_dir(*path);
  if (!fresh) return fail(Kind::NotCurrent);
  auto a = id_of(workspace, kInspect);
  auto b = id_of(fresh->get(), kInspect);
  if (!a) return std::unexpected(a.error());
  if (!b) return std::unexpected(b.error());
  if (*a != *b) return fail(Kind::NotCurrent);
  if (auto ok = require_current(rq, fresh->get()); !ok) return std::unexpected(ok.error());
  auto dirs = open_companion_dirs(rq, fresh->get());
  if (!dirs) return std::unexpected(dirs.error());
  if (auto ok = require_current(rq, fresh->get()); !ok) return std::unexpected(ok.error());
  for (const auto& [x, y] : {std::pair{held.companion.get(), dirs->companion.get()},
                             std::pair{held.state.get(), dirs->state.get()}}) {
    auto ix = id_of(x, kInspect);
    auto iy = id_of(y, kInspect);
    if (!ix) return std::unexpected(ix.error());
    if (!iy) return std::unexpected(iy.error());
    if (*ix != *iy) return fail(Kind::NotCurrent);
  }
  return std::move(dirs->state);
}

// The log reached through `state` is still the file held.
Result<void> verify_events_identity(int state, int log) {
  auto events = open_companion_document(state, kEventsFile);
  if (!events) return std::unexpected(events.error());
  if (!*events) return fail(Kind::NotCurrent);
  auto id = id_of(log, "failed to inspect visual companion events");
  if (!id) return std::unexpected(id.error());
  if (FileId{(*events)->status.st_dev, (*events)->status.st_ino} != *id) return fail(Kind::NotCurrent);
  return {};
}

// Writes a new event: pending marker, log line, committed marker.
Result<void> write_new_event(int markers, int log, int fresh_state, const MarkerNames& names,
                             const std::string& record) {
  auto created = os::open_private_file_at(markers, names.pending, kOpenFlags | O_CREAT | O_EXCL);
  if (!created) {
    if (created.error().code == EEXIST) return fail("visual companion marker changed during creation");
    return fail("failed to create visual companion marker");
  }
  os::Fd pending = std::move(*created);
  auto offset = log_size(log);
  if (!offset) return std::unexpected(offset.error());
  auto st = status_of(pending.get(), "failed to inspect visual companion marker");
  if (!st) return std::unexpected(st.error());
  if (!usable_companion_file(*st)) return fail("visual companion marker has an unsafe identity");
  if (::ftruncate(pending.get(), 0) != 0) return fail("failed to reset visual companion marker");
  if (!write_once(pending.get(), fmt::format("{}\n{}\n", *offset, record))) {
    return fail("failed to write visual companion marker");
  }
  if (auto ok = sync(pending.get(), "failed to sync visual companion marker"); !ok) return ok;
  if (auto ok = sync(markers, "failed to sync visual companion marker directory"); !ok) return ok;

  if (auto ok = verify_events_identity(fresh_state, log); !ok) return ok;
  if (!write_once(log, record + "\n")) return fail("failed to append visual companion event");
  if (auto ok = sync(log, "failed to sync visual companion event"); !ok) return ok;
  pending.reset();
  return commit_marker(markers, names);
}

}  // namespace

Result<std::string> encode_companion_event_record(const CompanionEvent& event) {
  const bool valid = event.type == "click" && !event.choice.empty() && event.choice.size() <= 256 &&
                     (!event.id || event.id->size() <= 256) && event.text.size() <= 4096 &&
                     !event.event_id.empty() && event.event_id.size() <= 128;
  if (!valid) return fail(Kind::InvalidEvent);
  std::string record;
  transfer_protocol::serialize_companion_event(event, record);
  if (record.size() > kMaxEventRecordBytes) return fail(Kind::InvalidEvent);
  return record;
}

Result<void> append_companion_event(const std::string& database_path, std::string_view task_id,
                                    std::string_view session_id, std::string_view revision,
                                    const CompanionEvent& event) {
  auto record = encode_companion_event_record(event);
  if (!record) return std::unexpected(record.error());
  if (!is_plain_entry_name(session_id)) return fail(Kind::NotCurrent);
  const Request rq{database_path, task_id, session_id, revision};

  auto path = resolve_workspace(rq);
  if (!path) return std::unexpected(path.error());
  auto workspace = open_workspace_dir(*path);
  if (!workspace) return std::unexpected(workspace.error());
  if (auto ok = require_current(rq, workspace->get()); !ok) return ok;
  if (event.session_id != session_id || event.revision != revision) return fail(Kind::InvalidEvent);
  auto dirs = open_companion_dirs(rq, workspace->get());
  if (!dirs) return std::unexpected(dirs.error());
  if (auto ok = require_current(rq, workspace->get()); !ok) return ok;
  auto fresh_state = recheck_identity(rq, workspace->get(), *dirs);
  if (!fresh_state) return std::unexpected(fresh_state.error());

  // Everything from here runs under the log's lock, which closing the log
  // descriptor gives up on every path.
  auto log = open_log(dirs->state.get());
  if (!log) return std::unexpected(log.error());
  if (auto ok = lock_log(log->fd.get()); !ok) return ok;
  auto markers = open_marker_dir(dirs->state.get());
  if (!markers) return std::unexpected(markers.error());
  if (auto ok = check_generation(markers->get(), log->fd.get(), log->created, event); !ok) return ok;
  auto listing = reconcile_pending(markers->get(), log->fd.get());
  if (!listing) return std::unexpected(listing.error());
  if (auto ok = repair_tail(log->fd.get()); !ok) return ok;

  const MarkerNames names = marker_names(event.event_id);
  auto committed = open_marker(markers->get(), names.committed);
  if (!committed) return std::unexpected(committed.error());
  if (*committed) {
    // Delivered before: the same event must be in the log where its marker says.
    auto marker = read_marker((*committed)->get());
    if (!marker) return std::unexpected(marker.error());
    if (!*marker) return fail("visual companion committed marker is corrupt");
    if ((*marker)->event.event_id != event.event_id) return fail("visual companion marker hash collision");
    if ((*marker)->event != event) return fail(Kind::InvalidEvent);
    auto found = find_event_at(log->fd.get(), (*marker)->offset, event);
    if (!found) return std::unexpected(found.error());
    if (!*found) return fail("visual companion committed event is missing from the event log");
  } else {
    const auto identities = std::count_if(listing->begin(), listing->end(), [](const std::string& name) {
      return is_marker_name(name);
    });
    if (static_cast<std::size_t>(identities) >= kMaxEventIdentities) {
      return fail("visual companion event identity limit reached");
    }
    if (auto ok = write_new_event(markers->get(), log->fd.get(), fresh_state->get(), names, *record); !ok) return ok;
  }

  if (::flock(log->fd.get(), LOCK_UN) != 0) return fail("failed to unlock visual companion events");
  auto final_state = recheck_identity(rq, workspace->get(), *dirs);
  if (!final_state) return std::unexpected(final_state.error());
  return verify_events_identity(final_state->get(), log->fd.get());
}

}  // namespace orvel::transfer_companion
