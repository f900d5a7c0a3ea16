#pragma once
// The rule every writer of the recovery directory keeps: a snapshot file is
// replaced or removed only by a writer at least as new as the one that wrote
// it. Each daemon claims a generation at its start, greater than every earlier
// daemon's, and its recovery service writes under the same one; each file
// carries its writer's ("generation", last; a file without one counts as 0).
// A writer checks the file it would replace and renames (or removes) under one
// lock of the directory, held for the check and the rename alone.
//
// A daemon that takes sessions over from its predecessor marks it in the
// directory ("owner"): from then on a service of an older generation (one
// that outlived its daemon, still working through its input) makes no new
// file either, so that a file the successor removed (its session ended) does
// not come back.
//
// The directory's "generation" file holds the last generation claimed and the
// owner; the directory itself is the lock (flock). A generation file that no
// writer could have left (not a regular file, not a record, a last generation
// that leaves no room to grow, an owner above the last generation) is damage:
// it is refused, and rebuilt by the next claim or take-over (what it said of
// the owner is dropped; a directory in its place is moved aside). Until then
// its sound parts count, so that damage never stops a writer that is not
// fenced.
//
// A lock held by a stopped process is waited for within a bound; past it the
// writer either gives the file up (a service's scheduled write: it is tried
// again later) or checks and renames without the lock (every write with no
// later: a last flush, a daemon's own screens at its stop, a successor's
// seeds, a removal, the generation file), so that no stopped process can
// stop the last writes.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "os/files.h"

namespace orvel::recovery_protocol {

using namespace std::chrono_literals;

inline constexpr std::string_view kGenerationFileName = "generation";
// The bound of one wait for the directory lock.
inline constexpr std::chrono::milliseconds kDirectoryLockBound = 2s;
// The greatest generation there can be. Generations follow the clock's
// milliseconds, which stay below it for 285,000 years, and leave as many
// claims again above it: a greater one, in the generation file or in a
// snapshot file, is damage (nothing could ever be claimed above it).
inline constexpr std::uint64_t kMaxGeneration = std::uint64_t{1} << 53;

struct DirectoryState {
  std::uint64_t last = 0;   // the last generation claimed
  std::uint64_t owner = 0;  // the sessions of every older generation are this one's (0: none)
  // What was refused in the generation file (its parts above are then those
  // that hold, else 0); empty when it is sound or missing.
  std::string damage;
};

struct Claim {
  std::uint64_t generation = 0;
  // The damage the claim refused and rebuilt the file over (empty: none).
  std::string refused;
};
// The next generation: greater than the last one claimed and than `now_ms`
// (so that a generation file that was lost or damaged still gives one greater
// than every earlier daemon's), written back under the lock. Makes the
// directory (0700) when it is missing.
std::expected<Claim, std::string> claim_generation(const std::string& dir, std::uint64_t now_ms,
                                                   std::chrono::milliseconds bound = kDirectoryLockBound);
// Marks the sessions of every generation older than `generation` as its own
// (a committed handoff). `refused`, when given, gets the damage rebuilt over.
std::expected<void, std::string> take_over_older_generations(const std::string& dir, std::uint64_t generation,
                                                             std::chrono::milliseconds bound = kDirectoryLockBound,
                                                             std::string* refused = nullptr);
// What the generation file says, damage refused (zeros when it is missing).
DirectoryState read_directory_state(const std::string& dir);

// The generation a snapshot file was written by, read from its end: 0 when it
// has none (or one above kMaxGeneration); nothing when there is no file.
std::optional<std::uint64_t> file_generation(const std::string& path);

// What a writer does once the lock has stayed held past its bound.
enum class PastLock {
  GiveUp,   // the file is not placed (an error): the writer tries again later
  Proceed,  // checked and renamed (or removed) without the lock
};

// The process's own hold of the directory lock (its threads take turns).
class InProcessHold {
 public:
  InProcessHold() = default;
  InProcessHold(InProcessHold&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  InProcessHold& operator=(InProcessHold&& other) noexcept {
    if (this != &other) {
      release();
      held_ = std::exchange(other.held_, false);
    }
    return *this;
  }
  ~InProcessHold() { release(); }
  // False when another thread held it until `deadline`.
  bool take_until(std::chrono::steady_clock::time_point deadline);

 private:
  void release();
  bool held_ = false;
};

// The directory lock, held while it lives (one holder a process at a time, and
// one process at a time).
class DirectoryLock {
 public:
  DirectoryLock() = default;
  // False on a file system that locks no directory, or past the bound for a
  // writer that proceeds (the holder goes on without it).
  bool held() const { return fd_.valid(); }
  const std::string& dir() const { return dir_; }

 private:
  friend std::expected<DirectoryLock, std::string> lock_directory(const std::string&, std::chrono::milliseconds,
                                                                  PastLock,
                                                                  const std::function<void(const std::string&)>&);
  InProcessHold in_process_;
  std::string dir_;
  os::Fd fd_;  // closed first: the file lock goes before the process's
};
// Waits up to `bound`; the error says why (another writer held it throughout,
// or the file could not be opened). Held throughout with PastLock::Proceed:
// `unlocked` is told, and the lock given back is not held (held() false).
std::expected<DirectoryLock, std::string> lock_directory(const std::string& dir,
                                                         std::chrono::milliseconds bound = kDirectoryLockBound,
                                                         PastLock past_lock = PastLock::GiveUp,
                                                         const std::function<void(const std::string&)>& unlocked = {});

// A writer of the directory.
struct FileWriter {
  std::string dir;
  std::uint64_t generation = 0;
  // A recovery service: once a newer daemon owns the older generations'
  // sessions, it makes no new file.
  bool service = false;
  std::chrono::milliseconds lock_bound = kDirectoryLockBound;
  PastLock past_lock = PastLock::GiveUp;
  // Told why, when the writer goes on without the lock.
  std::function<void(const std::string&)> unlocked = {};
};

enum class Placed {
  Done,       // renamed (or removed)
  Newer,      // the file there is a newer writer's: left as it is
  Taken,      // no file, and a newer daemon owns the sessions: none made
};

// Renames the staged file onto its path under the rule; a file not placed is
// dropped (its temporary name removed). `before_rename` runs under the lock
// (or past it, as the writer says) once the rename is decided. The directory
// sync, when the file is Synced, follows outside the lock. A rename that
// fails is an error, and so is a lock held past its bound for a writer that
// gives up then (its staged file is kept for it).
std::expected<Placed, std::string> place_file(const FileWriter& writer, os::StagedFile& file,
                                              const std::function<void()>& before_rename = {});
// Removes the file at `path` under the rule; a missing file is Done.
std::expected<Placed, std::string> remove_file(const FileWriter& writer, const std::string& path);

}  // namespace orvel::recovery_protocol
