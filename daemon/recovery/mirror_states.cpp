#include "daemon/recovery/client.h"
#include "daemon/recovery/client_internal.h"

#include <algorithm>

#include "daemon/log.h"
#include "os/async/blocking.h"

// Each open session's mirror state (how much of it the service has) and the
// seeds that make a session whole again.

namespace orvel::daemon::recovery {

std::optional<Mirror> mirror_after(Mirror from, MirrorEvent event) {
  using enum Mirror;
  using E = MirrorEvent;
  // Rows: the state a session is in; a cell left out: the event is ignored there.
  switch (from) {
    case Starting:
      if (event == E::StartAccepted) return Mirrored;
      if (event == E::StartFailed || event == E::Missed || event == E::Lost) return NeedsSeed;
      break;
    case Mirrored:
      if (event == E::Missed || event == E::Lost) return NeedsSeed;
      break;
    case NeedsSeed:
      if (event == E::SeedAsked) return Seeding;
      if (event == E::SeedQueued) return Mirrored;
      if (event == E::SeedRefused) return NeedsSeed;
      break;
    case Seeding:
      if (event == E::SeedQueued) return Mirrored;
      if (event == E::SeedRefused || event == E::SeedAbandoned) return NeedsSeed;
      break;
  }
  return std::nullopt;
}

void SeedPacing::missed(MirrorEvent why, Clock::time_point now) {
  if (!last) return;  // never seeded: at once
  if (why == MirrorEvent::Missed) {
    // Overflowing again soon after its seed doubles the wait; a quiet spell starts over.
    delay = now - *last < kSeedQuiet ? std::clamp<Clock::duration>(2 * delay, kReseedInterval, kMaxReseedDelay)
                                     : Clock::duration(kReseedInterval);
    not_before = *last + delay;
  } else {
    not_before = std::max(not_before, *last + kReseedInterval);
  }
}

std::string_view mirror_name(Mirror mirror) {
  static constexpr std::string_view names[] = {"starting", "mirrored", "needs seed", "seeding"};
  return names[static_cast<int>(mirror)];
}

std::string_view mirror_event_name(MirrorEvent event) {
  static constexpr std::string_view names[] = {"start accepted", "start failed", "missed",         "lost",
                                               "seed asked",     "seed queued",  "seed refused", "seed abandoned"};
  return names[static_cast<int>(event)];
}

bool RecoveryClient::mirror_event(OpenSession& s, MirrorEvent event) {
  const std::optional<Mirror> next = mirror_after(s.mirror, event);
  if (!next) return false;
  const Mirror before = std::exchange(s.mirror, *next);
  const auto now = options_.clock->steady();
  switch (event) {
    case MirrorEvent::SeedQueued:
      s.seeds.seeded(now);
      break;
    case MirrorEvent::SeedAbandoned:
      s.seeds.abandoned(now);
      break;
    case MirrorEvent::Missed:
    case MirrorEvent::Lost:
      s.seeds.missed(event, now);
      break;
    default:
      break;
  }
  if (s.mirror == Mirror::NeedsSeed) {
    if (before != Mirror::NeedsSeed && before != Mirror::Seeding) s.wanted_since = now;
    wanted_.notify_waiters();
  }
  return true;
}

RecoveryClient::OpenSession* RecoveryClient::open_session(std::string_view session_id) {
  auto it = open_.find(std::string(session_id));
  return it == open_.end() ? nullptr : &it->second;
}

void RecoveryClient::missed(std::string_view session_id, MirrorEvent why) {
  if (OpenSession* s = open_session(session_id)) mirror_event(*s, why);
}

void RecoveryClient::lost_service(std::uint64_t generation) {
  // What it held of its sessions went with it (its queue, what it had not
  // written): they are to be seeded.
  for (auto& [session_id, s] : open_) {
    if (s.generation == generation) mirror_event(s, MirrorEvent::Lost);
  }
}

void RecoveryClient::start_failed(const PendingStart& pending) {
  std::lock_guard lock(mu_);
  OpenSession* s = open_session(pending.session_id);
  // An end (or a newer start) that came meanwhile wins: no ghost entry.
  if (s == nullptr || s->start_epoch != pending.epoch) return;
  mirror_event(*s, MirrorEvent::StartFailed);
}

void RecoveryClient::start_answered(const PendingStart& pending) {
  std::lock_guard lock(mu_);
  OpenSession* s = open_session(pending.session_id);
  if (s == nullptr || s->start_epoch != pending.epoch) return;
  // Accepted by a service that has been replaced since: the new one is seeded.
  mirror_event(*s, s->generation == slot_.generation ? MirrorEvent::StartAccepted : MirrorEvent::StartFailed);
}

// ---------------------------------------------------------------- seeds

void RecoveryClient::set_seed_source(std::function<void(std::string)> source) {
  std::lock_guard lock(mu_);
  seed_source_ = std::move(source);
  wanted_.notify_waiters();
}

bool RecoveryClient::enqueue_seed(std::string_view session_id, SeedJob job) {
  auto prepared = std::make_shared<PreparedSeed>(std::string(session_id), seeds_.in_flight());
  std::optional<StartTicket> start;
  std::uint64_t sequence = 0;
  bool queued = false;
  {
    std::lock_guard lock(mu_);
    if (OpenSession* s = open_session(session_id); s != nullptr && mirror_after(s->mirror, MirrorEvent::SeedQueued)) {
      // A seed is never dropped for room: there is at most one a session.
      WorkerMessage item{Mirrored{Command{}, prepared}};
      queued = place(item, true).placed == Placed::Queued;
      start = std::exchange(pending_start_, std::nullopt);
      s = open_session(session_id);
      mirror_event(*s, queued ? MirrorEvent::SeedQueued : MirrorEvent::SeedRefused);
      if (queued) sequence = s->sequence;
    }
  }
  if (start) launch_start(std::move(*start));
  if (!queued) return false;
  log_debug(log_target::recovery, "[recovery] giving session {} to the service from its screen (sequence {})",
            session_id, sequence);
  // Made off every loop; the worker writes it where it stands in the queue.
  async::spawn_blocking([job = std::move(job), prepared, sequence]() mutable {
    SeedScreen screen = job();
    Command command{SeedSession{prepared->session_id(), std::move(screen.serialized), screen.cols, screen.rows,
                                screen.cursor_row, screen.cursor_col, screen.cursor_visible, sequence}};
    std::string line = command_line(command);
    line.push_back('\n');
    prepared->set(std::move(line));
  });
  return true;
}

void RecoveryClient::seed_abandoned(std::string_view session_id) {
  std::lock_guard lock(mu_);
  if (OpenSession* s = open_session(session_id)) mirror_event(*s, MirrorEvent::SeedAbandoned);
}

std::vector<std::string> RecoveryClient::sessions_wanting_seeds() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> ids;
  for (const auto& [session_id, s] : open_) {
    if (waits_for_seed(s.mirror)) ids.push_back(session_id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace orvel::daemon::recovery
