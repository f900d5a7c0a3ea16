#pragma once

// Lazy expiry of the node's in-memory tables of pending entries. A handler
// about to use a table first drops what has lived `lifetime` or longer on the
// monotonic clock (now taken once per call); the caller holds the table's lock.
//
//   keyed:   key -> entry with a creation instant        (outgoing reservations)
//   grouped: group -> key -> item with instant and flag  (served artifacts)
//   set:     key -> set of texts

#include <chrono>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace orvel::transfer_stores {

using PendingClock = std::chrono::steady_clock;

// Removes the entries whose age is at least `lifetime`; their keys, in the
// table's order. `created(entry)` gives an entry's creation instant.
template <class Map, class Created>
std::vector<typename Map::key_type> expire_pending_entries(Map& table, PendingClock::duration lifetime,
                                                           Created created, PendingClock::time_point now = PendingClock::now()) {
  std::vector<typename Map::key_type> expired;
  for (const auto& [key, entry] : table) {
    if (now - created(entry) >= lifetime) expired.push_back(key);
  }
  for (const auto& key : expired) table.erase(key);
  return expired;
}

// One item of a grouped table.
struct PendingItem {
  std::string value;  // a file path, for the served artifacts
  PendingClock::time_point created;
  bool flag = false;  // a managed path, to be removed from disk by the caller
};
using PendingGroups = std::unordered_map<std::string, std::unordered_map<std::string, PendingItem>>;

// Removes expired items and the groups they leave empty; the values of the
// removed items whose flag is set.
inline std::vector<std::string> expire_pending_groups(PendingGroups& table, PendingClock::duration lifetime,
                                                      PendingClock::time_point now = PendingClock::now()) {
  std::vector<std::string> flagged;
  for (auto group = table.begin(); group != table.end();) {
    auto& items = group->second;
    for (auto item = items.begin(); item != items.end();) {
      if (now - item->second.created >= lifetime) {
        if (item->second.flag) flagged.push_back(item->second.value);
        item = items.erase(item);
      } else {
        ++item;
      }
    }
    group = items.empty() ? table.erase(group) : std::next(group);
  }
  return flagged;
}

// Removes the key's set; its members in no particular order (none for an absent key).
inline std::vector<std::string> take_pending_set(std::unordered_map<std::string, std::unordered_set<std::string>>& table,
                                                 const std::string& key) {
  auto node = table.extract(key);
  if (node.empty()) return {};
  return {node.mapped().begin(), node.mapped().end()};
}

}  // namespace orvel::transfer_stores
