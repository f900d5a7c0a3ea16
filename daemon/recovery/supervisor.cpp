#include "daemon/recovery/client.h"
#include "daemon/recovery/client_internal.h"

#include <asio/experimental/awaitable_operators.hpp>

#include <algorithm>

// The supervising task: asks for the seeds that are due and replaces a
// service that died while sessions are open.

namespace orvel::daemon::recovery {

using namespace asio::experimental::awaitable_operators;
using detail::live;

RecoveryClient::SupervisorTurn RecoveryClient::supervisor_turn() {
  using Clock = std::chrono::steady_clock;
  SupervisorTurn turn;
  const auto now = options_.clock->steady();
  const auto wake_at = [&](Clock::time_point at) {
    const auto in = std::max<Clock::duration>(at - now, Clock::duration::zero());
    if (!turn.wake || in < *turn.wake) turn.wake = in;
  };
  if (auto* running = std::get_if<Running>(&slot_.service); running != nullptr && !live(running->worker)) {
    // Noticed as it dies (its life decides the back-off); replaced below when
    // sessions are open, what it had not written given to the next one.
    service_gone(true);
  }
  if (auto* running = std::get_if<Running>(&slot_.service)) turn.watch = running->worker;
  // Without a source of seeds there is nothing to give a service.
  if (!seed_source_) return turn;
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
      wake_at(*slot_.backoff.not_before());
    }
  }
  // Seeds go to a running service only (one being started gets them once it
  // has taken what waited for it).
  if (!turn.watch || !live(turn.watch)) return turn;
  seeds_.refill(now);
  int room = seeds_.room(seeding);
  if (room <= 0) return turn;  // woken as one is made or written
  if (!turn.watch->keeps_up(kSeedRoomShare)) {
    // The service is behind: no seed adds to it. Looked at again soon.
    if (std::any_of(open_.begin(), open_.end(), [](const auto& e) { return e.second.mirror == Mirror::NeedsSeed; })) {
      wake_at(now + kSeedRoomPoll);
    }
    return turn;
  }
  // Those due, longest waiting first.
  std::vector<std::pair<Clock::time_point, std::string_view>> due;
  for (auto& [session_id, s] : open_) {
    if (s.mirror != Mirror::NeedsSeed) continue;
    if (s.seeds.not_before > now) {
      wake_at(s.seeds.not_before);
    } else {
      due.emplace_back(s.wanted_since, session_id);
    }
  }
  if (due.empty()) return turn;
  if (const auto refilled = seeds_.spent_until(now)) {
    wake_at(*refilled);
    return turn;
  }
  std::sort(due.begin(), due.end());
  for (const auto& [since, session_id] : due) {
    if (room-- <= 0) break;
    if (mirror_event(*open_session(session_id), MirrorEvent::SeedAsked)) turn.ask.emplace_back(session_id);
  }
  turn.source = seed_source_;
  return turn;
}

asio::awaitable<void> RecoveryClient::supervise() {
  for (;;) {
    auto changed = changed_.prepare();
    auto wanted = wanted_.prepare();
    auto seeds = seeds_.in_flight()->changed.prepare();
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
      co_await (changed.wait() || wanted.wait() || seeds.wait() || async::sleep_for(nap) ||
                turn.watch->wait_exited());
    } else {
      co_await (changed.wait() || wanted.wait() || seeds.wait() || async::sleep_for(nap));
    }
  }
}

}  // namespace orvel::daemon::recovery
