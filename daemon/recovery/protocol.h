#pragma once

// The recovery protocol as the daemon's recovery client speaks it: the codec's
// types under the client's names, and the few conversions it needs.

#include <expected>
#include <string>
#include <string_view>

#include "daemon/protocol/records.h"
#include "json/json.h"
#include "recovery-protocol/recovery_protocol.h"

namespace orvel::daemon::recovery {

namespace rp = orvel::recovery_protocol;

using Command = rp::RecoveryCommand;
using StartSession = rp::StartSession;
using WriteOutput = rp::WriteOutput;
using ResizeSession = rp::ResizeSession;
using EndSession = rp::EndSession;
using GetSnapshot = rp::GetSnapshot;
using FlushAndShutdown = rp::FlushAndShutdown;
using SeedSession = rp::SeedSession;
using Flush = rp::Flush;

using Response = rp::RecoveryResponse;
using OkAnswer = rp::Ok;
using ErrorAnswer = rp::Error;
using NotFoundAnswer = rp::NotFound;
// A snapshot with every member present: the Snapshot answer, and a snapshot
// file once its absent cursor members took their defaults.
using Snapshot = rp::SnapshotAnswer;
// "<sessionId>.json" as the file holds it.
using SnapshotFile = rp::RecoverySnapshot;

inline std::string command_line(const Command& command) { return rp::recovery_command_line(command); }
inline std::expected<Response, json::Error> read_response(std::string_view line) {
  return rp::read_recovery_response(line);
}
inline std::expected<SnapshotFile, json::Error> read_snapshot_file_text(std::string_view text) {
  return json::from_text<SnapshotFile>(text);
}
inline std::string snapshot_file_text(const SnapshotFile& file) {
  std::string text;
  rp::write_snapshot_record(file, text);
  return text;
}

// Absent cursor members: row 0, column 0, visible.
inline Snapshot snapshot_of(SnapshotFile f) { return rp::answer_of(std::move(f)); }

// The daemon's TerminalSnapshot of a recovery snapshot (version 1, `vt` the repaint).
TerminalSnapshot terminal_snapshot_of(const Snapshot& s);

// The answer in its debug form, for error texts: Ok, NotFound, Error { message: "..." }, Snapshot { ... }.
inline std::string debug_text(const Response& r) { return json::debug_text(r); }

}  // namespace orvel::daemon::recovery
