#include "task-transfer/protocol/terminal.h"

#include <fmt/format.h>

#include "task-transfer/protocol/reading.h"

namespace orvel::transfer_protocol {

std::string peer_terminal_event_to_json(const PeerTerminalEvent& event) { return compact_text(event); }

std::string peer_terminal_control_to_json(const PeerTerminalControl& control) { return compact_text(control); }

namespace {
template <class T>
std::expected<T, json::Error> read_bounded(std::string_view line, std::size_t bound, std::string_view what) {
  if (line.size() > bound) return std::unexpected(json::Error{fmt::format("{} line exceeds {} bytes", what, bound)});
  return read_tagged_line<T>(line);
}
}  // namespace

std::expected<PeerTerminalEvent, json::Error> parse_peer_terminal_event(std::string_view line) {
  return read_bounded<PeerTerminalEvent>(line, kMaxTerminalEventLine, "terminal event");
}

std::expected<PeerTerminalControl, json::Error> parse_peer_terminal_control(std::string_view line) {
  return read_bounded<PeerTerminalControl>(line, kMaxTerminalControlLine, "terminal control");
}

std::expected<std::optional<std::string>, std::string> LineSplitter::next() {
  const std::size_t nl = pending_.find('\n', scanned_);
  if (nl == std::string::npos) {
    scanned_ = pending_.size();
    if (pending_.size() > max_line_) return std::unexpected(fmt::format("line exceeds {} bytes", max_line_));
    return std::nullopt;
  }
  if (nl > max_line_) return std::unexpected(fmt::format("line exceeds {} bytes", max_line_));
  std::string line = pending_.substr(0, nl);
  pending_.erase(0, nl + 1);
  scanned_ = 0;
  return line;
}

std::optional<std::string> LineSplitter::rest() {
  if (pending_.empty()) return std::nullopt;
  std::string line = std::move(pending_);
  pending_.clear();
  scanned_ = 0;
  return line;
}

}  // namespace orvel::transfer_protocol
