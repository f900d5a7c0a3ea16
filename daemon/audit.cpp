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
#include "os/fd.h"
#include "os/files.h"

namespace orvel::daemon {
namespace {

// Set once by the first init_lifecycle_audit, then only read.
std::once_flag g_path_once;
std::atomic<const std::string*> g_path{nullptr};

std::expected<void, std::string> append_line(const std::string& path, std::string_view line) {
  auto fd = os::open_private_file(path, O_WRONLY | O_APPEND | O_CREAT);
  if (!fd) return std::unexpected(fd.error().text());
  // One write of the whole line: O_APPEND keeps concurrent records apart.
  if (auto written = os::write_all(fd->get(), line); !written) return std::unexpected(written.error().text());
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
  if (auto fd = os::open_private_file(path, O_WRONLY | O_APPEND | O_CREAT); !fd) {
    return std::unexpected(fd.error().text());
  }
  return path;
}

std::string format_audit_line(std::uint64_t at_ms, long pid, std::string_view record) {
  return fmt::format("at_ms={} pid={} {}\n", at_ms, pid, record);
}

void append_lifecycle_audit(std::string_view record) {
  const std::string line = format_audit_line(now_ms(), ::getpid(), escape_control_chars(record));
  const std::string* path = g_path.load();
  std::expected<void, std::string> result =
      path ? append_line(*path, line)
           : std::unexpected(std::string("daemon lifecycle audit was not initialized"));
  if (!result) {
    std::string_view shown = line;
    while (!shown.empty() && std::isspace(static_cast<unsigned char>(shown.back()))) {
      shown.remove_suffix(1);
    }
    write_stderr(fmt::format("orvel-daemon: lifecycle audit write failed: {}; record={}", result.error(), shown));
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
