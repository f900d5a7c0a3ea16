#include "daemon/session/child_signals.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

#include <fmt/format.h>

#include "daemon/log.h"

namespace orvel::daemon::session {
namespace {

using Kind = ChildIdentity::Kind;

// SIGKILL to the group, else to the leader alone.
std::expected<void, os::Error> kill_leader_group(std::int32_t pid) {
  if (::kill(-pid, SIGKILL) == 0) return {};
  if (::kill(pid, SIGKILL) == 0) return {};
  return std::unexpected(os::Error::last());
}

std::optional<std::uint32_t> terminal_of(const FreezeRecord& record) { return record.tty_device; }

}  // namespace

bool verify_child_identity(PtyChild& child) {
  switch (child.identity.kind) {
    case Kind::Spawned: {
      if (child.released || child.pid < 2) return false;
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return true;
      if (errno != ECHILD) return true;
      child.released = true;
      return false;
    }
    case Kind::Verified: {
      const auto live = proc::read_process_info(child.pid);
      if (live && child.identity.start && live->start == *child.identity.start) return true;
      log_info(kPtyLogTarget,
               "[pty] adopted child {} identity no longer provable (expected start {}, observed {}); refusing further "
               "signals",
               child.pid, child.identity.start ? proc::format_identity(*child.identity.start) : std::string("None"),
               format_optional_identity(live ? std::optional(live->start) : std::nullopt));
      child.identity = ChildIdentity{Kind::Unprovable, std::nullopt};
      return false;
    }
    case Kind::Unprovable:
      return false;
  }
  return false;
}

std::expected<void, SignalError> signal_child(PtyChild& child, int signal) {
  if (!verify_child_identity(child)) {
    return std::unexpected(
        SignalError{SignalError::Kind::NotFound, "session child identity is not provable; refusing to signal"});
  }
  if (child.identity.kind == Kind::Verified) {
    return std::unexpected(SignalError{
        SignalError::Kind::PermissionDenied,
        fmt::format("session child {} is adopted, so its identity cannot be pinned across                      "
                    "signal delivery; refusing to signal (teardown remains available)",
                    child.pid)});
  }
  if (::kill(child.pid, signal) != 0) return std::unexpected(SignalError{SignalError::Kind::Os, os::Error::last().text()});
  return {};
}

FreezeRecord freeze_child(PtyChild& child) {
  FreezeRecord record;
  record.pid = child.pid;
  record.tty_device = child.tty_device;
  record.provable = verify_child_identity(child);
  if (record.provable && child.identity.kind == Kind::Spawned) {
    ::kill(child.pid, SIGSTOP);
    ::kill(-child.pid, SIGSTOP);
    record.leader_stopped = true;
    record.group_stopped = true;
    record.leader_start = child.identity.start;
  } else if (record.provable && child.identity.kind == Kind::Verified) {
    if (proc::freeze_verified(proc::FrozenProcess{*child.identity.start, child.pid})) {
      ::kill(-child.pid, SIGSTOP);
      record.group_stopped = true;
      record.leader_start = child.identity.start;
    } else {
      log_info(kPtyLogTarget, "[pty] adopted leader {} failed the verified stop; refusing group strikes", child.pid);
      child.identity = ChildIdentity{Kind::Unprovable, std::nullopt};
      record.provable = false;
    }
  }
  return record;
}

std::expected<void, os::Error> strike_frozen_with_targets(const FreezeRecord& record,
                                                          const std::vector<proc::FrozenProcess>& related) {
  std::expected<void, os::Error> result;
  if (record.provable && record.group_stopped) {
    if (record.leader_stopped) {
      result = kill_leader_group(record.pid);
    } else if (record.leader_start) {
      const auto live = proc::read_process_info(record.pid);
      if (live && live->start == *record.leader_start) result = kill_leader_group(record.pid);
    }
  }
  for (const auto& process : related) proc::signal_verified(process, SIGKILL);
  return result;
}

std::expected<void, os::Error> strike_frozen(const FreezeRecord& record) {
  const auto related = proc::freeze_related_processes_for(record.leader_start, record.pid, terminal_of(record));
  return strike_frozen_with_targets(record, related);
}

std::vector<std::expected<void, os::Error>> strike_frozen_batch(const std::vector<FreezeRecord>& records) {
  std::vector<proc::FreezeTarget> targets;
  targets.reserve(records.size());
  for (const auto& r : records) targets.push_back(proc::FreezeTarget{r.leader_start, r.pid, r.tty_device});
  const auto related = proc::freeze_related_processes(targets);
  std::vector<std::expected<void, os::Error>> out;
  out.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    static const std::vector<proc::FrozenProcess> none;
    out.push_back(strike_frozen_with_targets(records[i], i < related.size() ? related[i] : none));
  }
  return out;
}

std::expected<void, os::Error> kill_child_tree(PtyChild& child) { return strike_frozen(freeze_child(child)); }

}  // namespace orvel::daemon::session
