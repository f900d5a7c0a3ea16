#include "task-transfer/companion/worker.h"

#include <limits>
#include <utility>

#include "os/async/blocking.h"
#include "os/async/task.h"
#include "task-transfer/companion/scan.h"

namespace orvel::transfer_companion {

namespace {

using transfer_protocol::ServerFrame;

// What one scan job gives back.
struct ScanOutcome {
  std::optional<ServerFrame> frame;
  std::uint64_t estimate = 0;
};

}  // namespace

CompanionScanEntry::CompanionScanEntry()
    : frames(async::watch<SharedFrame>(nullptr).first), stop(async::watch<bool>(false).first) {}

std::optional<std::uint64_t> reserve_retention(std::atomic<std::uint64_t>& counter, std::uint64_t own,
                                               std::uint64_t estimate, std::uint64_t limit) {
  std::uint64_t total = counter.load();
  for (;;) {
    const std::uint64_t others = total > own ? total - own : 0;
    const std::uint64_t wanted =
        estimate > std::numeric_limits<std::uint64_t>::max() - others ? std::numeric_limits<std::uint64_t>::max()
                                                                       : others + estimate;
    if (wanted > limit) return std::nullopt;
    if (counter.compare_exchange_weak(total, wanted)) return estimate;
  }
}

void release_retention(std::atomic<std::uint64_t>& counter, std::uint64_t own) {
  std::uint64_t total = counter.load();
  while (!counter.compare_exchange_weak(total, total > own ? total - own : 0)) {
  }
}

asio::awaitable<void> run_companion_scan_worker(ScanWorkerInputs in) {
  auto stop = in.entry->stop.subscribe();
  auto scan = std::make_shared<TaskScan>(TaskScan{new_companion_scan_state(in.budget), std::nullopt});
  std::shared_ptr<ServerFrame> last;  // published as a SharedFrame
  std::uint64_t own = 0;
  for (;;) {
    // The job owns what it works on: a worker stopped meanwhile leaves it nothing dangling.
    auto job = [scan, database = in.database_path, task = in.task_id]() -> std::optional<ScanOutcome> {
      try {
        ScanOutcome out{materialize_task_companion(*scan, database, task), 0};
        if (out.frame) out.estimate = retained_frame_estimate(*out.frame);
        return out;
      } catch (const std::exception&) {  // out of memory: this round fails, not the node
        return std::nullopt;
      }
    };
    std::optional<ScanOutcome> done = co_await async::run_blocking(std::move(job));
    if (!done) {
      scan = std::make_shared<TaskScan>(TaskScan{new_companion_scan_state(in.budget), std::nullopt});
      done = ScanOutcome{scan_worker_failed_frame(in.task_id), 0};
    }
    ScanOutcome& outcome = *done;
    if (outcome.frame) {
      auto reserved = reserve_retention(*in.retention, own, outcome.estimate, in.retention_limit);
      if (reserved) {
        own = *reserved;
      } else {
        outcome.frame = retention_budget_exceeded_frame(in.task_id);
        // Materialized again (and published) once the budget allows.
        scan->state.forget();
      }
      if (!last || *last != *outcome.frame) {
        auto replaced = std::exchange(last, std::make_shared<ServerFrame>(std::move(*outcome.frame)));
        in.entry->frames.send(last);
        // No stream still seals the replaced frame: its asset texts serve
        // the next materialization.
        if (replaced && replaced.use_count() == 1 && in.budget) {
          if (auto* snapshot = std::get_if<ServerFrame::CompanionSnapshot>(&replaced->value)) {
            in.budget->keep_texts(std::move(snapshot->assets));
          }
        }
      }
    }
    const std::optional<bool> changed = co_await async::with_deadline(stop.changed(), in.interval);
    if (!changed) continue;               // the interval passed
    if (!*changed) break;                 // the signal is gone
    if (stop.borrow_and_update()) break;  // stopped; false: scan again at once
  }
  release_retention(*in.retention, own);
}

void spawn_companion_scan_worker(const asio::any_io_executor& executor, ScanWorkerInputs inputs) {
  async::spawn(executor, run_companion_scan_worker(std::move(inputs)));
}

}  // namespace orvel::transfer_companion
