#pragma once

// Which sessions of other nodes this node relays to its desktop, by observer
// lease. An entry is pending (the observation is being set up), active (its
// relay runs, with the channel that carries terminal controls to it) or
// unobserved: a tombstone that keeps a lease the desktop gave up from being
// observed by a set-up still under way. At most one relay per (peer, session)
// is active; a newer observation of it replaces the older one.
//
// The key is the pair (peer id, session id), never the two joined: peer ids
// may hold any character, and ("a:b", "c") must not meet ("a", "b:c").
//
// No locking here: the node keeps the table behind its asynchronous mutex and
// holds it for map work only.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include "os/async/bounded.h"
#include "task-transfer/protocol/terminal.h"

namespace orvel::transfer_node {

using transfer_protocol::PeerTerminalControl;
using ControlSender = async::BoundedSender<PeerTerminalControl>;

struct ObservationKey {
  std::string peer_id;
  std::string session_id;
  bool operator==(const ObservationKey&) const = default;
};

class SessionObserverTable {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kTombstoneLifetime{300};
  static constexpr std::size_t kMaxTombstones = 1024;

  // A running relay: how to stop it, and its control channel when the peer
  // takes terminal controls.
  struct Relay {
    std::function<void()> abort;
    std::optional<ControlSender> controls;
  };

  // Starts an observation of (key, lease): false when the lease was
  // unobserved (nothing to do); otherwise every live entry of the key is
  // removed (its relay stopped) and (key, lease) is pending.
  bool register_pending(const ObservationKey& key, const std::string& lease);
  // True while (key, lease) is pending or active.
  bool wanted(const ObservationKey& key, const std::string& lease) const;
  // Gives the pending or active (key, lease) its relay (stopping one it had);
  // false, with `relay` stopped, when the lease is no longer wanted.
  bool activate(const ObservationKey& key, const std::string& lease, Relay relay);
  // Ends (key, lease): its relay stopped, or a tombstone for a lease not seen yet.
  void unobserve(const ObservationKey& key, const std::string& lease, Clock::time_point now);
  // Removes (key, lease) after a failed set-up; a tombstone stays.
  void release_pending(const ObservationKey& key, const std::string& lease);
  // A copy of the control channel of an active relay of `key` (any lease).
  std::optional<ControlSender> control_sender(const ObservationKey& key) const;
  // Drops tombstones older than `lifetime`, then the oldest past `max`.
  void prune(Clock::time_point now, Clock::duration lifetime = kTombstoneLifetime,
             std::size_t max = kMaxTombstones);

  // Stops every relay and forgets every entry.
  void clear();

  std::size_t size() const { return entries_.size(); }
  bool unobserved(const ObservationKey& key, const std::string& lease) const;

 private:
  struct Slot {
    ObservationKey key;
    std::string lease;
    bool operator==(const Slot&) const = default;
  };
  struct SlotHash {
    std::size_t operator()(const Slot& s) const;
  };
  struct Entry {
    std::optional<Clock::time_point> unobserved_at;
    std::optional<Relay> relay;
    bool unobserved = false;
  };
  static void stop(Entry& entry);

  std::unordered_map<Slot, Entry, SlotHash> entries_;
};

}  // namespace orvel::transfer_node
