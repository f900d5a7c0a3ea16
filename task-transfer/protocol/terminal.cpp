#include "task-transfer/protocol/terminal.h"

#include <fmt/format.h>

#include "task-transfer/protocol/reading.h"

namespace orvel::transfer_protocol {

std::string peer_terminal_event_to_json(const PeerTerminalEvent& event) { return compact_text(event); }

std::string peer_terminal_control_to_json(const PeerTerminalControl& control) { return compact_text(control); }

std::optional<std::uint64_t> control_sequence(const PeerTerminalControl& control) {
  return std::visit([](const auto& c) { return c.sequence; }, control.value);
}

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

void LineSplitter::feed(std::string_view bytes) {
  // Lines taken go once per feed, not once per line: a read brings several.
  if (start_ != 0) {
    pending_.erase(0, start_);
    start_ = 0;
  }
  pending_.append(bytes);
}

std::expected<std::optional<std::string>, std::string> LineSplitter::next() {
  const std::size_t nl = pending_.find('\n', start_ + scanned_);
  if (nl == std::string::npos) {
    scanned_ = pending_.size() - start_;
    if (scanned_ > max_line_) return std::unexpected(fmt::format("line exceeds {} bytes", max_line_));
    return std::nullopt;
  }
  if (nl - start_ > max_line_) return std::unexpected(fmt::format("line exceeds {} bytes", max_line_));
  std::string line = pending_.substr(start_, nl - start_);
  start_ = nl + 1;
  scanned_ = 0;
  return line;
}

std::optional<std::string> LineSplitter::rest() {
  if (start_ == pending_.size()) return std::nullopt;
  std::string line = pending_.substr(start_);
  pending_.clear();
  start_ = scanned_ = 0;
  return line;
}

}  // namespace orvel::transfer_protocol
