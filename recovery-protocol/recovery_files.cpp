#include "recovery-protocol/recovery_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "json/json.h"
#include "os/error.h"
#include "os/number.h"

namespace orvel::recovery_protocol {
namespace {

// The generation file as written: {"last":N,"owner":M}.
struct GenerationRecord {
  static constexpr std::string_view json_name = "RecoveryGeneration";
  std::uint64_t last = 0;
  std::uint64_t owner = 0;
};
template <class V>
void fields(GenerationRecord& x, V& v) {
  v("last", x.last, json::defaulted);
  v("owner", x.owner, json::defaulted);
}

// One holder a process at a time: the threads of one process (a service
// writing many files side by side) wait on a condition rather than poll the
// file lock, which is for other processes. (Not a timed mutex: its timed lock
// is one that thread checkers do not see taken.)
std::mutex g_in_process_mu;
std::condition_variable g_in_process_free;
bool g_in_process_held = false;

std::string generation_path(const std::string& dir) { return fmt::format("{}/{}", dir, kGenerationFileName); }

std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The generation file as it stands, its damage refused: a part that no writer
// could have left counts as 0 (so the rest stays consistent: owner <= last <=
// kMaxGeneration). `directory`: a directory stands in its place.
struct StateRead {
  DirectoryState state;
  bool directory = false;
};

StateRead state_in(const std::string& dir) {
  StateRead read;
  const std::string path = generation_path(dir);
  auto text = os::read_regular_file(path, {.max_bytes = 4096});
  if (!text) {
    if (text.error().code == ENOENT) return read;
    struct stat st {};
    read.directory = ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    read.state.damage = read.directory ? std::string("a directory")
                        : text.error().code == os::Error::kNotRegularFile || text.error().code == ELOOP
                            ? std::string("not a regular file")
                            : fmt::format("unreadable: {}", text.error().text());
    return read;
  }
  auto record = json::from_text<GenerationRecord>(*text);
  if (!record) {
    read.state.damage = fmt::format("not a generation record: {}", record.error().text());
    return read;
  }
  std::vector<std::string> damage;
  if (record->last > kMaxGeneration) {
    damage.push_back(fmt::format("last {} leaves no room to grow", record->last));
    record->last = 0;
  }
  if (record->owner > record->last) {
    damage.push_back(fmt::format("owner {} above the last generation {}", record->owner, record->last));
    record->owner = 0;
  }
  read.state.last = record->last;
  read.state.owner = record->owner;
  read.state.damage = fmt::format("{}", fmt::join(damage, "; "));
  return read;
}

// A directory at the generation file's name, which no rename replaces: removed
// when empty, else moved aside (what it holds is not ours to delete).
std::expected<std::string, std::string> clear_directory_at(const std::string& dir) {
  const std::string path = generation_path(dir);
  if (::rmdir(path.c_str()) == 0) return std::string("removed");
  const auto ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  for (std::uint32_t attempt = 0; attempt < 100; ++attempt) {
    const std::string aside = fmt::format("{}.damaged-{}-{}", path, ::getpid(), ms + attempt);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      return fmt::format("moved aside to {}", aside);
    }
    if (errno != EEXIST) break;
  }
  return std::unexpected(fmt::format("could not move the directory {} aside: {}", path, os::error_text(errno)));
}

std::expected<void, std::string> write_state(const std::string& dir, const DirectoryState& state) {
  // Replaced whole, under the lock; not synced (after a crash of the machine
  // an older one may be back, and the clock still gives the next daemon a
  // greater generation).
  const std::string text = json::to_string(GenerationRecord{state.last, state.owner});
  // Named as the service's start-up clean-up knows leftovers ("*.json.tmp-<pid>-<ms>").
  const auto temp_name = [&dir, ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                                                    .count())](const std::string&, std::uint32_t attempt) {
    return fmt::format("{}/{}.json.tmp-{}-{}", dir, kGenerationFileName, ::getpid(), ms + attempt);
  };
  auto written = os::write_file_atomically(generation_path(dir), text, temp_name, os::Durability::Volatile);
  if (!written) {
    return std::unexpected(fmt::format("failed to write {}: {}", generation_path(dir), written.error().text()));
  }
  return {};
}

}  // namespace

bool InProcessHold::take_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(g_in_process_mu);
  if (!g_in_process_free.wait_until(lock, deadline, [] { return !g_in_process_held; })) return false;
  g_in_process_held = held_ = true;
  return true;
}

void InProcessHold::release() {
  if (!std::exchange(held_, false)) return;
  {
    std::lock_guard lock(g_in_process_mu);
    g_in_process_held = false;
  }
  g_in_process_free.notify_one();
}

// Once a wait has run out (a writer stopped while it holds the lock), the
// waits of the next bound are a single try: a batch of files (a flush, a
// commit's) is held up for one bound, not for one a file.
std::atomic<std::chrono::steady_clock::rep> g_held_elsewhere_until{0};

std::expected<DirectoryLock, std::string> lock_directory(const std::string& dir, std::chrono::milliseconds bound,
                                                         PastLock past_lock,
                                                         const std::function<void(const std::string&)>& unlocked) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  const bool waited_out = now.time_since_epoch().count() < g_held_elsewhere_until.load();
  // The process's own writers are waited for (each holds it a moment).
  const auto deadline = now + bound;
  const auto timed_out = [&]() -> std::expected<DirectoryLock, std::string> {
    std::string why = fmt::format("the recovery directory {} was locked by another writer for {}ms", dir, bound.count());
    if (past_lock == PastLock::GiveUp) return std::unexpected(std::move(why));
    if (unlocked) unlocked(why);
    return DirectoryLock();
  };
  DirectoryLock lock;
  if (!lock.in_process_.take_until(deadline)) return timed_out();
  if (auto made = os::make_private_dir(dir); !made) {
    return std::unexpected(fmt::format("failed to create recovery snapshot dir {}: {}", dir, made.error().text()));
  }
  // The directory itself is the lock: nothing is added to it for the lock's sake.
  int raw = -1;
  do {
    raw = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return std::unexpected(fmt::format("failed to open recovery directory {}: {}", dir, os::error_text(errno)));
  os::Fd fd(raw);
  lock.dir_ = dir;
  // Another process holds it for a check and a rename: short waits at first.
  auto pause = std::chrono::microseconds(100);
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    // A file system without locks of directories: the check and the rename
    // go on without it (they are still made, only not alone) rather than no
    // file being written at all.
    if (errno != EWOULDBLOCK && errno != EINTR) return lock;
    if (waited_out || Clock::now() >= deadline) {
      if (!waited_out) g_held_elsewhere_until.store((Clock::now() + bound).time_since_epoch().count());
      return timed_out();
    }
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
  }
  lock.fd_ = std::move(fd);
  return lock;
}

namespace {

// Writes the state over a damaged file (a directory cleared first); the text
// of what was refused, for the caller to tell.
std::expected<std::string, std::string> rebuild(const std::string& dir, const StateRead& read,
                                                const DirectoryState& state) {
  std::string refused = read.state.damage;
  if (read.directory) {
    auto cleared = clear_directory_at(dir);
    if (!cleared) return std::unexpected(fmt::format("{} ({})", refused, cleared.error()));
    refused = fmt::format("{} ({})", refused, *cleared);
  }
  if (auto written = write_state(dir, state); !written) return std::unexpected(std::move(written.error()));
  return refused;
}

}  // namespace

std::expected<Claim, std::string> claim_generation(const std::string& dir, std::uint64_t now_ms,
                                                   std::chrono::milliseconds bound) {
  auto lock = lock_directory(dir, bound, PastLock::Proceed);
  if (!lock) return std::unexpected(std::move(lock.error()));
  const StateRead read = state_in(dir);
  DirectoryState state = read.state;
  // (last is at most kMaxGeneration: one more cannot overflow)
  state.last = std::max(state.last + 1, now_ms);
  auto refused = rebuild(dir, read, state);
  if (!refused) return std::unexpected(std::move(refused.error()));
  return Claim{state.last, std::move(*refused)};
}

std::expected<void, std::string> take_over_older_generations(const std::string& dir, std::uint64_t generation,
                                                             std::chrono::milliseconds bound, std::string* refused) {
  auto lock = lock_directory(dir, bound, PastLock::Proceed);
  if (!lock) return std::unexpected(std::move(lock.error()));
  const StateRead read = state_in(dir);
  if (read.state.damage.empty() && read.state.owner >= generation) return {};
  DirectoryState state = read.state;
  state.owner = std::max(state.owner, generation);
  state.last = std::max(state.last, state.owner);
  auto rebuilt = rebuild(dir, read, state);
  if (!rebuilt) return std::unexpected(std::move(rebuilt.error()));
  if (refused != nullptr) *refused = std::move(*rebuilt);
  return {};
}

DirectoryState read_directory_state(const std::string& dir) { return state_in(dir).state; }

std::optional<std::uint64_t> file_generation(const std::string& path) {
  int raw = -1;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    if (errno == ENOENT) return std::nullopt;
    return 0;  // unreadable: nothing of a newer writer's that it could show
  }
  const os::Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  // The member is the record's last: `,"generation":N}`. A quote inside a
  // string is always escaped, so the pattern at the very end is the member.
  constexpr std::string_view kKey = R"(,"generation":)";
  char tail[64];
  const off_t size = st.st_size;
  const off_t from = std::max<off_t>(0, size - static_cast<off_t>(sizeof tail));
  const ssize_t n = ::pread(fd.get(), tail, static_cast<std::size_t>(size - from), from);
  if (n <= 0) return 0;
  std::string_view text(tail, static_cast<std::size_t>(n));
  if (!text.ends_with('}')) return 0;
  text.remove_suffix(1);
  const auto at = text.rfind(kKey);
  if (at == std::string_view::npos) return 0;
  const std::string_view digits = text.substr(at + kKey.size());
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  // One no daemon could have had is not a newer writer's.
  const std::uint64_t generation = os::parse_unsigned(digits).value_or(0);
  return generation > kMaxGeneration ? 0 : generation;
}

namespace {

// Whether the writer may put a file where `existing` (the file there, if any)
// stands; under the lock (or past it).
Placed decide(const FileWriter& writer, std::optional<std::uint64_t> existing) {
  if (existing) return *existing > writer.generation ? Placed::Newer : Placed::Done;
  if (writer.service && writer.generation != 0 && state_in(writer.dir).state.owner > writer.generation) {
    return Placed::Taken;
  }
  return Placed::Done;
}

}  // namespace

std::expected<Placed, std::string> place_file(const FileWriter& writer, os::StagedFile& file,
                                              const std::function<void()>& before_rename) {
  {
    auto lock = lock_directory(writer.dir, writer.lock_bound, writer.past_lock, writer.unlocked);
    if (!lock) return std::unexpected(std::move(lock.error()));
    const Placed placed = decide(writer, file_generation(file.path()));
    if (placed != Placed::Done) {
      file = os::StagedFile();  // its temporary name goes
      return placed;
    }
    if (before_rename) before_rename();
    if (auto renamed = file.rename(); !renamed) return std::unexpected(renamed.error().text());
  }
  if (auto synced = file.sync_rename(); !synced) return std::unexpected(synced.error().text());
  return Placed::Done;
}

std::expected<Placed, std::string> remove_file(const FileWriter& writer, const std::string& path) {
  auto lock = lock_directory(writer.dir.empty() ? parent_of(path) : writer.dir, writer.lock_bound, writer.past_lock,
                             writer.unlocked);
  if (!lock) return std::unexpected(std::move(lock.error()));
  const auto existing = file_generation(path);
  if (!existing) return Placed::Done;
  if (*existing > writer.generation) return Placed::Newer;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(os::error_text(errno));
  return Placed::Done;
}

}  // namespace orvel::recovery_protocol
