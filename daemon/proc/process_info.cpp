#include "daemon/proc/process_info.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <type_traits>

#include "os/fd.h"
#include "os/number.h"

namespace orvel::daemon::proc {

namespace {

// Reads a whole (small, procfs) file; nothing on any error.
std::optional<std::string> read_small_file(const std::string& path) {
  auto fd = os::open(path, O_RDONLY);
  if (!fd) return std::nullopt;
  auto text = os::read_all(fd->get());
  if (!text) return std::nullopt;
  return std::move(*text);
}

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::optional<std::int32_t> parse_i32(std::string_view s) {
  const auto v = os::parse_signed(s, INT32_MIN, INT32_MAX);
  return v ? std::optional(static_cast<std::int32_t>(*v)) : std::nullopt;
}

std::optional<std::int32_t> parse_octal_i32(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '7') return std::nullopt;
    value = value * 8 + (c - '0');
    if (value > std::int64_t{INT32_MAX} + 1) return std::nullopt;
  }
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string format_identity(const StartIdentity& start) { return fmt::format("({}, {})", start.first, start.second); }

std::string debug_text(const ProcessInfo& info) {
  return fmt::format(
      "ProcessInfo {{ pid: {}, ppid: {}, pgid: {}, tdev: {}, is_zombie: {}, is_stopped: {}, start: {} }}",
      info.pid, info.ppid, info.pgid, info.tdev, info.is_zombie, info.is_stopped, format_identity(info.start));
}

std::optional<ProcessInfo> parse_process_stat(std::int32_t pid, std::string_view stat) {
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  // Fields from 3 (state) on: piece k is field k + 2.
  std::string_view pieces[20];
  std::size_t count = 0;
  std::size_t i = close + 1;
  while (i < stat.size() && count < 20) {
    while (i < stat.size() && is_ascii_space(stat[i])) ++i;
    const std::size_t start = i;
    while (i < stat.size() && !is_ascii_space(stat[i])) ++i;
    if (i > start) pieces[count++] = stat.substr(start, i - start);
  }
  if (count < 2) return std::nullopt;
  const auto ppid = parse_i32(pieces[1]);
  if (!ppid || count < 3) return std::nullopt;
  const auto pgid = parse_i32(pieces[2]);
  if (!pgid || count < 5) return std::nullopt;
  const auto tty = parse_i32(pieces[4]);
  if (!tty || count < 20) return std::nullopt;
  const auto starttime = os::parse_unsigned(pieces[19]);
  if (!starttime) return std::nullopt;

  ProcessInfo info;
  info.pid = pid;
  info.ppid = *ppid;
  info.pgid = *pgid;
  if (pieces[0].size() == 1) {
    info.is_zombie = pieces[0] == "Z";
    info.is_stopped = pieces[0] == "T" || pieces[0] == "t";
  }
  info.tdev = *tty == 0 ? kNoTerminal : static_cast<std::uint32_t>(*tty);
  info.start = {*starttime, 0};
  return info;
}

std::optional<ProcessInfo> read_process_info(std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  char path[48];
  *fmt::format_to_n(path, sizeof path - 1, "/proc/{}", pid).out = '\0';
  struct stat st{};
  if (::stat(path, &st) != 0 || st.st_uid != ::geteuid()) return std::nullopt;
  *fmt::format_to_n(path, sizeof path - 1, "/proc/{}/stat", pid).out = '\0';
  const auto text = read_small_file(path);
  if (!text) return std::nullopt;
  return parse_process_stat(pid, *text);
}

std::vector<ProcessInfo> list_processes() {
  std::vector<ProcessInfo> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (const dirent* entry = ::readdir(dir)) {
    const auto pid = parse_i32(entry->d_name);
    if (!pid) continue;
    if (auto info = read_process_info(*pid)) out.push_back(*info);
  }
  ::closedir(dir);
  return out;
}

std::optional<std::filesystem::path> read_process_exe(std::int32_t pid) {
  if (pid <= 1) return std::nullopt;
  std::error_code ec;
  auto target = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
  if (ec) return std::nullopt;
  return target;
}

bool verify_pipe_owner(int fd, std::int32_t pid, int mode) {
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return false;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) != mode) return false;
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode) || st.st_ino == 0) return false;
  if (pid < 1) return false;

  const std::string fd_dir = fmt::format("/proc/{}/fd", pid);
  DIR* dir = ::opendir(fd_dir.c_str());
  if (dir == nullptr) return false;
  const std::string expected = fmt::format("pipe:[{}]", st.st_ino);
  const int opposite = mode ^ 1;
  bool found = false;
  while (!found) {
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    char link[64];
    const ssize_t n = ::readlinkat(::dirfd(dir), entry->d_name, link, sizeof link);
    if (n < 0 || std::string_view(link, static_cast<std::size_t>(n)) != expected) continue;
    const auto info = read_small_file(fmt::format("/proc/{}/fdinfo/{}", pid, name));
    if (!info) continue;
    std::string_view rest = *info;
    while (!rest.empty()) {
      const std::size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!line.starts_with("flags:")) continue;
      const auto value = parse_octal_i32(trim_ascii(line.substr(6)));
      if (!value) continue;
      found = (*value & O_ACCMODE) == opposite;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace orvel::daemon::proc
