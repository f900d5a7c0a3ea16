#include "daemon/recovery/client.h"
#include "daemon/recovery/client_internal.h"

#include <algorithm>

#include "daemon/log.h"

// Ended sessions whose EndSession a service may not have taken: kept until one
// is known to have taken it, sent again to the next service started, their
// files removed at the shutdown when none took it.

namespace orvel::daemon::recovery {

using detail::debug_id;

RecoveryClient::Placed RecoveryClient::queue_end(const std::string& session_id) {
  WorkerMessage item{Mirrored{Command{EndSession{session_id}}, nullptr}};
  const Placed placed = place(item, true).placed;
  Ended& end = ended_[session_id];
  end.generation = placed == Placed::Queued ? slot_.generation : 0;
  end.mark = ++next_mark_;
  if (ended_.size() > kEndedLimit) {
    // The oldest is forgotten (a service that answers no request for so many ends).
    auto oldest = std::min_element(ended_.begin(), ended_.end(),
                                   [](const auto& a, const auto& b) { return a.second.mark < b.second.mark; });
    ended_.erase(oldest);
  }
  return placed;
}

void RecoveryClient::resend_ends() {
  // Every service before this one is gone (or going): what it did not take
  // goes first to this one, before any request can ask for those sessions.
  for (auto& [session_id, end] : ended_) {
    // A seed of the id since (its next spawn starts from it) is not removed.
    if (seeded_.contains(session_id)) continue;
    WorkerMessage item{Mirrored{Command{EndSession{session_id}}, nullptr}};
    keep_waiting(item, true);
    end.generation = slot_.generation;
    end.mark = ++next_mark_;
  }
}

void RecoveryClient::ends_taken(std::uint64_t generation, std::uint64_t mark) {
  std::erase_if(ended_, [&](const auto& entry) {
    return entry.second.generation == generation && entry.second.mark < mark;
  });
}

std::expected<std::optional<Snapshot>, std::string> RecoveryClient::file_unless_ended(const std::string& session_id) {
  {
    std::lock_guard lock(mu_);
    if (ended_.contains(session_id) && !seeded_.contains(session_id)) return std::optional<Snapshot>{};
  }
  return read_snapshot_file(options_.snapshot_dir, session_id);
}

void RecoveryClient::remove_files_of_untaken_ends() {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu_);
    for (const auto& [session_id, end] : ended_) ids.push_back(session_id);
    ended_.clear();
  }
  for (const std::string& id : ids) {
    if (auto removed = remove_snapshot_file(options_.snapshot_dir, id); !removed) {
      log_warn(log_target::recovery, "[recovery] could not remove the file of ended session {}: {}", debug_id(id),
               removed.error());
    }
  }
}

}  // namespace orvel::daemon::recovery
