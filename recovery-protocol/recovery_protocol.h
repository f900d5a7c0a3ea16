#pragma once
// The recovery protocol, one codec for both ends: RecoveryCommand lines that the
// daemon writes to orvel-terminal-recovery's standard input, RecoveryResponse lines
// that the service answers with, and the snapshot file record ("<sessionId>.json")
// that the service writes and both programs read. Members are camelCase on the wire.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/json.h"

namespace orvel::recovery_protocol {

namespace json = orvel::json;

// ---- commands

struct StartSession {
  static constexpr std::string_view json_name = "StartSession";
  std::string session_id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  bool resume_from_disk = false;
  bool operator==(const StartSession&) const = default;
};
template <class V>
void fields(StartSession& x, V& v) {
  v("sessionId", x.session_id);
  v("cols", x.cols);
  v("rows", x.rows);
  v("resumeFromDisk", x.resume_from_disk, json::defaulted);
}

struct WriteOutput {
  static constexpr std::string_view json_name = "WriteOutput";
  std::string session_id;
  std::vector<std::uint8_t> data;  // raw output bytes
  std::uint64_t sequence = 0;
  bool operator==(const WriteOutput&) const = default;
};
template <class V>
void fields(WriteOutput& x, V& v) {
  v("sessionId", x.session_id);
  v("data", x.data);
  v("sequence", x.sequence);
}

struct ResizeSession {
  static constexpr std::string_view json_name = "ResizeSession";
  std::string session_id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  bool operator==(const ResizeSession&) const = default;
};
template <class V>
void fields(ResizeSession& x, V& v) {
  v("sessionId", x.session_id);
  v("cols", x.cols);
  v("rows", x.rows);
}

template <json::Name N>
struct SessionRequest {
  static constexpr std::string_view json_name = N.view();
  std::string session_id;
  bool operator==(const SessionRequest&) const = default;
};
template <json::Name N, class V>
void fields(SessionRequest<N>& x, V& v) {
  v("sessionId", x.session_id);
}
using EndSession = SessionRequest<"EndSession">;
using GetSnapshot = SessionRequest<"GetSnapshot">;
// Writes every dirty session and stops. The handed sessions, whose files the
// daemon writes itself (a handoff's commit), are left unwritten; a service
// that predates the member ignores it and writes them too.
struct FlushAndShutdown {
  static constexpr std::string_view json_name = "FlushAndShutdown";
  std::optional<std::vector<std::string>> handed_sessions;
  bool operator==(const FlushAndShutdown&) const = default;
};
template <class V>
void fields(FlushAndShutdown& x, V& v) {
  v("handedSessions", x.handed_sessions, json::named_only);
}
// Writes every dirty session and goes on serving (a handoff's freeze: the
// commit's flush then has little left to write). Answered only when it fails.
using Flush = json::Unit<"Flush">;

// A session given to the service from the daemon's own screen: its mirror (a
// new one, or the one it replaces) is rebuilt from the repaint and is dirty, so
// that the next file holds what the daemon shows. Answered only when it fails.
struct SeedSession {
  static constexpr std::string_view json_name = "SeedSession";
  std::string session_id;
  std::string serialized;  // the repaint stream
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::uint16_t cursor_row = 0;
  std::uint16_t cursor_col = 0;
  bool cursor_visible = true;
  std::uint64_t sequence = 0;  // of the last WriteOutput it holds
  bool operator==(const SeedSession&) const = default;
};
// The members a whole screen opens with (a seed, a Snapshot answer).
template <class T, class V>
void screen_fields(T& x, V& v) {
  v("sessionId", x.session_id);
  v("serialized", x.serialized);
  v("cols", x.cols);
  v("rows", x.rows);
  v("cursorRow", x.cursor_row);
  v("cursorCol", x.cursor_col);
  v("cursorVisible", x.cursor_visible);
}
template <class V>
void fields(SeedSession& x, V& v) {
  screen_fields(x, v);
  v("sequence", x.sequence);
}

struct RecoveryCommand {
  static constexpr std::string_view json_name = "RecoveryCommand";
  static constexpr json::Tagging json_tagging{};
  using Variant =
      std::variant<StartSession, WriteOutput, ResizeSession, EndSession, GetSnapshot, FlushAndShutdown, SeedSession, Flush>;
  Variant value;

  RecoveryCommand() = default;
  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  RecoveryCommand(T&& v) : value(std::forward<T>(v)) {}
  bool operator==(const RecoveryCommand&) const = default;
};

// ---- the snapshot file record

// What "<sessionId>.json" holds. The cursor members may be missing or null (absent);
// the service's own snapshots always carry them. `generation` is its writer's
// (recovery_files.h), written last so that the end of the file tells it;
// absent for a writer without one. The reader's texts name the record as the
// daemon reads it.
struct RecoverySnapshot {
  static constexpr std::string_view json_name = "PersistedRecoverySnapshot";
  std::string session_id;
  std::string serialized;  // the repaint stream
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::optional<std::uint16_t> cursor_row;
  std::optional<std::uint16_t> cursor_col;
  std::optional<bool> cursor_visible;
  std::uint64_t saved_at = 0;  // milliseconds since the epoch
  std::uint64_t sequence = 0;  // of the last WriteOutput in it
  std::optional<std::uint64_t> generation = std::nullopt;
  bool operator==(const RecoverySnapshot&) const = default;
};
template <class V>
void fields(RecoverySnapshot& x, V& v) {
  v("sessionId", x.session_id);
  v("serialized", x.serialized);
  v("cols", x.cols);
  v("rows", x.rows);
  v("cursorRow", x.cursor_row, json::trailing, json::omit_absent);
  v("cursorCol", x.cursor_col, json::trailing, json::omit_absent);
  v("cursorVisible", x.cursor_visible, json::trailing, json::omit_absent);
  v("savedAt", x.saved_at);
  v("sequence", x.sequence);
  v("generation", x.generation, json::named_only);
}

// The record's text, replacing what `out` held (its room is kept, for the
// next record). Room for about the whole record is made at once: the repaint
// stream of a long history runs to megabytes.
void write_snapshot_record(const RecoverySnapshot& snapshot, std::string& out);
// The record's text before and after its stream's characters: the text of
// the record is head, the stream as write_json_string_content writes it, tail.
struct SnapshotRecordFrame {
  std::string head;
  std::string tail;
};
SnapshotRecordFrame snapshot_record_frame(RecoverySnapshot snapshot);

// ---- answers

// An Error that answers a command the service otherwise leaves unanswered
// (WriteOutput, ResizeSession, EndSession) names that command and its session,
// so that the daemon never takes it for the answer to a later request. The two
// travel by name only: the array form and the debug text of an Error without them
// stay those of a message alone, and readers that know only "message" read it as
// before.
struct Error {
  static constexpr std::string_view json_name = "Error";
  std::string message;
  std::optional<std::string> command = std::nullopt;
  std::optional<std::string> session_id = std::nullopt;
  bool operator==(const Error&) const = default;
};
template <class V>
void fields(Error& x, V& v) {
  v("message", x.message);
  v("command", x.command, json::named_only);
  v("sessionId", x.session_id, json::named_only);
}

// The Snapshot answer: a snapshot with every member present.
struct SnapshotAnswer {
  static constexpr std::string_view json_name = "Snapshot";
  std::string session_id;
  std::string serialized;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::uint16_t cursor_row = 0;
  std::uint16_t cursor_col = 0;
  bool cursor_visible = true;
  std::uint64_t saved_at = 0;
  std::uint64_t sequence = 0;
  bool operator==(const SnapshotAnswer&) const = default;
};
template <class V>
void fields(SnapshotAnswer& x, V& v) {
  screen_fields(x, v);
  v("savedAt", x.saved_at);
  v("sequence", x.sequence);
}
// Absent cursor members become row 0, column 0 and a visible cursor.
SnapshotAnswer answer_of(RecoverySnapshot snapshot);

using Ok = json::Unit<"Ok">;
using NotFound = json::Unit<"NotFound">;

struct RecoveryResponse {
  static constexpr std::string_view json_name = "RecoveryResponse";
  static constexpr json::Tagging json_tagging{};
  using Variant = std::variant<Ok, Error, SnapshotAnswer, NotFound>;
  Variant value;

  RecoveryResponse() = default;
  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  RecoveryResponse(T&& v) : value(std::forward<T>(v)) {}
  bool operator==(const RecoveryResponse&) const = default;
};

// ---- lines

// The service reads one input line; the error is "Invalid JSON: <reader's text>".
std::expected<RecoveryCommand, std::string> parse_recovery_command(std::string_view line);
// The service's answer line, "\n" included; the error is "failed to serialize response: {}".
std::expected<std::string, std::string> write_recovery_response(const RecoveryResponse& response);

// The daemon's command line, without its line end.
std::string recovery_command_line(const RecoveryCommand& command);
// The daemon reads one line of the service's output (only blanks may follow).
std::expected<RecoveryResponse, json::Error> read_recovery_response(std::string_view line);

}  // namespace orvel::recovery_protocol
