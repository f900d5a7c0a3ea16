#include "daemon/recovery/client.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <thread>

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
    : executor_(std::move(executor)), options_(std::move(options)) {
  if (options_.sidecar) {
    supervisor_ = async::spawn(executor_, [this]() -> asio::awaitable<void> { co_await supervise(); });
  }
}

RecoveryClient::~RecoveryClient() {
  // Their waits end with the abort; nothing of this object is touched after.
  std::lock_guard lock(mu_);
  if (const Starting* start = std::get_if<Starting>(&slot_.service); start != nullptr && start->starter) {
    start->starter.abort();
  }
  if (supervisor_) supervisor_.abort();
  std::lock_guard drops(drops_mu_);
  if (drop_reporter_) drop_reporter_.abort();
}

std::string RecoveryClient::archive_dir() const { return attempt_archive_dir(options_.snapshot_dir); }

namespace {

bool live(const WorkerHandle& handle) { return handle && handle->alive(); }

std::size_t command_bytes(const Mirrored& item) {
  if (const auto* output = std::get_if<WriteOutput>(&item.command.value)) return output->data.size() + 64;
  return 64;
}

// Seeds made at once: a restart with many sessions takes a few threads, not one a session.
int seeds_at_once() { return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 8u)); }

// Superseded by the seed the session waits for: its screen holds them.
bool superseded_by_seed(const Mirrored& item) {
  return !item.seed && (std::holds_alternative<WriteOutput>(item.command.value) ||
                        std::holds_alternative<ResizeSession>(item.command.value));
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

RecoveryClient::StartTicket RecoveryClient::begin_start() {
  const std::uint64_t id = slot_.next_start_id++;
  const std::uint64_t generation = ++slot_.generation;
  // What the last service held may have gone with it (its queue, the screens
  // it had not written): each session it had is given to the new one from
  // the daemon's screen. A session whose start has not been queued yet keeps it.
  bool any = false;
  for (auto& [session_id, s] : open_) {
    if (s.generation != 0 && s.generation < generation &&
        (s.mirror == Mirror::Mirrored || s.mirror == Mirror::Starting)) {
      s.mirror = Mirror::NeedsSeed;
      any = true;
    }
  }
  if (any) wanted_.notify_waiters();
  Starting start;
  start.id = id;
  enter(std::move(start));
  return StartTicket{id, std::exchange(slot_.gone, {})};
}

void RecoveryClient::start_served(const WorkerHandle& worker) {
  slot_.failures = 0;
  slot_.not_before.reset();
  // A flush_and_shutdown waiting for the start takes it from here.
  enter(Running{worker, options_.clock->steady()});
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

void RecoveryClient::service_gone(bool count_short_life) {
  auto& running = std::get<Running>(slot_.service);
  if (count_short_life && options_.clock->steady() - running.since < kShortLivedService) record_start_failure();
  lost_service(running.worker->generation);
  // Waited for before the next one is spawned.
  slot_.gone = running.worker;
  enter(Idle{});
}

void RecoveryClient::lost_service(std::uint64_t generation) {
  // What it held of its sessions went with it (its queue, what it had not
  // written): they are to be seeded.
  bool any = false;
  for (auto& [session_id, s] : open_) {
    if (s.generation == generation && (s.mirror == Mirror::Mirrored || s.mirror == Mirror::Starting)) {
      s.mirror = Mirror::NeedsSeed;
      any = true;
    }
  }
  if (any) wanted_.notify_waiters();
}

void RecoveryClient::worker_retired(const WorkerHandle& worker) {
  if (const auto* running = std::get_if<Running>(&slot_.service); running != nullptr && running->worker == worker) {
    service_gone(false);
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
    ServiceSettings settings{options_.snapshot_dir, *options_.sidecar, options_.inventory_path};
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
    if (co_await hand_over_waiting(handle)) co_return;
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
    std::deque<Mirrored> batch;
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
      WorkerMessage message{std::move(*it)};
      if (co_await handle->send_kept(message)) continue;
      // The worker ended: what it did not take goes first to the next one.
      *it = std::move(std::get<Mirrored>(message));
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

asio::awaitable<void> RecoveryClient::retire_recovery_worker(WorkerHandle handle) {
  handle->request_stop();
  {
    std::lock_guard lock(mu_);
    worker_retired(handle);
  }
  co_await handle->wait_exited();
}

// ---------------------------------------------------------------- placing mirrored commands (under mu_)

RecoveryClient::OpenSession* RecoveryClient::open_session(std::string_view session_id) {
  auto it = open_.find(std::string(session_id));
  return it == open_.end() ? nullptr : &it->second;
}

void RecoveryClient::missed(std::string_view session_id) {
  OpenSession* s = open_session(session_id);
  if (s == nullptr || (s->mirror != Mirror::Mirrored && s->mirror != Mirror::Starting)) return;
  s->mirror = Mirror::NeedsSeed;
  wanted_.notify_waiters();
}

bool RecoveryClient::keep_waiting(Mirrored& item, bool any_room) {
  const std::size_t bytes = command_bytes(item);
  if (!any_room && (slot_.waiting.size() >= kWaitingCapacity || slot_.waiting_bytes + bytes > kWaitingBytes)) {
    return false;
  }
  slot_.waiting_bytes += bytes;
  slot_.waiting.push_back(std::move(item));
  return true;
}

void RecoveryClient::drop_waiting() {
  std::uint64_t dropped = 0;
  for (const Mirrored& item : slot_.waiting) {
    missed(item.session_id());
    dropped += item.seed ? 0 : 1;
  }
  if (dropped != 0) count_drop(Drop::NoService, dropped);
  slot_.waiting.clear();
  slot_.waiting_bytes = 0;
}

RecoveryClient::Placed RecoveryClient::place(Mirrored& item, bool any_room) {
  const auto superseded = [&] {
    if (!superseded_by_seed(item)) return false;
    const OpenSession* s = open_session(item.session_id());
    return s != nullptr && (s->mirror == Mirror::NeedsSeed || s->mirror == Mirror::Seeding);
  };
  const auto queued_to = [&](std::uint64_t generation) {
    if (OpenSession* s = open_session(item.session_id())) s->generation = generation;
    return Placed::Queued;
  };
  if (superseded()) return Placed::Superseded;
  for (;;) {
    if (auto* running = std::get_if<Running>(&slot_.service)) {
      if (live(running->worker)) {
        WorkerMessage message{std::move(item)};
        const WorkerHandle worker = running->worker;
        switch (worker->try_send(message, any_room)) {
          case Worker::Queued::Yes:
            return queued_to(worker->generation);
          case Worker::Queued::Full:
            item = std::move(std::get<Mirrored>(message));
            return Placed::Full;
          case Worker::Queued::Closed:
            item = std::move(std::get<Mirrored>(message));
            break;
        }
      }
      // It ended: the service is started again for this command.
      service_gone(true);
    }
    if (std::holds_alternative<Idle>(slot_.service)) {
      if (!backoff_ready()) return Placed::NoService;
      pending_start_ = begin_start();
      // Its session's commands, too, may have gone with the last service.
      if (superseded()) return Placed::Superseded;
    }
    if (std::holds_alternative<Starting>(slot_.service)) {
      if (!keep_waiting(item, any_room)) return Placed::Full;
      return queued_to(slot_.generation);
    }
    return Placed::Gone;  // after the shutdown nothing more is mirrored
  }
}

void RecoveryClient::enqueue(Mirrored item) {
  Placed placed;
  std::optional<StartTicket> start;
  {
    std::lock_guard lock(mu_);
    // An open session's output takes its next number, whatever becomes of it.
    if (auto* output = std::get_if<WriteOutput>(&item.command.value)) {
      if (OpenSession* s = open_session(output->session_id)) output->sequence = ++s->sequence;
    }
    placed = place(item, false);
    start = std::exchange(pending_start_, std::nullopt);
    if (placed == Placed::Full || placed == Placed::NoService) missed(item.session_id());
  }
  if (start) launch_start(std::move(*start));
  if (placed == Placed::Full) count_drop(Drop::Full);
  if (placed == Placed::NoService) count_drop(Drop::NoService);
}

void RecoveryClient::write_files_now() { enqueue_mirrored_command(Command{Flush{}}); }

void RecoveryClient::enqueue_mirrored_command(Command command) {
  if (!options_.sidecar) return;
  enqueue(Mirrored{std::move(command), nullptr});
}

// ---------------------------------------------------------------- seeds

void RecoveryClient::set_seed_source(std::function<void(std::string)> source) {
  std::lock_guard lock(mu_);
  seed_source_ = std::move(source);
  wanted_.notify_waiters();
}

bool RecoveryClient::enqueue_seed(std::string_view session_id, SeedJob job) {
  auto prepared = std::make_shared<PreparedSeed>(std::string(session_id));
  std::optional<StartTicket> start;
  std::uint64_t sequence = 0;
  bool queued = false;
  {
    std::lock_guard lock(mu_);
    if (OpenSession* s = open_session(session_id);
        s != nullptr && (s->mirror == Mirror::NeedsSeed || s->mirror == Mirror::Seeding)) {
      // A seed is never dropped for room: there is at most one a session.
      Mirrored item{Command{}, prepared};
      queued = place(item, true) == Placed::Queued;
      start = std::exchange(pending_start_, std::nullopt);
      s = open_session(session_id);
      if (queued) {
        s->mirror = Mirror::Mirrored;
        s->seed_not_before = options_.clock->steady() + kReseedInterval;
        sequence = s->sequence;
        preparing_->count.fetch_add(1);
      } else {
        s->mirror = Mirror::NeedsSeed;
        wanted_.notify_waiters();
      }
    }
  }
  if (start) launch_start(std::move(*start));
  if (!queued) return false;
  log_debug(log_target::recovery, "[recovery] giving session {} to the service from its screen (sequence {})",
            session_id, sequence);
  // Made off every loop; the worker writes it where it stands in the queue.
  async::spawn_blocking([job = std::move(job), prepared, sequence, preparing = preparing_]() mutable {
    SeedScreen screen = job();
    Command command{SeedSession{prepared->session_id(), std::move(screen.serialized), screen.cols, screen.rows,
                                screen.cursor_row, screen.cursor_col, screen.cursor_visible, sequence}};
    std::string line = command_line(command);
    line.push_back('\n');
    prepared->set(std::move(line));
    preparing->count.fetch_sub(1);
    preparing->done.notify_waiters();
  });
  return true;
}

void RecoveryClient::seed_abandoned(std::string_view session_id) {
  std::lock_guard lock(mu_);
  OpenSession* s = open_session(session_id);
  if (s == nullptr || s->mirror != Mirror::Seeding) return;
  s->mirror = Mirror::NeedsSeed;
  s->seed_not_before = options_.clock->steady() + kReseedInterval;
  wanted_.notify_waiters();
}

RecoveryClient::SupervisorTurn RecoveryClient::supervisor_turn() {
  using Clock = std::chrono::steady_clock;
  SupervisorTurn turn;
  // Without a source of seeds there is nothing to give a service.
  if (!seed_source_) return turn;
  const auto now = options_.clock->steady();
  const auto wake_at = [&](Clock::time_point at) {
    const auto in = std::max<Clock::duration>(at - now, Clock::duration::zero());
    if (!turn.wake || in < *turn.wake) turn.wake = in;
  };
  if (auto* running = std::get_if<Running>(&slot_.service); running != nullptr && !live(running->worker)) {
    // A service that died while sessions are open is replaced: what it had
    // not written is given to the next one.
    if (!open_.empty()) service_gone(true);
  }
  // Sessions to be seeded, or that had a service which is gone.
  bool wants = false;
  int seeding = 0;
  for (const auto& [session_id, s] : open_) {
    wants = wants || s.mirror == Mirror::NeedsSeed || s.generation != 0;
    seeding += s.mirror == Mirror::Seeding;
  }
  if (std::holds_alternative<Idle>(slot_.service) && wants) {
    if (backoff_ready()) {
      turn.start = begin_start();
    } else {
      wake_at(*slot_.not_before);
    }
  }
  if (auto* running = std::get_if<Running>(&slot_.service)) turn.watch = running->worker;
  if (!std::holds_alternative<Starting>(slot_.service) && !turn.watch) return turn;
  int budget = seeds_at_once() - seeding - preparing_->count.load();
  for (auto& [session_id, s] : open_) {
    if (s.mirror != Mirror::NeedsSeed) continue;
    if (s.seed_not_before > now) {
      wake_at(s.seed_not_before);
    } else if (budget > 0) {
      s.mirror = Mirror::Seeding;
      turn.ask.push_back(session_id);
      --budget;
    }
  }
  turn.source = seed_source_;
  return turn;
}

asio::awaitable<void> RecoveryClient::supervise() {
  for (;;) {
    auto changed = changed_.prepare();
    auto wanted = wanted_.prepare();
    auto prepared = preparing_->done.prepare();
    SupervisorTurn turn;
    {
      std::lock_guard lock(mu_);
      if (shut_down()) co_return;
      turn = supervisor_turn();
    }
    if (turn.start) launch_start(std::move(*turn.start));
    for (std::string& session_id : turn.ask) turn.source(std::move(session_id));
    const auto nap = turn.wake.value_or(std::chrono::hours(1));
    if (turn.watch) {
      co_await (changed.wait() || wanted.wait() || prepared.wait() || async::sleep_for(nap) ||
                turn.watch->wait_exited());
    } else {
      co_await (changed.wait() || wanted.wait() || prepared.wait() || async::sleep_for(nap));
    }
  }
}

std::vector<std::string> RecoveryClient::sessions_wanting_seeds() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> ids;
  for (const auto& [session_id, s] : open_) {
    if (s.mirror == Mirror::NeedsSeed || s.mirror == Mirror::Seeding) ids.push_back(session_id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// ---------------------------------------------------------------- dropped mirrored commands

void RecoveryClient::count_drop(Drop why, std::uint64_t n) {
  bool start_reporter = false;
  {
    std::lock_guard lock(drops_mu_);
    std::uint64_t& count = why == Drop::Full ? dropped_full_ : dropped_no_service_;
    bool& announced = why == Drop::Full ? run_full_ : run_no_service_;
    if (!announced) {
      announced = true;
      if (why == Drop::Full) {
        log_warn(log_target::recovery, "recovery queue is full; dropping mirrored command");
      } else {
        log_warn(log_target::recovery, "no recovery service to take mirrored commands; dropping them");
      }
    }
    count += n;
    last_drop_ = std::chrono::steady_clock::now();
    start_reporter = !std::exchange(drop_reporter_running_, true);
  }
  if (!start_reporter) return;
  auto task = async::spawn(executor_, [this]() -> asio::awaitable<void> { co_await report_drops(); });
  std::lock_guard lock(drops_mu_);
  drop_reporter_ = std::move(task);
}

asio::awaitable<void> RecoveryClient::report_drops() {
  for (;;) {
    co_await async::sleep_for(kDropReportDelay);
    std::lock_guard lock(drops_mu_);
    if (const std::uint64_t n = std::exchange(dropped_full_, 0)) {
      log_warn(log_target::recovery, "recovery dropped {} mirrored commands on a full queue", n);
    }
    if (const std::uint64_t n = std::exchange(dropped_no_service_, 0)) {
      log_warn(log_target::recovery, "recovery dropped {} mirrored commands with no service to take them", n);
    }
    // The run ends with a second without a drop; the next drop starts another.
    if (!last_drop_ || std::chrono::steady_clock::now() - *last_drop_ >= kDropReportDelay) {
      run_full_ = false;
      run_no_service_ = false;
      drop_reporter_running_ = false;
      co_return;
    }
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
  if (queued.attempt == 1 || !queued.retry) co_return std::unexpected(std::move(failure));
  auto again = co_await queue_request(std::move(queued.command), 1);
  if (!again) co_return std::unexpected(std::move(again.error()));
  co_return co_await await_reply(std::move(*again));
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
    std::lock_guard lock(mu_);
    if (!shut_down()) {
      pending.epoch = next_epoch_++;
      OpenSession& s = open_[session_id];
      s = OpenSession{};
      s.start_epoch = pending.epoch;
      s.size = pending.size;
    }
  }
  Command command{StartSession{std::move(session_id), cols, rows, resume_from_disk}};
  auto queued = co_await queue_request(std::move(command), 0);
  if (queued) {
    queued->retry = false;  // a start that fails is made good by a seed
    std::lock_guard lock(mu_);
    if (OpenSession* s = open_session(pending.session_id); s != nullptr && s->start_epoch == pending.epoch) {
      s->generation = queued->handle->generation;
    }
    pending.queued.emplace(std::move(*queued));
  } else {
    pending.early = std::unexpected(std::move(queued.error()));
    start_failed(pending);
  }
  co_return pending;
}

void RecoveryClient::start_failed(const PendingStart& pending) {
  std::lock_guard lock(mu_);
  OpenSession* s = open_session(pending.session_id);
  // An end (or a newer start) that came meanwhile wins: no ghost entry.
  if (s == nullptr || s->start_epoch != pending.epoch || s->mirror != Mirror::Starting) return;
  s->mirror = Mirror::NeedsSeed;
  wanted_.notify_waiters();
}

asio::awaitable<std::expected<void, std::string>> RecoveryClient::finish_start_session(PendingStart pending) {
  using Result = std::expected<void, std::string>;
  if (!pending.queued) co_return std::move(pending.early);
  auto reply = co_await await_reply(std::move(*pending.queued));
  Result result;
  if (!reply) {
    result = Result(std::unexpect, reply.error());
  } else if (const auto* error = std::get_if<ErrorAnswer>(&reply->value)) {
    result = Result(std::unexpect, error->message);
  } else if (!std::holds_alternative<OkAnswer>(reply->value)) {
    result = Result(std::unexpect, fmt::format("unexpected recovery response to StartSession: {}", debug_text(*reply)));
  }
  if (!result) {
    start_failed(pending);
    co_return result;
  }
  std::lock_guard lock(mu_);
  if (OpenSession* s = open_session(pending.session_id);
      s != nullptr && s->start_epoch == pending.epoch && s->mirror == Mirror::Starting) {
    // Accepted by a service that has been replaced since: the new one is seeded.
    if (s->generation == slot_.generation) {
      s->mirror = Mirror::Mirrored;
    } else {
      s->mirror = Mirror::NeedsSeed;
      wanted_.notify_waiters();
    }
  }
  co_return result;
}

void RecoveryClient::mirror_output(std::string_view session_id, std::span<const std::uint8_t> bytes) {
  if (!os::is_safe_path_id(session_id)) {
    log_warn(log_target::recovery, "[recovery] dropping output for unsafe session id {}", debug_id(session_id));
    return;
  }
  if (!options_.sidecar) return;
  std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
  enqueue(Mirrored{Command{WriteOutput{std::string(session_id), std::move(data), 1}}, nullptr});
}

asio::awaitable<void> RecoveryClient::write_output(std::string session_id, std::span<const std::uint8_t> bytes) {
  mirror_output(session_id, bytes);
  co_return;
}

asio::awaitable<void> RecoveryClient::resize_session(std::string session_id, std::uint16_t cols, std::uint16_t rows) {
  if (!os::is_safe_path_id(session_id)) {
    log_warn(log_target::recovery, "[recovery] ignoring resize for unsafe session id {}", debug_id(session_id));
    co_return;
  }
  {
    std::lock_guard lock(mu_);
    if (OpenSession* s = open_session(session_id)) s->size = SessionSize{cols, rows};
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
    std::lock_guard lock(mu_);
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
  if (!reply) {
    // A service that cannot answer now (down, dying, in back-off): the file
    // is what it would have answered for a session it does not run.
    auto file = read_snapshot_file(options_.snapshot_dir, session_id);
    if (file) co_return file;
    co_return Result(std::unexpect, reply.error());
  }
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

// FlushAndShutdown to the worker's service, then its end; whether the service
// answered Ok.
asio::awaitable<bool> flush_and_stop(const WorkerHandle& worker) {
  auto channel = async::oneshot<Reply>();
  WorkerMessage message{Request{Command{FlushAndShutdown{}}, std::move(channel.first)}};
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

asio::awaitable<FlushOutcome> RecoveryClient::flush_and_shutdown() {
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
      outcome.flushed = co_await flush_and_stop(*worker);
      std::lock_guard lock(mu_);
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

asio::awaitable<std::map<std::string, SessionSize>> RecoveryClient::registered_sessions() {
  std::lock_guard lock(mu_);
  std::map<std::string, SessionSize> sessions;
  for (const auto& [session_id, s] : open_) sessions.emplace(session_id, s.size);
  co_return sessions;
}

std::size_t RecoveryClient::open_session_count() const {
  std::lock_guard lock(mu_);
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

asio::awaitable<FlushOutcome> flush_and_shutdown_within_bound(RecoveryClient* client,
                                                              std::chrono::steady_clock::duration bound,
                                                              bool stop_late) {
  if (client == nullptr) co_return FlushOutcome{};
  // The open sessions, for a flush that does not end in time.
  std::vector<std::string> open;
  for (const auto& [session_id, size] : co_await client->registered_sessions()) open.push_back(session_id);
  std::optional<FlushOutcome> outcome;
  auto flush = [&]() -> asio::awaitable<void> { outcome = co_await client->flush_and_shutdown(); };
  // Awaited outside the condition: inside it, this frame crashed (g++ 12).
  const bool ended = co_await async::with_timeout(flush(), bound);
  if (ended && outcome) co_return std::move(*outcome);
  if (stop_late) co_await client->stop_now();
  co_return FlushOutcome{false, false, std::move(open)};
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

void write_files_now(RecoveryClient* client) {
  if (client != nullptr) client->write_files_now();
}

void mirror_output(RecoveryClient* client, std::string_view session_id, std::span<const std::uint8_t> bytes) {
  if (client != nullptr) {
    client->mirror_output(session_id, bytes);
  } else if (!os::is_safe_path_id(session_id)) {
    log_warn(log_target::recovery, "[recovery] dropping output for unsafe session id {}", debug_id(session_id));
  }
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
