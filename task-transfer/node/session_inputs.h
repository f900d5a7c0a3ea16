#pragma once

// The owner's side of remote typing: one input queue for each session a peer
// types into, whatever path its keys take (the observation stream, or
// requests of their own). The queue's one writer runs the keys on the
// session daemon one at a time, in the order taken; the queue outlives every
// stream and request, so a key taken runs even once what brought it has gone.
// Taking a key into its queue is what the owner acknowledges: "delivered"
// means it will run.
//
// Order: a newer initiator numbers a session's keys (InputOrder: its run, and
// a number rising in the order they were typed). A key that comes after a
// later one of its session has been taken is refused, never run late; so is a
// repeat, and a key of a run the initiator has left (a restarted initiator
// starts a new run, which is taken). Keys without a number (older
// initiators) are taken as they come: their stream keeps their order.
//
//   SessionInputs::Input input{control, std::move(done_tx)};
//   auto offered = inputs.offer({peer, session}, order, input, now);
//   if (offered.start_writer) spawn a writer: while (auto next = inputs.next(key)) run it;
//   (a writer may linger for more: take(key), waiting on arrivals(key) between)
//
// Bounds (Limits): what peers can make this node hold queued is 1 MiB of a
// session, 4 MiB of one peer and 16 MiB in all, a key weighing its bytes and
// 256 more for its keeping; past them a key is refused (it never runs). The
// order of at most 1,024 sessions is kept (256 of one peer); a session's is
// forgotten only once its queue is empty and nothing was taken for twice the
// authenticated request window, when no request that could still come late
// is accepted any more.
//
// Thread-safe: the table's lock is held for table work only, never across a
// wait.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "os/async/notify.h"
#include "os/async/oneshot.h"
#include "task-transfer/protocol/errors.h"
#include "task-transfer/protocol/terminal.h"

namespace orvel::transfer_node {

using transfer_protocol::InputOrder;
using transfer_protocol::PeerTerminalControl;
using transfer_protocol::TransferError;

class SessionInputs {
 public:
  using Clock = std::chrono::steady_clock;
  using Key = std::pair<std::string, std::string>;  // (requester peer id, session id)
  using Ran = std::expected<void, TransferError>;

  // What a queued key weighs beside its bytes.
  static constexpr std::size_t kKeyWeight = 256;

  struct Limits {
    std::size_t per_session = std::size_t{1} << 20;  // bytes, as keys weigh
    std::size_t per_peer = std::size_t{4} << 20;
    std::size_t total = std::size_t{16} << 20;
    std::size_t sessions = 1024;
    std::size_t sessions_per_peer = 256;
    Clock::duration forget_after = std::chrono::minutes(10);
    std::size_t runs_remembered = 4;  // runs an initiator left, whose keys are late
  };

  // A key (an input or a resize) and, for a request of its own, where its
  // requester waits to hear how it ran.
  struct Input {
    PeerTerminalControl control;
    std::optional<async::OneShotSender<Ran>> ran;
  };

  enum class Verdict { Taken, Late, Full };
  struct Offered {
    Verdict verdict = Verdict::Taken;
    std::string refusal;        // why, when not taken
    bool start_writer = false;  // taken into a queue that has no writer
  };

  SessionInputs();
  explicit SessionInputs(Limits limits) : limits_(limits) {}

  // Takes `input` (moved from only when taken) into the queue of `key`, or
  // says why not: late (it would run out of order) or full.
  Offered offer(const Key& key, const std::optional<InputOrder>& order, Input& input, Clock::time_point now);
  // The writer's next key of `key`, out of its queue; nothing once the queue
  // is empty, and the writer ends (the next key taken starts another).
  std::optional<Input> next(const Key& key);
  // The next key if there is one; the writer goes on either way.
  std::optional<Input> take(const Key& key);
  // Notified when a key is taken into the queue of `key` (which has a writer).
  async::Notify& arrivals(const Key& key);
  // A writer that could not start: what is queued of `key` is dropped, its
  // requesters told `why`.
  void abandon(const Key& key, const TransferError& why);
  // Notified each time keys leave a queue: room for a key that found it full.
  async::Notify& room() { return room_; }

  std::size_t queued() const;
  std::size_t sessions() const;

 private:
  struct Queue {
    std::deque<Input> inputs;
    std::size_t weight = 0;
    std::unique_ptr<async::Notify> arrived = std::make_unique<async::Notify>();
    bool writing = false;
    std::optional<std::string> run;
    std::uint64_t last = 0;
    std::deque<std::string> left_runs;
    Clock::time_point active{};
  };
  std::optional<std::string> late(const Queue& queue, const InputOrder& order, std::string_view session) const;
  std::optional<std::string> full(const Key& key, bool new_session, std::size_t weight, Clock::time_point now);
  void forget_idle(Clock::time_point now);
  void left(const Key& key, std::size_t weight);
  std::optional<Input> pop(const Key& key, bool end_when_empty);

  Limits limits_;
  mutable std::mutex mu_;
  std::map<Key, Queue> queues_;
  std::map<std::string, std::size_t> queued_of_peer_, sessions_of_peer_;
  std::size_t queued_ = 0;
  async::Notify room_;
};

}  // namespace orvel::transfer_node
