#include "daemon/log.h"

#include <spdlog/details/file_helper.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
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
#include <mutex>
#include <vector>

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
// rotated files are kept.
class ProcessFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  ProcessFileSink(std::string directory, std::string base_name, long pid, std::uint64_t limit,
                  int keep)
      : directory_(std::move(directory)),
        base_(std::move(base_name)),
        pid_(pid),
        limit_(limit),
        keep_(keep) {
    file_.open(path(current_log_name(base_, pid_)), false);
    size_ = file_.size();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    if (size_ > 0 && size_ + line.size() > limit_) rotate();
    file_.write(line);
    size_ += line.size();
  }
  void flush_() override { file_.flush(); }

 private:
  std::string path(const std::string& name) const { return directory_ + "/" + name; }

  void rotate() {
    file_.close();
    const std::string current = path(current_log_name(base_, pid_));
    if (std::rename(current.c_str(), path(rotated_log_name(base_, pid_, next_)).c_str()) != 0) {
      std::fprintf(stderr, "orvel-daemon: log rotation failed: %s\n", std::strerror(errno));
    }
    if (next_ >= static_cast<unsigned>(keep_)) {
      std::remove(path(rotated_log_name(base_, pid_, next_ - keep_)).c_str());
    }
    ++next_;
    file_.open(current, true);
    size_ = 0;
  }

  std::string directory_;
  std::string base_;
  long pid_;
  std::uint64_t limit_;
  int keep_;
  unsigned next_ = 0;
  std::uint64_t size_ = 0;
  spdlog::details::file_helper file_;
};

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
  std::shared_ptr<ProcessFileSink> file;
  try {
    file = std::make_shared<ProcessFileSink>(options.directory, options.base_name, ::getpid(),
                                             options.rotate_bytes, options.keep_rotated);
  } catch (const spdlog::spdlog_ex& e) {
    return std::unexpected(std::string(e.what()));
  }
  std::vector<spdlog::sink_ptr> sinks{file};
  if (options.duplicate_to_stderr) {
    auto err = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    err->set_level(spdlog::level::info);
    sinks.push_back(err);
  }
  auto logger = std::make_shared<spdlog::logger>("orvel-daemon", sinks.begin(), sinks.end());
  // Lines arrive formatted; spdlog only appends the line end.
  logger->set_formatter(std::make_unique<spdlog::pattern_formatter>(
      "%v", spdlog::pattern_time_type::local, "\n"));
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);
  logger->set_error_handler([](const std::string& message) {
    std::fprintf(stderr, "orvel-daemon: file log write failed: %s\n", message.c_str());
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
  const std::string text = format_log_line(level, target, where.file_name(), where.line(), message);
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
}

}  // namespace orvel::daemon
