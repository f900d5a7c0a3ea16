#pragma once

// The observing node's view of the visual companions it relays: which
// observation of a (peer, task) is current (the registration, numbered from the
// node's request counter, so a larger number is newer), the running stream of
// that observation with what binds its events, and the byte budget every
// relay's buffered frame text counts against.
//
// The two tables are taken registration first, observer second, and never
// held across peer traffic.

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "os/async/mutex.h"
#include "os/async/task.h"
#include "task-transfer/node/events.h"
#include "task-transfer/protocol/errors.h"

namespace orvel::transfer_node {

// ---------------------------------------------------------------- byte budget

// Bytes of frame text buffered by all relays together; lock-free.
class ByteAdmission : public std::enable_shared_from_this<ByteAdmission> {
 public:
  // The budget's size is raised to at least 1.
  static std::shared_ptr<ByteAdmission> create(std::uint64_t capacity);

  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t used() const { return used_.load(); }

  // Adds n to the bytes used when they fit.
  bool try_take(std::uint64_t n);
  void give_back(std::uint64_t n) { used_.fetch_sub(n); }

 private:
  explicit ByteAdmission(std::uint64_t capacity) : capacity_(capacity) {}
  const std::uint64_t capacity_;
  std::atomic<std::uint64_t> used_{0};
};

// Some bytes of a ByteAdmission, given back when the permit goes.
class ByteAdmissionPermit {
 public:
  ByteAdmissionPermit() = default;
  ByteAdmissionPermit(ByteAdmissionPermit&& other) noexcept;
  ByteAdmissionPermit& operator=(ByteAdmissionPermit&& other) noexcept;
  ~ByteAdmissionPermit() { release(); }

  // A permit of n bytes (0 always fits), or nothing when they do not fit.
  static std::optional<ByteAdmissionPermit> reserve(const std::shared_ptr<ByteAdmission>& admission,
                                                    std::uint64_t n);
  // n more bytes: "companion decode byte admission is unavailable" when they
  // do not fit.
  std::expected<void, transfer_protocol::TransferError> grow(const std::shared_ptr<ByteAdmission>& admission,
                                                             std::uint64_t n);
  void shrink(std::uint64_t n);
  void release();
  std::uint64_t bytes() const { return bytes_; }

 private:
  std::shared_ptr<ByteAdmission> admission_;
  std::uint64_t bytes_ = 0;
};

// ---------------------------------------------------------------- observations

// The current observation of a key.
struct CompanionRegistration {
  std::uint64_t number = 0;
  std::string generation;
};

// The running stream of an observation.
struct CompanionObserverEntry {
  std::string generation;
  std::string stream_nonce;
  std::string observation_challenge;
  async::TaskHandle stream_task;
  // Numbers the events sent under this observation: 1, 2, 3 ...
  std::shared_ptr<std::atomic<std::uint64_t>> event_counter = std::make_shared<std::atomic<std::uint64_t>>(1);
  // Held while one event of the observation is sent.
  std::shared_ptr<async::Mutex> event_lock = std::make_shared<async::Mutex>();
  std::uint64_t number = 0;
};

using CompanionRegistrationTable = std::map<PairKey, CompanionRegistration>;
using CompanionObserverTable = std::map<PairKey, CompanionObserverEntry>;

}  // namespace orvel::transfer_node
