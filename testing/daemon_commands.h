// Command lines that the daemon's tests and benchmarks send.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "daemon/protocol/protocol.h"
#include "testing/daemon_harness.h"

namespace orvel::test_support {

// A `sh -c script` terminal session in /tmp with a plain PATH.
inline std::string spawn_line(const std::string& id, const std::string& script, std::uint16_t cols = 80,
                              std::uint16_t rows = 24) {
  daemon::Command::Spawn s;
  s.session_id = id;
  s.executable = "/bin/sh";
  s.args = {"-c", script};
  s.cwd = "/tmp";
  s.env = {{"PATH", "/usr/bin:/bin"}};
  s.cols = cols;
  s.rows = rows;
  return daemon::command_to_json_string(daemon::Command{std::move(s)});
}

inline std::string input_line(const std::string& id, std::string_view text) {
  daemon::Command::Input c;
  c.session_id = id;
  c.data.assign(text.begin(), text.end());
  return daemon::command_to_json_string(daemon::Command{std::move(c)});
}

// What the daemon answers a Spawn with.
inline std::string created_line(const std::string& id) {
  return R"({"type":"SessionCreated","session_id":")" + id + R"("})";
}

// An attach that does not ask for the emulated screen.
inline std::string attach_line(const std::string& id) {
  return R"({"type":"AttachSnapshot","session_id":")" + id + R"(","emulate_terminal":false})";
}

inline constexpr std::string_view kOk = R"({"type":"Ok"})";

// How many times `needle` occurs in `text` (overlapping ones too).
inline std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The daemon's screen of session `id`, asked on `c`; nothing when it answers
// otherwise. The answer is awaited `timeout` (a sanitized service on a busy
// machine may take minutes), or it would be read as the answer to the next
// request.
inline std::optional<daemon::TerminalSnapshot> snapshot_of(DaemonClient& c, const std::string& id,
                                                           std::chrono::milliseconds timeout) {
  if (!c.send(daemon::command_to_json_string(daemon::Command{daemon::Command::Snapshot{id}}))) return std::nullopt;
  auto line = c.read_line(timeout);
  if (!line) return std::nullopt;
  auto event = daemon::json_deserialize_event(*line);
  if (!event) return std::nullopt;
  auto* snapshot = std::get_if<daemon::Event::Snapshot>(&event->value);
  if (snapshot == nullptr) return std::nullopt;
  return snapshot->snapshot;
}

}  // namespace orvel::test_support
