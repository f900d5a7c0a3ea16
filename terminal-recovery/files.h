// File-system helpers of the recovery service. Errors are texts.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace orvel::recovery {

// "<strerror> (os error <n>)"
std::string os_error_text(int err);

// Wall clock in milliseconds since the Unix epoch; 0 before the epoch.
std::uint64_t wall_clock_ms();
std::uint64_t wall_clock_seconds();

// Creates `dir` with all missing parents. The directory itself, when this call
// creates it, is made 0700 whatever the umask: it holds whole terminal contents.
std::expected<void, std::string> create_private_dir(const std::string& dir);

// Writes `bytes` to `temp_path` (created or truncated, mode 0600), syncs it and
// renames it onto `final_path`. The temporary file is removed on any failure.
// Failures are tagged so the caller can word them.
struct AtomicWriteError {
  enum class Stage { Write, Publish } stage;
  std::string text;
};
std::expected<void, AtomicWriteError> write_file_atomically(const std::string& dir, const std::string& temp_path,
                                                            const std::string& final_path, std::string_view bytes);

enum class ReadFailure { NotFound, Other };
std::expected<std::string, ReadFailure> read_whole_file(const std::string& path);

// Removes leftover "<id>.json.tmp-<pid>-<ms>" regular files whose <ms> is at
// least `min_age_ms` before `now_ms`. Stops quietly at the first failure.
void remove_leftover_temp_files(const std::string& dir, std::uint64_t now_ms, std::uint64_t min_age_ms = 600000);

}  // namespace orvel::recovery
