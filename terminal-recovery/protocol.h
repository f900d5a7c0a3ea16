// The service's wire format: RecoveryCommand lines in, RecoveryResponse lines
// out, and the snapshot file's record.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "terminal-recovery/mirror.h"

namespace orvel::recovery {

struct StartSession {
  std::string session_id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  bool resume_from_disk = false;
};
struct WriteOutput {
  std::string session_id;
  std::string data;  // raw output bytes
  std::uint64_t sequence = 0;
};
struct ResizeSession {
  std::string session_id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};
struct EndSession {
  std::string session_id;
};
struct GetSnapshot {
  std::string session_id;
};
struct FlushAndShutdown {};

using RecoveryCommand = std::variant<StartSession, WriteOutput, ResizeSession, EndSession, GetSnapshot, FlushAndShutdown>;

struct OkResponse {};
struct SnapshotResponse {
  RecoverySnapshot snapshot;
};
struct ErrorResponse {
  std::string message;
};
struct NotFoundResponse {};

using RecoveryResponse = std::variant<OkResponse, SnapshotResponse, ErrorResponse, NotFoundResponse>;

// One input line; the error is "Invalid JSON: <reader's text>".
std::expected<RecoveryCommand, std::string> parse_recovery_command(std::string_view line);

// One answer as a compact JSON line ending in "\n"; the error is
// "failed to serialize response: {}".
std::expected<std::string, std::string> write_recovery_response(const RecoveryResponse& response);

// The snapshot file's record: compact JSON, no trailing newline.
std::expected<std::string, std::string> encode_snapshot_record(const RecoverySnapshot& snapshot);
// Error: the JSON reader's text.
std::expected<RecoverySnapshot, std::string> decode_snapshot_record(std::string_view text);

}  // namespace orvel::recovery
