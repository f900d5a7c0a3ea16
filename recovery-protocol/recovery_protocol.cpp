#include "recovery-protocol/recovery_protocol.h"

#include <fmt/format.h>

namespace orvel::recovery_protocol {

SnapshotAnswer answer_of(RecoverySnapshot s) {
  return SnapshotAnswer{std::move(s.session_id), std::move(s.serialized), s.cols, s.rows,
                        s.cursor_row.value_or(0),  s.cursor_col.value_or(0), s.cursor_visible.value_or(true),
                        s.saved_at,                s.sequence};
}

void write_snapshot_record(const RecoverySnapshot& snapshot, std::string& out) {
  // The stream with its line ends and escape bytes escaped, and the members.
  const std::size_t stream = snapshot.serialized.size();
  out.clear();
  out.reserve(stream + stream / 8 + 512);
  json::Writer writer(out);
  json::encode(writer, snapshot);
}

SnapshotRecordFrame snapshot_record_frame(RecoverySnapshot snapshot) {
  // Written with an empty stream and cut between its quotes: nothing else in
  // the record depends on the stream. No other member's text holds the key
  // with its quotes (theirs would be escaped).
  snapshot.serialized.clear();
  std::string text;
  write_snapshot_record(snapshot, text);
  constexpr std::string_view kEmpty = R"("serialized":"")";
  const std::size_t cut = text.find(kEmpty) + kEmpty.size() - 1;
  return SnapshotRecordFrame{text.substr(0, cut), text.substr(cut)};
}

std::expected<RecoveryCommand, std::string> parse_recovery_command(std::string_view line) {
  auto command = json::from_text<RecoveryCommand>(line);
  if (!command) return std::unexpected(fmt::format("Invalid JSON: {}", command.error().text()));
  return std::move(*command);
}

std::expected<std::string, std::string> write_recovery_response(const RecoveryResponse& response) {
  std::string line = json::to_string(response);
  line.push_back('\n');
  return line;
}

std::string recovery_command_line(const RecoveryCommand& command) { return json::to_string(command); }

std::expected<RecoveryResponse, json::Error> read_recovery_response(std::string_view line) {
  return json::from_text<RecoveryResponse>(line);
}

}  // namespace orvel::recovery_protocol
