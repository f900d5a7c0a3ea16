#include "daemon/recovery/ended_sessions.h"

#include <algorithm>

#include "daemon/log.h"
#include "daemon/recovery/client.h"
#include "daemon/recovery/client_internal.h"

namespace orvel::daemon::recovery {

using detail::debug_id;

void EndedSessions::ended(const std::string& session_id, std::uint64_t generation) {
  ends_[session_id] = End{generation, ++next_mark_};
  if (ends_.size() > kLimit) {
    auto oldest = std::min_element(ends_.begin(), ends_.end(),
                                   [](const auto& a, const auto& b) { return a.second.mark < b.second.mark; });
    ends_.erase(oldest);
  }
}

void EndedSessions::taken(std::uint64_t generation, std::uint64_t mark) {
  std::erase_if(ends_, [&](const auto& entry) {
    return entry.second.generation == generation && entry.second.mark < mark;
  });
}

std::vector<std::string> EndedSessions::take_all() {
  std::vector<std::string> ids;
  ids.reserve(ends_.size());
  for (const auto& [session_id, end] : ends_) ids.push_back(session_id);
  ends_.clear();
  return ids;
}

// ---------------------------------------------------------------- the client's ends

RecoveryClient::Placed RecoveryClient::queue_end(const std::string& session_id) {
  WorkerMessage item{Mirrored{Command{EndSession{session_id}}, nullptr}};
  const Placed placed = place(item, true).placed;
  ended_.ended(session_id, placed == Placed::Queued ? slot_.generation : 0);
  return placed;
}

void RecoveryClient::resend_ends() {
  // Every service before this one is gone (or going): what it did not take
  // goes first to this one, before any request can ask for those sessions. A
  // seed of the id since (its next spawn starts from it) is not removed.
  const auto seeded = [this](const std::string& session_id) { return seeded_.contains(session_id); };
  for (std::string& session_id : ended_.resend_to(slot_.generation, seeded)) {
    WorkerMessage item{Mirrored{Command{EndSession{std::move(session_id)}}, nullptr}};
    keep_waiting(item, true);
  }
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
    ids = ended_.take_all();
  }
  for (const std::string& id : ids) {
    if (auto removed = remove_snapshot_file(options_.snapshot_dir, id); !removed) {
      log_warn(log_target::recovery, "[recovery] could not remove the file of ended session {}: {}", debug_id(id),
               removed.error());
    }
  }
}

}  // namespace orvel::daemon::recovery
