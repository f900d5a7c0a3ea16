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
  static constexpr std::string_view json_name = "StartSession";
  std::string session_id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  bool resume_from_disk = false;
  bool operator==(const RecoveryStartSession&) const = default;
};
template <class V>
void fields(RecoveryStartSession& x, V& v) {
  v("sessionId", x.session_id);
  v("cols", x.cols);
  v("rows", x.rows);
  v("resumeFromDisk", x.resume_from_disk, json::defaulted);
}
struct RecoveryWriteOutput {
  static constexpr std::string_view json_name = "WriteOutput";
  std::string session_id;
  std::vector<std::uint8_t> data;
  std::uint64_t sequence = 0;
  bool operator==(const RecoveryWriteOutput&) const = default;
};
template <class V>
void fields(RecoveryWriteOutput& x, V& v) {
  v("sessionId", x.session_id);
  v("data", x.data);
  v("sequence", x.sequence);
}
struct RecoveryResizeSession {
  static constexpr std::string_view json_name = "ResizeSession";
  std::string session_id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  bool operator==(const RecoveryResizeSession&) const = default;
};
template <class V>
void fields(RecoveryResizeSession& x, V& v) {
  v("sessionId", x.session_id);
  v("cols", x.cols);
  v("rows", x.rows);
}
template <json::Name N>
struct RecoverySessionRequest {
  static constexpr std::string_view json_name = N.view();
  std::string session_id;
  bool operator==(const RecoverySessionRequest&) const = default;
};
template <json::Name N, class V>
void fields(RecoverySessionRequest<N>& x, V& v) {
  v("sessionId", x.session_id);
}
using RecoveryEndSession = RecoverySessionRequest<"EndSession">;
using RecoveryGetSnapshot = RecoverySessionRequest<"GetSnapshot">;
using RecoveryFlushAndShutdown = json::Unit<"FlushAndShutdown">;

struct RecoveryCommand {
  static constexpr std::string_view json_name = "RecoveryCommand";
  static constexpr json::Tagging json_tagging{};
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

// The command's compact JSON object (no line end).
std::string recovery_command_line(const RecoveryCommand& command);

struct RecoveryError {
  static constexpr std::string_view json_name = "Error";
  std::string message;
  bool operator==(const RecoveryError&) const = default;
};
template <class V>
void fields(RecoveryError& x, V& v) {
  v("message", x.message);
}
struct RecoverySnapshot {
  static constexpr std::string_view json_name = "Snapshot";
  static constexpr json::RecordOptions json_options{.debug_names = json::Case::Snake};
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
template <class V>
void fields(RecoverySnapshot& x, V& v) {
  v("sessionId", x.session_id);
  v("serialized", x.serialized);
  v("cols", x.cols);
  v("rows", x.rows);
  v("cursorRow", x.cursor_row);
  v("cursorCol", x.cursor_col);
  v("cursorVisible", x.cursor_visible);
  v("savedAt", x.saved_at);
  v("sequence", x.sequence);
}
using RecoveryOk = json::Unit<"Ok">;
using RecoveryNotFound = json::Unit<"NotFound">;

struct RecoveryResponse {
  static constexpr std::string_view json_name = "RecoveryResponse";
  static constexpr json::Tagging json_tagging{};
  using Ok = RecoveryOk;
  using Error = RecoveryError;
  using Snapshot = RecoverySnapshot;
  using NotFound = RecoveryNotFound;
  using Variant = std::variant<Ok, Error, Snapshot, NotFound>;
  Variant value;
  bool operator==(const RecoveryResponse&) const = default;
};

// Reads one line of the recovery service's output (only blanks may follow).
std::expected<RecoveryResponse, json::Error> read_recovery_response(std::string_view line);

}  // namespace orvel::daemon
