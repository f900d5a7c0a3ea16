#include "terminal-recovery/main_loop.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <fmt/core.h>

#include "os/fd.h"
#include "os/line_buffer.h"
#include "os/number.h"
#include "os/utf8.h"
#include "terminal-recovery/log.h"
#include "terminal-recovery/paths.h"
#include "terminal-recovery/service.h"

namespace orvel::recovery {
namespace {

// The longest command line read. The longest real one is a WriteOutput of one
// 4096-byte read of a terminal (under 17 KB as a line); longer lines are not
// parsed (parsing costs a dozen times a line's size) but answered with an error.
constexpr std::size_t kMaxLineBytes = std::size_t(4) << 20;
// One read takes whatever the daemon has written since the last, up to this.
constexpr std::size_t kReadBytes = std::size_t(64) << 10;

struct Line {
  std::string text;
};
struct ReadError {
  std::string text;
};
// A line past kMaxLineBytes, skipped up to its end.
struct LineTooLong {};
using Message = std::variant<Line, ReadError, LineTooLong>;

// Standard input, read by the command loop's own thread: a burst of commands is
// one wake-up and one read, with no hand-over between threads. Nothing is read
// while a command is handled, so a loop held up (by a full answer pipe, say)
// holds up the writer of the commands.
class InputLines {
 public:
  enum class Status { Message, Timeout, Closed };
  // The next line (a read error or invalid UTF-8 comes after the lines before
  // it, and ends the input), waiting at most `timeout` when given.
  Status receive(std::optional<std::chrono::milliseconds> timeout, Message& out) {
    const auto deadline = timeout ? std::optional(std::chrono::steady_clock::now() + *timeout) : std::nullopt;
    for (;;) {
      if (ended_) return Status::Closed;
      if (auto piece = lines_.next()) {
        if (std::holds_alternative<os::LineBuffer::TooLong>(*piece)) {
          out = LineTooLong{};
          return Status::Message;
        }
        auto& text = std::get<std::string>(*piece);
        if (!os::is_valid_utf8(text)) {
          ended_ = true;
          out = ReadError{"stream did not contain valid UTF-8"};
          return Status::Message;
        }
        out = Line{std::move(text)};
        return Status::Message;
      }
      if (error_) {
        ended_ = true;
        out = ReadError{std::move(*error_)};
        return Status::Message;
      }
      if (lines_.finished()) {
        ended_ = true;
        return Status::Closed;
      }
      if (deadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
        pollfd ready{STDIN_FILENO, POLLIN, 0};
        const auto polled = os::poll(std::span(&ready, 1), static_cast<int>(std::max<std::int64_t>(0, left.count())));
        if (polled && *polled == 0) return Status::Timeout;
      }
      const auto got = os::read_some(STDIN_FILENO, buffer_);
      if (!got) {
        error_ = got.error().text();
      } else if (*got == 0) {
        lines_.finish();
      } else {
        lines_.feed(std::string_view(buffer_.data(), *got));
      }
    }
  }

 private:
  os::LineBuffer lines_{kMaxLineBytes, os::LineBuffer::Overlong::Drop};
  std::vector<char> buffer_ = std::vector<char>(kReadBytes);
  std::optional<std::string> error_;
  bool ended_ = false;
};

bool is_blank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  }
  return true;
}

// The command loop; returns nothing on a clean stop, else the error.
std::expected<void, std::string> run_command_loop(RecoveryService& service, InputLines& input) {
  for (;;) {
    const std::optional<std::uint64_t> deadline = next_persist_deadline(service);
    Message message;
    std::optional<std::chrono::milliseconds> wait;
    if (deadline) wait = std::chrono::milliseconds(*deadline);
    switch (input.receive(wait, message)) {
      case InputLines::Status::Timeout:
        persist_due_sessions(service);
        continue;
      case InputLines::Status::Closed:
        persist_all_dirty(service);
        return {};
      case InputLines::Status::Message:
        break;
    }
    if (auto* error = std::get_if<ReadError>(&message)) {
      // Unsaved screens are written before stopping, as at end of input.
      persist_all_dirty(service);
      return std::unexpected(fmt::format("failed to read standard input: {}", error->text));
    }
    std::optional<RecoveryResponse> answer;
    std::expected<recovery_protocol::RecoveryCommand, std::string> command;
    if (std::holds_alternative<LineTooLong>(message)) {
      command = std::unexpected(fmt::format("command line longer than {} bytes", kMaxLineBytes));
    } else {
      const std::string& line = std::get<Line>(message).text;
      if (is_blank(line)) continue;
      command = recovery_protocol::parse_recovery_command(line);
    }
    if (!command) {
      answer = recovery_protocol::Error{command.error()};
    } else {
      RecoveryResponse response = handle_recovery_command(service, *command);
      if (is_answered(*command, response)) answer = std::move(response);
    }
    if (answer) {
      auto text = recovery_protocol::write_recovery_response(*answer);
      if (!text) return std::unexpected(text.error());
      if (auto written = os::write_all(STDOUT_FILENO, *text); !written) {
        // The daemon is gone or deaf: its sessions' unsaved screens are still ours to keep.
        persist_all_dirty(service);
        return std::unexpected(fmt::format("failed to write response: {}", written.error().text()));
      }
    }
    if (service.stop) return {};
    if (deadline) persist_due_sessions(service);
  }
}

// The daemon's generation, given by the daemon that starts the service (0:
// none given, as by an older daemon or by hand).
std::uint64_t generation_from_env() {
  const auto value = process_env("ORVEL_TERMINAL_RECOVERY_GENERATION");
  if (!value) return 0;
  return os::parse_unsigned(*value).value_or(0);
}

int fail_start(const std::string& error) {
  fmt::print(stderr, "Error: {}\n", error);
  return 1;
}

}  // namespace

int recovery_service_main() {
  // A closed answer pipe must be a write error, not a silent death.
  std::signal(SIGPIPE, SIG_IGN);

  const std::string dir = choose_snapshot_dir();
  auto log = open_recovery_log(dir);
  if (!log) return fail_start(log.error());
  if (auto ok = (*log)->line(fmt::format("startup: pid={} snapshot_dir={}", ::getpid(), dir)); !ok) {
    return fail_start(ok.error());
  }
  try {
    start_temp_cleanup_thread(dir);
  } catch (const std::system_error&) {
    return fail_start("failed to spawn thread");
  }

  RecoveryService service = new_recovery_service(dir, generation_from_env());
  InputLines input;
  auto result = run_command_loop(service, input);
  if (result) {
    if (auto ok = (*log)->line("shutdown: service stopped cleanly"); !ok) return fail_start(ok.error());
    // Every file is written: the mirrors (and replays of resumed sessions
    // still under way, which would only fill memory) are dropped with the
    // process rather than freed one row at a time.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  std::string error = result.error();
  if (auto ok = (*log)->line(fmt::format("shutdown: service stopped with error: {}", error)); !ok) error = ok.error();
  return fail_start(error);
}

}  // namespace orvel::recovery
