#include "terminal-recovery/main_loop.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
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

struct Line {
  std::string text;
};
struct ReadError {
  std::string text;
};
using Message = std::variant<Line, ReadError>;

// Unbounded FIFO from the reader thread to the main thread; closing it is end of input.
class Channel {
 public:
  void send(Message m) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(m));
    }
    cv_.notify_one();
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    cv_.notify_one();
  }
  enum class Status { Message, Timeout, Closed };
  // Waits for a message, at most `timeout` when given.
  Status receive(std::optional<std::chrono::milliseconds> timeout, Message& out) {
    std::unique_lock lock(mutex_);
    auto ready = [&] { return !queue_.empty() || closed_; };
    if (timeout) {
      if (!cv_.wait_for(lock, *timeout, ready)) return Status::Timeout;
    } else {
      cv_.wait(lock, ready);
    }
    if (queue_.empty()) return Status::Closed;
    out = std::move(queue_.front());
    queue_.pop_front();
    return Status::Message;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Message> queue_;
  bool closed_ = false;
};

// Owns standard input: sends each line ("\n" kept), a read error, or closes at end.
void stdin_line_reader(std::shared_ptr<Channel> channel) {
  std::string pending;
  char buf[8192];
  auto send_line = [&](std::string line) {
    if (!os::is_valid_utf8(line)) {
      channel->send(ReadError{"stream did not contain valid UTF-8"});
      return false;
    }
    channel->send(Line{std::move(line)});
    return true;
  };
  for (;;) {
    const auto got = os::read_some(STDIN_FILENO, buf);
    if (!got) {
      channel->send(ReadError{got.error().text()});
      return;
    }
    const std::size_t n = *got;
    if (n == 0) {
      if (!pending.empty() && !send_line(std::move(pending))) return;
      channel->close();
      return;
    }
    std::size_t start = 0;
    const std::string_view chunk(buf, n);
    for (std::size_t nl = chunk.find('\n'); nl != std::string_view::npos; nl = chunk.find('\n', start)) {
      pending.append(chunk.substr(start, nl + 1 - start));
      start = nl + 1;
      if (!send_line(std::move(pending))) return;
      pending = std::string();
    }
    pending.append(chunk.substr(start));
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
    const std::string& line = std::get<Line>(message).text;
    if (is_blank(line)) continue;

    std::optional<RecoveryResponse> answer;
    auto command = recovery_protocol::parse_recovery_command(line);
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
    return 0;
  }
  std::string error = result.error();
  if (auto ok = (*log)->line(fmt::format("shutdown: service stopped with error: {}", error)); !ok) error = ok.error();
  return fail_start(error);
}

}  // namespace orvel::recovery
