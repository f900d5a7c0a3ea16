#include "daemon/crash.h"

#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>

#include <fmt/format.h>

#include "daemon/log.h"
#include "os/fd.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ORVEL_SANITIZER_BUILD 1
#endif

namespace orvel::daemon {
namespace {

thread_local const char* t_thread_name = nullptr;
const pthread_t g_main_thread = pthread_self();

// The directory, copied into fixed storage so the signal handler needs no heap.
char g_dir[4096];
volatile sig_atomic_t g_installed = 0;
volatile sig_atomic_t g_in_crash = 0;

// Signal-safe helpers: no allocation, no locks.
struct Buffer {
  char data[8192];
  std::size_t size = 0;
  void add(const char* s) {
    while (*s && size < sizeof data) data[size++] = *s++;
  }
  void add(std::string_view s) {
    for (char c : s) {
      if (size == sizeof data) break;
      data[size++] = c;
    }
  }
  void add_number(std::uint64_t v) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (n > 0 && size < sizeof data) data[size++] = digits[--n];
  }
};

// Signal-safe: os::write_all neither allocates nor locks.
void write_out(int fd, const Buffer& b) { (void)os::write_all(fd, std::string_view(b.data, b.size)); }

std::uint64_t now_secs() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(ts.tv_sec);
}

// Opens a new crash log file, never replacing one written earlier in the same
// second. Returns the descriptor and leaves the path in `path`. Calls open(2)
// itself: os::open takes a std::string, which would allocate.
os::Fd open_crash_file(Buffer& path) {
  const std::uint64_t secs = now_secs();
  for (unsigned attempt = 0; attempt < 1000; ++attempt) {
    path.size = 0;
    path.add(g_dir);
    path.add("/orvel-daemon-panic_");
    path.add_number(static_cast<std::uint64_t>(::getpid()));
    path.add("_");
    path.add_number(secs);
    if (attempt > 0) {
      path.add("_");
      path.add_number(attempt);
    }
    path.add(".log");
    if (path.size >= sizeof path.data) return {};
    path.data[path.size] = '\0';
    os::Fd fd(::open(path.data, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd || errno != EEXIST) return fd;
  }
  return {};
}

// Signal-safe: the caller's description, the thread and a backtrace.
bool write_crash_file(std::string_view info, Buffer& path) {
  if (!g_installed) return false;
  ::mkdir(g_dir, 0700);  // the directory normally exists; parents are not re-made here
  const os::Fd fd = open_crash_file(path);
  if (!fd) return false;
  Buffer head;
  head.add("orvel-daemon panic\npid=");
  head.add_number(static_cast<std::uint64_t>(::getpid()));
  head.add("\nthread=");
  head.add(current_thread_name());
  head.add("\ninfo=");
  head.add(info);
  head.add("\n\nbacktrace:\n");
  write_out(fd.get(), head);
  void* frames[64];
  const int count = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, count, fd.get());
  (void)os::write_all(fd.get(), "\n");
  return true;
}

void report_written(const Buffer& path) {
  Buffer line;
  line.add("[panic] wrote daemon crash log to ");
  line.add(std::string_view(path.data, path.size));
  line.add("\n");
  write_out(2, line);
}

[[noreturn]] void crash_exit(std::string_view info) {
  Buffer path;
  if (g_in_crash == 0) {
    g_in_crash = 1;
    if (write_crash_file(info, path)) report_written(path);
  }
  Buffer line;
  line.add("thread '");
  line.add(current_thread_name());
  line.add("' panicked: ");
  line.add(info);
  line.add("\n");
  write_out(2, line);
  ::_exit(101);
}

void on_terminate() {
  std::string info = "uncaught exception";
  if (const auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      info = fmt::format("uncaught exception: {}", e.what());
    } catch (...) {
      info = "uncaught exception of unknown type";
    }
  }
  log_error(log_target::startup, "{}", info);
  flush_log();
  crash_exit(info);
}

#ifndef ORVEL_SANITIZER_BUILD
void on_fatal_signal(int signo) {
  Buffer info;
  info.add("fatal signal ");
  info.add_number(static_cast<std::uint64_t>(signo));
  info.add(" (");
  info.add(sigabbrev_np(signo) ? sigabbrev_np(signo) : "?");
  info.add(")");
  crash_exit(std::string_view(info.data, info.size));
}
#endif

}  // namespace

void set_thread_name(const char* name) {
  t_thread_name = name;
  ::pthread_setname_np(::pthread_self(), name);
}

const char* current_thread_name() {
  if (t_thread_name != nullptr) return t_thread_name;
  return pthread_equal(pthread_self(), g_main_thread) ? "main" : "<unnamed>";
}

std::string crash_log_name(long pid, std::uint64_t secs, unsigned attempt) {
  if (attempt == 0) return fmt::format("orvel-daemon-panic_{}_{}.log", pid, secs);
  return fmt::format("orvel-daemon-panic_{}_{}_{}.log", pid, secs, attempt);
}

void install_crash_handler(std::string_view daemon_dir) {
  if (daemon_dir.size() >= sizeof g_dir - 64) daemon_dir = ".";
  std::memcpy(g_dir, daemon_dir.data(), daemon_dir.size());
  g_dir[daemon_dir.size()] = '\0';
  // The first backtrace loads the unwinder; do it now, outside any signal handler.
  void* frames[4];
  ::backtrace(frames, 4);
  g_installed = 1;
  std::set_terminate(on_terminate);
#ifndef ORVEL_SANITIZER_BUILD
  static char alt_stack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = alt_stack;
  ss.ss_size = sizeof alt_stack;
  ::sigaltstack(&ss, nullptr);
  struct sigaction sa {};
  sa.sa_handler = on_fatal_signal;
  sa.sa_flags = SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int signo : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(signo, &sa, nullptr);
#endif
}

std::string write_crash_log(std::string_view info) {
  Buffer path;
  if (!write_crash_file(info, path)) return {};
  return std::string(path.data, path.size);
}

void fatal(std::string_view message, std::source_location where) {
  const std::string info = fmt::format("{}:{}:{}: {}", where.file_name(), where.line(),
                                       where.column(), message);
  log_error(log_target::startup, "{}", message);
  flush_log();
  crash_exit(info);
}

}  // namespace orvel::daemon
