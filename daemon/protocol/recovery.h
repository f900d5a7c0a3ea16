#pragma once

// The daemon's side of the recovery service protocol: the commands it writes and
// the answers it reads, one JSON object per line.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/json.h"

namespace orvel::daemon {

namespace json = orvel::json;

struct RecoveryStartSession {
  std::string session_id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  bool resume_from_disk = false;
  bool operator==(const RecoveryStartSession&) const = default;
};
struct RecoveryWriteOutput {
  std::string session_id;
  std::vector<std::uint8_t> data;
  std::uint64_t sequence = 0;
  bool operator==(const RecoveryWriteOutput&) const = default;
};
struct RecoveryResizeSession {
  std::string session_id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  bool operator==(const RecoveryResizeSession&) const = default;
};
struct RecoveryEndSession {
  std::string session_id;
  bool operator==(const RecoveryEndSession&) const = default;
};
struct RecoveryGetSnapshot {
  std::string session_id;
  bool operator==(const RecoveryGetSnapshot&) const = default;
};
struct RecoveryFlushAndShutdown {
  bool operator==(const RecoveryFlushAndShutdown&) const = default;
};

struct RecoveryCommand {
  using StartSession = RecoveryStartSession;
  using WriteOutput = RecoveryWriteOutput;
  using ResizeSession = RecoveryResizeSession;
  using EndSession = RecoveryEndSession;
  using GetSnapshot = RecoveryGetSnapshot;
  using FlushAndShutdown = RecoveryFlushAndShutdown;
  using Variant = std::variant<StartSession, WriteOutput, ResizeSession, EndSession, GetSnapshot,
                               FlushAndShutdown>;
  Variant value;
  bool operator==(const RecoveryCommand&) const = default;
};

// Appends the command's compact JSON object (no line end).
void serialize_recovery_command(json::Writer& w, const RecoveryCommand& command);
std::string recovery_command_line(const RecoveryCommand& command);

struct RecoveryOk {
  bool operator==(const RecoveryOk&) const = default;
};
struct RecoveryError {
  std::string message;
  bool operator==(const RecoveryError&) const = default;
};
struct RecoverySnapshot {
  std::string session_id;
  std::string serialized;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::uint16_t cursor_row = 0;
  std::uint16_t cursor_col = 0;
  bool cursor_visible = true;
  std::uint64_t saved_at = 0;
  std::uint64_t sequence = 0;
  bool operator==(const RecoverySnapshot&) const = default;
};
struct RecoveryNotFound {
  bool operator==(const RecoveryNotFound&) const = default;
};

struct RecoveryResponse {
  using Ok = RecoveryOk;
  using Error = RecoveryError;
  using Snapshot = RecoverySnapshot;
  using NotFound = RecoveryNotFound;
  using Variant = std::variant<Ok, Error, Snapshot, NotFound>;
  Variant value;
  bool operator==(const RecoveryResponse&) const = default;
};

inline constexpr std::string_view kRecoveryResponseNames[] = {"Ok", "Error", "Snapshot", "NotFound"};

// Reads one line of the recovery service's output (only blanks may follow).
std::expected<RecoveryResponse, json::Error> read_recovery_response(std::string_view line);
// `Error { message: "..." }`, `Snapshot { session_id: ..., ... }`, "Ok", "NotFound".
std::string debug_text(const RecoveryResponse& response);

}  // namespace orvel::daemon
