#include "daemon/recovery/client.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <sys/stat.h>

#include <fmt/format.h>

#include <cstdlib>
#include <limits>

#include "daemon/log.h"
#include "daemon/paths.h"
#include "daemon/recovery/attempt_archives.h"
#include "os/async/blocking.h"
#include "os/async/oneshot.h"
#include "os/async/task.h"
#include "os/path_id.h"
#include "os/utf8.h"

// Arguments of coroutine calls are named locals throughout: g++ 12 destroys a
// braced temporary passed by value into a coroutine twice.

namespace orvel::daemon::recovery {
namespace {

using namespace asio::experimental::awaitable_operators;

bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

std::string debug_id(std::string_view id) { return json::debug_quote(id); }

std::string unsafe_start_text(std::string_view id) {
  return fmt::format("refusing to start a recovery session with unsafe id {}", debug_id(id));
}

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

std::optional<SidecarCommand> find_recovery_sidecar() {
  if (const char* bin = std::getenv("ORVEL_TERMINAL_RECOVERY_BIN"); bin != nullptr && os::is_valid_utf8(bin)) {
    if (exists(bin)) return SidecarCommand{bin, {}};
  }
  const std::string exe = current_executable();
  if (exe.empty()) return std::nullopt;
  for (const std::string& candidate : sidecar_candidate_paths(exe, "orvel-terminal-recovery")) {
    if (exists(candidate)) return SidecarCommand{candidate, {}};
  }
  return std::nullopt;
}

std::string recovery_snapshot_dir(std::string_view daemon_dir) { return join_path(daemon_dir, "terminal-recovery"); }

std::chrono::milliseconds restart_delay(std::uint32_t failures) {
  if (failures == 0) return std::chrono::milliseconds(0);
  if (failures > 8) return std::chrono::seconds(30);
  return std::chrono::milliseconds(200) * (1u << (failures - 1));
}

RecoveryClient::RecoveryClient(asio::any_io_executor executor, Options options)
    : executor_(std::move(executor)), options_(std::move(options)) {}

RecoveryClient::~RecoveryClient() {
  // Their waits end with the abort; nothing of this object is touched after.
  std::lock_guard lock(mu_);
  if (const Starting* start = std::get_if<Starting>(&slot_.service); start != nullptr && start->starter) {
    start->starter.abort();
  }
  std::lock_guard drops(drops_mu_);
  if (drop_reporter_) drop_reporter_.abort();
}

std::string RecoveryClient::archive_dir() const { return attempt_archive_dir(options_.snapshot_dir); }

namespace {

bool live(const WorkerHandle& handle) { return handle && handle->alive(); }

std::size_t command_bytes(const Command& command) {
  if (const auto* output = std::get_if<WriteOutput>(&command.value)) return output->data.size() + 64;
  return 64;
}

}  // namespace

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

bool RecoveryClient::backoff_ready() const {
  return !slot_.not_before || options_.clock->steady() >= *slot_.not_before;
}

void RecoveryClient::record_start_failure() {
  if (slot_.failures < std::numeric_limits<std::uint32_t>::max()) ++slot_.failures;
  slot_.not_before = options_.clock->steady() + restart_delay(slot_.failures);
}

void RecoveryClient::enter(Service next) {
  slot_.service = std::move(next);
  changed_.notify_waiters();
}

std::uint64_t RecoveryClient::begin_start() {
  const std::uint64_t id = slot_.next_start_id++;
  Starting start;
  start.id = id;
  enter(std::move(start));
  return id;
}

void RecoveryClient::start_served(const WorkerHandle& worker) {
  slot_.failures = 0;
  slot_.not_before.reset();
  // A flush_and_shutdown waiting for the start takes it from here.
  enter(Running{worker});
}

void RecoveryClient::start_ended(StartEnd end) {
  const Starting::Then then = starting()->then;
  drop_waiting();
  if (end == StartEnd::Failed && then != Starting::Then::Stop) record_start_failure();
  if (then == Starting::Then::Serve && end == StartEnd::Failed) {
    enter(Idle{});
  } else {
    enter(ShutDown{});
  }
}

void RecoveryClient::worker_retired(const WorkerHandle& worker) {
  if (const auto* running = std::get_if<Running>(&slot_.service); running != nullptr && running->worker == worker) {
    enter(Idle{});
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

void RecoveryClient::launch_start(std::uint64_t id, WorkerHandle previous) {
  // Spawned outside the lock (the task may run at once, on another thread);
  // its handle is kept only while that start is still the current state.
  async::TaskHandle task = async::spawn(
      executor_, [this, id, previous = std::move(previous)]() mutable -> asio::awaitable<void> {
        co_await run_start(std::move(previous));
      });
  std::lock_guard lock(mu_);
  if (Starting* start = starting(); start != nullptr && start->id == id) start->starter = std::move(task);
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
    std::map<std::string, SessionSize> registry;
    {
      std::lock_guard lock(mu_);
      if (starting()->then == Starting::Then::Stop) {
        start_ended(StartEnd::Stopped);
        co_return;
      }
      registry = slot_.registry;
    }
    ServiceSettings settings{options_.snapshot_dir, *options_.sidecar, options_.inventory_path};
    auto spawned = co_await spawn_recovery_service(executor_, std::move(settings));
    if (!spawned) {
      log_warn(log_target::recovery, "failed to start recovery sidecar: {}", spawned.error());
      end(StartEnd::Failed);
      co_return;
    }
    WorkerHandle handle = std::move(*spawned);
    {
      std::lock_guard lock(mu_);
      starting()->worker = handle;
      // Killed by stop_now: it finds this worker from here on.
      if (starting()->then == Starting::Then::Stop) handle->request_stop();
    }
    if (auto replayed = co_await replay(registry, handle); !replayed) {
      handle->request_stop();
      co_await handle->wait_exited();
      if (stopped()) {
        end(StartEnd::Stopped);
      } else {
        log_warn(log_target::recovery, "failed to re-register recovery session after restart: {}", replayed.error());
        end(StartEnd::Failed);
      }
      co_return;
    }
    if (co_await hand_over_waiting(handle)) co_return;
    handle->request_stop();
    co_await handle->wait_exited();
    if (stopped()) {
      end(StartEnd::Stopped);
      co_return;
    }
    // Restarted at once, as any service that dies after its start; a second
    // death before it has taken them all is a failed start (what waited is
    // dropped, and the back-off keeps a service that dies of them from being
    // restarted in a loop).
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
    starting()->worker.reset();
  }
}

asio::awaitable<bool> RecoveryClient::hand_over_waiting(const WorkerHandle& handle) {
  for (;;) {
    std::deque<Command> batch;
    {
      std::lock_guard lock(mu_);
      if (starting()->then == Starting::Then::Stop) co_return false;
      if (slot_.waiting.empty()) {
        start_served(handle);
        co_return true;
      }
      batch.swap(slot_.waiting);
      slot_.waiting_bytes = 0;
    }
    // In order, waiting for room: what comes meanwhile waits behind.
    for (auto it = batch.begin(); it != batch.end(); ++it) {
      WorkerMessage message{Mirrored{std::move(*it)}};
      if (co_await handle->send_kept(message)) continue;
      // The worker ended: what it did not take goes first to the next one.
      *it = std::move(std::get<Mirrored>(message).command);
      std::lock_guard lock(mu_);
      for (auto back = batch.end(); back != it;) {
        --back;
        slot_.waiting_bytes += command_bytes(*back);
        slot_.waiting.push_front(std::move(*back));
      }
      co_return false;
    }
  }
}

asio::awaitable<std::expected<void, std::string>> RecoveryClient::replay(
    const std::map<std::string, SessionSize>& registry, const WorkerHandle& handle) {
  using Result = std::expected<void, std::string>;
  for (const auto& [id, size] : registry) {
    Command command{StartSession{id, size.cols, size.rows, persisted_snapshot_exists(options_.snapshot_dir, id)}};
    auto channel = async::oneshot<Reply>();
    WorkerMessage message{Request{std::move(command), std::move(channel.first)}};
    if (!co_await handle->send(std::move(message))) {
      co_return Result(std::unexpect, "recovery worker stopped before replay request");
    }
    auto answer = co_await (channel.second.recv() || async::sleep_for(kReplyTimeout));
    if (answer.index() == 1) co_return Result(std::unexpect, "recovery worker did not reply to replay in time");
    auto& received = std::get<0>(answer);
    if (!received) co_return Result(std::unexpect, "recovery worker stopped before replay response");
    Reply& reply = *received;
    if (!reply) co_return Result(std::unexpect, reply.error());
    if (std::holds_alternative<OkAnswer>(reply->value)) continue;
    if (const auto* error = std::get_if<ErrorAnswer>(&reply->value)) co_return Result(std::unexpect, error->message);
    co_return Result(std::unexpect,
                     fmt::format("unexpected recovery response while replaying session: {}", debug_text(*reply)));
  }
  co_return Result{};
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
    std::optional<std::uint64_t> start;
    WorkerHandle previous;
    {
      std::lock_guard lock(mu_);
      if (auto* running = std::get_if<Running>(&slot_.service)) {
        if (live(running->worker)) co_return running->worker;
        previous = running->worker;
        start = begin_start();
      } else if (std::holds_alternative<Idle>(slot_.service)) {
        if (!backoff_ready()) co_return nullptr;
        start = begin_start();
      } else if (!std::holds_alternative<Starting>(slot_.service)) {
        co_return nullptr;  // shutting down or shut down
      }
    }
    if (start) launch_start(*start, std::move(previous));
    co_await interest.wait();
  }
}

asio::awaitable<void> RecoveryClient::retire_recovery_worker(WorkerHandle handle) {
  handle->request_stop();
  {
    std::lock_guard lock(mu_);
    worker_retired(handle);
  }
  co_await handle->wait_exited();
}

// ---------------------------------------------------------------- dropped mirrored commands

void RecoveryClient::keep_waiting(Command command) {
  const std::size_t bytes = command_bytes(command);
  if (slot_.waiting.size() >= kWaitingCapacity || slot_.waiting_bytes + bytes > kWaitingBytes) {
    count_drop(Drop::Full);
    return;
  }
  slot_.waiting_bytes += bytes;
  slot_.waiting.push_back(std::move(command));
}

void RecoveryClient::drop_waiting() {
  if (!slot_.waiting.empty()) count_drop(Drop::NoService, slot_.waiting.size());
  slot_.waiting.clear();
  slot_.waiting_bytes = 0;
}

void RecoveryClient::count_drop(Drop why, std::uint64_t n) {
  bool arm = false;
  {
    std::lock_guard lock(drops_mu_);
    std::uint64_t& count = why == Drop::Full ? dropped_full_ : dropped_no_service_;
    if (count == 0) {
      if (why == Drop::Full) {
        log_warn(log_target::recovery, "recovery queue is full; dropping mirrored command");
      } else {
        log_warn(log_target::recovery, "no recovery service to take mirrored commands; dropping them");
      }
    }
    count += n;
    arm = !std::exchange(drop_report_armed_, true);
  }
  if (!arm) return;
  auto task = async::spawn(executor_, [this]() -> asio::awaitable<void> {
    co_await async::sleep_for(kDropReportDelay);
    report_drops();
  });
  std::lock_guard lock(drops_mu_);
  drop_reporter_ = std::move(task);
}

void RecoveryClient::drops_ended() {
  std::lock_guard lock(drops_mu_);
  if (dropped_full_ == 0) return;
  log_warn(log_target::recovery, "recovery queue has room again after dropping {} mirrored commands",
           std::exchange(dropped_full_, 0));
}

void RecoveryClient::report_drops() {
  std::lock_guard lock(drops_mu_);
  drop_report_armed_ = false;
  if (const std::uint64_t n = std::exchange(dropped_full_, 0)) {
    log_warn(log_target::recovery, "recovery dropped {} mirrored commands on a full queue", n);
  }
  if (const std::uint64_t n = std::exchange(dropped_no_service_, 0)) {
    log_warn(log_target::recovery, "recovery dropped {} mirrored commands with no service to take them", n);
  }
}

// ---------------------------------------------------------------- the two kinds of operation

asio::awaitable<Reply> RecoveryClient::send_recovery_request(Command command) {
  auto queued = co_await queue_request(std::move(command), 0);
  if (!queued) co_return std::unexpected(std::move(queued.error()));
  co_return co_await await_reply(std::move(*queued));
}

asio::awaitable<std::expected<QueuedRequest, std::string>> RecoveryClient::queue_request(Command command, int attempt) {
  using Result = std::expected<QueuedRequest, std::string>;
  if (!options_.sidecar) co_return Result(std::unexpect, kUnavailable);
  for (;; ++attempt) {
    WorkerHandle handle = co_await start_recovery_service();
    if (!handle) {
      log_warn(log_target::recovery, "recovery request could not ensure sender on attempt {}", attempt);
      co_return Result(std::unexpect, kUnavailable);
    }
    auto channel = async::oneshot<Reply>();
    WorkerMessage message{Request{command, std::move(channel.first)}};
    if (!co_await handle->send(std::move(message))) {
      co_await retire_recovery_worker(handle);
      if (attempt == 1) co_return Result(std::unexpect, "recovery worker stopped before request send");
      continue;
    }
    QueuedRequest queued{std::move(command), std::move(handle), std::nullopt, attempt};
    queued.reply.emplace(std::move(channel.second));
    co_return Result(std::move(queued));
  }
}

asio::awaitable<Reply> RecoveryClient::await_reply(QueuedRequest queued) {
  auto answer = co_await (queued.reply->recv() || async::sleep_for(kReplyTimeout));
  std::string failure;
  if (answer.index() == 1) {
    failure = "recovery worker did not reply in time";
  } else if (auto& received = std::get<0>(answer); !received) {
    failure = "recovery worker stopped before reply";
  } else if (Reply& reply = *received; reply) {
    co_return std::move(reply);
  } else {
    failure = reply.error();
  }
  co_await retire_recovery_worker(queued.handle);
  if (queued.attempt == 1) co_return std::unexpected(std::move(failure));
  auto again = co_await queue_request(std::move(queued.command), 1);
  if (!again) co_return std::unexpected(std::move(again.error()));
  co_return co_await await_reply(std::move(*again));
}

void RecoveryClient::enqueue_mirrored_command(Command command) {
  if (!options_.sidecar) return;
  WorkerMessage message{Mirrored{std::move(command)}};
  for (;;) {
    WorkerHandle handle;
    std::optional<std::uint64_t> start;
    WorkerHandle previous;
    {
      std::lock_guard lock(mu_);
      Command& kept = std::get<Mirrored>(message).command;
      if (auto* running = std::get_if<Running>(&slot_.service)) {
        if (live(running->worker)) {
          handle = running->worker;
        } else {
          previous = running->worker;
          start = begin_start();
          keep_waiting(std::move(kept));
        }
      } else if (std::holds_alternative<Starting>(slot_.service)) {
        keep_waiting(std::move(kept));
        return;
      } else if (std::holds_alternative<Idle>(slot_.service)) {
        if (!backoff_ready()) {
          count_drop(Drop::NoService);
          return;
        }
        start = begin_start();
        keep_waiting(std::move(kept));
      } else {
        return;  // after the shutdown: nothing more is mirrored
      }
    }
    if (start) {
      launch_start(*start, std::move(previous));
      return;
    }
    switch (handle->try_send(message)) {
      case Worker::Queued::Yes:
        drops_ended();
        return;
      case Worker::Queued::Full:
        // A service that stopped reading fills the queue as fast as output
        // comes: one line for the run, and its count.
        count_drop(Drop::Full);
        return;
      case Worker::Queued::Closed:
        // Ended meanwhile: the next turn finds it dead and keeps the command
        // for the service that replaces it.
        continue;
    }
  }
}

// ---------------------------------------------------------------- operations

asio::awaitable<std::expected<void, std::string>> RecoveryClient::start_session(std::string session_id,
                                                                                std::uint16_t cols, std::uint16_t rows,
                                                                                bool resume_from_disk) {
  PendingStart pending = co_await queue_start_session(std::move(session_id), cols, rows, resume_from_disk);
  co_return co_await finish_start_session(std::move(pending));
}

asio::awaitable<PendingStart> RecoveryClient::queue_start_session(std::string session_id, std::uint16_t cols,
                                                                  std::uint16_t rows, bool resume_from_disk) {
  PendingStart pending{session_id, SessionSize{cols, rows}, 0, std::nullopt, {}};
  if (!os::is_safe_path_id(session_id)) {
    pending.early = std::unexpected(unsafe_start_text(session_id));
    co_return pending;
  }
  {
    std::lock_guard lock(open_mu_);
    pending.epoch = next_epoch_++;
    open_[session_id].start_epoch = pending.epoch;
  }
  Command command{StartSession{std::move(session_id), cols, rows, resume_from_disk}};
  auto queued = co_await queue_request(std::move(command), 0);
  if (queued) {
    pending.queued.emplace(std::move(*queued));
  } else {
    pending.early = std::unexpected(std::move(queued.error()));
  }
  co_return pending;
}

asio::awaitable<std::expected<void, std::string>> RecoveryClient::finish_start_session(PendingStart pending) {
  using Result = std::expected<void, std::string>;
  if (!pending.queued) co_return std::move(pending.early);
  auto reply = co_await await_reply(std::move(*pending.queued));
  if (!reply) co_return Result(std::unexpect, reply.error());
  if (std::holds_alternative<OkAnswer>(reply->value)) {
    std::lock_guard slot(mu_);
    std::lock_guard lock(open_mu_);
    // An end (or a newer start) that came meanwhile wins: no ghost entry.
    if (auto it = open_.find(pending.session_id); it != open_.end() && it->second.start_epoch == pending.epoch) {
      slot_.registry[pending.session_id] = pending.size;
    }
    co_return Result{};
  }
  if (const auto* error = std::get_if<ErrorAnswer>(&reply->value)) co_return Result(std::unexpect, error->message);
  co_return Result(std::unexpect, fmt::format("unexpected recovery response to StartSession: {}", debug_text(*reply)));
}

std::uint64_t RecoveryClient::next_sequence(std::string_view session_id) {
  std::lock_guard lock(open_mu_);
  auto it = open_.find(std::string(session_id));
  if (it == open_.end()) return 1;
  return ++it->second.sequence;
}

asio::awaitable<void> RecoveryClient::write_output(std::string session_id, std::span<const std::uint8_t> bytes) {
  const std::uint64_t sequence = next_sequence(session_id);
  if (!os::is_safe_path_id(session_id)) {
    log_warn(log_target::recovery, "[recovery] dropping output for unsafe session id {}", debug_id(session_id));
    co_return;
  }
  Command command{WriteOutput{std::move(session_id), std::vector<std::uint8_t>(bytes.begin(), bytes.end()), sequence}};
  enqueue_mirrored_command(std::move(command));
}

asio::awaitable<void> RecoveryClient::resize_session(std::string session_id, std::uint16_t cols, std::uint16_t rows) {
  if (!os::is_safe_path_id(session_id)) {
    log_warn(log_target::recovery, "[recovery] ignoring resize for unsafe session id {}", debug_id(session_id));
    co_return;
  }
  {
    std::lock_guard slot(mu_);
    std::lock_guard lock(open_mu_);
    // A session whose start failed is registered by its next resize (a
    // restarted service then learns it); an ended one never is.
    if (auto it = slot_.registry.find(session_id); it != slot_.registry.end()) {
      it->second = SessionSize{cols, rows};
    } else if (open_.contains(session_id) && !shut_down()) {
      slot_.registry.emplace(session_id, SessionSize{cols, rows});
    }
  }
  Command command{ResizeSession{std::move(session_id), cols, rows}};
  enqueue_mirrored_command(std::move(command));
}

asio::awaitable<void> RecoveryClient::end_session(std::string session_id) {
  if (!os::is_safe_path_id(session_id)) {
    log_warn(log_target::recovery, "[recovery] ignoring end for unsafe session id {}", debug_id(session_id));
    co_return;
  }
  {
    std::lock_guard slot(mu_);
    slot_.registry.erase(session_id);
    std::lock_guard lock(open_mu_);
    open_.erase(session_id);
  }
  Command command{EndSession{std::move(session_id)}};
  enqueue_mirrored_command(std::move(command));
}

asio::awaitable<std::expected<std::optional<Snapshot>, std::string>> RecoveryClient::get_snapshot(
    std::string session_id) {
  using Result = std::expected<std::optional<Snapshot>, std::string>;
  if (!os::is_safe_path_id(session_id)) {
    co_return Result(std::unexpect,
                     fmt::format("refusing to send unsafe session id {} to the recovery worker", debug_id(session_id)));
  }
  if (!options_.sidecar) co_return read_snapshot_file(options_.snapshot_dir, session_id);
  Command command{GetSnapshot{session_id}};
  auto reply = co_await send_recovery_request(std::move(command));
  if (!reply) co_return Result(std::unexpect, reply.error());
  co_return std::visit(
      Overloaded{
          [&](Snapshot& s) -> Result {
            if (s.session_id != session_id) {
              return Result(std::unexpect,
                            fmt::format("recovery snapshot response mismatched session: expected {}, got {}",
                                        debug_id(session_id), debug_id(s.session_id)));
            }
            return std::optional<Snapshot>(std::move(s));
          },
          [&](NotFoundAnswer&) -> Result { return read_snapshot_file(options_.snapshot_dir, session_id); },
          [&](ErrorAnswer& e) -> Result { return Result(std::unexpect, e.message); },
          [&](OkAnswer&) -> Result { return Result(std::unexpect, "unexpected recovery response to GetSnapshot"); },
      },
      reply->value);
}

namespace {

// FlushAndShutdown to the worker's service, then its end.
asio::awaitable<void> flush_and_stop(const WorkerHandle& worker, std::vector<std::string> handed) {
  auto channel = async::oneshot<Reply>();
  FlushAndShutdown flush;
  if (!handed.empty()) flush.handed_sessions = std::move(handed);
  WorkerMessage message{Request{Command{std::move(flush)}, std::move(channel.first)}};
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
    }
    // Any answer: the worker lets the service exit by itself (2 s at most).
  }
  co_await worker->wait_exited();
}

}  // namespace

asio::awaitable<void> RecoveryClient::flush_and_shutdown(std::vector<std::string> handed) {
  for (;;) {
    auto interest = changed_.prepare();
    std::optional<WorkerHandle> worker;
    {
      std::lock_guard lock(mu_);
      worker = shutdown_begun();
    }
    if (!worker) {
      // A start (flushed once it has taken what waited) or another flush.
      co_await interest.wait();
      continue;
    }
    if (*worker) {
      co_await flush_and_stop(*worker, std::move(handed));
      std::lock_guard lock(mu_);
      if (std::holds_alternative<ShuttingDown>(slot_.service)) enter(ShutDown{});
    }
    break;
  }
  std::lock_guard slot(mu_);
  slot_.registry.clear();
  std::lock_guard lock(open_mu_);
  open_.clear();
}

asio::awaitable<void> RecoveryClient::stop_now() {
  std::vector<WorkerHandle> running;
  {
    std::lock_guard lock(mu_);
    running = stop_begun();
  }
  for (const WorkerHandle& handle : running) handle->request_stop();
  for (const WorkerHandle& handle : running) co_await handle->wait_exited();
  co_await wait_start_end();
}

asio::awaitable<std::map<std::string, SessionSize>> RecoveryClient::registered_sessions() {
  std::lock_guard lock(mu_);
  co_return slot_.registry;
}

std::size_t RecoveryClient::open_session_count() const {
  std::lock_guard lock(open_mu_);
  return open_.size();
}

// ---------------------------------------------------------------- the session code's calls

asio::awaitable<std::expected<void, std::string>> start_session(RecoveryClient* client, std::string session_id,
                                                                SessionSize size, bool resume_from_disk) {
  PendingStart pending = co_await queue_start_session(client, std::move(session_id), size, resume_from_disk);
  co_return co_await finish_start_session(client, std::move(pending));
}

asio::awaitable<PendingStart> queue_start_session(RecoveryClient* client, std::string session_id, SessionSize size,
                                                  bool resume_from_disk) {
  if (client == nullptr) {
    PendingStart pending{session_id, size, 0, std::nullopt, {}};
    if (!os::is_safe_path_id(session_id)) pending.early = std::unexpected(unsafe_start_text(session_id));
    co_return pending;
  }
  co_return co_await client->queue_start_session(std::move(session_id), size.cols, size.rows, resume_from_disk);
}

asio::awaitable<std::expected<void, std::string>> finish_start_session(RecoveryClient* client, PendingStart pending) {
  if (client == nullptr) co_return std::move(pending.early);
  co_return co_await client->finish_start_session(std::move(pending));
}

asio::awaitable<void> end_session(RecoveryClient* client, std::string session_id) {
  if (client == nullptr) co_return;
  co_await client->end_session(std::move(session_id));
}

asio::awaitable<bool> flush_and_shutdown_within_bound(RecoveryClient* client, std::chrono::steady_clock::duration bound,
                                                      bool stop_late, std::vector<std::string> handed) {
  if (client == nullptr) co_return true;
  // Awaited outside the condition: inside it, this frame crashed (g++ 12).
  const bool flushed = co_await async::with_timeout(client->flush_and_shutdown(std::move(handed)), bound);
  if (flushed) co_return true;
  if (stop_late) co_await client->stop_now();
  co_return false;
}

asio::awaitable<void> resize_session(RecoveryClient* client, std::string session_id, SessionSize size) {
  if (client == nullptr) co_return;
  co_await client->resize_session(std::move(session_id), size.cols, size.rows);
}

asio::awaitable<void> mirror_spawned_session(RecoveryClient* client, std::string session_id, SessionSize spawned,
                                             std::optional<SessionSize> seeded) {
  const SessionSize start = seeded.value_or(spawned);
  auto started = co_await start_session(client, session_id, start, seeded.has_value());
  if (!started) {
    log_warn(log_target::recovery, "[recovery] failed to start mirrored session {} (resume_seeded_snapshot={}): {}",
             debug_id(session_id), seeded.has_value(), started.error());
  }
  if (start != spawned) co_await resize_session(client, std::move(session_id), spawned);
}

std::uint64_t next_sequence(RecoveryClient* client, std::string_view session_id) {
  return client == nullptr ? 1 : client->next_sequence(session_id);
}

void enqueue_mirrored_command(RecoveryClient* client, Command command) {
  if (client != nullptr) client->enqueue_mirrored_command(std::move(command));
}

bool persisted_snapshot_exists(RecoveryClient* client, std::string_view session_id) {
  return client != nullptr && persisted_snapshot_exists(client->snapshot_dir(), session_id);
}

std::expected<std::optional<TerminalSnapshot>, std::string> load_seeded_snapshot(RecoveryClient* client,
                                                                                std::string_view session_id) {
  using Result = std::expected<std::optional<TerminalSnapshot>, std::string>;
  if (client == nullptr) return std::optional<TerminalSnapshot>{};
  auto loaded = load_seeded_snapshot(client->snapshot_dir(), client->seeded(), session_id);
  if (!loaded) return Result(std::unexpect, std::move(loaded.error()));
  if (!*loaded) return std::optional<TerminalSnapshot>{};
  return std::optional<TerminalSnapshot>(terminal_snapshot_of(**loaded));
}

AnnouncedArchive::AnnouncedArchive(RecoveryClient* client, TerminalAttemptArchive archive)
    : client_(client), archive_(std::move(archive)) {
  client_->archive_writes().announce(archive_.binding.spawned_run_id);
}

AnnouncedArchive::AnnouncedArchive(AnnouncedArchive&& other) noexcept
    : client_(std::exchange(other.client_, nullptr)), archive_(std::move(other.archive_)) {}

AnnouncedArchive& AnnouncedArchive::operator=(AnnouncedArchive&& other) noexcept {
  if (this != &other) {
    if (client_ != nullptr) client_->archive_writes().done(archive_.binding.spawned_run_id);
    client_ = std::exchange(other.client_, nullptr);
    archive_ = std::move(other.archive_);
  }
  return *this;
}

AnnouncedArchive::~AnnouncedArchive() {
  if (client_ != nullptr) client_->archive_writes().done(archive_.binding.spawned_run_id);
}

asio::awaitable<std::expected<void, std::string>> AnnouncedArchive::write() && {
  AnnouncedArchive self(std::move(*this));  // done() once the write has ended, whatever happens
  const std::string dir = self.client_->archive_dir();
  auto written = co_await async::run_blocking([&dir, &self] { return write_attempt_archive(dir, self.archive_); });
  co_return written;
}

std::optional<AnnouncedArchive> announce_attempt_archive(RecoveryClient* client, TerminalAttemptArchive archive) {
  if (client == nullptr) return std::nullopt;
  return AnnouncedArchive(client, std::move(archive));
}

namespace {

// Until the writes announced for the attempt have ended (a hung disk is not
// waited for longer than a request to the service).
asio::awaitable<void> wait_archive_write(RecoveryClient& client, const std::string& attempt_id) {
  const auto deadline = std::chrono::steady_clock::now() + kReplyTimeout;
  while (client.archive_writes().pending(attempt_id) && std::chrono::steady_clock::now() < deadline) {
    co_await async::sleep_for(5ms);
  }
}

}  // namespace

asio::awaitable<std::expected<std::optional<TerminalAttemptArchive>, std::string>> read_attempt_archive(
    RecoveryClient& client, std::string attempt_id) {
  co_await wait_archive_write(client, attempt_id);
  const std::string dir = client.archive_dir();
  auto archive = co_await async::run_blocking([&dir, &attempt_id] { return read_attempt_archive(dir, attempt_id); });
  co_return archive;
}

asio::awaitable<std::expected<void, std::string>> release_attempt_archive(RecoveryClient& client,
                                                                          std::string attempt_id) {
  co_await wait_archive_write(client, attempt_id);
  const std::string dir = client.archive_dir();
  auto released = co_await async::run_blocking([&dir, &attempt_id] { return release_attempt_archive(dir, attempt_id); });
  co_return released;
}

bool wait_archive_writes(RecoveryClient* client, std::chrono::milliseconds timeout) {
  return client == nullptr || client->archive_writes().wait_all(timeout);
}

}  // namespace orvel::daemon::recovery
