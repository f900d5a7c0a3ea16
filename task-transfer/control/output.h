#pragma once

// The control channel's output: every answer and event is one whole line on
// standard output, written under one lock (SharedStdout), so lines of
// concurrent requests and of the event pump never mix. Each value is
// serialised before the lock is taken.
//
// The event pump is the one reader of the node's runtime events and commit
// receipts; it turns them into event lines (companion events go to the
// companion channel instead).

#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include "task-transfer/control/companion_channel.h"
#include "task-transfer/node/node.h"
#include "task-transfer/protocol/control_event.h"
#include "task-transfer/protocol/control_response.h"
#include "task-transfer/protocol/errors.h"

namespace orvel::transfer_control {

using transfer_protocol::ControlEvent;
using transfer_protocol::ControlResponse;
using transfer_protocol::IoError;

class SharedStdout {
 public:
  explicit SharedStdout(int fd = 1) : fd_(fd) {}
  // Writes `line` (which ends in "\n") whole under the lock.
  std::expected<void, IoError> write_line(std::string_view line);

 private:
  std::mutex mu_;
  int fd_;
};

std::expected<void, IoError> emit_control_response_line(SharedStdout& out, const ControlResponse& response);
std::expected<void, IoError> emit_control_event_line(SharedStdout& out, const ControlEvent& event);

// The event pump: runs until the runtime event stream ends, the commit receipt
// channel closes, a line cannot be written, or it is aborted.
asio::awaitable<void> pump_runtime_events(std::shared_ptr<transfer_node::NodeRuntime> node,
                                          std::shared_ptr<SharedStdout> out,
                                          std::shared_ptr<CompanionIpcHandle> companion);

}  // namespace orvel::transfer_control
