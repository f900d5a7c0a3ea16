#include "daemon/audit.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "json/read.h"

namespace orvel::daemon {
namespace {

// Set once by the first init_lifecycle_audit, then only read.
std::once_flag g_path_once;
std::atomic<const std::string*> g_path{nullptr};

std::expected<void, std::string> append_line(const std::string& path, std::string_view line) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  // One write of the whole line: O_APPEND keeps concurrent records apart.
  std::size_t done = 0;
  std::string error;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? std::strerror(errno) : "failed to write whole buffer";
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (!error.empty()) return std::unexpected(error);
  return {};
}

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace

std::expected<std::string, std::string> init_lifecycle_audit(std::string_view daemon_dir) {
  std::string path = std::string(daemon_dir) + "/" + std::string(kLifecycleAuditName);
  std::call_once(g_path_once, [&] { g_path.store(new std::string(path)); });
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  ::close(fd);
  return path;
}

std::string format_audit_line(std::uint64_t at_ms, long pid, std::string_view record) {
  return fmt::format("at_ms={} pid={} {}\n", at_ms, pid, record);
}

void append_lifecycle_audit(std::string_view record) {
  const std::string line = format_audit_line(now_ms(), ::getpid(), record);
  const std::string* path = g_path.load();
  std::expected<void, std::string> result =
      path ? append_line(*path, line)
           : std::unexpected(std::string("daemon lifecycle audit was not initialized"));
  if (!result) {
    std::string_view shown = line;
    while (!shown.empty() && std::isspace(static_cast<unsigned char>(shown.back()))) {
      shown.remove_suffix(1);
    }
    std::fprintf(stderr, "orvel-daemon: lifecycle audit write failed: %s; record=%.*s\n",
                 result.error().c_str(), static_cast<int>(shown.size()), shown.data());
  }
}

std::string quoted_id_list(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ", ";
    out += json::debug_quote(ids[i]);
  }
  out += "]";
  return out;
}

}  // namespace orvel::daemon
