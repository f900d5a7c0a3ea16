#pragma once
// Results on standard output, "Error: {}" and "Warning: {}" lines on standard error.

#include <expected>
#include <string>
#include <string_view>

#include "json/json.h"

namespace orvel::cli {

// "Error: {message}\n" on standard error after standard output is flushed, then the
// process ends with status 1.
[[noreturn]] void fail(std::string_view message);
// A message that carries its own "Error: " prefix, written as it stands.
[[noreturn]] void fail_line(std::string_view line);
// "Warning: {message}\n" on standard error; the command goes on.
void warn(std::string_view message);

// Indented JSON (two spaces, ": ", object members in key order) and "\n".
std::expected<void, std::string> print_json(const json::Value& value);
// Text already rendered, and "\n".
void print_line(std::string_view text);

// A success value, or the end of the process through fail().
template <class T>
T or_fail(std::expected<T, std::string> r) {
  if (!r) fail(r.error());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// Writes all of text to a descriptor; false with errno set on failure.
bool write_all(int fd, std::string_view text);

}  // namespace orvel::cli
