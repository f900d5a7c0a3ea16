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
// owner; the directory itself is the lock (flock). A lock held by a stopped process is waited
// for within a bound; past it the caller decides (a service leaves the file
// for later, a successor's seed goes in place all the same).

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

struct DirectoryState {
  std::uint64_t last = 0;   // the last generation claimed
  std::uint64_t owner = 0;  // the sessions of every older generation are this one's (0: none)
};

// The next generation: greater than the last one claimed and than `now_ms`
// (so that a generation file that was lost or damaged still gives one greater
// than every earlier daemon's), written back under the lock. Makes the
// directory (0700) when it is missing.
std::expected<std::uint64_t, std::string> claim_generation(const std::string& dir, std::uint64_t now_ms,
                                                           std::chrono::milliseconds bound = kDirectoryLockBound);
// Marks the sessions of every generation older than `generation` as its own
// (a committed handoff).
std::expected<void, std::string> take_over_older_generations(const std::string& dir, std::uint64_t generation,
                                                             std::chrono::milliseconds bound = kDirectoryLockBound);
// What the generation file says (zeros when it is missing or unreadable).
DirectoryState read_directory_state(const std::string& dir);

// The generation a snapshot file was written by, read from its end: 0 when it
// has none; nothing when there is no file.
std::optional<std::uint64_t> file_generation(const std::string& path);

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
  // False on a file system that locks no directory (the holder goes on
  // without it).
  bool held() const { return fd_.valid(); }
  const std::string& dir() const { return dir_; }

 private:
  friend std::expected<DirectoryLock, std::string> lock_directory(const std::string&, std::chrono::milliseconds);
  InProcessHold in_process_;
  std::string dir_;
  os::Fd fd_;  // closed first: the file lock goes before the process's
};
// Waits up to `bound`; the error says why (another writer held it throughout,
// or the file could not be opened).
std::expected<DirectoryLock, std::string> lock_directory(const std::string& dir,
                                                         std::chrono::milliseconds bound = kDirectoryLockBound);

// A writer of the directory.
struct FileWriter {
  std::string dir;
  std::uint64_t generation = 0;
  // A recovery service: once a newer daemon owns the older generations'
  // sessions, it makes no new file.
  bool service = false;
  std::chrono::milliseconds lock_bound = kDirectoryLockBound;
};

enum class Placed {
  Done,       // renamed (or removed)
  Newer,      // the file there is a newer writer's: left as it is
  Taken,      // no file, and a newer daemon owns the sessions: none made
};

// Renames the staged file onto its path under the rule; a file not placed is
// dropped (its temporary name removed). `before_rename` runs under the lock
// once the rename is decided. The directory sync, when the file is Synced,
// follows outside the lock. A rename that fails is an error.
std::expected<Placed, std::string> place_file(const FileWriter& writer, os::StagedFile& file,
                                              const std::function<void()>& before_rename = {});
// Removes the file at `path` under the rule; a missing file is Done.
std::expected<Placed, std::string> remove_file(const FileWriter& writer, const std::string& path);

}  // namespace orvel::recovery_protocol
