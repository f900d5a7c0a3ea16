#pragma once

// The runtime event state: everything the node tells the desktop application
// unasked passes through here on its way to the event pump, the only reader.
//
// - Ordinary events go through one bounded channel, in order. Most producers
//   offer them without waiting (emit_runtime_event); companion producers wait
//   for room (enqueue_companion_event).
// - Companion state frames (snapshot, unavailable) replace each other per
//   (peer, task) key in a table of at most 64 keys and never wait; a one-slot
//   wake channel tells the reader. After 32 ordinary events in a row the
//   oldest pending state frame goes first, so a busy channel cannot starve it.
// - Commit receipt events travel on a channel of their own (queue_commit_receipt_event).
//
// A runtime event carries exactly the fields of the control event of the same
// kind, so it is that type.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "os/async/bounded.h"
#include "os/async/notify.h"
#include "task-transfer/protocol/control_event.h"
#include "task-transfer/protocol/errors.h"
#include "task-transfer/protocol/stored.h"
#include "task-transfer/stores/replay_stores.h"

namespace orvel::transfer_node {

using transfer_protocol::TransferError;
using RuntimeEvent = transfer_protocol::ControlEvent;
using CommitReceiptEvent = transfer_protocol::ControlEvent::OutgoingTransferCommitted;

// (peer id, task id), compared byte for byte.
using PairKey = std::pair<std::string, std::string>;

inline constexpr std::size_t kPendingCompanionKeys = 64;
inline constexpr std::uint64_t kFairnessRun = 32;

using transfer_stores::ReceiptEntry;

struct Wake {};

struct PendingCompanionEvents {
  std::mutex mu;
  std::deque<PairKey> arrival;
  std::map<PairKey, RuntimeEvent> pending;
  std::map<PairKey, std::pair<std::uint64_t, std::string>> current;  // (order, generation)
};

class RuntimeEventSender {
 public:
  RuntimeEventSender(async::BoundedSender<RuntimeEvent> events, std::shared_ptr<PendingCompanionEvents> pending,
                     async::BoundedSender<Wake> wake)
      : events_(std::move(events)), pending_(std::move(pending)), wake_(std::move(wake)) {}

  // Why an event was given back.
  enum class Refusal { Full, Closed };

  // Offers an ordinary event without waiting.
  std::expected<void, std::pair<Refusal, RuntimeEvent>> emit(RuntimeEvent event);
  // Queues an ordinary event, waiting while the channel is half full or more:
  // for a producer that can slow down (a relayed stream), so that it neither
  // ends when the desktop lags a moment nor takes the room of those that
  // cannot wait. Gives the event back when the channel is closed.
  asio::awaitable<std::expected<void, RuntimeEvent>> emit_leaving_room(RuntimeEvent event);
  // Hands a companion event (or any event) to the pump; state frames never
  // wait, other events wait for room. Gives the event back when it cannot be
  // queued; stale companion events are dropped as success.
  asio::awaitable<std::expected<void, RuntimeEvent>> enqueue_companion(RuntimeEvent event);
  void discard_pending_companion(const PairKey& key, const std::string& generation, std::uint64_t order);
  bool set_current_generation(const PairKey& key, const std::string& generation, std::uint64_t order);
  void forget_generation(const PairKey& key, const std::string& generation, std::uint64_t order);

 private:
  async::BoundedSender<RuntimeEvent> events_;
  std::shared_ptr<PendingCompanionEvents> pending_;
  async::BoundedSender<Wake> wake_;
};

class RuntimeEventReceiver {
 public:
  RuntimeEventReceiver(async::BoundedReceiver<RuntimeEvent> events, std::shared_ptr<PendingCompanionEvents> pending,
                       async::BoundedReceiver<Wake> wake);

  // What a poll found: an event, or the end of the stream.
  struct Next {
    std::optional<RuntimeEvent> event;  // none: every sender is gone
  };
  // The next event without waiting; nothing when none is ready now.
  std::optional<Next> poll();
  // The next event, waiting for one.
  asio::awaitable<Next> next();
  // Woken whenever poll() may have something (set by the pump, which waits on
  // this and on the commit receipts together).
  void set_waker(std::shared_ptr<async::Notify> waker);

 private:
  std::optional<RuntimeEvent> take_ready_companion_event();

  std::uint64_t fairness_ = 0;
  async::BoundedReceiver<RuntimeEvent> events_;
  std::shared_ptr<PendingCompanionEvents> pending_;
  async::BoundedReceiver<Wake> wake_;
  bool events_closed_ = false;
  bool wake_closed_ = false;
  std::shared_ptr<async::Notify> waker_;
};

struct RuntimeEventState {
  RuntimeEventSender sender;
  RuntimeEventReceiver receiver;
};
// A new state whose event channel holds max(capacity, 1) events.
RuntimeEventState new_runtime_event_state(std::uint64_t capacity);

// Queues the receipt's outgoing_transfer_committed event unless it is applied,
// queued or emitted already; a full channel is no error (the next tick tries
// again), a closed one is IncomingEventChannelClosed. The caller holds the
// receipt exclusively.
std::expected<void, TransferError> queue_commit_receipt_event(ReceiptEntry& receipt, const std::string& transfer_id,
                                                              async::BoundedSender<CommitReceiptEvent>& sender);

}  // namespace orvel::transfer_node
