#pragma once

// Terminal performance records: the stages of the output path (reading the PTY,
// mirroring, status detection, recovery writes, subscriber writes, snapshots)
// are registered while they run; one taking 500 ms or more yields a "stall"
// record (again every 10 s while it runs) and a "recovered" one when it ends.
// "gap" records come from the output task (a pause in the PTY's output) and
// "lag" records from the fan-out (a mailbox that overflowed).
//
// A record is one warning line of target orvel_daemon::terminal_perf:
//   terminal_perf at_ms=.. component=daemon session_id=s1 stage=mirror_output
//   event=stall duration_ms=512 chunk=3 bytes=4096 [task_id= pending_chunks=
//   pending_bytes= queue_available= queue_capacity= prior_stage=]
//
//   auto stage = begin_stage(StageDescription{.session_id = id, .stage = "mirror_output",
//                                             .chunk = n, .bytes = len});
//   ... work ...
//   stage.finish();   // or let it go out of scope
//
// Thread-safe; the tracker's lock is held only to insert, remove or scan.

#include <asio/any_io_executor.hpp>

#include <chrono>
#include <mutex>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::daemon::session {

inline constexpr std::string_view kTerminalPerfLogTarget = "orvel_daemon::terminal_perf";

enum class PerfEvent : std::uint8_t { Stall, Recovered, Gap, Lag };
std::string_view perf_event_name(PerfEvent event);

// A stage as its caller describes it when it begins.
struct StageDescription {
  std::optional<std::uint64_t> pending_chunks{};
  std::optional<std::uint64_t> pending_bytes{};
  std::optional<std::uint64_t> queue_available{};
  std::optional<std::uint64_t> queue_capacity{};
  std::string session_id{};
  std::optional<std::string> task_id{};
  std::string_view component = "daemon";
  std::string_view stage;
  std::uint64_t chunk = 0;
  std::uint64_t bytes = 0;
  std::optional<std::string_view> prior_stage{};
};

struct TerminalPerfRecord {
  StageDescription description;
  std::chrono::nanoseconds duration{0};
  PerfEvent event = PerfEvent::Stall;
};

inline constexpr auto kStallAfter = std::chrono::milliseconds(500);
inline constexpr auto kRepeatAfter = std::chrono::seconds(10);

class StageTracker;

// Finishes its stage once: by finish() or when it goes out of scope.
class StageGuard {
 public:
  StageGuard() = default;
  StageGuard(StageGuard&& other) noexcept;
  StageGuard& operator=(StageGuard&& other) noexcept;
  ~StageGuard() { finish(); }
  // The stage's duration (0 when it was not open).
  std::chrono::nanoseconds finish();
  std::uint64_t id() const { return id_; }

 private:
  friend class StageTracker;
  StageGuard(StageTracker* tracker, std::uint64_t id) : tracker_(tracker), id_(id) {}
  StageTracker* tracker_ = nullptr;
  std::uint64_t id_ = 0;
};

class StageTracker {
 public:
  StageGuard begin(StageDescription description,
                   std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now());
  // Unregisters the stage: its duration and its records (for the caller to
  // emit after the lock is released).
  struct Finished {
    std::chrono::nanoseconds duration{0};
    std::vector<TerminalPerfRecord> records;
  };
  Finished finish(std::uint64_t id, std::chrono::steady_clock::time_point now);
  // The "stall" records due at `now`.
  std::vector<TerminalPerfRecord> scan(std::chrono::steady_clock::time_point now);
  std::size_t running();

 private:
  struct Running {
    StageDescription description;
    std::chrono::steady_clock::time_point start;
    std::optional<std::chrono::steady_clock::time_point> last_stall;
  };
  // Slots are reused, so a warm tracker allocates nothing: an id is the slot's
  // index (high half) and its use count (low half).
  struct Slot {
    bool used = false;
    std::uint32_t generation = 0;
    Running running;
  };
  std::mutex mu_;
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> free_;
};

// The process-wide tracker.
StageTracker& perf_tracker();
inline StageGuard begin_stage(StageDescription description) { return perf_tracker().begin(std::move(description)); }

// "terminal_perf at_ms=... ..." (see the header comment).
std::string format_perf_record(const TerminalPerfRecord& record, std::uint64_t at_ms);
// One warning record (built only when warnings are enabled for the target).
void emit_perf_record(const TerminalPerfRecord& record);
void emit_perf_records(const std::vector<TerminalPerfRecord>& records);
void emit_gap_record(StageDescription description, std::chrono::nanoseconds duration);

// Starts the monitor task (every 250 ms) on the executor; once per process.
void start_terminal_perf_monitor(const asio::any_io_executor& executor);

}  // namespace orvel::daemon::session
