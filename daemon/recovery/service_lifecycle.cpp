#include "daemon/recovery/client.h"
#include "daemon/recovery/client_internal.h"

#include "daemon/log.h"
#include "os/async/task.h"

// The service's lifecycle: its one state, the transitions between states (the
// only place it changes), and the tasks that start and retire services.

namespace orvel::daemon::recovery {

using detail::command_bytes;
using detail::live;
using detail::Overloaded;

// ---------------------------------------------------------------- the service's lifecycle: transitions

std::string_view RecoveryClient::service_state() const {
  static constexpr std::string_view names[] = {"idle", "starting", "running", "shutting down", "shut down"};
  std::lock_guard lock(mu_);
  return names[slot_.service.index()];
}

RecoveryClient::Starting* RecoveryClient::starting() { return std::get_if<Starting>(&slot_.service); }

bool RecoveryClient::shut_down() const {
  return std::holds_alternative<ShuttingDown>(slot_.service) || std::holds_alternative<ShutDown>(slot_.service);
}

bool RecoveryClient::backoff_ready() const { return slot_.backoff.ready(options_.clock->steady()); }

void RecoveryClient::enter(Service next) {
  slot_.service = std::move(next);
  changed_.notify_waiters();
}

RecoveryClient::StartTicket RecoveryClient::begin_start() {
  const std::uint64_t id = slot_.next_start_id++;
  const std::uint64_t generation = ++slot_.generation;
  // What the last service held may have gone with it (its queue, the screens
  // it had not written): each session it had is given to the new one from
  // the daemon's screen. A session whose start has not been queued yet keeps it.
  for (auto& [session_id, s] : open_) {
    if (s.generation != 0 && s.generation < generation) mirror_event(s, MirrorEvent::Lost);
  }
  Starting start;
  start.id = id;
  enter(std::move(start));
  resend_ends();
  return StartTicket{id, std::exchange(slot_.gone, {})};
}

void RecoveryClient::start_served(const WorkerHandle& worker) {
  // The failures go on counting until this one has lived long enough.
  // A flush_and_shutdown waiting for the start takes it from here.
  enter(Running{worker, options_.clock->steady()});
}

void RecoveryClient::start_ended(StartEnd end) {
  const Starting::Then then = starting()->then;
  drop_waiting();
  if (end == StartEnd::Failed && then != Starting::Then::Stop) slot_.backoff.failed(options_.clock->steady());
  if (then == Starting::Then::Serve && end == StartEnd::Failed) {
    enter(Idle{});
  } else {
    enter(ShutDown{});
  }
}

void RecoveryClient::service_gone(bool died) {
  auto& running = std::get<Running>(slot_.service);
  slot_.backoff.ended(running.since, options_.clock->steady(), died);
  lost_service(running.worker->generation);
  // Waited for before the next one is spawned.
  slot_.gone = running.worker;
  enter(Idle{});
}


void RecoveryClient::worker_retired(const WorkerHandle& worker, bool died) {
  if (const auto* running = std::get_if<Running>(&slot_.service); running != nullptr && running->worker == worker) {
    service_gone(died);
  }
}

std::optional<WorkerHandle> RecoveryClient::shutdown_begun() {
  return std::visit(Overloaded{
                        [&](Idle&) -> std::optional<WorkerHandle> {
                          enter(ShutDown{});
                          return WorkerHandle();
                        },
                        [&](Starting& start) -> std::optional<WorkerHandle> {
                          if (start.then == Starting::Then::Serve) start.then = Starting::Then::ShutDown;
                          return std::nullopt;
                        },
                        [&](Running& running) -> std::optional<WorkerHandle> {
                          WorkerHandle worker = running.worker;
                          enter(ShuttingDown{worker});
                          return worker;
                        },
                        // Another caller's flush: its end is awaited.
                        [&](ShuttingDown&) -> std::optional<WorkerHandle> { return std::nullopt; },
                        [&](ShutDown&) -> std::optional<WorkerHandle> { return WorkerHandle(); },
                    },
                    slot_.service);
}

std::vector<WorkerHandle> RecoveryClient::stop_begun() {
  std::vector<WorkerHandle> running;
  std::visit(Overloaded{
                 [&](Starting& start) {
                   // Its task kills what it started and ends the start.
                   start.then = Starting::Then::Stop;
                   if (start.worker) running.push_back(start.worker);
                 },
                 [&](Running& r) {
                   running.push_back(r.worker);
                   enter(ShutDown{});
                 },
                 [&](ShuttingDown& s) {
                   running.push_back(s.worker);
                   enter(ShutDown{});
                 },
                 [&](auto&) { enter(ShutDown{}); },
             },
             slot_.service);
  return running;
}

// ---------------------------------------------------------------- starting a service

void RecoveryClient::launch_start(StartTicket ticket) {
  // Spawned outside the lock (the task may run at once, on another thread);
  // its handle is kept only while that start is still the current state.
  async::TaskHandle task = async::spawn(
      executor_, [this, previous = std::move(ticket.previous)]() mutable -> asio::awaitable<void> {
        co_await run_start(std::move(previous));
      });
  std::lock_guard lock(mu_);
  if (Starting* start = starting(); start != nullptr && start->id == ticket.id) start->starter = std::move(task);
}

asio::awaitable<void> RecoveryClient::run_start(WorkerHandle previous) {
  // A replaced worker is gone before its successor is spawned.
  if (previous) {
    previous->request_stop();
    co_await previous->wait_exited();
    previous.reset();
  }
  const auto stopped = [this] {
    std::lock_guard lock(mu_);
    return starting()->then == Starting::Then::Stop;
  };
  const auto end = [this](StartEnd how) {
    std::lock_guard lock(mu_);
    start_ended(how);
  };
  bool restarted = false;
  for (;;) {
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(mu_);
      if (starting()->then == Starting::Then::Stop) {
        start_ended(StartEnd::Stopped);
        co_return;
      }
      generation = slot_.generation;
    }
    ServiceSettings settings{options_.snapshot_dir, *options_.sidecar, options_.inventory_path, options_.queue_bytes,
                             options_.io_timeout};
    auto spawned = co_await spawn_recovery_service(executor_, std::move(settings));
    if (!spawned) {
      log_warn(log_target::recovery, "failed to start recovery sidecar: {}", spawned.error());
      end(StartEnd::Failed);
      co_return;
    }
    WorkerHandle handle = std::move(*spawned);
    handle->generation = generation;
    {
      std::lock_guard lock(mu_);
      starting()->worker = handle;
      // Killed by stop_now: it finds this worker from here on.
      if (starting()->then == Starting::Then::Stop) handle->request_stop();
    }
    const Handed handed = co_await hand_over_waiting(handle);
    if (handed == Handed::All) co_return;
    handle->request_stop();
    co_await handle->wait_exited();
    {
      // What it had taken went with it.
      std::lock_guard lock(mu_);
      lost_service(generation);
    }
    if (stopped()) {
      end(StartEnd::Stopped);
      co_return;
    }
    // One that took nothing could not run: a failed start. One that died
    // taking them is restarted at once (its death counted); a second death
    // before it has taken them all is a failed start (what waited is dropped,
    // and the back-off keeps a service that dies of them from being restarted
    // in a loop).
    if (handed == Handed::None) {
      log_warn(log_target::recovery, "failed to start recovery sidecar: it stopped before taking any command");
      end(StartEnd::Failed);
      co_return;
    }
    if (restarted) {
      log_warn(log_target::recovery,
               "recovery sidecar stopped again before taking the commands that waited for it; dropping them");
      end(StartEnd::Failed);
      co_return;
    }
    log_warn(log_target::recovery,
             "recovery sidecar stopped before taking the commands that waited for it; starting another");
    restarted = true;
    std::lock_guard lock(mu_);
    slot_.backoff.failed(options_.clock->steady());
    starting()->worker.reset();
  }
}

asio::awaitable<RecoveryClient::Handed> RecoveryClient::hand_over_waiting(const WorkerHandle& handle) {
  Handed handed = Handed::None;
  for (;;) {
    std::deque<WorkerMessage> batch;
    {
      std::lock_guard lock(mu_);
      if (starting()->then == Starting::Then::Stop) co_return handed;
      if (slot_.waiting.empty()) {
        start_served(handle);
        co_return Handed::All;
      }
      batch.swap(slot_.waiting);
      slot_.waiting_bytes = 0;
    }
    // In order, waiting for room: what comes meanwhile waits behind.
    for (auto it = batch.begin(); it != batch.end(); ++it) {
      if (co_await handle->send_kept(*it)) {
        handed = Handed::Some;
        continue;
      }
      // The worker ended: what it did not take goes first to the next one.
      std::lock_guard lock(mu_);
      for (auto back = batch.end(); back != it;) {
        --back;
        slot_.waiting_bytes += command_bytes(*back);
        slot_.waiting.push_front(std::move(*back));
      }
      co_return handed;
    }
  }
}

asio::awaitable<void> RecoveryClient::wait_start_end() {
  for (;;) {
    auto interest = changed_.prepare();
    {
      std::lock_guard lock(mu_);
      if (starting() == nullptr) co_return;
    }
    co_await interest.wait();
  }
}

asio::awaitable<WorkerHandle> RecoveryClient::start_recovery_service() {
  if (!options_.sidecar) co_return nullptr;
  for (;;) {
    auto interest = changed_.prepare();
    std::optional<StartTicket> start;
    {
      std::lock_guard lock(mu_);
      if (auto* running = std::get_if<Running>(&slot_.service)) {
        if (live(running->worker)) co_return running->worker;
        service_gone(true);
      }
      if (std::holds_alternative<Idle>(slot_.service)) {
        if (!backoff_ready()) co_return nullptr;
        start = begin_start();
      } else if (!std::holds_alternative<Starting>(slot_.service)) {
        co_return nullptr;  // shutting down or shut down
      }
    }
    if (start) launch_start(std::move(*start));
    co_await interest.wait();
  }
}

asio::awaitable<void> RecoveryClient::retire_recovery_worker(WorkerHandle handle, bool died) {
  handle->request_stop();
  {
    std::lock_guard lock(mu_);
    worker_retired(handle, died);
  }
  co_await handle->wait_exited();
}

}  // namespace orvel::daemon::recovery
