#include "daemon/session/terminal_perf.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>

#include <fmt/format.h>

#include "daemon/log.h"
#include "os/async/task.h"

namespace orvel::daemon::session {
namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t wall_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

TerminalPerfRecord make_record(const StageDescription& description, Clock::duration duration, PerfEvent event) {
  return TerminalPerfRecord{description, std::chrono::duration_cast<std::chrono::nanoseconds>(duration), event};
}

}  // namespace

std::string_view perf_event_name(PerfEvent event) {
  switch (event) {
    case PerfEvent::Stall: return "stall";
    case PerfEvent::Recovered: return "recovered";
    case PerfEvent::Gap: return "gap";
    case PerfEvent::Lag: return "lag";
  }
  return "stall";
}

StageGuard::StageGuard(StageGuard&& other) noexcept
    : tracker_(std::exchange(other.tracker_, nullptr)), id_(other.id_) {}

StageGuard& StageGuard::operator=(StageGuard&& other) noexcept {
  if (this != &other) {
    finish();
    tracker_ = std::exchange(other.tracker_, nullptr);
    id_ = other.id_;
  }
  return *this;
}

std::chrono::nanoseconds StageGuard::finish() {
  StageTracker* tracker = std::exchange(tracker_, nullptr);
  if (tracker == nullptr) return {};
  auto finished = tracker->finish(id_, Clock::now());
  emit_perf_records(finished.records);
  return finished.duration;
}

StageGuard StageTracker::begin(StageDescription description, Clock::time_point start) {
  std::lock_guard lock(mu_);
  std::uint32_t index;
  if (!free_.empty()) {
    index = free_.back();
    free_.pop_back();
  } else {
    index = static_cast<std::uint32_t>(slots_.size());
    slots_.emplace_back();
  }
  Slot& slot = slots_[index];
  slot.used = true;
  ++slot.generation;
  slot.running.description = std::move(description);
  slot.running.start = start;
  slot.running.last_stall.reset();
  return StageGuard(this, (static_cast<std::uint64_t>(index) << 32) | slot.generation);
}

StageTracker::Finished StageTracker::finish(std::uint64_t id, Clock::time_point now) {
  Finished out;
  std::lock_guard lock(mu_);
  const auto index = static_cast<std::uint32_t>(id >> 32);
  if (index >= slots_.size()) return out;
  Slot& slot = slots_[index];
  if (!slot.used || slot.generation != static_cast<std::uint32_t>(id)) return out;
  const Running& stage = slot.running;
  out.duration = std::chrono::duration_cast<std::chrono::nanoseconds>(
      now > stage.start ? now - stage.start : Clock::duration::zero());
  if (out.duration >= kStallAfter) {
    if (!stage.last_stall) out.records.push_back(make_record(stage.description, out.duration, PerfEvent::Stall));
    out.records.push_back(make_record(stage.description, out.duration, PerfEvent::Recovered));
  }
  slot.used = false;
  free_.push_back(index);
  return out;
}

std::vector<TerminalPerfRecord> StageTracker::scan(Clock::time_point now) {
  std::vector<TerminalPerfRecord> out;
  std::lock_guard lock(mu_);
  for (Slot& slot : slots_) {
    if (!slot.used) continue;
    Running& stage = slot.running;
    if (now - stage.start < kStallAfter) continue;
    if (stage.last_stall && now - *stage.last_stall < kRepeatAfter) continue;
    stage.last_stall = now;
    out.push_back(make_record(stage.description, now - stage.start, PerfEvent::Stall));
  }
  return out;
}

std::size_t StageTracker::running() {
  std::lock_guard lock(mu_);
  return slots_.size() - free_.size();
}

StageTracker& perf_tracker() {
  static StageTracker* tracker = new StageTracker;
  return *tracker;
}

std::string format_perf_record(const TerminalPerfRecord& r, std::uint64_t at_ms) {
  const StageDescription& d = r.description;
  std::string out = fmt::format(
      "terminal_perf at_ms={} component={} session_id={} stage={} event={} duration_ms={} chunk={} bytes={}", at_ms,
      d.component, d.session_id, d.stage, perf_event_name(r.event),
      std::chrono::duration_cast<std::chrono::milliseconds>(r.duration).count(), d.chunk, d.bytes);
  if (d.task_id) out += fmt::format(" task_id={}", *d.task_id);
  if (d.pending_chunks) out += fmt::format(" pending_chunks={}", *d.pending_chunks);
  if (d.pending_bytes) out += fmt::format(" pending_bytes={}", *d.pending_bytes);
  if (d.queue_available) out += fmt::format(" queue_available={}", *d.queue_available);
  if (d.queue_capacity) out += fmt::format(" queue_capacity={}", *d.queue_capacity);
  if (d.prior_stage) out += fmt::format(" prior_stage={}", *d.prior_stage);
  return out;
}

void emit_perf_record(const TerminalPerfRecord& record) {
  const std::uint64_t at = wall_ms();
  if (!log_enabled(LogLevel::Warn, kTerminalPerfLogTarget)) return;
  log_warn(kTerminalPerfLogTarget, "{}", format_perf_record(record, at));
}

void emit_perf_records(const std::vector<TerminalPerfRecord>& records) {
  for (const auto& r : records) emit_perf_record(r);
}

void emit_gap_record(StageDescription description, std::chrono::nanoseconds duration) {
  emit_perf_record(TerminalPerfRecord{std::move(description), duration, PerfEvent::Gap});
}

void start_terminal_perf_monitor(const asio::any_io_executor& executor) {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return;
  async::spawn(executor, []() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = Clock::now();
    for (;;) {
      emit_perf_records(perf_tracker().scan(Clock::now()));
      // Missed ticks are skipped, not made up.
      next += std::chrono::milliseconds(250);
      const auto now = Clock::now();
      while (next <= now) next += std::chrono::milliseconds(250);
      timer.expires_at(next);
      co_await timer.async_wait(asio::use_awaitable);
    }
  });
}

}  // namespace orvel::daemon::session
