#include "daemon/recovery/client.h"
#include "daemon/recovery/client_internal.h"

#include <asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <limits>

#include "daemon/log.h"
#include "os/async/blocking.h"
#include "os/async/oneshot.h"
#include "os/async/task.h"

// The flush at a stop (SIGTERM, a committed handoff) and the immediate stop.

namespace orvel::daemon::recovery {

using namespace asio::experimental::awaitable_operators;

namespace {

// FlushAndShutdown to the worker's service, then its end; whether the service
// answered Ok.
asio::awaitable<bool> flush_and_stop(const WorkerHandle& worker, std::vector<std::string> handed) {
  auto channel = async::oneshot<Reply>();
  FlushAndShutdown flush;
  if (!handed.empty()) flush.handed_sessions = std::move(handed);
  WorkerMessage message{Request{Command{std::move(flush)}, std::move(channel.first)}};
  bool flushed = false;
  if (!co_await worker->send(std::move(message))) {
    worker->request_stop();
  } else {
    auto answer = co_await (channel.second.recv() || async::sleep_for(kReplyTimeout));
    if (answer.index() == 1) {
      log_warn(log_target::recovery, "recovery worker did not reply to shutdown in time");
      worker->request_stop();
    } else if (auto& received = std::get<0>(answer); !received) {
      log_warn(log_target::recovery, "recovery worker stopped before shutdown reply");
      worker->request_stop();
    } else if (!*received) {
      log_warn(log_target::recovery, "recovery flush_and_shutdown failed: {}", received->error());
      worker->request_stop();
    } else {
      flushed = std::holds_alternative<OkAnswer>((*received)->value);
    }
    // Any answer: the worker lets the service exit by itself (2 s at most).
  }
  co_await worker->wait_exited();
  co_return flushed;
}

}  // namespace

asio::awaitable<FlushOutcome> RecoveryClient::flush_and_shutdown(std::vector<std::string> handed) {
  FlushOutcome outcome;
  std::vector<std::string> open;
  std::vector<std::string> incomplete;
  for (;;) {
    auto interest = changed_.prepare();
    std::optional<WorkerHandle> worker;
    {
      std::lock_guard lock(mu_);
      worker = shutdown_begun();
      if (worker) {
        // What the service holds is all it can write.
        for (const auto& [session_id, s] : open_) {
          open.push_back(session_id);
          if (s.mirror != Mirror::Mirrored) incomplete.push_back(session_id);
        }
      }
    }
    if (!worker) {
      // A start (flushed once it has taken what waited) or another flush.
      co_await interest.wait();
      continue;
    }
    if (*worker) {
      outcome.flushed = co_await flush_and_stop(*worker, std::move(handed));
      std::lock_guard lock(mu_);
      // Its flush came after every end queued to it.
      if (outcome.flushed) ended_.taken((*worker)->generation, std::numeric_limits<std::uint64_t>::max());
      if (std::holds_alternative<ShuttingDown>(slot_.service)) enter(ShutDown{});
    } else {
      outcome.flushed = !options_.sidecar;
    }
    break;
  }
  outcome.unwritten = outcome.flushed ? std::move(incomplete) : std::move(open);
  std::sort(outcome.unwritten.begin(), outcome.unwritten.end());
  async::TaskHandle supervisor;
  {
    std::lock_guard lock(mu_);
    open_.clear();
    supervisor = supervisor_;
  }
  if (supervisor) co_await supervisor.join();
  // No service writes any more: the ends none took are made good here.
  co_await async::run_blocking([this] {
    remove_files_of_untaken_ends();
    return true;
  });
  co_return outcome;
}

asio::awaitable<void> RecoveryClient::stop_now() {
  std::vector<WorkerHandle> running;
  async::TaskHandle supervisor;
  {
    std::lock_guard lock(mu_);
    running = stop_begun();
    supervisor = supervisor_;
  }
  for (const WorkerHandle& handle : running) handle->request_stop();
  for (const WorkerHandle& handle : running) co_await handle->wait_exited();
  co_await wait_start_end();
  if (supervisor) co_await supervisor.join();
}

asio::awaitable<FlushOutcome> flush_and_shutdown_within_bound(RecoveryClient* client,
                                                              std::chrono::steady_clock::duration bound,
                                                              bool stop_late, std::vector<std::string> handed) {
  if (client == nullptr) co_return FlushOutcome{};
  // The open sessions, for a flush that does not end in time.
  std::vector<std::string> open;
  for (const auto& [session_id, size] : co_await client->registered_sessions()) open.push_back(session_id);
  std::optional<FlushOutcome> outcome;
  auto flush = [&]() -> asio::awaitable<void> { outcome = co_await client->flush_and_shutdown(std::move(handed)); };
  // Awaited outside the condition: inside it, this frame crashed (g++ 12).
  const bool ended = co_await async::with_timeout(flush(), bound);
  if (ended && outcome) co_return std::move(*outcome);
  if (stop_late) {
    co_await client->stop_now();
    co_await async::run_blocking([client] {
      client->remove_files_of_untaken_ends();
      return true;
    });
  }
  co_return FlushOutcome{false, false, std::move(open)};
}


}  // namespace orvel::daemon::recovery
