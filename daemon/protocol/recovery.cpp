#include "daemon/protocol/recovery.h"

#include <fmt/format.h>

namespace orvel::daemon {

namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

const json::TagSpec kResponseTag{"internally tagged enum RecoveryResponse", kRecoveryResponseNames};

}  // namespace

void serialize_recovery_command(json::Writer& w, const RecoveryCommand& command) {
  w.begin_object();
  std::visit(Overload{
                 [&](const RecoveryCommand::StartSession& c) {
                   w.serialize_field_str("type", "StartSession");
                   w.serialize_field_str("sessionId", c.session_id);
                   w.serialize_field_u16("cols", c.cols);
                   w.serialize_field_u16("rows", c.rows);
                   w.serialize_field_bool("resumeFromDisk", c.resume_from_disk);
                 },
                 [&](const RecoveryCommand::WriteOutput& c) {
                   w.serialize_field_str("type", "WriteOutput");
                   w.serialize_field_str("sessionId", c.session_id);
                   w.serialize_field_bytes("data", c.data);
                   w.serialize_field_u64("sequence", c.sequence);
                 },
                 [&](const RecoveryCommand::ResizeSession& c) {
                   w.serialize_field_str("type", "ResizeSession");
                   w.serialize_field_str("sessionId", c.session_id);
                   w.serialize_field_u16("cols", c.cols);
                   w.serialize_field_u16("rows", c.rows);
                 },
                 [&](const RecoveryCommand::EndSession& c) {
                   w.serialize_field_str("type", "EndSession");
                   w.serialize_field_str("sessionId", c.session_id);
                 },
                 [&](const RecoveryCommand::GetSnapshot& c) {
                   w.serialize_field_str("type", "GetSnapshot");
                   w.serialize_field_str("sessionId", c.session_id);
                 },
                 [&](const RecoveryCommand::FlushAndShutdown&) {
                   w.serialize_field_str("type", "FlushAndShutdown");
                 },
             },
             command.value);
  w.end_object();
}

std::string recovery_command_line(const RecoveryCommand& command) {
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  serialize_recovery_command(w, command);
  return out;
}

std::expected<RecoveryResponse, json::Error> read_recovery_response(std::string_view line) {
  json::Document doc;
  auto tagged = doc.parse_tagged(line, kResponseTag);
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  RecoveryResponse out;
  json::Status status;
  switch (tagged->variant) {
    case 0:
      status = json::read_unit_variant(*tagged);
      out.value = RecoveryResponse::Ok{};
      break;
    case 1: {
      RecoveryResponse::Error e;
      status = json::StructReader("struct variant RecoveryResponse::Error")
                   .required("message", e.message)
                   .read(*tagged);
      out.value = std::move(e);
      break;
    }
    case 2: {
      RecoveryResponse::Snapshot s;
      status = json::StructReader("struct variant RecoveryResponse::Snapshot")
                   .required("sessionId", s.session_id)
                   .required("serialized", s.serialized)
                   .required("cols", s.cols)
                   .required("rows", s.rows)
                   .required("cursorRow", s.cursor_row)
                   .required("cursorCol", s.cursor_col)
                   .required("cursorVisible", s.cursor_visible)
                   .required("savedAt", s.saved_at)
                   .required("sequence", s.sequence)
                   .read(*tagged);
      out.value = std::move(s);
      break;
    }
    default:
      status = json::read_unit_variant(*tagged);
      out.value = RecoveryResponse::NotFound{};
      break;
  }
  if (!status) return std::unexpected(std::move(status.error()));
  if (auto s = doc.end(); !s) return std::unexpected(std::move(s.error()));
  return out;
}

std::string debug_text(const RecoveryResponse& response) {
  return std::visit(
      Overload{
          [](const RecoveryResponse::Ok&) { return std::string("Ok"); },
          [](const RecoveryResponse::NotFound&) { return std::string("NotFound"); },
          [](const RecoveryResponse::Error& e) {
            return fmt::format("Error {{ message: {} }}", json::debug_quote(e.message));
          },
          [](const RecoveryResponse::Snapshot& s) {
            return fmt::format(
                "Snapshot {{ session_id: {}, serialized: {}, cols: {}, rows: {}, cursor_row: {}, "
                "cursor_col: {}, cursor_visible: {}, saved_at: {}, sequence: {} }}",
                json::debug_quote(s.session_id), json::debug_quote(s.serialized), s.cols, s.rows,
                s.cursor_row, s.cursor_col, s.cursor_visible, s.saved_at, s.sequence);
          },
      },
      response.value);
}

}  // namespace orvel::daemon
