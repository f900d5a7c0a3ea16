#pragma once

// The child reaper: the one place where the daemon waits for children it lets
// go of (PTY children after teardown or exit, agent children after EOF or a
// kill). The thread "orvel-reaper" polls each handed-over child with a
// non-blocking wait: at once, then after 20 ms, doubling up to every 200 ms,
// until it has been reaped. At most 4096 children are pending.
//
// Callers never wait for the reaper's lock: `track_child` only tries it and
// hands the work back when it is busy or full, and the asynchronous
// `hand_to_reaper_until_tracked` retries on the reaped notification or after
// 1 ms. A child that can never be tracked (pid below 2) ends the wait at once.
//
// Created on first use; runs until the process ends. Log target:
// orvel_daemon::reaper.

#include <sys/types.h>

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "daemon/proc/process_info.h"
#include "os/async/notify.h"
#include "os/fd.h"

namespace orvel::daemon::session {

inline constexpr std::string_view kReaperLogTarget = "orvel_daemon::reaper";

// One child to wait for.
struct ReapHandle {
  enum class Kind : std::uint8_t {
    Pid,      // waitpid on the pid
    Process,  // an owned child: waited for through its pidfd when it has one
  };
  Kind kind = Kind::Pid;
  pid_t pid = 0;
  std::optional<proc::StartIdentity> start;
  os::Fd pidfd;                      // Process only
  std::vector<os::Fd> descriptors;   // closed once the child is reaped
  // Process only: run once (with the handle's own SIGKILL after it) when the
  // child still runs 400 ms after the hand-over.
  std::function<void()> kill_lingering;

  // Two handles with the same key are the same child.
  std::pair<std::optional<proc::StartIdentity>, pid_t> key() const { return {start, pid}; }
};

// Tracked: the reaper watches the child. Declined: pid below 2 (never
// acceptable) or the same child already pending (acceptable once it is
// reaped). Busy: the lock was held or 4096 children are pending.
enum class TrackOutcome : std::uint8_t { Tracked, Declined, Busy };

struct TrackResult {
  TrackOutcome outcome = TrackOutcome::Tracked;
  std::optional<ReapHandle> returned;  // the handle back unless Tracked
};

inline constexpr std::size_t kReaperLimit = 4096;

class ChildReaper {
 public:
  TrackResult track_child(ReapHandle handle);
  // Woken (every waiter) after each reap.
  async::Notify& reaped() { return reaped_; }

  struct Counters {
    std::uint64_t handed_over = 0;
    std::uint64_t reaped = 0;
    std::size_t pending = 0;
  };
  Counters counters();

  explicit ChildReaper(std::size_t limit);
  ~ChildReaper() = delete;  // lives for the process

 private:
  struct Impl;
  Impl* impl_;
  async::Notify reaped_;
  void run();
};

// The process-wide reaper, started on first use.
ChildReaper& child_reaper();

// Retries until the reaper tracks the handle. Returns false (and logs) only for
// a handle that can never be tracked (pid below 2); the handle is dropped then.
asio::awaitable<bool> hand_to_reaper_until_tracked(ReapHandle handle);

}  // namespace orvel::daemon::session
