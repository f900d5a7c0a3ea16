#include "terminal-recovery/main_loop.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include <fmt/core.h>

#include "os/fd.h"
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
// Lines waiting for the command loop, counted in bytes (and a per-line
// overhead, so that a flood of short lines is bounded too). When the loop is
// held up, for example by a full answer pipe, the reader stops reading and the
// writer of the commands waits: a slow reader of the answers slows it down.
constexpr std::size_t kMaxQueuedBytes = std::size_t(8) << 20;
constexpr std::size_t kLineOverhead = 64;

struct Line {
  std::string text;
};
struct ReadError {
  std::string text;
};
// A line past kMaxLineBytes, skipped up to its end.
struct LineTooLong {};
using Message = std::variant<Line, ReadError, LineTooLong>;

// Bounded FIFO from the reader thread to the main thread; closing it is end of input.
class Channel {
 public:
  // Waits while the queue is full; a message always fits into an empty queue.
  void send(Message m) {
    const std::size_t cost = cost_of(m);
    {
      std::unique_lock lock(mutex_);
      not_full_.wait(lock, [&] { return queued_bytes_ == 0 || queued_bytes_ + cost <= kMaxQueuedBytes; });
      queued_bytes_ += cost;
      queue_.push_back(std::move(m));
    }
    not_empty_.notify_one();
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    not_empty_.notify_one();
  }
  enum class Status { Message, Timeout, Closed };
  // Waits for a message, at most `timeout` when given.
  Status receive(std::optional<std::chrono::milliseconds> timeout, Message& out) {
    {
      std::unique_lock lock(mutex_);
      auto ready = [&] { return !queue_.empty() || closed_; };
      if (timeout) {
        if (!not_empty_.wait_for(lock, *timeout, ready)) return Status::Timeout;
      } else {
        not_empty_.wait(lock, ready);
      }
      if (queue_.empty()) return Status::Closed;
      out = std::move(queue_.front());
      queue_.pop_front();
      queued_bytes_ -= cost_of(out);
    }
    not_full_.notify_one();
    return Status::Message;
  }

 private:
  static std::size_t cost_of(const Message& m) {
    const Line* line = std::get_if<Line>(&m);
    return kLineOverhead + (line ? line->text.size() : 0);
  }

  std::mutex mutex_;
  std::condition_variable not_empty_, not_full_;
  std::deque<Message> queue_;
  std::size_t queued_bytes_ = 0;
  bool closed_ = false;
};

// Owns standard input: sends each line ("\n" kept), a read error, or closes at end.
void stdin_line_reader(std::shared_ptr<Channel> channel) {
  std::string pending;
  bool skipping = false;  // inside a line past kMaxLineBytes
  char buf[8192];
  auto send_line = [&](std::string line) {
    if (!os::is_valid_utf8(line)) {
      channel->send(ReadError{"stream did not contain valid UTF-8"});
      return false;
    }
    channel->send(Line{std::move(line)});
    return true;
  };
  // Adds a piece of the current line; a line that grows too long is dropped.
  auto take = [&](std::string_view piece) {
    if (skipping) return;
    if (pending.size() + piece.size() > kMaxLineBytes) {
      skipping = true;
      pending = std::string();
      return;
    }
    pending.append(piece);
  };
  for (;;) {
    const auto got = os::read_some(STDIN_FILENO, buf);
    if (!got) {
      channel->send(ReadError{got.error().text()});
      return;
    }
    const std::size_t n = *got;
    if (n == 0) {
      if (skipping) channel->send(LineTooLong{});
      if (!skipping && !pending.empty() && !send_line(std::move(pending))) return;
      channel->close();
      return;
    }
    std::size_t start = 0;
    const std::string_view chunk(buf, n);
    for (std::size_t nl = chunk.find('\n'); nl != std::string_view::npos; nl = chunk.find('\n', start)) {
      take(chunk.substr(start, nl + 1 - start));
      start = nl + 1;
      if (skipping) {
        skipping = false;
        channel->send(LineTooLong{});
        continue;
      }
      if (!send_line(std::move(pending))) return;
      pending = std::string();
    }
    take(chunk.substr(start));
  }
}

bool is_blank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  }
  return true;
}

// The command loop; returns nothing on a clean stop, else the error.
std::expected<void, std::string> run_command_loop(RecoveryService& service, Channel& channel) {
  for (;;) {
    const std::optional<std::uint64_t> deadline = next_persist_deadline(service);
    Message message;
    std::optional<std::chrono::milliseconds> wait;
    if (deadline) wait = std::chrono::milliseconds(*deadline);
    switch (channel.receive(wait, message)) {
      case Channel::Status::Timeout:
        persist_due_sessions(service);
        continue;
      case Channel::Status::Closed:
        persist_all_dirty(service);
        return {};
      case Channel::Status::Message:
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

  RecoveryService service = new_recovery_service(dir);
  auto channel = std::make_shared<Channel>();
  try {
    std::thread(stdin_line_reader, channel).detach();
  } catch (const std::system_error&) {
    return fail_start("failed to spawn thread");
  }

  auto result = run_command_loop(service, *channel);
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
