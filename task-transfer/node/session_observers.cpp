#include "task-transfer/node/session_observers.h"

#include <algorithm>
#include <tuple>
#include <vector>

namespace orvel::transfer_node {

std::size_t SessionObserverTable::SlotHash::operator()(const Slot& s) const {
  // Each part hashed on its own: no joined text for two keys to share.
  std::size_t h = std::hash<std::string>{}(s.key.peer_id);
  for (const std::string* part : {&s.key.session_id, &s.lease}) {
    h ^= std::hash<std::string>{}(*part) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  }
  return h;
}

void SessionObserverTable::stop(const ObservationKey& key, Entry& entry) {
  if (!entry.relay) return;
  Relay relay = std::move(*entry.relay);
  entry.relay.reset();
  relay.controls.reset();
  if (relay.stop) relay.stop();
  if (relay.task) settling_.emplace_back(key, std::move(relay.task));
}

bool SessionObserverTable::register_pending(const ObservationKey& key, const std::string& lease) {
  if (unobserved(key, lease)) return false;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->first.key == key && !it->second.unobserved) {
      stop(key, it->second);
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  entries_.emplace(Slot{key, lease}, Entry{});
  return true;
}

bool SessionObserverTable::wanted(const ObservationKey& key, const std::string& lease) const {
  auto it = entries_.find(Slot{key, lease});
  return it != entries_.end() && !it->second.unobserved;
}

bool SessionObserverTable::unobserved(const ObservationKey& key, const std::string& lease) const {
  auto it = entries_.find(Slot{key, lease});
  return it != entries_.end() && it->second.unobserved;
}

std::vector<async::TaskHandle> SessionObserverTable::settling(const ObservationKey& key) {
  std::erase_if(settling_, [](const auto& s) { return s.second.finished(); });
  std::vector<async::TaskHandle> found;
  for (const auto& [k, task] : settling_) {
    if (k == key) found.push_back(task);
  }
  return found;
}

bool SessionObserverTable::activate(const ObservationKey& key, const std::string& lease, Relay relay) {
  auto it = entries_.find(Slot{key, lease});
  if (it == entries_.end() || it->second.unobserved) {
    relay.controls.reset();
    if (relay.stop) relay.stop();
    return false;
  }
  stop(key, it->second);
  it->second.relay.emplace(std::move(relay));
  return true;
}

void SessionObserverTable::unobserve(const ObservationKey& key, const std::string& lease, Clock::time_point now) {
  Entry& entry = entries_[Slot{key, lease}];
  stop(key, entry);
  entry.unobserved = true;
  entry.unobserved_at = now;
}

void SessionObserverTable::release_pending(const ObservationKey& key, const std::string& lease) {
  auto it = entries_.find(Slot{key, lease});
  if (it == entries_.end() || it->second.unobserved) return;
  stop(key, it->second);
  entries_.erase(it);
}

std::optional<ControlSender> SessionObserverTable::control_sender(const ObservationKey& key) const {
  for (const auto& [slot, entry] : entries_) {
    if (slot.key == key && !entry.unobserved && entry.relay && entry.relay->controls) return *entry.relay->controls;
  }
  return std::nullopt;
}

void SessionObserverTable::clear() {
  for (auto& [slot, entry] : entries_) {
    if (!entry.relay) continue;
    if (entry.relay->task) {
      entry.relay->task.abort();
    } else if (entry.relay->stop) {
      entry.relay->stop();
    }
  }
  for (auto& [key, task] : settling_) task.abort();
  entries_.clear();
  settling_.clear();
}

void SessionObserverTable::prune(Clock::time_point now, Clock::duration lifetime, std::size_t max) {
  std::erase_if(settling_, [](const auto& s) { return s.second.finished(); });
  std::erase_if(entries_, [&](const auto& item) {
    const Entry& e = item.second;
    return e.unobserved && (!e.unobserved_at || now - *e.unobserved_at > lifetime);
  });
  std::vector<const Slot*> tombstones;
  for (const auto& [slot, entry] : entries_) {
    if (entry.unobserved) tombstones.push_back(&slot);
  }
  if (tombstones.size() <= max) return;
  // The oldest go first; ties in a fixed order.
  auto order = [&](const Slot* s) {
    return std::tie(*entries_.at(*s).unobserved_at, s->key.peer_id, s->key.session_id, s->lease);
  };
  std::sort(tombstones.begin(), tombstones.end(), [&](const Slot* a, const Slot* b) { return order(a) < order(b); });
  std::vector<Slot> doomed;
  for (std::size_t i = 0; i < tombstones.size() - max; ++i) doomed.push_back(*tombstones[i]);
  for (const Slot& s : doomed) entries_.erase(s);
}

}  // namespace orvel::transfer_node
