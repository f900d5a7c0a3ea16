#include "daemon/recovery/seeded_snapshots.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <span>

#include "daemon/log.h"
#include "json/writer.h"
#include "os/clock.h"
#include "os/files.h"
#include "os/path_id.h"

namespace orvel::daemon::recovery {
namespace {

// Snapshots with a long history run to tens of megabytes.
constexpr std::size_t kMaxSnapshotFileBytes = std::size_t{512} << 20;

std::string unsafe_id_text(std::string_view id) {
  return fmt::format("refusing to derive a snapshot path from unsafe session id {}", json::debug_quote(id));
}

std::string file_path(std::string_view dir, std::string_view session_id) {
  return fmt::format("{}/{}.json", dir, session_id);
}

std::atomic<std::uint64_t> g_generation{0};

std::string dir_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// Past a lock held throughout (a writer stopped in the middle) the daemon's
// own writes go on without it, under the rule all the same: each is its last
// chance (a seed, a file from its screen at its stop) or a removal that keeps
// an ended session from coming back.
recovery_protocol::FileWriter writer_for(const std::string& path,
                                         recovery_protocol::PastLock past_lock = recovery_protocol::PastLock::Proceed) {
  return recovery_protocol::FileWriter{
      .dir = dir_of(path),
      .generation = g_generation.load(),
      .service = false,
      .past_lock = past_lock,
      .unlocked = [path](const std::string& why) {
        log_warn(log_target::recovery, "[recovery] {}; going on without it for {}", why, path);
      }};
}

// "<id>.json.tmp-<pid>-<ms>", the names the recovery service removes as
// leftovers; a name already taken (another write in the same millisecond)
// gets "-<n>" so that each write has a file of its own.
struct TempName {
  std::uint64_t ms;
  std::string operator()(const std::string& final_path, std::uint32_t attempt) const {
    std::string temp = fmt::format("{}.tmp-{}-{}", final_path, ::getpid(), ms);
    if (attempt > 0) temp += fmt::format("-{}", attempt);
    return temp;
  }
};

}  // namespace

std::uint64_t daemon_generation() { return g_generation.load(); }

void set_daemon_generation(std::uint64_t generation) { g_generation.store(generation); }

std::uint64_t claim_daemon_generation(const std::string& dir) {
  const std::uint64_t now = os::system_clock().wall_ms();
  auto claimed = recovery_protocol::claim_generation(dir, now);
  if (!claimed) {
    log_warn(log_target::recovery, "[recovery] could not claim a generation in {} ({}); using the clock's {}", dir,
             claimed.error(), now);
  } else if (!claimed->refused.empty()) {
    log_warn(log_target::recovery, "[recovery] refused the generation file {}/{}: {}; rebuilt it with generation {}",
             dir, recovery_protocol::kGenerationFileName, claimed->refused, claimed->generation);
  }
  const std::uint64_t generation = claimed ? claimed->generation : now;
  g_generation.store(generation);
  return generation;
}

void take_over_older_generations(const std::string& dir) {
  const std::uint64_t generation = g_generation.load();
  if (dir.empty() || generation == 0) return;
  std::string refused;
  auto taken =
      recovery_protocol::take_over_older_generations(dir, generation, recovery_protocol::kDirectoryLockBound, &refused);
  if (!taken) {
    log_warn(log_target::recovery, "[recovery] could not mark the handed sessions' files as this daemon's: {}",
             taken.error());
  } else if (!refused.empty()) {
    log_warn(log_target::recovery, "[recovery] refused the generation file {}/{}: {}; rebuilt it with generation {}",
             dir, recovery_protocol::kGenerationFileName, refused, generation);
  }
}

TerminalSnapshot terminal_snapshot_of(const Snapshot& s) {
  TerminalSnapshot t;
  t.version = 1;
  t.rows = s.rows;
  t.cols = s.cols;
  t.cursor_row = s.cursor_row;
  t.cursor_col = s.cursor_col;
  t.cursor_visible = s.cursor_visible;
  t.saved_at = s.saved_at;
  t.sequence = s.sequence;
  t.vt = s.serialized;
  return t;
}

namespace {

// The file's members but its stream.
SnapshotFile file_without_stream(std::string_view session_id, const TerminalSnapshot& snapshot) {
  SnapshotFile file;
  file.session_id = std::string(session_id);
  file.cols = snapshot.cols;
  file.rows = snapshot.rows;
  file.cursor_row = snapshot.cursor_row;
  file.cursor_col = snapshot.cursor_col;
  file.cursor_visible = snapshot.cursor_visible;
  file.saved_at = snapshot.saved_at;
  file.sequence = snapshot.sequence;
  if (const std::uint64_t generation = g_generation.load()) file.generation = generation;
  return file;
}

std::expected<os::StagedFile, std::string> stage_pieces(const std::string& dir, std::string_view session_id,
                                                        std::span<const std::string_view> pieces) {
  if (auto made = os::make_private_dir(dir); !made) {
    return std::unexpected(fmt::format("failed to create recovery snapshot dir {}: {}", dir, made.error().text()));
  }
  if (!os::is_safe_path_id(session_id)) return std::unexpected(unsafe_id_text(session_id));

  const std::string path = file_path(dir, session_id);
  const TempName namer{os::system_clock().wall_ms()};
  auto staged = os::stage_file(path, pieces, namer, os::Durability::Volatile);
  if (!staged) {
    return std::unexpected(
        fmt::format("failed to write seeded recovery snapshot {}: {}", staged.error().temp_path, staged.error().text()));
  }
  return std::move(*staged);
}

}  // namespace

std::expected<os::StagedFile, std::string> stage_seeded_snapshot(const std::string& dir, std::string_view session_id,
                                                                 const TerminalSnapshot& snapshot) {
  SnapshotFile file = file_without_stream(session_id, snapshot);
  file.serialized = snapshot.vt;
  const std::string text = snapshot_file_text(file);
  const std::string_view pieces[] = {text};
  return stage_pieces(dir, session_id, pieces);
}

std::expected<os::StagedFile, std::string> stage_seeded_snapshot(const std::string& dir, std::string_view session_id,
                                                                 const TerminalSnapshot& snapshot,
                                                                 std::string_view written_vt) {
  if (!json::is_written_string_content(written_vt)) return stage_seeded_snapshot(dir, session_id, snapshot);
  const rp::SnapshotRecordFrame frame = rp::snapshot_record_frame(file_without_stream(session_id, snapshot));
  const std::string_view pieces[] = {frame.head, written_vt, frame.tail};
  return stage_pieces(dir, session_id, pieces);
}

std::expected<recovery_protocol::Placed, std::string> publish_seeded_snapshot(os::StagedFile& file,
                                                                              std::vector<std::string>* replaced,
                                                                              PastLock past_lock) {
  const auto link_aside = [&] {
    if (replaced == nullptr) return;
    const TempName namer{os::system_clock().wall_ms()};
    for (std::uint32_t attempt = 0; attempt < 100; ++attempt) {
      std::string aside = namer(file.path(), attempt);
      if (::link(file.path().c_str(), aside.c_str()) == 0) {
        replaced->push_back(std::move(aside));
        break;
      }
      if (errno != EEXIST) break;  // no file to replace (or no link): the rename frees it
    }
  };
  const auto past = past_lock == PastLock::Publish ? recovery_protocol::PastLock::Proceed
                                                    : recovery_protocol::PastLock::GiveUp;
  auto placed = recovery_protocol::place_file(writer_for(file.path(), past), file, link_aside);
  if (!placed) {
    std::string path = file.path();
    file = os::StagedFile();  // given up: its temporary name goes
    return std::unexpected(fmt::format("failed to publish seeded recovery snapshot {}: {}", path, placed.error()));
  }
  return *placed;
}

std::expected<void, std::string> write_seeded_snapshot(const std::string& dir, std::string_view session_id,
                                                       const TerminalSnapshot& snapshot) {
  auto staged = stage_seeded_snapshot(dir, session_id, snapshot);
  if (!staged) return std::unexpected(std::move(staged.error()));
  // A newer writer's file stays: nothing of this daemon's replaces it.
  auto placed = publish_seeded_snapshot(*staged, nullptr, PastLock::Publish);
  if (!placed) return std::unexpected(std::move(placed.error()));
  return {};
}

std::expected<std::optional<Snapshot>, std::string> read_snapshot_file(const std::string& dir,
                                                                      std::string_view session_id) {
  if (!os::is_safe_path_id(session_id)) return std::unexpected(unsafe_id_text(session_id));
  const std::string path = file_path(dir, session_id);
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::optional<Snapshot>{};
  auto text = os::read_regular_file(path, {.max_bytes = kMaxSnapshotFileBytes});
  if (!text) return std::unexpected(fmt::format("failed to read recovery snapshot {}: {}", path, text.error().text()));
  auto file = read_snapshot_file_text(*text);
  if (!file) return std::unexpected(fmt::format("failed to parse recovery snapshot {}: {}", path, file.error().text()));
  if (file->session_id != session_id) {
    return std::unexpected(fmt::format("persisted recovery snapshot mismatched session: expected {}, got {}",
                                       json::debug_quote(session_id), json::debug_quote(file->session_id)));
  }
  return std::optional<Snapshot>(snapshot_of(std::move(*file)));
}

bool persisted_snapshot_exists(const std::string& dir, std::string_view session_id) {
  if (!os::is_safe_path_id(session_id)) return false;
  struct stat st{};
  return ::stat(file_path(dir, session_id).c_str(), &st) == 0;
}

std::expected<void, std::string> remove_snapshot_file(const std::string& dir, std::string_view session_id) {
  if (!os::is_safe_path_id(session_id)) return std::unexpected(unsafe_id_text(session_id));
  const std::string path = file_path(dir, session_id);
  if (auto removed = recovery_protocol::remove_file(writer_for(path), path); !removed) {
    return std::unexpected(fmt::format("failed to remove recovery snapshot {}: {}", path, removed.error()));
  }
  return {};
}

bool SeededSessions::contains(std::string_view session_id) const {
  std::lock_guard lock(mu_);
  return std::find(ids_.begin(), ids_.end(), session_id) != ids_.end();
}

void SeededSessions::mark(std::string_view session_id) {
  std::string dropped;
  {
    std::lock_guard lock(mu_);
    if (std::find(ids_.begin(), ids_.end(), session_id) != ids_.end()) return;
    if (ids_.size() >= limit_) {
      dropped = std::move(ids_.front());
      ids_.erase(ids_.begin());
    }
    ids_.emplace_back(session_id);
  }
  if (!dropped.empty()) {
    log_warn(log_target::recovery, "[recovery] forgetting seeded snapshot of {} never spawned (limit {} seeds)",
             json::debug_quote(dropped), limit_);
  }
}

bool SeededSessions::take(std::string_view session_id) {
  std::lock_guard lock(mu_);
  auto it = std::find(ids_.begin(), ids_.end(), session_id);
  if (it == ids_.end()) return false;
  ids_.erase(it);
  return true;
}

std::size_t SeededSessions::size() const {
  std::lock_guard lock(mu_);
  return ids_.size();
}

std::expected<void, std::string> seed_recovery_snapshot(const std::string& dir, SeededSessions& seeded,
                                                        std::string_view session_id,
                                                        const TerminalSnapshot& snapshot) {
  if (auto written = write_seeded_snapshot(dir, session_id, snapshot); !written) return written;
  seeded.mark(session_id);
  return {};
}

std::expected<std::optional<Snapshot>, std::string> load_seeded_snapshot(const std::string& dir,
                                                                        SeededSessions& seeded,
                                                                        std::string_view session_id) {
  if (!seeded.take(session_id)) return std::optional<Snapshot>{};
  return read_snapshot_file(dir, session_id);
}

}  // namespace orvel::daemon::recovery
