#include "task-transfer/node/session_inputs.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace orvel::transfer_node {

SessionInputs::SessionInputs() : SessionInputs(Limits{}) {}

std::optional<std::string> SessionInputs::late(const Queue& queue, const InputOrder& order,
                                               std::string_view session) const {
  const bool left_run = std::find(queue.left_runs.begin(), queue.left_runs.end(), order.run) != queue.left_runs.end();
  const bool behind = queue.run == order.run && order.sequence <= queue.last;
  if (!left_run && !behind) return std::nullopt;
  return fmt::format("input {} to session {} came after a later one: not run out of order", order.sequence, session);
}

void SessionInputs::forget_idle(Clock::time_point now) {
  for (auto it = queues_.begin(); it != queues_.end();) {
    const Queue& q = it->second;
    if (q.inputs.empty() && !q.writing && now - q.active > limits_.forget_after) {
      if (--sessions_of_peer_[it->first.first] == 0) sessions_of_peer_.erase(it->first.first);
      it = queues_.erase(it);
    } else {
      ++it;
    }
  }
}

namespace {

std::size_t weight_of(const PeerTerminalControl& control) {
  const auto* input = std::get_if<PeerTerminalControl::Input>(&control.value);
  return SessionInputs::kKeyWeight + (input ? input->data.size() : 0);
}

}  // namespace

std::optional<std::string> SessionInputs::full(const Key& key, bool new_session, std::size_t weight,
                                               Clock::time_point now) {
  const auto& [peer, session] = key;
  const auto count = [](const std::map<std::string, std::size_t>& of, const std::string& p) {
    auto it = of.find(p);
    return it == of.end() ? std::size_t{0} : it->second;
  };
  if (new_session) {
    if (queues_.size() >= limits_.sessions || count(sessions_of_peer_, peer) >= limits_.sessions_per_peer) {
      forget_idle(now);
    }
    if (queues_.size() >= limits_.sessions) {
      return fmt::format("input sessions are full (maximum {})", limits_.sessions);
    }
    if (count(sessions_of_peer_, peer) >= limits_.sessions_per_peer) {
      return fmt::format("input sessions of peer {} are at its share (maximum {})", peer, limits_.sessions_per_peer);
    }
  }
  const std::size_t in_session = new_session ? 0 : queues_.at(key).weight;
  if (in_session + weight > limits_.per_session) {
    return fmt::format("input queue of session {} is full (maximum {} bytes)", session, limits_.per_session);
  }
  if (count(queued_of_peer_, peer) + weight > limits_.per_peer) {
    return fmt::format("inputs queued for peer {} are at its share (maximum {} bytes)", peer, limits_.per_peer);
  }
  if (queued_ + weight > limits_.total) {
    return fmt::format("input queues are full (maximum {} bytes)", limits_.total);
  }
  return std::nullopt;
}

SessionInputs::Offered SessionInputs::offer(const Key& key, const std::optional<InputOrder>& order, Input& input,
                                            Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = queues_.find(key);
  if (it != queues_.end() && order) {
    if (auto refusal = late(it->second, *order, key.second)) return {Verdict::Late, std::move(*refusal)};
  }
  const std::size_t weight = weight_of(input.control);
  if (auto refusal = full(key, it == queues_.end(), weight, now)) return {Verdict::Full, std::move(*refusal)};
  if (it == queues_.end()) {
    it = queues_.emplace(key, Queue{}).first;
    ++sessions_of_peer_[key.first];
  }
  Queue& q = it->second;
  if (order) {
    if (q.run && *q.run != order->run) {
      q.left_runs.push_back(std::move(*q.run));
      if (q.left_runs.size() > limits_.runs_remembered) q.left_runs.pop_front();
    }
    q.run = order->run;
    q.last = order->sequence;
  }
  q.active = now;
  q.inputs.push_back(std::move(input));
  q.weight += weight;
  queued_ += weight;
  queued_of_peer_[key.first] += weight;
  Offered offered;
  offered.start_writer = !std::exchange(q.writing, true);
  if (!offered.start_writer) q.arrived->notify_one();
  return offered;
}

void SessionInputs::left(const Key& key, std::size_t weight) {
  if (weight == 0) return;
  queued_ -= weight;
  queues_.at(key).weight -= weight;
  auto it = queued_of_peer_.find(key.first);
  if ((it->second -= weight) == 0) queued_of_peer_.erase(it);
}

std::optional<SessionInputs::Input> SessionInputs::next(const Key& key) { return pop(key, true); }

std::optional<SessionInputs::Input> SessionInputs::take(const Key& key) { return pop(key, false); }

async::Notify& SessionInputs::arrivals(const Key& key) {
  std::lock_guard lock(mu_);
  return *queues_.at(key).arrived;
}

std::optional<SessionInputs::Input> SessionInputs::pop(const Key& key, bool end_when_empty) {
  std::optional<Input> taken;
  {
    std::lock_guard lock(mu_);
    auto it = queues_.find(key);
    if (it == queues_.end()) return std::nullopt;
    Queue& q = it->second;
    if (q.inputs.empty()) {
      if (end_when_empty) q.writing = false;
      return std::nullopt;
    }
    taken.emplace(std::move(q.inputs.front()));
    q.inputs.pop_front();
    left(key, weight_of(taken->control));
  }
  room_.notify_waiters();
  return taken;
}

void SessionInputs::abandon(const Key& key, const TransferError& why) {
  std::deque<Input> dropped;
  {
    std::lock_guard lock(mu_);
    auto it = queues_.find(key);
    if (it == queues_.end()) return;
    dropped.swap(it->second.inputs);
    it->second.writing = false;
    left(key, it->second.weight);
  }
  for (Input& input : dropped) {
    if (input.ran) input.ran->send(std::unexpected(why));
  }
  room_.notify_waiters();
}

std::size_t SessionInputs::queued() const {
  std::lock_guard lock(mu_);
  return queued_;
}

std::size_t SessionInputs::sessions() const {
  std::lock_guard lock(mu_);
  return queues_.size();
}

}  // namespace orvel::transfer_node
