#pragma once

// The owner's side of a companion observation, without the network: the
// node's companion state (proof replay cache, the observations being served,
// the observed tasks' scan entries, the byte and encoding budgets), the
// selection limiter of one observation, and the frame line as it is sealed
// for one observer and written in pieces.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "os/async/limiter.h"
#include "os/async/mutex.h"
#include "os/async/watch.h"
#include "task-transfer/companion/proof.h"
#include "task-transfer/companion/worker.h"
#include "task-transfer/protocol/server_frame.h"

namespace orvel::transfer_companion {

// Selections accepted per companion session in the last 10 seconds: at most
// 30 per session, at most 64 sessions. Not synchronized (its observation
// keeps it behind a lock).
class CompanionSelectionLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kWindow{10};
  static constexpr std::size_t kPerSession = 30;
  static constexpr std::size_t kSessions = 64;

  // True when a selection for `session_id` must be refused now.
  bool limited(std::string_view session_id, Clock::time_point now);
  // Counts one accepted selection.
  void record(std::string_view session_id, Clock::time_point now);

 private:
  void prune(Clock::time_point now);
  std::map<std::string, std::deque<Clock::time_point>, std::less<>> sessions_;
};

// One observation being served, by (requester peer id, task id).
struct CompanionObservation {
  std::string generation;
  std::string stream_nonce;
  std::string observation_challenge;
  struct Selections {
    async::Mutex lock;  // held across one event's append
    CompanionSelectionLimiter limiter;
  };
  std::shared_ptr<Selections> selections = std::make_shared<Selections>();
  // True (or gone) ends the observation's stream.
  async::WatchSender<bool> stop = async::watch<bool>(false).first;
  std::uint64_t next_event_sequence = 1;
};

// The buffers a frame is sealed in: its payload text (encrypted in place)
// and the envelope.
struct CompanionSealBuffers {
  std::string payload;
  std::string envelope;
};

// Sealing buffers kept between frames while observations stream, a set for
// each frame sealed at once (the node's encoding limit), so that a frame of
// tens of megabytes is written into pages already mapped instead of fresh ones
// every time. The streams give them back when the last of them ends.
class CompanionSealPool {
 public:
  explicit CompanionSealPool(std::size_t sets) : sets_(sets) {}
  // A kept set, or a new empty one.
  std::unique_ptr<CompanionSealBuffers> take();
  // Kept while fewer than `sets` are; otherwise freed.
  void give(std::unique_ptr<CompanionSealBuffers> buffers);
  // Frees every kept set.
  void release();

 private:
  std::mutex mutex_;
  const std::size_t sets_;
  std::vector<std::unique_ptr<CompanionSealBuffers>> kept_;
};

// The node's companion state, shared by every connection. The three locks
// are never held together; when taken in turn: replay cache, observers,
// an observation's selections.
struct CompanionOwner {
  async::Mutex replay_lock;
  CompanionProofReplayCache replay;

  async::Mutex observers_lock;
  std::map<std::pair<std::string, std::string>, CompanionObservation> observers;
  std::size_t max_observers = 64;
  std::size_t max_observers_per_peer = 16;  // of them, one requester's
  // One per stream, as many as observations: a stream that a newer
  // observation replaced holds its place until it has ended.
  std::shared_ptr<async::Limiter> stream_places = std::make_shared<async::Limiter>(64);

  async::Mutex scans_lock;
  std::map<std::string, std::shared_ptr<CompanionScanEntry>> scans;

  // Frames being sealed and delivered at once, node-wide.
  std::shared_ptr<async::Limiter> encoding = std::make_shared<async::Limiter>(2);
  std::shared_ptr<CompanionSealPool> seal_buffers = std::make_shared<CompanionSealPool>(2);
  std::shared_ptr<std::atomic<std::uint64_t>> retention = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<MaterializationBudget> budget = new_materialization_budget(2, 67108864);
  std::atomic<std::uint64_t> streams{0};
};

// What every frame of one stream repeats.
struct CompanionStreamBinding {
  std::string request_id;
  std::string task_id;
  std::string generation;
  std::string stream_nonce;
  std::string observation_challenge;
};

// The "companion_frame" owner payload as compact JSON, members in ascending
// name order, the frame written from the caller's (never copied), into `out`
// (its text replaced; room for it and the seal's tag made once).
void write_companion_frame_payload(std::string& out, const CompanionStreamBinding& binding, std::uint64_t sequence,
                                   const transfer_protocol::ServerFrame& frame);
std::string companion_frame_payload_text(const CompanionStreamBinding& binding, std::uint64_t sequence,
                                         const transfer_protocol::ServerFrame& frame);
// That payload sealed for the observer into `buffers.envelope` (Crypto on
// failure).
Checked<void> seal_companion_frame(const NodeKeyPair& local, const PublicKey& observer,
                                   const CompanionStreamBinding& binding, std::uint64_t sequence,
                                   const transfer_protocol::ServerFrame& frame, CompanionSealBuffers& buffers);

// The line {"sealed":{"sealed_payload":"<envelope, escaped>"}} in pieces: the
// 29-byte prefix, the escaped envelope in pieces of 65,536 to 65,541 bytes
// (the last one shorter), the 4-byte suffix.
class CompanionLinePieces {
 public:
  static constexpr std::size_t kPiece = 65536;
  explicit CompanionLinePieces(std::string_view envelope) : rest_(envelope) {}
  // The next piece, valid until the next call; empty once the line is whole.
  std::string_view next();

 private:
  enum class Stage { Prefix, Body, Suffix, Done };
  std::string_view rest_;
  Stage stage_ = Stage::Prefix;
  std::string piece_;
};

}  // namespace orvel::transfer_companion
