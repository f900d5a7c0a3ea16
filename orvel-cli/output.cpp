#include "orvel-cli/output.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "os/fd.h"

namespace orvel::cli {

// errno still holds the failed write's error for the callers' messages.
bool write_all(int fd, std::string_view text) { return os::write_all(fd, text).has_value(); }

void fail_line(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  write_all(STDERR_FILENO, text);
  std::_Exit(1);
}

void fail(std::string_view message) { fail_line(fmt::format("Error: {}", message)); }

void warn(std::string_view message) { write_all(STDERR_FILENO, fmt::format("Warning: {}\n", message)); }

std::expected<void, std::string> print_json(const json::Value& value) {
  std::string text = json::to_string(value, json::Layout::Indented);
  text.push_back('\n');
  write_all(STDOUT_FILENO, text);
  return {};
}

void print_line(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  write_all(STDOUT_FILENO, line);
}

}  // namespace orvel::cli
