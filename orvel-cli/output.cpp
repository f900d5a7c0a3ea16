#include "orvel-cli/output.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

namespace orvel::cli {

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(size_t(n));
  }
  return true;
}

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
