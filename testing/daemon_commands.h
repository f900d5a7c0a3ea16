// Command lines that the daemon's tests and benchmarks send.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "daemon/protocol/protocol.h"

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

}  // namespace orvel::test_support
