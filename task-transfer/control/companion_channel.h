#pragma once

// The control side's handle on the companion channel (companion events go to
// the desktop as length-prefixed frames on an inherited socket, never on
// standard output). The event pump admits each companion event through it; an
// admission may hand back a refusal event for standard output. The handle
// shown here is the disabled channel: it takes every event and throws it away.

#include <memory>
#include <optional>
#include <string>

#include "task-transfer/protocol/control_event.h"

namespace orvel::transfer_control {

class CompanionIpcHandle {
 public:
  virtual ~CompanionIpcHandle() = default;
  // Takes (or quietly drops) the event; a refusal comes back as the event to
  // write on standard output instead.
  virtual std::optional<transfer_protocol::ControlEvent> admit(
      transfer_protocol::ControlEvent::CompanionEvent event) = 0;
  // The desktop stopped watching (peer, task) at this generation.
  virtual void retire(const std::string& peer_id, const std::string& task_id, const std::string& generation) = 0;
};

// The channel without a socket: everything is accepted and discarded.
std::shared_ptr<CompanionIpcHandle> disabled_companion_channel();

}  // namespace orvel::transfer_control
