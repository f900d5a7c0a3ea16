// Time as code reads it, so that tests can set it.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace orvel::os {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point wall() const = 0;
  virtual std::chrono::steady_clock::time_point steady() const = 0;

  // Since the Unix epoch; 0 when the clock reads earlier.
  std::uint64_t wall_ms() const;
  std::uint64_t wall_ns() const;
};

// The real clocks.
const Clock& system_clock();

// A clock that moves only when told to. Safe to read from several threads.
class ManualClock final : public Clock {
 public:
  // Starts at `wall` (1 January 2025 by default) and an arbitrary steady time.
  explicit ManualClock(std::chrono::system_clock::time_point wall = std::chrono::system_clock::time_point(
                           std::chrono::seconds(1735689600)));

  std::chrono::system_clock::time_point wall() const override;
  std::chrono::steady_clock::time_point steady() const override;

  // Moves both clocks forward.
  void advance(std::chrono::nanoseconds by);
  // Sets the wall clock only (as a clock step would); the steady clock stays.
  void set_wall(std::chrono::system_clock::time_point wall);

 private:
  mutable std::mutex mutex_;
  std::chrono::system_clock::time_point wall_;
  std::chrono::steady_clock::time_point steady_;
};

}  // namespace orvel::os
