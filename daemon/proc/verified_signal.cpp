#include "daemon/proc/verified_signal.h"

#include <signal.h>
#include "daemon/proc/pidfd.h"
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "daemon/log.h"
#include "os/fd.h"

namespace orvel::daemon::proc {

namespace {

constexpr std::string_view kProcInfoTarget = "orvel_daemon::proc_info";
constexpr int kMaxPasses = 8;

// A handle on one process: signals sent through it reach that process or nobody,
// even after its pid was reused. Falls back to plain kill() on kernels without
// pidfds.
class PidHandle {
 public:
  // Nothing when the process is gone.
  static std::optional<PidHandle> open(std::int32_t pid) {
    const int fd = proc::pidfd_open(pid);
    if (fd < 0 && errno == ESRCH) return std::nullopt;
    return PidHandle(os::Fd(fd), pid);
  }
  bool send(int signal) const {
    if (fd_) return proc::pidfd_send_signal(fd_.get(), signal) == 0;
    return ::kill(pid_, signal) == 0;
  }

 private:
  PidHandle(os::Fd fd, std::int32_t pid) : fd_(std::move(fd)), pid_(pid) {}
  os::Fd fd_;
  std::int32_t pid_;
};

bool identity_is(std::int32_t pid, const StartIdentity& expected) {
  const auto info = read_process_info(pid);
  return info && info->start == expected;
}

// SIGSTOP through the handle, then the identity again; a changed identity is rolled
// back with SIGCONT through the same handle (a vanished process needs none).
bool stop_and_check(const PidHandle& handle, std::int32_t pid, const StartIdentity& expected) {
  if (!handle.send(SIGSTOP)) return false;
  if (identity_is(pid, expected)) return true;
  log_warn(kProcInfoTarget, "[proc] stopped pid {} no longer matches identity {}; rolling back with SIGCONT", pid,
           format_identity(expected));
  handle.send(SIGCONT);
  return false;
}

std::optional<PidHandle> freeze_handle(const FrozenProcess& process) {
  if (process.pid <= 1 || !identity_is(process.pid, process.start)) return std::nullopt;
  auto handle = PidHandle::open(process.pid);
  if (!handle || !stop_and_check(*handle, process.pid, process.start)) return std::nullopt;
  return handle;
}

bool has_terminal(const std::optional<std::uint32_t>& tdev) { return tdev && *tdev != kNoTerminal; }

// The working state of one watch call.
class Watch {
 public:
  explicit Watch(std::span<const FreezeTarget> targets) : self_(::getpid()), targets_(targets.begin(), targets.end()) {
    state_.resize(targets_.size());
  }

  bool any_pending() const {
    return std::any_of(state_.begin(), state_.end(), [](const TargetState& s) { return s.pending; });
  }

  // One pass over a process table; true when some target found new processes.
  bool pass(std::vector<ProcessInfo> table) {
    by_pid_.clear();
    children_.clear();
    for (const ProcessInfo& info : table) {
      by_pid_.emplace(info.pid, info);
      children_[info.ppid].push_back(info.pid);
    }
    table_empty_ = table.empty();
    bool found = false;
    for (std::size_t t = 0; t < targets_.size(); ++t) {
      TargetState& state = state_[t];
      if (!state.pending) continue;
      const std::set<std::int32_t> fresh = new_pids(targets_[t], state);
      if (fresh.empty()) {
        state.pending = false;
        continue;
      }
      found = true;
      for (std::int32_t pid : fresh) freeze_one(pid, state);
    }
    return found;
  }

  std::vector<std::vector<FrozenProcess>> results() && {
    std::vector<std::vector<FrozenProcess>> out;
    out.reserve(state_.size());
    for (TargetState& s : state_) out.push_back(std::move(s.frozen_list));
    return out;
  }

 private:
  struct TargetState {
    bool pending = true;
    std::unordered_set<std::int32_t> frozen;
    std::vector<FrozenProcess> frozen_list;
  };

  std::set<std::int32_t> new_pids(const FreezeTarget& target, const TargetState& state) const {
    std::set<std::int32_t> related;
    if (has_terminal(target.tdev) && !table_empty_) {
      for (const auto& [pid, info] : by_pid_) {
        if (info.tdev == *target.tdev) related.insert(pid);
      }
    }
    if (target.start) {
      const auto it = by_pid_.find(target.pid);
      if (it != by_pid_.end() && it->second.start == *target.start) {
        std::unordered_set<std::int32_t> visited;
        std::vector<std::int32_t> work{target.pid};
        while (!work.empty()) {
          const std::int32_t parent = work.back();
          work.pop_back();
          const auto kids = children_.find(parent);
          if (kids == children_.end()) continue;
          for (std::int32_t child : kids->second) {
            if (child == target.pid || !visited.insert(child).second) continue;
            related.insert(child);
            work.push_back(child);
          }
        }
      }
    }
    std::erase_if(related, [&](std::int32_t pid) {
      const auto it = by_pid_.find(pid);
      if (it != by_pid_.end() && it->second.is_zombie) return true;
      if (pid == self_ || pid < 2) return true;
      if (target.start && pid == target.pid) return true;
      return state.frozen.contains(pid);
    });
    return related;
  }

  void freeze_one(std::int32_t pid, TargetState& state) {
    const StartIdentity scanned = by_pid_.at(pid).start;
    if (!identity_is(pid, scanned)) return;
    auto handle = PidHandle::open(pid);
    if (!handle || !stop_and_check(*handle, pid, scanned)) return;
    state.frozen.insert(pid);
    state.frozen_list.push_back(FrozenProcess{scanned, pid});
  }

  std::int32_t self_;
  std::vector<FreezeTarget> targets_;
  std::vector<TargetState> state_;
  std::unordered_map<std::int32_t, ProcessInfo> by_pid_;
  std::unordered_map<std::int32_t, std::vector<std::int32_t>> children_;
  bool table_empty_ = true;
};

}  // namespace

bool freeze_verified(const FrozenProcess& process) { return freeze_handle(process).has_value(); }

bool signal_verified(const FrozenProcess& process, int signal) {
  if (process.pid < 2) return false;
  if (identity_is(process.pid, process.start)) {
    // The identity is read again once the handle is open, so the handle is known
    // to name the verified process.
    auto handle = PidHandle::open(process.pid);
    if (handle && identity_is(process.pid, process.start)) return handle->send(signal);
  }
  log_info(kProcInfoTarget, "[proc] refusing signal {} to pid {}: start identity {} no longer matches", signal, process.pid,
           format_identity(process.start));
  return false;
}

bool kill_verified(const PinnedProcess& process) {
  if (!process.pinned || !process.start) return false;
  auto handle = freeze_handle(FrozenProcess{*process.start, process.pid});
  if (!handle) {
    log_info(kProcInfoTarget, "[proc] refusing to kill pid {}: could not freeze it under a verified identity", process.pid);
    return false;
  }
  return handle->send(SIGKILL);
}

std::vector<std::vector<FrozenProcess>> freeze_related_processes(std::span<const FreezeTarget> targets) {
  Watch watch(targets);
  for (int pass = 0; pass < kMaxPasses && watch.any_pending(); ++pass) watch.pass(list_processes());
  return std::move(watch).results();
}

std::vector<FrozenProcess> freeze_related_processes_for(std::optional<StartIdentity> start, std::int32_t pid,
                                                        std::optional<std::uint32_t> tdev,
                                                        std::optional<std::vector<ProcessInfo>> first_table) {
  const FreezeTarget target{start, pid, tdev};
  Watch watch(std::span<const FreezeTarget>(&target, 1));
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    std::vector<ProcessInfo> table;
    if (pass == 0 && first_table) table = std::move(*first_table);
    else table = list_processes();
    if (!watch.pass(std::move(table))) break;
  }
  return std::move(watch).results().front();
}

}  // namespace orvel::daemon::proc
