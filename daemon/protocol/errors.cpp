#include "daemon/protocol/errors.h"

#include <fmt/format.h>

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

std::string display_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  const auto* p = reinterpret_cast<const unsigned char*>(path.data());
  const std::size_t n = path.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    std::size_t len = 0;
    std::uint32_t min = 0;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
      min = 0x80;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      min = 0x800;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      min = 0x10000;
    }
    bool ok = len != 0 && i + len <= n;
    std::uint32_t cp = len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
    for (std::size_t k = 1; ok && k < len; ++k) {
      if ((p[i + k] & 0xc0) != 0x80) ok = false;
      cp = (cp << 6) | (p[i + k] & 0x3f);
    }
    if (ok && (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))) ok = false;
    if (ok) {
      out.append(path.substr(i, len));
      i += len;
    } else {
      out.append("\xef\xbf\xbd");
      ++i;
    }
  }
  return out;
}

}  // namespace orvel::daemon
