#pragma once

// The handoff client's error value and the trust-capture error value: never
// serialised, shown to users and logs through their display texts.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "daemon/protocol/records.h"

namespace orvel::daemon {

struct HandoffResponseError {
  enum class Kind : std::uint8_t { Timeout, VersionMismatch, Refused, Lost, Other };
  Kind kind = Kind::Other;
  std::string text;  // empty for Timeout
  // Lost: the records of the HandoffReady whose sessions' fate is uncertain.
  std::vector<HandoffSession> sessions;

  static HandoffResponseError timeout() { return {Kind::Timeout, {}, {}}; }
  static HandoffResponseError version_mismatch(std::string message) {
    return {Kind::VersionMismatch, std::move(message), {}};
  }
  static HandoffResponseError refused(std::string message) { return {Kind::Refused, std::move(message), {}}; }
  static HandoffResponseError lost(std::string text, std::vector<HandoffSession> sessions) {
    return {Kind::Lost, std::move(text), std::move(sessions)};
  }
  static HandoffResponseError other(std::string text) { return {Kind::Other, std::move(text), {}}; }

  std::string display() const;
  bool operator==(const HandoffResponseError&) const = default;
};

struct TrustCaptureError {
  enum class Kind : std::uint8_t {
    PeerUnidentified,
    SenderNotLive,
    LauncherNotLive,
    SenderIdentityChanged,
    LauncherIdentityChanged,
    SuccessorPeerNotLive,
    SuccessorParentNotLive,
    SuccessorPeerIdentityChanged,
    SuccessorParentIdentityChanged,
    SuccessorExecutableMismatch,
    SuccessorLauncherExecutableMismatch,
  };
  Kind kind = Kind::PeerUnidentified;
  std::int32_t pid = 0;                 // kinds 1 to 8
  std::string expected;                 // kinds 9 and 10
  std::optional<std::string> observed;  // kinds 9 and 10; none: "<unavailable>"

  static TrustCaptureError peer_unidentified() { return {Kind::PeerUnidentified, 0, {}, {}}; }
  static TrustCaptureError with_pid(Kind kind, std::int32_t pid) { return {kind, pid, {}, {}}; }
  static TrustCaptureError executable_mismatch(Kind kind, std::string expected,
                                               std::optional<std::string> observed) {
    return {kind, 0, std::move(expected), std::move(observed)};
  }

  std::string display() const;
  bool operator==(const TrustCaptureError&) const = default;
};

// Placeholders of the executable mismatch texts.
inline constexpr const char* kUnavailableExecutable = "<unavailable>";
inline constexpr const char* kCurrentDaemonExecutable = "<current daemon executable>";
inline constexpr const char* kCurrentLauncherExecutable = "<current launcher executable>";

// A path shown as text: bytes that are not valid UTF-8 become U+FFFD.
std::string display_path(std::string_view path);

}  // namespace orvel::daemon
