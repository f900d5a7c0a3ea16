#pragma once

// The control loop: reads standard input line by line on one loop of the
// runtime (the calling thread waits for its end), and decides everything that
// happens to a line before a request task exists: blank lines are skipped; a
// line that does not parse, or finds no free in-flight permit, is answered
// here; session input of one (peer, session) is chained in line order; every
// other request runs as its own task and answers in completion order. At the
// end of input the request tasks are cancelled (never answered) and waited for.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "task-transfer/control/dispatch.h"
#include "task-transfer/protocol/errors.h"

namespace orvel::transfer_control {

struct ControlLimits {
  std::uint64_t control = 32;    // ORVEL_TRANSFER_CONTROL_MAX_IN_FLIGHT
  std::uint64_t mark_read = 4;   // ORVEL_TRANSFER_MARK_READ_CONTROL_MAX_IN_FLIGHT
};

// A loop-ending failure: a read or a loop-written answer that failed.
using LoopError = transfer_protocol::IoError;

// Runs until standard input (`in_fd`) ends, or `stop_fd` (-1: none) becomes
// readable. Quick requests run in one lane on `executor`; every other request
// task runs on a loop of `executor`'s runtime, the inputs of one session all
// on one loop, so that they keep their order without hopping threads.
std::expected<void, LoopError> run_control_loop(int in_fd, int stop_fd, const asio::any_io_executor& executor,
                                                std::shared_ptr<transfer_node::NodeRuntime> node,
                                                std::shared_ptr<CompanionIpcHandle> companion,
                                                std::shared_ptr<SharedStdout> out, ControlLimits limits);

}  // namespace orvel::transfer_control
