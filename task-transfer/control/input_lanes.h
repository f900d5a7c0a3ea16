#pragma once

// The inputs and resizes of one remote session (peer, session) in line order.
// Typing must not wait a round trip a key, nor may a session whose owner is
// slow to take input hold the control channel's places, so an input goes
// through two steps:
//
//   placed    handed to the session's relay (whose one stream keeps the order)
//             or, without a relay, sent as a request of its own; an input is
//             placed only after the one before it, and without a relay only
//             after that one is answered;
//   answered  its answer line written, after the one before it.
//
// A lane holds one place of the lanes' own limiter, never one of the control
// channel's: the lane's place, and only while an input of it waits to be
// placed (an input placed in a relay waits for its acknowledgement without
// one). A lane takes at most 256 unanswered inputs; further ones, and inputs
// of a new lane when every place is taken, are refused like a request that
// finds no permit.
//
//   auto lane = std::make_shared<InputLane>();
//   if (lane->admit(lanes)) { auto turn = lane_end.next(lane); ... }

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "os/async/limiter.h"
#include "os/async/oneshot.h"

namespace orvel::transfer_control {

class InputLane {
 public:
  static constexpr std::size_t kMostUnanswered = 256;

  // Counts one more input in: false (nothing counted) when the lane is full,
  // or when it must take a place and `lanes` has none free.
  bool admit(async::Limiter& lanes);
  // Nothing of it unanswered: the lane can go.
  bool idle();

 private:
  friend class InputTurn;
  void placed();
  void answered();

  std::mutex mu_;
  std::size_t unplaced_ = 0;
  std::size_t unanswered_ = 0;
  std::optional<async::Limiter::Permit> permit_;  // held while unplaced_ > 0
};

// One admitted input's place in its lane; what it has not done by its end
// (a failure, a cancelled task) counts as done, so the next input goes on.
class InputTurn {
 public:
  struct Signals;
  InputTurn(std::shared_ptr<InputLane> lane, std::shared_ptr<Signals> previous, std::shared_ptr<Signals> own,
            std::uint64_t sequence = 0);
  ~InputTurn();
  InputTurn(const InputTurn&) = delete;
  InputTurn& operator=(const InputTurn&) = delete;

  // Its number among the keys of this run, rising in line order: the owner
  // runs a session's keys in this order, whatever path each takes.
  std::uint64_t sequence() const { return sequence_; }

  asio::awaitable<void> previous_placed();
  asio::awaitable<void> previous_answered();
  void placed();
  void answered();

 private:
  std::shared_ptr<InputLane> lane_;
  std::shared_ptr<Signals> previous_;  // none for the first of a lane
  std::shared_ptr<Signals> own_;
  std::uint64_t sequence_;
  bool placed_ = false;
  bool answered_ = false;
};

// The end of a lane where the control loop adds inputs: the lane and the
// signals of its latest input.
struct InputLaneEnd {
  std::shared_ptr<InputLane> lane = std::make_shared<InputLane>();
  std::shared_ptr<InputTurn::Signals> latest;

  // The turn of an input just admitted to `lane`, numbered `sequence`.
  std::unique_ptr<InputTurn> next(std::uint64_t sequence = 0);
};

}  // namespace orvel::transfer_control
