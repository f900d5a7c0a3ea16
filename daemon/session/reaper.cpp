#include "daemon/session/reaper.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>

#include "daemon/crash.h"
#include "daemon/log.h"
#include "daemon/proc/pidfd.h"
#include "os/async/task.h"

namespace orvel::daemon::session {
namespace {

using Clock = std::chrono::steady_clock;
using Key = std::pair<std::optional<proc::StartIdentity>, pid_t>;

constexpr auto kFirstInterval = std::chrono::milliseconds(20);
constexpr auto kMaxInterval = std::chrono::milliseconds(200);
constexpr auto kAgentKillAfter = std::chrono::milliseconds(400);

struct Slot {
  Clock::time_point deadline;
  std::uint64_t sequence;
  Key key;
  bool operator>(const Slot& other) const {
    return deadline != other.deadline ? deadline > other.deadline : sequence > other.sequence;
  }
};

struct Entry {
  ReapHandle handle;
  Clock::time_point since;
  Clock::duration interval = kFirstInterval;
  bool kill_sent = false;
  std::uint64_t sequence = 0;
};

// Polls once without blocking; true when the child is gone (reaped now, or
// impossible to wait for).
bool poll_done(Entry& entry, Clock::time_point now) {
  ReapHandle& h = entry.handle;
  if (h.kind == ReapHandle::Kind::Pid) return ::waitpid(h.pid, nullptr, WNOHANG) != 0;
  int rc;
  if (h.pidfd) {
    siginfo_t info{};
    rc = ::waitid(P_PIDFD, static_cast<id_t>(h.pidfd.get()), &info, WEXITED | WNOHANG);
    if (rc == 0 && info.si_pid == 0) rc = -2;  // still running
  } else {
    const pid_t r = ::waitpid(h.pid, nullptr, WNOHANG);
    rc = r == 0 ? -2 : 0;
  }
  if (rc != -2) return true;
  if (!entry.kill_sent && now - entry.since >= kAgentKillAfter) {
    if (h.kill_lingering) h.kill_lingering();
    if (h.pidfd) {
      proc::pidfd_send_signal(h.pidfd.get(), SIGKILL);
    } else {
      ::kill(h.pid, SIGKILL);
    }
    entry.kill_sent = true;
  }
  return false;
}

}  // namespace

struct ChildReaper::Impl {
  std::mutex mu;
  std::condition_variable work;
  std::priority_queue<Slot, std::vector<Slot>, std::greater<>> schedule;
  std::map<Key, Entry> entries;
  std::map<Key, bool> pending;  // keys handed over and not yet reaped
  std::size_t limit;
  std::uint64_t next_sequence = 0;
  std::uint64_t handed_over = 0;
  std::uint64_t reaped_total = 0;
  std::size_t polling = 0;
};

ChildReaper::ChildReaper(std::size_t limit) : impl_(new Impl) {
  impl_->limit = limit;
  try {
    std::thread([this] { run(); }).detach();
  } catch (const std::system_error&) {
    fatal("failed to start the child reaper");
  }
}

ChildReaper& child_reaper() {
  static ChildReaper* reaper = new ChildReaper(kReaperLimit);
  return *reaper;
}

TrackResult ChildReaper::track_child(ReapHandle handle) {
  if (handle.pid < 2) return TrackResult{TrackOutcome::Declined, std::move(handle)};
  std::unique_lock lock(impl_->mu, std::try_to_lock);
  if (!lock.owns_lock()) return TrackResult{TrackOutcome::Busy, std::move(handle)};
  const Key key = handle.key();
  if (impl_->pending.contains(key)) return TrackResult{TrackOutcome::Declined, std::move(handle)};
  if (impl_->pending.size() >= impl_->limit) return TrackResult{TrackOutcome::Busy, std::move(handle)};
  const auto now = Clock::now();
  const std::uint64_t sequence = impl_->next_sequence++;
  impl_->pending.emplace(key, true);
  impl_->entries.insert_or_assign(key, Entry{std::move(handle), now, kFirstInterval, false, sequence});
  impl_->schedule.push(Slot{now, sequence, key});
  ++impl_->handed_over;
  lock.unlock();
  impl_->work.notify_one();
  return TrackResult{TrackOutcome::Tracked, std::nullopt};
}

ChildReaper::Counters ChildReaper::counters() {
  std::lock_guard lock(impl_->mu);
  return Counters{impl_->handed_over, impl_->reaped_total, impl_->pending.size()};
}

void ChildReaper::run() {
  set_thread_name("orvel-reaper");
  Impl& s = *impl_;
  std::unique_lock lock(s.mu);
  for (;;) {
    if (s.schedule.empty()) {
      s.work.wait(lock);
      continue;
    }
    const Slot slot = s.schedule.top();
    if (slot.deadline > Clock::now()) {
      s.work.wait_until(lock, slot.deadline);
      continue;
    }
    s.schedule.pop();
    auto it = s.entries.find(slot.key);
    if (it == s.entries.end() || it->second.sequence != slot.sequence) continue;
    Entry entry = std::move(it->second);
    s.entries.erase(it);
    ++s.polling;
    lock.unlock();

    const auto now = Clock::now();
    const bool done = poll_done(entry, now);

    lock.lock();
    --s.polling;
    if (!done) {
      const std::uint64_t sequence = s.next_sequence++;
      const auto deadline = Clock::now() + entry.interval;
      entry.interval = std::min<Clock::duration>(entry.interval * 2, kMaxInterval);
      entry.sequence = sequence;
      s.entries.insert_or_assign(slot.key, std::move(entry));
      s.schedule.push(Slot{deadline, sequence, slot.key});
      continue;
    }
    s.pending.erase(slot.key);
    ++s.reaped_total;
    lock.unlock();
    reaped_.notify_waiters();
    entry.handle.descriptors.clear();
    entry.handle.pidfd.reset();
    lock.lock();
  }
}

asio::awaitable<bool> hand_to_reaper_until_tracked(ReapHandle handle) {
  ChildReaper& reaper = child_reaper();
  for (;;) {
    auto interest = reaper.reaped().prepare();
    auto result = reaper.track_child(std::move(handle));
    if (result.outcome == TrackOutcome::Tracked) co_return true;
    handle = std::move(*result.returned);
    if (handle.pid < 2) {
      // Never acceptable: retrying could not end.
      log_warn(kReaperLogTarget, "[reaper] refusing to track out-of-range pid {}; nothing to reap", handle.pid);
      co_return false;
    }
    co_await async::with_timeout(interest.wait(), std::chrono::milliseconds(1));
  }
}

}  // namespace orvel::daemon::session
