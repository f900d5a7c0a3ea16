#include "daemon/protocol/protocol.h"

#include <utility>

#include <fmt/format.h>

#include "os/fd.h"

namespace orvel::daemon {

// ---------------------------------------------------------------- writing

std::string command_to_json_string(const Command& command) { return json::to_string(command); }

Event error_event(std::optional<ErrorCode> code, std::string message) {
  return Event{Event::Error{code, std::move(message)}};
}

std::string event_to_json_string(const Event& event) { return json::to_string(event); }

std::expected<void, std::string> write_event_line(int fd, const Event& event) {
  std::string line = event_to_json_string(event);
  line.push_back('\n');
  if (auto written = os::write_all(fd, line); !written) return std::unexpected(written.error().text());
  return {};
}

// ---------------------------------------------------------------- reading

std::expected<Command, json::Error> json_deserialize_command(json::Document& doc, std::string_view line) {
  auto command = json::read_tagged_text<Command>(doc, line);
  // The reader's buffers grow with the line (about 16 bytes per byte of a byte array):
  // after an outsized line they are given back, so a connection keeps at most
  // kKeptReaderBytes between lines while ordinary lines reuse warm buffers.
  doc.trim(kKeptReaderBytes);
  return command;
}

std::expected<Command, json::Error> json_deserialize_command(std::string_view line) {
  // One warm document per thread: a line then costs no allocation for its tree.
  thread_local json::Document doc;
  return json_deserialize_command(doc, line);
}

std::expected<Event, json::Error> json_deserialize_event(std::string_view text, std::uint32_t depth_budget) {
  json::Document doc(json::ReadOptions{.depth_budget = depth_budget});
  return json::read_tagged_text<Event>(doc, text);
}

std::expected<std::vector<HandoffSession>, HandoffResponseError> read_handoff_response(std::string_view line) {
  auto event = json_deserialize_event(line, 128);
  if (!event) {
    return std::unexpected(HandoffResponseError::other(fmt::format("invalid handoff response: {}", event.error().text())));
  }
  if (auto* ready = std::get_if<Event::HandoffReady>(&event->value)) return std::move(ready->sessions);
  if (auto* error = std::get_if<Event::Error>(&event->value)) {
    if (error->code == ErrorCode::HandoffVersionMismatch) {
      return std::unexpected(HandoffResponseError::version_mismatch(error->message));
    }
    return std::unexpected(HandoffResponseError::refused(error->message));
  }
  return std::unexpected(
      HandoffResponseError::other(fmt::format("unexpected handoff response: {}", debug_text(*event))));
}

}  // namespace orvel::daemon
