#include "daemon/recovery/client.h"
#include "daemon/recovery/client_internal.h"

#include <asio/experimental/awaitable_operators.hpp>

#include <algorithm>

// The supervising task: asks for the seeds that are due and replaces a
// service that died while sessions are open.

namespace orvel::daemon::recovery {

using namespace asio::experimental::awaitable_operators;
using detail::live;
using detail::seeds_at_once;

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
    } else if (budget > 0 && mirror_event(s, MirrorEvent::SeedAsked)) {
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


}  // namespace orvel::daemon::recovery
