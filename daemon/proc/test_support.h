#pragma once

// Test support of the process library: children to inspect and signal, waiting
// for a condition, a private temporary directory, a log sink that keeps lines,
// and the spawn mutex held.

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/log.h"
#include "daemon/proc/process_info.h"
#include "daemon/proc/subprocess.h"
#include "testing/files.h"

namespace orvel::daemon::proc::testing {

// Polls until the condition holds; false after the time-out.
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A child killed and reaped when the test ends.
class Child {
 public:
  explicit Child(std::vector<std::string> argv, bool new_session = false) {
    ChildCommand command;
    command.program = *find_program(argv.at(0), std::string_view(::getenv("PATH")));
    command.args.assign(argv.begin() + 1, argv.end());
    command.new_session = new_session;
    auto child = spawn_captured(command);
    EXPECT_TRUE(child.has_value()) << child.error();
    if (child) pid_ = child->pid;
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ <= 0) return;
    if (group_) ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    reap();
  }
  pid_t pid() const { return pid_; }
  // Kill the whole process group too on the way out.
  void kill_group_at_end() { group_ = true; }
  int reap() {
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  bool group_ = false;
};

inline char state_of(pid_t pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) return '?';
  char buf[1024] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  const std::string_view text(buf, n);
  const std::size_t close = text.rfind(')');
  return close == std::string_view::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

// The records of the daemon's file log written while this lives. The log is
// started once per test process, into a private directory.
class LogCapture {
 public:
  LogCapture() : path_(log_file()), offset_(std::filesystem::file_size(path_)) {}

  // Each record's line: "[time] LEVEL [target] file:line: message".
  std::vector<std::string> lines() const {
    flush_log();
    std::ifstream in(path_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset_));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  bool contains(std::string_view message) const {
    for (const std::string& line : lines()) {
      if (line.ends_with(": " + std::string(message))) return true;
    }
    return false;
  }
  bool contains_prefix(std::string_view prefix) const {
    for (const std::string& line : lines()) {
      if (line.find(": " + std::string(prefix)) != std::string::npos) return true;
    }
    return false;
  }
  bool contains_suffix(std::string_view suffix) const {
    for (const std::string& line : lines()) {
      if (line.ends_with(suffix)) return true;
    }
    return false;
  }

 private:
  static std::string log_file() {
    static test_support::TempDir dir("orvel-test-log");
    static const std::string path = [] {
      FileLogOptions options;
      options.directory = dir.path();
      options.base_name = "test";
      options.spec = "trace";
      options.duplicate_to_stderr = false;
      auto started = start_file_log(options);
      if (!started) ADD_FAILURE() << started.error();
      return dir / current_log_name("test", ::getpid());
    }();
    return path;
  }
  std::string path_;
  std::uintmax_t offset_;
};

// Holds the process-wide spawn mutex on a thread of its own until released,
// or for `limit` at the most: a runtime stuck at the mutex cannot release it.
class SpawnsHeld {
 public:
  explicit SpawnsHeld(std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::promise<void> held;
    auto is_held = held.get_future();
    holder_ = std::thread([this, limit, held = std::move(held)]() mutable {
      auto lock = proc::lock_piped_child_starts();
      held.set_value();
      gave_up_ = release_.get_future().wait_for(limit) == std::future_status::timeout;
    });
    is_held.wait();
  }
  ~SpawnsHeld() { release(); }
  void release() {
    if (!holder_.joinable()) return;
    release_.set_value();
    holder_.join();
  }
  // After release(): whether nobody released it within the limit.
  bool gave_up() const { return gave_up_; }

 private:
  std::promise<void> release_;
  std::thread holder_;
  bool gave_up_ = false;
};

}  // namespace orvel::daemon::proc::testing
