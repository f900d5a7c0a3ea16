#include "daemon/handoff/takeover.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "daemon/audit.h"
#include "daemon/log.h"
#include "json/read.h"
#include "os/utf8.h"

namespace orvel::daemon {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Digits with one optional leading "+", within 2..2147483647.
std::optional<std::int32_t> parse_pid(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value < 2 || value > 2147483647) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

// Whether a process is an orvel-daemon: its executable's file name (an
// upgrade in place leaves " (deleted)" behind it) starts with "orvel-daemon".
bool is_daemon_process(std::int32_t pid) {
  const auto exe = proc::read_process_exe(pid);
  if (!exe) return false;
  std::string name = exe->filename().string();
  if (name.ends_with(" (deleted)")) name.resize(name.size() - 10);
  return name.starts_with("orvel-daemon");
}

// Whether something accepts connections at the socket path (without blocking).
std::optional<std::string> socket_problem(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return "socket path too long";
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::string(std::strerror(errno));
  const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  const int err = errno;
  ::close(fd);
  // A full backlog (EAGAIN) still means a live listener.
  if (rc == 0 || err == EAGAIN || err == EINPROGRESS) return std::nullopt;
  return std::string(std::strerror(err));
}

}  // namespace

PidFileReading read_pid_file(const std::string& pid_path) {
  const int fd = ::open(pid_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {std::nullopt, "no_pid_file", std::strerror(errno)};
  std::string content;
  char buf[256];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const std::string error = std::strerror(errno);
      ::close(fd);
      return {std::nullopt, "no_pid_file", error};
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
    if (content.size() > 4096) break;
  }
  ::close(fd);
  if (!os::is_valid_utf8(content)) {
    return {std::nullopt, "no_pid_file", "stream did not contain valid UTF-8"};
  }
  const auto trimmed = trim(content);
  if (auto pid = parse_pid(trimmed)) return {pid, {}, {}};
  return {std::nullopt, "invalid_pid_file", std::string(trimmed)};
}

TakeoverOutcome take_over_predecessor(const std::string& pid_path, const std::string& socket_path) {
  log_info(log_target::handoff, "[handoff] checking for old daemon: pid_path={}, socket_path={}",
           pid_path, socket_path);
  audit("event=handoff_check pid_file={} socket={}", pid_path, socket_path);
  const auto reading = read_pid_file(pid_path);
  if (!reading.pid) {
    if (reading.skip_reason == "no_pid_file") {
      log_info(log_target::handoff, "[handoff] no pid file: {}", reading.detail);
      audit("event=handoff_skipped reason=no_pid_file error={}", reading.detail);
    } else {
      const std::string shown = json::debug_quote(reading.detail);
      log_info(log_target::handoff, "[handoff] pid file has invalid content: {}", shown);
      audit("event=handoff_skipped reason=invalid_pid_file content={}", shown);
    }
    return {};
  }
  const std::int32_t pid = *reading.pid;
  const auto info = proc::read_process_info(pid);
  if (!info || info->is_zombie) {
    const std::string observed = info ? proc::debug_text(*info) : "None";
    log_info(log_target::handoff, "[handoff] pid file contains {} but process is not running (observed {})",
             pid, observed);
    audit("event=handoff_skipped reason=incumbent_not_running old_pid={} observed={}", pid, observed);
    return {};
  }
  // A reused pid or a dead daemon's socket must not hold start-up hostage.
  std::string stale;
  if (!is_daemon_process(pid)) {
    stale = "not_an_orvel_daemon";
  } else if (auto problem = socket_problem(socket_path)) {
    stale = fmt::format("socket_unavailable error={}", json::debug_quote(*problem));
  }
  if (!stale.empty()) {
    log_info(log_target::handoff, "[handoff] pid file names {} but it is no serving daemon ({}); ignoring it",
             pid, stale);
    audit("event=handoff_skipped reason=stale_pid_file old_pid={} detail={}", pid, stale);
    return {};
  }
  log_info(log_target::handoff, "[handoff] old daemon detected (pid={}), connecting to {}", pid, socket_path);
  audit("event=handoff_attempt old_pid={} mode=transactional-v3 timeout_ms=60000", pid);
  // The handoff exchange is not offered yet: a live daemon keeps its sessions.
  const std::string error = "handoff is not supported by this daemon yet";
  log_info(log_target::handoff, "[handoff] mode {} (version {}) failed: {}", "transactional-v3", 3, error);
  log_info(log_target::handoff, "[handoff] not attempting legacy fallback after ambiguous {} failure",
           "transactional-v3");
  audit("event=handoff_aborted old_pid={} mode=transactional-v3 reason={} incumbent_retained=true", pid,
        error);
  TakeoverOutcome outcome;
  outcome.refusal = fmt::format("old daemon pid {} is alive but handoff failed ambiguously: {}", pid, error);
  return outcome;
}

}  // namespace orvel::daemon
