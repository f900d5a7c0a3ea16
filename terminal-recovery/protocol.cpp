#include "terminal-recovery/protocol.h"

#include <fmt/core.h>

#include <array>

#include "json/json.h"
#include "json/writer.h"

namespace orvel::recovery {

json::Status decode(json::Content c, RecoverySnapshot& s) {
  return json::StructReader("struct RecoverySnapshot")
      .required("sessionId", s.session_id)
      .required("serialized", s.serialized)
      .required("cols", s.cols)
      .required("rows", s.rows)
      .optional("cursorRow", s.cursor_row)
      .optional("cursorCol", s.cursor_col)
      .optional("cursorVisible", s.cursor_visible)
      .required("savedAt", s.saved_at)
      .required("sequence", s.sequence)
      .read(c);
}

namespace {

constexpr std::array<std::string_view, 6> kCommandNames = {
    "StartSession", "WriteOutput", "ResizeSession", "EndSession", "GetSnapshot", "FlushAndShutdown",
};

json::Status decode_bytes(json::Content c, std::string& out) {
  std::vector<std::uint8_t> bytes;
  if (auto s = json::decode(c, bytes); !s) return s;
  out.assign(bytes.begin(), bytes.end());
  return {};
}

std::expected<RecoveryCommand, json::Error> read_command(std::string_view line) {
  json::Document doc;
  const json::TagSpec spec{"internally tagged enum RecoveryCommand", kCommandNames};
  auto tagged = doc.parse_tagged(line, spec);
  if (!tagged) return json::fail(std::move(tagged.error()));
  RecoveryCommand command;
  json::Status status;
  switch (tagged->variant) {
    case 0: {
      StartSession c;
      status = json::StructReader("struct variant RecoveryCommand::StartSession")
                   .required("sessionId", c.session_id)
                   .required("cols", c.cols)
                   .required("rows", c.rows)
                   .defaulted("resumeFromDisk", c.resume_from_disk)
                   .read(*tagged);
      command = std::move(c);
      break;
    }
    case 1: {
      WriteOutput c;
      status = json::StructReader("struct variant RecoveryCommand::WriteOutput")
                   .required("sessionId", c.session_id)
                   .field("data", json::Presence::Required, c.data, &decode_bytes)
                   .required("sequence", c.sequence)
                   .read(*tagged);
      command = std::move(c);
      break;
    }
    case 2: {
      ResizeSession c;
      status = json::StructReader("struct variant RecoveryCommand::ResizeSession")
                   .required("sessionId", c.session_id)
                   .required("cols", c.cols)
                   .required("rows", c.rows)
                   .read(*tagged);
      command = std::move(c);
      break;
    }
    case 3: {
      EndSession c;
      status = json::StructReader("struct variant RecoveryCommand::EndSession")
                   .required("sessionId", c.session_id)
                   .read(*tagged);
      command = std::move(c);
      break;
    }
    case 4: {
      GetSnapshot c;
      status = json::StructReader("struct variant RecoveryCommand::GetSnapshot")
                   .required("sessionId", c.session_id)
                   .read(*tagged);
      command = std::move(c);
      break;
    }
    default:
      status = json::read_unit_variant(*tagged);
      command = FlushAndShutdown{};
      break;
  }
  if (!status) return json::fail(std::move(status.error()));
  if (auto end = doc.end(); !end) return json::fail(std::move(end.error()));
  return command;
}

}  // namespace

std::expected<RecoveryCommand, std::string> parse_recovery_command(std::string_view line) {
  auto command = read_command(line);
  if (!command) return std::unexpected(fmt::format("Invalid JSON: {}", command.error().text()));
  return std::move(*command);
}

std::expected<RecoverySnapshot, std::string> decode_snapshot_record(std::string_view text) {
  auto snapshot = json::from_text<RecoverySnapshot>(text);
  if (!snapshot) return std::unexpected(snapshot.error().text());
  return std::move(*snapshot);
}

}  // namespace orvel::recovery

namespace orvel::recovery {
namespace {

void write_snapshot_members(json::Writer& w, const RecoverySnapshot& s, bool fill_cursor) {
  w.field("sessionId", s.session_id);
  w.field("serialized", s.serialized);
  w.field("cols", s.cols);
  w.field("rows", s.rows);
  if (fill_cursor) {
    w.field("cursorRow", s.cursor_row.value_or(0));
    w.field("cursorCol", s.cursor_col.value_or(0));
    w.field("cursorVisible", s.cursor_visible.value_or(true));
  } else {
    if (s.cursor_row) w.field("cursorRow", *s.cursor_row);
    if (s.cursor_col) w.field("cursorCol", *s.cursor_col);
    if (s.cursor_visible) w.field("cursorVisible", *s.cursor_visible);
  }
  w.field("savedAt", s.saved_at);
  w.field("sequence", s.sequence);
}

}  // namespace

std::expected<std::string, std::string> write_recovery_response(const RecoveryResponse& response) {
  std::string line;
  line.reserve(128);
  json::Writer w(line);
  w.begin_object();
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, OkResponse>) {
          w.field("type", "Ok");
        } else if constexpr (std::is_same_v<T, SnapshotResponse>) {
          w.field("type", "Snapshot");
          write_snapshot_members(w, r.snapshot, true);
        } else if constexpr (std::is_same_v<T, ErrorResponse>) {
          w.field("type", "Error");
          w.field("message", r.message);
        } else {
          w.field("type", "NotFound");
        }
      },
      response);
  w.end_object();
  if (w.failed()) return std::unexpected(fmt::format("failed to serialize response: {}", w.status().error().text()));
  line.push_back('\n');
  return line;
}

std::expected<std::string, std::string> encode_snapshot_record(const RecoverySnapshot& snapshot) {
  std::string text;
  text.reserve(128);
  json::Writer w(text);
  w.begin_object();
  write_snapshot_members(w, snapshot, false);
  w.end_object();
  if (w.failed()) return std::unexpected(w.status().error().text());
  return text;
}

}  // namespace orvel::recovery
