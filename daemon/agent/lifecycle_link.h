#pragma once

// What the agent runtime hands to the daemon's two teardown services: jobs that
// block (kill batches) to the lifecycle executor, and children to wait for to
// the central reaper. Both calls wait, without blocking a runtime thread, until
// the service has taken the work.

#include <asio/awaitable.hpp>

#include <functional>
#include <optional>

#include "daemon/agent/pipes.h"
#include "daemon/proc/process_info.h"

namespace orvel::daemon::agent {

// Completes once the lifecycle executor has accepted the job.
asio::awaitable<void> submit_lifecycle_job(std::move_only_function<void()> job);

// Completes once the reaper watches the child. The reaper kills the child
// (its verified group, then the child itself) when it still runs 400 ms after
// the hand-over, and reaps it.
asio::awaitable<void> hand_agent_child_to_reaper(AgentChildHandle child, std::optional<proc::StartIdentity> start);

}  // namespace orvel::daemon::agent
