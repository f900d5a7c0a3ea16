#include "daemon/agent/lifecycle_link.h"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "daemon/agent/kill.h"

namespace orvel::daemon::agent {

// Stand-ins until the session teardown services are on main: a thread per job.
asio::awaitable<void> submit_lifecycle_job(std::move_only_function<void()> job) {
  std::thread([job = std::move(job)]() mutable { job(); }).detach();
  co_return;
}

asio::awaitable<void> hand_agent_child_to_reaper(AgentChildHandle child, std::optional<proc::StartIdentity> start) {
  std::thread([child = std::move(child), start]() mutable {
    const auto handed = std::chrono::steady_clock::now();
    bool killed = false;
    while (!child.poll()) {
      if (!killed && std::chrono::steady_clock::now() - handed > std::chrono::milliseconds(400)) {
        (void)kill_agent_now(child.pid(), start);
        child.kill();
        killed = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }).detach();
  co_return;
}

}  // namespace orvel::daemon::agent
