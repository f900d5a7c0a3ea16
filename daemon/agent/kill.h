#pragma once

// Signals to agent process groups, only under the start identity recorded when
// the child was started (a pid can be reused once the child has gone), and the
// batched kill of agent sessions: every target group is frozen (stopped) under
// its verified identity, then everything related to the frozen groups is
// frozen, and only then is everything killed.
//
// The signalling and batch calls block on /proc: run them off the runtime (the
// lifecycle executor), except `signal_agent_group`, which reads one stat file.
// Kill requests go through one process-wide queue drained by one worker job at
// a time on the daemon's lifecycle executor; children the daemon lets go of go
// to its child reaper.

#include <sys/types.h>

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "daemon/agent/pipes.h"
#include "daemon/proc/process_info.h"
#include "daemon/proc/verified_signal.h"
#include "os/async/notify.h"

namespace orvel::daemon::agent {

using SignalResult = std::expected<void, std::string>;

// Checks, in order: pid above 1, an owned child handle, a recorded start
// identity, the live identity equal to it; then kill(-pid, signal).
SignalResult signal_agent_group(pid_t pid, const std::optional<proc::StartIdentity>& start, bool owned_handle,
                                int signal);

struct FrozenAgentGroup {
  proc::StartIdentity start{};
  pid_t pid = 0;
  pid_t pgid = 0;
};

std::expected<FrozenAgentGroup, std::string> freeze_agent_group(pid_t pid,
                                                                const std::optional<proc::StartIdentity>& start);
SignalResult kill_frozen_agent_group(const FrozenAgentGroup& group, std::span<const proc::FrozenProcess> related);

struct KillTarget {
  pid_t pid = 0;
  std::optional<proc::StartIdentity> start;
};

// One result per target, in target order; every target is stopped before any
// is killed.
std::vector<SignalResult> kill_agent_batch(std::span<const KillTarget> targets);
// A batch of one, outside the queue.
SignalResult kill_agent_now(pid_t pid, const std::optional<proc::StartIdentity>& start);

// Queues the kill for the worker (started on the lifecycle executor when none
// runs) and waits for its result.
asio::awaitable<SignalResult> kill_agent_queued(pid_t pid, std::optional<proc::StartIdentity> start);

// Completes once the daemon's reaper watches the child (nothing to do for one
// already reaped). The reaper kills the child (its verified group, then the
// child itself) when it still runs 400 ms after the hand-over.
asio::awaitable<void> hand_agent_child_to_reaper(AgentChildHandle child, std::optional<proc::StartIdentity> start);

// Ends a child the daemon lets go of: its group through the kill queue, then
// the child itself through its handle (when the daemon owns one), which then
// goes to the reaper. The group kill's result (a refusal is not fatal here:
// the handle's own SIGKILL follows).
asio::awaitable<SignalResult> tear_down_agent_child(pid_t pid, std::optional<proc::StartIdentity> start,
                                                    std::optional<AgentChildHandle> child);

// Makes the end of one incarnation happen once: the first to claim it
// publishes; the others wait until it is done.
class AgentEndLatch {
 public:
  bool try_claim_end();
  void mark_end_done();
  bool end_done() const;
  asio::awaitable<void> wait_end_done();

 private:
  std::atomic<std::uint8_t> state_{0};  // 0 running, 1 claimed, 2 ended
  async::Notify done_;
};

}  // namespace orvel::daemon::agent
