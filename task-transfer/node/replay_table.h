#pragma once

// The replay keys of the authenticated peer requests accepted within their
// window, each with the time its window ends and whether its record is on
// disk. Ordered by that time as well, so dropping what has expired costs only
// what goes, however full the table is; counted by requester (the key's text
// up to its first line feed), so that one peer's share can be bounded. The
// caller holds the table's lock.

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "task-transfer/stores/replay_stores.h"

namespace orvel::transfer_node {

class ReplayTable {
 public:
  ReplayTable() = default;
  explicit ReplayTable(transfer_stores::AuthenticatedRequestTable loaded) {
    for (auto& [key, entry] : loaded) insert(key, entry.expires_at_unix_ms, entry.persisted);
  }
  ReplayTable(const ReplayTable&) = delete;
  ReplayTable& operator=(const ReplayTable&) = delete;
  ReplayTable(ReplayTable&&) = default;
  ReplayTable& operator=(ReplayTable&&) = default;

  std::size_t size() const { return entries_.size(); }
  // The entries of one requester.
  std::size_t held_by(const std::string& requester) const {
    auto found = by_requester_.find(requester);
    return found == by_requester_.end() ? 0 : found->second;
  }
  bool contains(const std::string& key) const { return entries_.contains(key); }

  // Removes the entries whose window ended before `now`; the keys of those
  // whose record is on disk.
  std::vector<std::string> expire(std::uint64_t now) {
    std::vector<std::string> persisted;
    while (!by_expiry_.empty() && by_expiry_.begin()->first < now) {
      auto it = entries_.find(*by_expiry_.begin()->second);
      by_expiry_.erase(by_expiry_.begin());
      if (it->second.persisted) persisted.push_back(it->first);
      release(it->first);
      entries_.erase(it);
    }
    return persisted;
  }

  // The caller has checked that the key is absent.
  void insert(const std::string& key, std::uint64_t expires_at_unix_ms, bool persisted) {
    auto [it, added] = entries_.emplace(key, transfer_stores::AuthenticatedRequestEntry{expires_at_unix_ms, persisted});
    if (!added) return;
    by_expiry_.emplace(expires_at_unix_ms, &it->first);
    ++by_requester_[requester_of(key)];
  }

  void erase(const std::string& key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    auto [first, last] = by_expiry_.equal_range(it->second.expires_at_unix_ms);
    for (auto at = first; at != last; ++at) {
      if (at->second == &it->first) {
        by_expiry_.erase(at);
        break;
      }
    }
    release(it->first);
    entries_.erase(it);
  }

 private:
  static std::string requester_of(const std::string& key) { return key.substr(0, key.find('\n')); }
  void release(const std::string& key) {
    auto count = by_requester_.find(requester_of(key));
    if (count != by_requester_.end() && --count->second == 0) by_requester_.erase(count);
  }

  // Keys of unordered_map nodes stay where they are until erased.
  std::unordered_map<std::string, transfer_stores::AuthenticatedRequestEntry> entries_;
  std::multimap<std::uint64_t, const std::string*> by_expiry_;
  std::unordered_map<std::string, std::size_t> by_requester_;
};

}  // namespace orvel::transfer_node
