#include "daemon/agent/kill.h"

#include <signal.h>

#include <fmt/format.h>

#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "daemon/session/lifecycle.h"
#include "daemon/session/reaper.h"
#include "os/async/oneshot.h"
#include "os/error.h"

namespace orvel::daemon::agent {
namespace {

std::string out_of_range(pid_t pid) { return fmt::format("agent pid {} is out of range; refusing to signal", pid); }
std::string no_identity(pid_t pid) {
  return fmt::format("agent pid {} has no start-time identity; refusing to signal", pid);
}

}  // namespace

SignalResult signal_agent_group(pid_t pid, const std::optional<proc::StartIdentity>& start, bool owned_handle,
                                int signal) {
  if (pid <= 1) return std::unexpected(out_of_range(pid));
  if (!owned_handle) {
    return std::unexpected(fmt::format(
        "agent child {} has no owned handle, so its identity cannot be pinned across                  signal "
        "delivery; refusing to signal (teardown remains available)",
        pid));
  }
  if (!start) return std::unexpected(no_identity(pid));
  const auto info = proc::read_process_info(pid);
  if (!info || info->start != *start) {
    return std::unexpected(fmt::format("agent pid {} no longer matches its recorded identity; refusing to signal", pid));
  }
  if (::kill(-pid, signal) != 0) return std::unexpected(os::Error::last().text());
  return {};
}

std::expected<FrozenAgentGroup, std::string> freeze_agent_group(pid_t pid,
                                                                const std::optional<proc::StartIdentity>& start) {
  if (pid <= 1) return std::unexpected(out_of_range(pid));
  if (!start) return std::unexpected(no_identity(pid));
  if (!proc::freeze_verified(proc::FrozenProcess{*start, pid})) {
    return std::unexpected(
        fmt::format("agent pid {} could not be frozen under a verified identity; refusing to signal", pid));
  }
  // The leader is stopped under its identity, so its group id is still its own.
  (void)::kill(-pid, SIGSTOP);
  return FrozenAgentGroup{*start, pid, pid};
}

SignalResult kill_frozen_agent_group(const FrozenAgentGroup& group, std::span<const proc::FrozenProcess> related) {
  const bool group_failed = ::kill(-group.pgid, SIGKILL) != 0;
  for (const proc::FrozenProcess& p : related) (void)proc::signal_verified(p, SIGKILL);
  if (group_failed && ::kill(group.pid, SIGKILL) != 0) return std::unexpected(os::Error::last().text());
  return {};
}

std::vector<SignalResult> kill_agent_batch(std::span<const KillTarget> targets) {
  std::vector<std::expected<FrozenAgentGroup, std::string>> frozen;
  frozen.reserve(targets.size());
  std::vector<proc::FreezeTarget> watch;
  for (const KillTarget& t : targets) {
    frozen.push_back(freeze_agent_group(t.pid, t.start));
    if (frozen.back()) watch.push_back(proc::FreezeTarget{frozen.back()->start, frozen.back()->pid, std::nullopt});
  }
  auto related = watch.empty() ? std::vector<std::vector<proc::FrozenProcess>>{}
                               : proc::freeze_related_processes(watch);
  std::vector<SignalResult> results;
  results.reserve(targets.size());
  std::size_t next_related = 0;
  for (auto& f : frozen) {
    if (!f) {
      results.push_back(std::unexpected(std::move(f.error())));
      continue;
    }
    std::span<const proc::FrozenProcess> list;
    if (next_related < related.size()) list = related[next_related++];
    results.push_back(kill_frozen_agent_group(*f, list));
  }
  return results;
}

SignalResult kill_agent_now(pid_t pid, const std::optional<proc::StartIdentity>& start) {
  const KillTarget target{pid, start};
  auto results = kill_agent_batch(std::span<const KillTarget>(&target, 1));
  if (results.empty()) return std::unexpected("agent kill batch returned no result for one request");
  return std::move(results.front());
}

// ---------------------------------------------------------------- the kill queue

namespace {

struct KillRequest {
  KillTarget target;
  async::OneShotSender<SignalResult> reply;
};

struct KillQueue {
  std::mutex mu;
  std::deque<KillRequest> requests;  // under mu
  bool worker_active = false;        // under mu
};

KillQueue& kill_queue() {
  static KillQueue* q = new KillQueue;  // lives for the process
  return *q;
}

// The worker job: drains the queue batch after batch on the lifecycle thread.
void run_agent_kill_worker() {
  KillQueue& q = kill_queue();
  // A worker that throws (the executor logs it and goes on) must not leave the
  // flag set: later kills would queue for a worker that never comes. Requests
  // still queued are dropped; their kills see the worker stop.
  struct ClearOnThrow {
    KillQueue& q;
    ~ClearOnThrow() {
      if (std::uncaught_exceptions() == 0) return;
      std::lock_guard lock(q.mu);
      q.requests.clear();
      q.worker_active = false;
    }
  } clear_on_throw{q};
  // Requests that arrive together form one batch.
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (;;) {
    std::deque<KillRequest> batch;
    {
      std::lock_guard lock(q.mu);
      if (q.requests.empty()) {
        q.worker_active = false;
        return;
      }
      batch.swap(q.requests);
    }
    std::vector<KillTarget> targets;
    targets.reserve(batch.size());
    for (const KillRequest& r : batch) targets.push_back(r.target);
    auto results = kill_agent_batch(targets);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (i < results.size()) {
        batch[i].reply.send(std::move(results[i]));
      } else {
        batch[i].reply.send(std::unexpected("agent kill batch returned fewer results than requests"));
      }
    }
  }
}

}  // namespace

asio::awaitable<SignalResult> kill_agent_queued(pid_t pid, std::optional<proc::StartIdentity> start) {
  auto [tx, rx] = async::oneshot<SignalResult>();
  bool start_worker = false;
  {
    KillQueue& q = kill_queue();
    std::lock_guard lock(q.mu);
    q.requests.push_back(KillRequest{KillTarget{pid, start}, std::move(tx)});
    start_worker = !std::exchange(q.worker_active, true);
  }
  // Submitted until the executor takes it: a refused submission must not leave
  // the flag set with no worker, or every later kill would wait forever.
  if (start_worker) co_await session::submit_until_accepted(session::lifecycle_executor(), run_agent_kill_worker);
  auto result = co_await rx.recv();
  if (!result) co_return std::unexpected("agent kill worker stopped before it answered");
  co_return std::move(*result);
}

asio::awaitable<void> hand_agent_child_to_reaper(AgentChildHandle child, std::optional<proc::StartIdentity> start) {
  if (child.reaped()) co_return;  // its pid may belong to someone else by now
  session::ReapHandle handle;
  handle.kind = session::ReapHandle::Kind::Process;
  handle.pid = child.pid();
  handle.start = start;
  handle.pidfd = child.take_pidfd();
  handle.kill_lingering = [pid = child.pid(), start] { (void)kill_agent_now(pid, start); };
  (void)co_await session::hand_to_reaper_until_tracked(std::move(handle));
}

asio::awaitable<SignalResult> tear_down_agent_child(pid_t pid, std::optional<proc::StartIdentity> start,
                                                    std::optional<AgentChildHandle> child) {
  SignalResult killed = co_await kill_agent_queued(pid, start);
  if (child) {
    child->kill();
    co_await hand_agent_child_to_reaper(std::move(*child), start);
  }
  co_return killed;
}

// ---------------------------------------------------------------- end latch

bool AgentEndLatch::try_claim_end() {
  std::uint8_t expected = 0;
  return state_.compare_exchange_strong(expected, 1, std::memory_order_acq_rel);
}

void AgentEndLatch::mark_end_done() {
  state_.store(2, std::memory_order_release);
  done_.notify_waiters();
}

bool AgentEndLatch::end_done() const { return state_.load(std::memory_order_acquire) == 2; }

asio::awaitable<void> AgentEndLatch::wait_end_done() {
  while (!end_done()) {
    auto interest = done_.prepare();
    if (end_done()) break;
    co_await interest.wait();
  }
}

}  // namespace orvel::daemon::agent
