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
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "task-transfer/control/companion_channel.h"
#include "task-transfer/node/node.h"
#include "task-transfer/protocol/control_event.h"
#include "task-transfer/protocol/control_response.h"
#include "task-transfer/protocol/errors.h"

namespace orvel::transfer_control {

using transfer_protocol::ControlEvent;
using transfer_protocol::ControlResponse;
using transfer_protocol::IoError;

// Lines handed in while another caller writes are gathered and go out
// together in that caller's next write, so answers ready at the same time cost
// one write between them. Every caller still returns only once its own line
// is written (or failed with the batch that carried it), and lines leave in
// the order they were handed in.
class SharedStdout {
 public:
  explicit SharedStdout(int fd = 1) : fd_(fd) {}
  // Writes `line` (which ends in "\n") whole, never mixed with another line.
  std::expected<void, IoError> write_line(std::string_view line) { return write_lines({&line, 1}); }
  // The same for the lines that `parts`, one after another, make up. With
  // nothing else to write they go out straight from the parts, uncopied.
  std::expected<void, IoError> write_lines(std::span<const std::string_view> parts);

 private:
  // Stream offsets: a line is the bytes [its start, its end) of all ever handed in.
  struct Failure {
    std::uint64_t begin;
    IoError error;
  };
  std::expected<void, IoError> result_of(std::uint64_t begin) const;

  std::mutex mu_;
  std::condition_variable written_cv_;
  int fd_;
  std::string pending_;           // handed in, not yet taken by a writer
  std::string batch_;             // the writer's buffer, reused
  std::uint64_t queued_end_ = 0;  // end of everything handed in
  std::uint64_t written_end_ = 0; // end of everything written (or failed)
  bool writing_ = false;
  std::size_t waiting_ = 0;
  std::map<std::uint64_t, Failure> failures_;  // failed batches by their end
};

std::expected<void, IoError> emit_control_response_line(SharedStdout& out, const ControlResponse& response);
std::expected<void, IoError> emit_control_event_line(SharedStdout& out, const ControlEvent& event);

// The event pump: runs until the runtime event stream ends, the commit receipt
// channel closes, a line cannot be written, or it is aborted.
asio::awaitable<void> pump_runtime_events(std::shared_ptr<transfer_node::NodeRuntime> node,
                                          std::shared_ptr<SharedStdout> out,
                                          std::shared_ptr<CompanionIpcHandle> companion);

}  // namespace orvel::transfer_control
