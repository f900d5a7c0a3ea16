#pragma once

// What one local client could otherwise take from the daemon: the number of
// open connections, and the memory of command lines being read (each line may
// be up to 128 MiB long, but all of them together stay within one budget).

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "daemon/log.h"

namespace orvel::daemon {

// What every connection's reader shares: the bytes of the command lines being
// read, across all connections, stay within one bound.
class LineBudget {
 public:
  explicit LineBudget(std::size_t limit) : limit_(limit) {}
  // False (nothing taken) when `bytes` more would cross the bound.
  bool take(std::size_t bytes) {
    const std::size_t before = used_.fetch_add(bytes, std::memory_order_acq_rel);
    if (before + bytes <= limit_) return true;
    used_.fetch_sub(bytes, std::memory_order_acq_rel);
    return false;
  }
  void give_back(std::size_t bytes) { used_.fetch_sub(bytes, std::memory_order_acq_rel); }
  std::size_t limit() const { return limit_; }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

// Open client connections, up to a limit: 1,024, or
// ORVEL_DAEMON_TEST_MAX_CONNECTIONS.
std::size_t connection_limit();
class ConnectionCount {
 public:
  explicit ConnectionCount(std::size_t limit) : limit_(limit) {}
  // False when the limit is reached (nothing counted).
  bool enter() {
    if (open_.fetch_add(1, std::memory_order_acq_rel) < limit_) return true;
    open_.fetch_sub(1, std::memory_order_acq_rel);
    return false;
  }
  void leave() { open_.fetch_sub(1, std::memory_order_acq_rel); }
  std::size_t limit() const { return limit_; }
  // True the first time only: the refusals are logged once per run.
  bool first_refusal() { return !refused_.exchange(true, std::memory_order_acq_rel); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> open_{0};
  std::atomic<bool> refused_{false};
};

// Descriptors kept free for the operator and the authorised server (their
// connections, and the terminals and pipes of what they spawn): a connection
// of any other client is closed at once when it would leave fewer than this.
inline constexpr std::uint64_t kReservedDescriptors = 64;
class DescriptorReserve {
 public:
  // Whether a client connection accepted as descriptor `fd` (and the second
  // descriptor it takes for writing) leaves the reserve free under the soft
  // limit in force. The kernel hands out the lowest free number, so every
  // descriptor below `fd` is taken.
  bool leaves_reserve(int fd) const;
  // Client connections closed because descriptors were short.
  FailureRun refused;
  // Connections whose second descriptor could not be had.
  FailureRun split_failed;
};

// The soft limit of open descriptors now (after start-up raised it).
std::uint64_t open_descriptor_limit();

// The bytes of command lines being read across all connections: 256 MiB, or
// ORVEL_DAEMON_TEST_COMMAND_LINE_BUDGET_BYTES.
std::size_t command_line_budget();

}  // namespace orvel::daemon
