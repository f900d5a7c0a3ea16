#pragma once

// The companion channel: companion events go to the desktop as length-prefixed
// frames (4 bytes big-endian, then the event's compact JSON) on a socket the
// desktop hands the process at start (ORVEL_TRANSFER_COMPANION_FD), never on
// standard output. Without a socket the same channel runs over a sink that
// discards every byte.
//
// The event pump admits each companion event (admit): stale events of an older
// observation are dropped quietly, a state frame replaces the key's state frame
// queued at the tail (one queued before a reliable frame goes, and the new one
// is appended), so a key holds at most one queued state frame; a full queue or
// registry hands back a small refusal
// event ("companion_ipc_saturated") for standard output. A writer thread of the
// channel writes one frame at a time in 64 KiB pieces, so neither the pump nor a
// request ever waits on the desktop's reading, and the memory held is bounded:
// 64 state frames, 1,024 reliable frames, 64 MiB of estimated bytes, 1,024 keys.
//
//   auto channel = CompanionIpcHandle::start(std::move(socket_fd));
//   if (auto refusal = channel->admit(std::move(event))) emit(*refusal);

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "os/fd.h"
#include "task-transfer/protocol/control_event.h"

namespace orvel::transfer_control {

inline constexpr std::uint64_t kCompanionRetainedLimit = 67108864;
inline constexpr std::size_t kCompanionStateFrames = 64;
inline constexpr std::size_t kCompanionReliableFrames = 1024;
inline constexpr std::size_t kCompanionGenerationKeys = 1024;

// The bytes an event is counted for while it waits; nothing for a frame kind
// the channel does not carry.
std::optional<std::uint64_t> companion_ipc_estimate(const transfer_protocol::ControlEvent::CompanionEvent& event);

class CompanionIpcHandle {
 public:
  using CompanionEvent = transfer_protocol::ControlEvent::CompanionEvent;

  // The channel over `socket` (a stream socket, switched to non-blocking), or
  // over a discarding sink when it holds no descriptor.
  static std::shared_ptr<CompanionIpcHandle> start(os::Fd socket);
  ~CompanionIpcHandle();  // the writer stops; queued frames are dropped
  CompanionIpcHandle(const CompanionIpcHandle&) = delete;
  CompanionIpcHandle& operator=(const CompanionIpcHandle&) = delete;

  // Takes (or quietly drops) the event; a refusal comes back as the event to
  // write on standard output instead. The event pump's alone.
  std::optional<transfer_protocol::ControlEvent> admit(CompanionEvent event);
  // The desktop stopped watching (peer, task) at this generation: its queued
  // frames go, and later ones of that generation are dropped.
  void retire(const std::string& peer_id, const std::string& task_id, const std::string& generation);

  // For tests: entries queued now and the bytes they and the one in flight hold.
  std::size_t queued() const;
  std::uint64_t retained_bytes() const;

 private:
  using Key = std::pair<std::string, std::string>;
  struct Entry {
    Key key;
    CompanionEvent event;
    std::uint64_t estimate = 0;
    bool state = false;
  };
  struct Registered {
    std::uint64_t order = 0;
    std::string generation;
  };

  explicit CompanionIpcHandle(os::Fd socket);
  void run_writer();
  bool write_chunk(std::string_view chunk);
  void remove_entries(const Key& key, bool state_only, std::uint64_t below_order);

  os::Fd socket_;
  os::Fd stop_read_, stop_write_;  // the writer's wake-up when the channel goes

  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Entry> queue_;
  std::map<Key, Registered> registry_;
  std::map<Key, std::uint64_t> retired_;
  std::size_t state_count_ = 0, reliable_count_ = 0;
  std::uint64_t in_flight_ = 0, retained_ = 0;
  std::uint64_t retire_sequence_ = 0, evicted_floor_ = 0;
  bool stopping_ = false;
  bool writer_done_ = false;

  std::thread writer_;
};

// The channel without a socket: admission runs as usual, the bytes are dropped.
std::shared_ptr<CompanionIpcHandle> disabled_companion_channel();

// The descriptor named by ORVEL_TRANSFER_COMPANION_FD's value: a signed 32-bit
// decimal ("invalid ORVEL_TRANSFER_COMPANION_FD: {parse error}"), not negative,
// an open stream socket.
std::expected<os::Fd, std::string> open_companion_fd(std::string_view value);

}  // namespace orvel::transfer_control
