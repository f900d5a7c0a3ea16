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

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "os/async/bounded.h"
#include "os/async/task.h"
#include "task-transfer/node/input_delivery.h"
#include "task-transfer/protocol/errors.h"
#include "task-transfer/protocol/terminal.h"

namespace orvel::transfer_node {

using transfer_protocol::PeerTerminalControl;
using transfer_protocol::TransferError;

// A control on its way to the relay, with the report its requester waits on
// (none: nobody waits, as for a resize, answered once queued).
struct RelayedControl {
  PeerTerminalControl control;
  std::optional<DeliveryReport> delivery;
};

using ControlSender = async::BoundedSender<RelayedControl>;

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

  // A running relay: its task; how to stop it (it first settles the input it
  // wrote, for a bounded time, then ends); its control channel when the peer
  // takes terminal controls.
  struct Relay {
    async::TaskHandle task;
    std::function<void()> stop;
    std::optional<ControlSender> controls;
  };

  // Starts an observation of (key, lease): false when the lease was
  // unobserved (nothing to do); otherwise every live entry of the key is
  // removed (its relay stopped) and (key, lease) is pending.
  bool register_pending(const ObservationKey& key, const std::string& lease);
  // True while (key, lease) is pending or active.
  bool wanted(const ObservationKey& key, const std::string& lease) const;
  // The stopped relays of the key that may still be settling their input: a
  // new relay of it writes nothing before they have ended, so a session's
  // input keeps its order across observations.
  std::vector<async::TaskHandle> settling(const ObservationKey& key);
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

  // Aborts every relay at once and forgets every entry.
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
  void stop(const ObservationKey& key, Entry& entry);

  std::unordered_map<Slot, Entry, SlotHash> entries_;
  std::vector<std::pair<ObservationKey, async::TaskHandle>> settling_;
};

}  // namespace orvel::transfer_node
