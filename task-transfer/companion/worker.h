#pragma once

// The owner's scan worker: while peers observe a task's companion, one task
// per observed task scans it on the blocking pool every 500 ms (the interval
// counts from the end of a scan), materializes it when it changed and
// publishes the outcome as a frame on the task's frame channel, only when it
// differs from the frame published last. The latest frames of all workers
// together are kept within a node-wide byte budget (64 MiB, by
// retained_frame_estimate); a frame that would pass it is replaced by
// "retention_budget_exceeded", and the scan state forgets its fingerprint so
// the companion is published again once the budget allows. No failure ends a
// worker; setting its stop signal to true (or dropping it) does.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "os/async/watch.h"
#include "task-transfer/companion/materialize.h"
#include "task-transfer/protocol/server_frame.h"

namespace orvel::transfer_companion {

// The latest frame of a task (null: none yet), shared read-only by its streams.
using SharedFrame = std::shared_ptr<const transfer_protocol::ServerFrame>;

// One observed task: its frame channel and its worker's stop signal, shared
// by the node's scan registry, the worker and the task's streams.
struct CompanionScanEntry {
  CompanionScanEntry();
  async::WatchSender<SharedFrame> frames;
  async::WatchSender<bool> stop;
};

inline constexpr std::uint64_t kRetentionLimit = 67108864;
inline constexpr std::chrono::milliseconds kScanInterval{500};

struct ScanWorkerInputs {
  std::string database_path;
  std::string task_id;
  // The bytes the latest frames of all workers are taken to keep.
  std::shared_ptr<std::atomic<std::uint64_t>> retention;
  std::shared_ptr<MaterializationBudget> budget;
  std::shared_ptr<CompanionScanEntry> entry;
  std::chrono::milliseconds interval = kScanInterval;
  std::uint64_t retention_limit = kRetentionLimit;
};

// Runs until the entry's stop signal turns true.
asio::awaitable<void> run_companion_scan_worker(ScanWorkerInputs inputs);
// The same as a task of its own, not waited for.
void spawn_companion_scan_worker(const asio::any_io_executor& executor, ScanWorkerInputs inputs);

// Takes `estimate` bytes for a worker that holds `own` now: the new
// reservation, or nothing (counter unchanged) when the total would pass `limit`.
std::optional<std::uint64_t> reserve_retention(std::atomic<std::uint64_t>& counter, std::uint64_t own,
                                               std::uint64_t estimate, std::uint64_t limit);
// Gives a worker's reservation back.
void release_retention(std::atomic<std::uint64_t>& counter, std::uint64_t own);

}  // namespace orvel::transfer_companion
