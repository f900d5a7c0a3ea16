#include "daemon/protocol/errors.h"

#include <fmt/format.h>

#include "os/utf8.h"

namespace orvel::daemon {

std::string HandoffResponseError::display() const {
  switch (kind) {
    case Kind::Timeout: return "timeout reading handoff response";
    case Kind::VersionMismatch: return fmt::format("old daemon reported a handoff version mismatch: {}", text);
    case Kind::Refused: return fmt::format("old daemon refused: {}", text);
    case Kind::Lost:
    case Kind::Other: return text;
  }
  return text;
}

std::string TrustCaptureError::display() const {
  const std::string seen = observed ? display_path(*observed) : std::string(kUnavailableExecutable);
  switch (kind) {
    case Kind::PeerUnidentified: return "could not identify handoff socket peer";
    case Kind::SenderNotLive: return fmt::format("sending daemon process {} is not live", pid);
    case Kind::LauncherNotLive: return fmt::format("trusted daemon launcher process {} is not live", pid);
    case Kind::SenderIdentityChanged:
      return fmt::format("sending daemon identity changed during trust capture ({})", pid);
    case Kind::LauncherIdentityChanged:
      return fmt::format("daemon launcher identity changed during trust capture ({})", pid);
    case Kind::SuccessorPeerNotLive: return fmt::format("successor peer process {} is not live", pid);
    case Kind::SuccessorParentNotLive: return fmt::format("successor parent process {} is not live", pid);
    case Kind::SuccessorPeerIdentityChanged:
      return fmt::format("successor peer identity changed during authorization ({})", pid);
    case Kind::SuccessorParentIdentityChanged:
      return fmt::format("successor parent identity changed during authorization ({})", pid);
    case Kind::SuccessorExecutableMismatch:
      return fmt::format("successor executable mismatch (expected {}, got {})", display_path(expected), seen);
    case Kind::SuccessorLauncherExecutableMismatch:
      return fmt::format("successor launcher executable mismatch (expected {}, got {})",
                         display_path(expected), seen);
  }
  return {};
}

std::string display_path(std::string_view path) { return os::to_valid_utf8(path); }

}  // namespace orvel::daemon
