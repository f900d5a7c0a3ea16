#include "terminal-recovery/protocol.h"

#include <fmt/core.h>

#include <array>

#include "json/read.h"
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
  w.serialize_field_str("sessionId", s.session_id);
  w.serialize_field_str("serialized", s.serialized);
  w.serialize_field_u16("cols", s.cols);
  w.serialize_field_u16("rows", s.rows);
  if (fill_cursor) {
    w.serialize_field_u16("cursorRow", s.cursor_row.value_or(0));
    w.serialize_field_u16("cursorCol", s.cursor_col.value_or(0));
    w.serialize_field_bool("cursorVisible", s.cursor_visible.value_or(true));
  } else {
    if (s.cursor_row) w.serialize_field_u16("cursorRow", *s.cursor_row);
    if (s.cursor_col) w.serialize_field_u16("cursorCol", *s.cursor_col);
    if (s.cursor_visible) w.serialize_field_bool("cursorVisible", *s.cursor_visible);
  }
  w.serialize_field_u64("savedAt", s.saved_at);
  w.serialize_field_u64("sequence", s.sequence);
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
          w.serialize_field_str("type", "Ok");
        } else if constexpr (std::is_same_v<T, SnapshotResponse>) {
          w.serialize_field_str("type", "Snapshot");
          write_snapshot_members(w, r.snapshot, true);
        } else if constexpr (std::is_same_v<T, ErrorResponse>) {
          w.serialize_field_str("type", "Error");
          w.serialize_field_str("message", r.message);
        } else {
          w.serialize_field_str("type", "NotFound");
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
