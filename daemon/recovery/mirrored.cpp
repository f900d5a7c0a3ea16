#include "daemon/recovery/client.h"
#include "daemon/recovery/client_internal.h"

#include "daemon/log.h"
#include "os/path_id.h"

// Mirrored operations (output, resize, end): never waiting, placed on the
// running worker's queue or on the list of commands waiting for a service
// being started.

namespace orvel::daemon::recovery {

using detail::command_bytes;
using detail::debug_id;
using detail::live;
using detail::superseded_by_seed;

// ---------------------------------------------------------------- placing mirrored commands (under mu_)

bool RecoveryClient::keep_waiting(WorkerMessage& item, bool any_room) {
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
  for (WorkerMessage& item : slot_.waiting) {
    missed(session_of(item), MirrorEvent::Lost);
    if (auto* request = std::get_if<Request>(&item)) {
      request->reply.send(std::unexpected(std::string(kUnavailable)));
    } else if (!std::get<Mirrored>(item).seed) {
      ++dropped;
    }
  }
  if (dropped != 0) drops_.count(DropLog::Why::NoService, dropped);
  slot_.waiting.clear();
  slot_.waiting_bytes = 0;
}

RecoveryClient::Placement RecoveryClient::place(WorkerMessage& item, bool any_room) {
  // Looked up before `item` is moved away.
  OpenSession* const session = open_session(session_of(item));
  const auto superseded = [&] { return superseded_by_seed(item) && session != nullptr && waits_for_seed(session->mirror); };
  const auto queued_to = [&](WorkerHandle worker, std::uint64_t generation) {
    if (session != nullptr) session->generation = generation;
    return Placement{Placed::Queued, std::move(worker)};
  };
  if (superseded()) return {Placed::Superseded};
  for (;;) {
    if (auto* running = std::get_if<Running>(&slot_.service)) {
      if (live(running->worker)) {
        const WorkerHandle worker = running->worker;
        switch (worker->try_send(item, any_room)) {
          case Worker::Queued::Yes:
            return queued_to(worker, worker->generation);
          case Worker::Queued::Full:
            return {Placed::Full};
          case Worker::Queued::Closed:
            break;
        }
      }
      // It ended: the service is started again for this command.
      service_gone(true);
    }
    if (std::holds_alternative<Idle>(slot_.service)) {
      if (!backoff_ready()) return {Placed::NoService};
      pending_start_ = begin_start();
      // Its session's commands, too, may have gone with the last service.
      if (superseded()) return {Placed::Superseded};
    }
    if (std::holds_alternative<Starting>(slot_.service)) {
      if (!keep_waiting(item, any_room)) return {Placed::Full};
      return queued_to(nullptr, slot_.generation);
    }
    return {Placed::Gone};  // after the shutdown nothing more is mirrored
  }
}

void RecoveryClient::enqueue(Mirrored command) {
  Placed placed;
  std::optional<StartTicket> start;
  {
    std::lock_guard lock(mu_);
    // An open session's output takes its next number, whatever becomes of it.
    if (auto* output = std::get_if<WriteOutput>(&command.command.value)) {
      if (OpenSession* s = open_session(output->session_id)) output->sequence = ++s->sequence;
    }
    WorkerMessage item{std::move(command)};
    placed = place(item, false).placed;
    start = std::exchange(pending_start_, std::nullopt);
    if (placed == Placed::Full) missed(session_of(item), MirrorEvent::Missed);
    if (placed == Placed::NoService) missed(session_of(item), MirrorEvent::Lost);
  }
  if (start) launch_start(std::move(*start));
  if (placed == Placed::Full) drops_.count(DropLog::Why::Full);
  if (placed == Placed::NoService) drops_.count(DropLog::Why::NoService);
}

void RecoveryClient::enqueue_mirrored_command(Command command) {
  if (!options_.sidecar) return;
  enqueue(Mirrored{std::move(command), nullptr});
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
  if (!options_.sidecar) {
    // No service ever runs: its file (the daemon's own) goes with it.
    if (auto removed = remove_snapshot_file(options_.snapshot_dir, session_id); !removed) {
      log_warn(log_target::recovery, "[recovery] {}", removed.error());
    }
    co_return;
  }
  Placed placed;
  std::optional<StartTicket> start;
  {
    std::lock_guard lock(mu_);
    open_.erase(session_id);
    placed = queue_end(session_id);
    start = std::exchange(pending_start_, std::nullopt);
  }
  if (start) launch_start(std::move(*start));
  if (placed == Placed::NoService) drops_.count(DropLog::Why::NoService);
}

}  // namespace orvel::daemon::recovery
