#include "daemon/log.h"

#include <fcntl.h>
#include <pthread.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "os/fd.h"
#include "os/files.h"

namespace orvel::daemon {
namespace {

constexpr std::string_view kLevelNames[] = {"OFF", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};

// A parsed log specification: a default level and per-target levels.
struct LogSpec {
  int default_level = static_cast<int>(LogLevel::Info);
  std::vector<std::pair<std::string, int>> targets;  // longest first

  int level_for(std::string_view target) const {
    for (const auto& [prefix, level] : targets) {
      if (target.starts_with(prefix) &&
          (target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::"))) {
        return level;
      }
    }
    return default_level;
  }
};

std::optional<int> parse_level(std::string_view word) {
  static constexpr std::pair<std::string_view, int> kWords[] = {
      {"off", 0}, {"error", 1}, {"warn", 2}, {"info", 3}, {"debug", 4}, {"trace", 5}};
  std::string lower(word);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [name, level] : kWords) {
    if (lower == name) return level;
  }
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::expected<LogSpec, std::string> parse_spec(std::string_view text) {
  LogSpec spec;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view item = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (item.empty()) continue;
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(item)) {
        spec.default_level = *level;
      } else {
        spec.targets.emplace_back(std::string(item), static_cast<int>(LogLevel::Trace));
      }
      continue;
    }
    const auto target = trim(item.substr(0, eq));
    const auto level = parse_level(trim(item.substr(eq + 1)));
    if (target.empty() || !level) return std::unexpected(std::string(item));
    spec.targets.emplace_back(std::string(target), *level);
  }
  std::stable_sort(spec.targets.begin(), spec.targets.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  return spec;
}

// Strips the checkout's root from __FILE__ paths, so lines show "daemon/x.cpp".
std::string_view relative_source(std::string_view file) {
  constexpr std::string_view root = ORVEL_LOG_SOURCE_ROOT "/";
  if (file.starts_with(root)) file.remove_prefix(root.size());
  // Ninja passes sources relative to the build directory.
  while (file.starts_with("../") || file.starts_with("./")) file.remove_prefix(file.find('/') + 1);
  return file;
}

// "2024-05-01 12:00:00.123456 +02:00" in the local time zone.
std::string local_timestamp() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  ::localtime_r(&ts.tv_sec, &local);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
  const long offset = local.tm_gmtoff;
  const long abs_offset = offset < 0 ? -offset : offset;
  return fmt::format("{}.{:06} {}{:02}:{:02}", date, ts.tv_nsec / 1000, offset < 0 ? '-' : '+',
                     abs_offset / 3600, (abs_offset % 3600) / 60);
}

// The per-process file set: "<base>_<pid>_rCURRENT.log" is written; when it
// grows past the limit it becomes the next "_rNNNNN.log" and only the newest
// rotated files are kept. Every file is reached through the directory's
// descriptor, opened without following links, 0600 and close-on-exec (no child
// inherits the log).
class ProcessFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  static std::expected<std::shared_ptr<ProcessFileSink>, std::string> open(const FileLogOptions& options) {
    auto dir = os::open(options.directory, O_RDONLY | O_DIRECTORY);
    if (!dir) return std::unexpected(fmt::format("cannot open {}: {}", options.directory, dir.error().text()));
    auto sink = std::shared_ptr<ProcessFileSink>(new ProcessFileSink(std::move(*dir), options));
    if (auto opened = sink->open_current(); !opened) return std::unexpected(opened.error());
    return sink;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string_view text(msg.payload.data(), msg.payload.size());
    if (size_ > 0 && size_ + text.size() + 1 > limit_) rotate();
    if (!file_) return;
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text).push_back('\n');
    if (auto written = os::write_all(file_.get(), line); !written) {
      write_stderr(fmt::format("orvel-daemon: file log write failed: {}", written.error().text()));
    }
    size_ += line.size();
  }
  void flush_() override {}

 private:
  ProcessFileSink(os::Fd dir, const FileLogOptions& options)
      : dir_(std::move(dir)),
        base_(options.base_name),
        pid_(::getpid()),
        limit_(options.rotate_bytes),
        keep_(options.keep_rotated) {}

  std::expected<void, std::string> open_current() {
    auto file = os::open_private_file_at(dir_.get(), current_log_name(base_, pid_), O_WRONLY | O_CREAT | O_APPEND);
    if (!file) return std::unexpected(file.error().text());
    file_ = std::move(*file);
    struct stat st {};
    size_ = ::fstat(file_.get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    return {};
  }

  void rotate() {
    file_.reset();
    const std::string current = current_log_name(base_, pid_);
    if (::renameat(dir_.get(), current.c_str(), dir_.get(), rotated_log_name(base_, pid_, next_).c_str()) != 0) {
      write_stderr(fmt::format("orvel-daemon: log rotation failed: {}", os::Error::last().text()));
    }
    if (next_ >= static_cast<unsigned>(keep_)) {
      ::unlinkat(dir_.get(), rotated_log_name(base_, pid_, next_ - keep_).c_str(), 0);
    }
    ++next_;
    if (auto opened = open_current(); !opened) {
      write_stderr(fmt::format("orvel-daemon: cannot open the next log file: {}", opened.error()));
    }
  }

  os::Fd dir_;
  std::string base_;
  long pid_;
  std::uint64_t limit_;
  int keep_;
  unsigned next_ = 0;
  std::uint64_t size_ = 0;
  os::Fd file_;
};

// Records of info and above, repeated on standard error without blocking.
class StderrSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    write_stderr(std::string_view(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}
};

// Standard error's own thread: callers queue lines and return; the thread writes
// them, however long a write takes. Never destroyed (the thread may sit in a
// write to a pipe nobody reads when the process exits).
class StderrWriter {
 public:
  void post(std::string line) {
    std::unique_lock lock(mu_);
    if (queued_bytes_ + line.size() > kStderrQueueBytes) {
      ++dropped_;
      return;
    }
    queued_bytes_ += line.size();
    queue_.push_back(std::move(line));
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    lock.unlock();
    wake_.notify_one();
  }

  bool flush(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return idle_.wait_for(lock, timeout, [&] { return queue_.empty() && !writing_; });
  }

 private:
  void run() {
    ::pthread_setname_np(::pthread_self(), "orvel-stderr");
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return !queue_.empty(); });
      std::vector<std::string> batch(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
      queue_.clear();
      queued_bytes_ = 0;
      const std::uint64_t dropped = std::exchange(dropped_, 0);
      writing_ = true;
      lock.unlock();
      std::string out;
      for (const auto& line : batch) out.append(line).push_back('\n');
      if (dropped > 0) {
        out += fmt::format(
            "orvel-daemon: {} lines for standard error were dropped while it was not read (the file log has them)\n",
            dropped);
      }
      (void)os::write_all(STDERR_FILENO, out);
      lock.lock();
      writing_ = false;
      if (queue_.empty()) idle_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::string> queue_;
  std::size_t queued_bytes_ = 0;
  std::uint64_t dropped_ = 0;
  bool writing_ = false;
  bool started_ = false;
};

StderrWriter& stderr_writer() {
  static StderrWriter* writer = new StderrWriter;
  return *writer;
}

struct LogState {
  LogSpec spec;
  std::shared_ptr<spdlog::logger> logger;
};

// Written once by start_file_log, then only read.
std::atomic<const LogState*> g_state{nullptr};
std::mutex g_start_mutex;

}  // namespace

std::string log_base_name(std::string_view argv0) {
  const auto slash = argv0.rfind('/');
  std::string_view name = slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  if (name.empty()) return "orvel-daemon";
  return std::string(name);
}

std::string current_log_name(std::string_view base_name, long pid) {
  return fmt::format("{}_{}_rCURRENT.log", base_name, pid);
}

std::string rotated_log_name(std::string_view base_name, long pid, unsigned index) {
  return fmt::format("{}_{}_r{:05}.log", base_name, pid, index);
}

std::expected<void, std::string> start_file_log(const FileLogOptions& options) {
  std::lock_guard lock(g_start_mutex);
  if (g_state.load(std::memory_order_acquire) != nullptr) return {};
  auto spec = parse_spec(options.spec);
  if (!spec) return std::unexpected("invalid log specification: " + spec.error());
  auto file = ProcessFileSink::open(options);
  if (!file) return std::unexpected(file.error());
  std::vector<spdlog::sink_ptr> sinks{*file};
  if (options.duplicate_to_stderr) {
    auto err = std::make_shared<StderrSink>();
    err->set_level(spdlog::level::info);
    sinks.push_back(err);
  }
  // Lines arrive formatted and escaped; the sinks add the line end.
  auto logger = std::make_shared<spdlog::logger>("orvel-daemon", sinks.begin(), sinks.end());
  logger->set_level(spdlog::level::trace);
  logger->set_error_handler([](const std::string& message) {
    write_stderr(fmt::format("orvel-daemon: file log write failed: {}", message));
  });
  g_state.store(new LogState{std::move(*spec), std::move(logger)}, std::memory_order_release);
  return {};
}

bool log_enabled(LogLevel level, std::string_view target) {
  const LogState* state = g_state.load(std::memory_order_acquire);
  return state != nullptr && static_cast<int>(level) <= state->spec.level_for(target);
}

std::string format_log_line(LogLevel level, std::string_view target, std::string_view file,
                            unsigned line, std::string_view message) {
  return fmt::format("[{}] {} [{}] {}:{}: {}", local_timestamp(),
                     kLevelNames[static_cast<int>(level)], target.empty() ? "<unnamed>" : target,
                     file.empty() ? "<unnamed>" : relative_source(file), line, message);
}

void log_write(LogLevel level, std::string_view target, const std::source_location& where,
               std::string_view message) {
  const LogState* state = g_state.load(std::memory_order_acquire);
  if (state == nullptr || static_cast<int>(level) > state->spec.level_for(target)) return;
  const std::string text =
      format_log_line(level, target, where.file_name(), where.line(), escape_control_chars(message));
  // The stderr sink takes info and above; spdlog's own levels only steer that.
  const auto spd = level == LogLevel::Error  ? spdlog::level::err
                   : level == LogLevel::Warn ? spdlog::level::warn
                   : level == LogLevel::Info ? spdlog::level::info
                   : level == LogLevel::Debug ? spdlog::level::debug
                                              : spdlog::level::trace;
  state->logger->log(spd, spdlog::string_view_t(text.data(), text.size()));
}

std::expected<std::string, std::string> publish_current_log(std::string_view daemon_dir, long pid) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<std::string> candidates;
  const std::string needle = fmt::format("_{}_", pid);
  for (auto it = fs::directory_iterator(fs::path(daemon_dir), ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("orvel-daemon_") && name.find(needle) != std::string::npos &&
        name.ends_with(".log")) {
      candidates.push_back(it->path().string());
    }
  }
  if (ec) return std::unexpected(ec.message());
  if (candidates.empty()) {
    return std::unexpected(fmt::format("per-process daemon log for pid {} was not found", pid));
  }
  const std::string target = *std::max_element(candidates.begin(), candidates.end());
  const fs::path link = fs::path(daemon_dir) / kCurrentLogLink;
  if (fs::symlink_status(link, ec).type() != fs::file_type::not_found && !ec) {
    fs::remove(link, ec);
    if (ec) return std::unexpected(ec.message());
  }
  ec.clear();
  fs::create_symlink(target, link, ec);
  if (ec) return std::unexpected(ec.message());
  return target;
}

void flush_log() {
  if (const LogState* state = g_state.load(std::memory_order_acquire)) state->logger->flush();
  (void)flush_stderr(1000);
}

void write_stderr(std::string_view line) { stderr_writer().post(escape_control_chars(line)); }

bool flush_stderr(int timeout_ms) { return stderr_writer().flush(std::chrono::milliseconds(timeout_ms)); }

}  // namespace orvel::daemon
