#pragma once

// The daemon's file log: one rotating file set per daemon process in the daemon
// directory, records filtered by level and target (the source module), and the
// records of level info and above repeated on standard error.
//
// Use:
//   log_info(log_target::startup, "orvel-daemon shutting down");
//   log_warn(log_target::recovery, "recovery flush_and_shutdown failed: {}", err);
// Each record becomes one line
//   "[2024-05-01 12:00:00.123456 +02:00] INFO [orvel_daemon::startup] daemon/startup.cpp:42: text"
// Before `start_file_log` succeeds (or after it failed) records are dropped; the
// calls are cheap when the level is filtered out.
//
// Logged values cannot forge records: control characters in a record become
// escapes ("\n", "\x1b"), and a text argument longer than kLogValueCap bytes is
// cut there and followed by "… (N bytes)".
//
// Standard error never holds a caller up: its lines go through a bounded queue
// to a thread of their own (see write_stderr); the file keeps every record.
//
// Thread-safe: any thread or task may log at any time.

#include <fmt/core.h>
#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "os/log_text.h"

namespace orvel::daemon {

// Failures of one kind logged once per run of them, not once each: the first
// with its cause, then, at the first success after them, how many there were.
// Each line is written under the run's lock, so that runs ended and begun side
// by side on other threads are logged in their order.
class FailureRun {
 public:
  // Counts a failure; `log_first()` runs for the first of a run.
  template <typename Log>
  void failed(Log&& log_first) {
    std::lock_guard lock(mu_);
    if (failures_.fetch_add(1, std::memory_order_acq_rel) == 0) log_first();
  }
  // Ends a run, if one is pending: `log_end(count)` runs with its count.
  template <typename Log>
  void succeeded(Log&& log_end) {
    if (failures_.load(std::memory_order_acquire) == 0) return;
    std::lock_guard lock(mu_);
    if (const std::uint64_t n = failures_.exchange(0, std::memory_order_acq_rel)) log_end(n);
  }

 private:
  std::mutex mu_;
  std::atomic<std::uint64_t> failures_{0};
};

enum class LogLevel : std::uint8_t { Error = 1, Warn, Info, Debug, Trace };

// Targets of the daemon's modules. Modules without an entry here use their own
// "orvel_daemon::<module>" text.
namespace log_target {
inline constexpr std::string_view startup = "orvel_daemon::startup";
inline constexpr std::string_view connection = "orvel_daemon::connection";
inline constexpr std::string_view operator_auth = "orvel_daemon::operator_auth";
inline constexpr std::string_view handoff = "orvel_daemon::handoff";
inline constexpr std::string_view recovery = "orvel_daemon::recovery";
inline constexpr std::string_view session = "orvel_daemon::session";
inline constexpr std::string_view output = "orvel_daemon::output";
inline constexpr std::string_view fanout = "orvel_daemon::fanout";
inline constexpr std::string_view agent_runtime = "orvel_daemon::agent_runtime";
inline constexpr std::string_view detection = "orvel_daemon::detection";
inline constexpr std::string_view proc = "orvel_daemon::proc";
}  // namespace log_target

// The environment variable holding the log specification, and its default.
// Syntax: comma-separated items; a level word ("error", "warn", "info", "debug",
// "trace", "off") sets the default; "target=level" sets the level of that target
// and of the targets below it ("orvel_daemon::detection" covers
// "orvel_daemon::detection::probe"); the longest matching target wins.
inline constexpr const char* kLogSpecVariable = "ORVEL_DAEMON_LOG";
inline constexpr std::string_view kDefaultLogSpec = "info";

// The longest text argument a record keeps (bytes), how it is cut, and the
// escapes of control characters: the one rule of every diagnostic line.
using os::cap_log_value;
using os::escape_control_chars;
using os::kLogValueCap;

// A text logged whole, however long (a value the daemon built itself).
struct Uncapped {
  std::string_view text;
};

// Queues `line` (a newline is added) for standard error and returns at once.
// While standard error is not read, at most kStderrQueueBytes wait; lines beyond
// that are dropped and counted, and once lines go out again a line says how
// many were lost. Control characters are escaped.
inline constexpr std::size_t kStderrQueueBytes = 256 * 1024;
void write_stderr(std::string_view line);

// Waits until the queued standard-error lines are written, at most `timeout_ms`;
// false when they were not.
bool flush_stderr(int timeout_ms);

struct FileLogOptions {
  std::string directory;             // the daemon directory
  std::string base_name;             // "orvel-daemon" (see log_base_name)
  std::string spec{kDefaultLogSpec};
  std::uint64_t rotate_bytes = 32ull * 1024 * 1024;
  int keep_rotated = 5;
  bool duplicate_to_stderr = true;
};

// The base name of the log files: the last component of the name the program
// was started under, without its final extension; "orvel-daemon" without one.
std::string log_base_name(std::string_view argv0);

// "<base>_<pid>_rCURRENT.log" and "<base>_<pid>_r00003.log".
std::string current_log_name(std::string_view base_name, long pid);
std::string rotated_log_name(std::string_view base_name, long pid, unsigned index);

// "orvel-daemon.log" in the daemon directory: a link to the running daemon's file.
inline constexpr std::string_view kCurrentLogLink = "orvel-daemon.log";

// Points the link at the greatest "orvel-daemon_*_<pid>_*.log" of the directory
// (the current file sorts after the rotated ones). Returns the target, or the
// listing error, "per-process daemon log for pid {} was not found", the removal
// error or the link error.
std::expected<std::string, std::string> publish_current_log(std::string_view daemon_dir, long pid);

// Starts the process's file log. Only the first successful call takes effect;
// the error texts are "invalid log specification: {}" and the file's open error.
std::expected<void, std::string> start_file_log(const FileLogOptions& options);

// Whether a record of this level and target would be written.
bool log_enabled(LogLevel level, std::string_view target);

// Writes one record (already filtered or not; filtered again here).
void log_write(LogLevel level, std::string_view target, const std::source_location& where,
               std::string_view message);

// Writes out what the logger buffers and, for at most a second, what waits for
// standard error (before a process exit).
void flush_log();

// The line as the file log writes it, without the newline; for tests and the crash log.
std::string format_log_line(LogLevel level, std::string_view target, std::string_view file,
                            unsigned line, std::string_view message);

// A format string that remembers where it was written.
template <typename... Args>
struct LogFormat {
  fmt::format_string<Args...> text;
  std::source_location where;
  template <typename S>
    requires std::is_convertible_v<const S&, std::string_view>
  consteval LogFormat(const S& s, std::source_location loc = std::source_location::current())
      : text(s), where(loc) {}
};

namespace detail {
struct CappedText {
  std::string_view text;
};

// Text arguments are capped; everything else is formatted as it is.
template <typename T>
decltype(auto) log_value(const T& value) {
  if constexpr (std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, Uncapped>) {
    return CappedText{std::string_view(value)};
  } else {
    return (value);
  }
}
}  // namespace detail

// The message of a record: the arguments formatted, text arguments capped.
// (The format was checked against the arguments where it was written.)
template <typename... Args>
std::string format_log_message(fmt::string_view format, const Args&... args) {
  return fmt::vformat(format, fmt::make_format_args(detail::log_value(args)...));
}

template <typename... Args>
void log_at(LogLevel level, std::string_view target,
            LogFormat<std::type_identity_t<Args>...> format, Args&&... args) {
  if (!log_enabled(level, target)) return;
  log_write(level, target, format.where, format_log_message(fmt::string_view(format.text), args...));
}

// A line for standard error alone (not the file log), capped and escaped like a record.
template <typename... Args>
void print_stderr(fmt::format_string<std::type_identity_t<Args>...> format, const Args&... args) {
  write_stderr(format_log_message(fmt::string_view(format), args...));
}

template <typename... Args>
void log_error(std::string_view target, LogFormat<std::type_identity_t<Args>...> format,
               Args&&... args) {
  log_at<Args...>(LogLevel::Error, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void log_warn(std::string_view target, LogFormat<std::type_identity_t<Args>...> format,
              Args&&... args) {
  log_at<Args...>(LogLevel::Warn, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void log_info(std::string_view target, LogFormat<std::type_identity_t<Args>...> format,
              Args&&... args) {
  log_at<Args...>(LogLevel::Info, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void log_debug(std::string_view target, LogFormat<std::type_identity_t<Args>...> format,
               Args&&... args) {
  log_at<Args...>(LogLevel::Debug, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void log_trace(std::string_view target, LogFormat<std::type_identity_t<Args>...> format,
               Args&&... args) {
  log_at<Args...>(LogLevel::Trace, target, format, std::forward<Args>(args)...);
}

}  // namespace orvel::daemon

template <>
struct fmt::formatter<orvel::daemon::detail::CappedText> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const orvel::daemon::detail::CappedText& value, Context& ctx) const {
    if (value.text.size() <= orvel::daemon::kLogValueCap) return fmt::formatter<std::string_view>::format(value.text, ctx);
    return fmt::formatter<std::string_view>::format(orvel::daemon::cap_log_value(value.text), ctx);
  }
};

template <>
struct fmt::formatter<orvel::daemon::Uncapped> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const orvel::daemon::Uncapped& value, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(value.text, ctx);
  }
};
