#include "daemon/session/pty.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "daemon/log.h"
#include "daemon/proc/subprocess.h"
#include "os/fd_limit.h"
#include "os/path_id.h"
#include "os/process.h"

namespace orvel::daemon::session {
namespace {

PtyError os_failure(int code) { return PtyError{PtyError::Kind::Os, code, os::error_text(code)}; }
PtyError invalid_input(std::string text) { return PtyError{PtyError::Kind::InvalidInput, 0, std::move(text)}; }

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

std::vector<char*> c_pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The child's side of the fork: async-signal-safe calls only.
struct ChildPlan {
  int master = -1;
  int slave = -1;
  const char* cwd = nullptr;
  const char* program = nullptr;  // null: nothing to execute was found
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int max_fd = 0;  // above every open descriptor (for kernels without close_range)
  int report = -1;  // write end of the close-on-exec pipe the parent reads
};

// Tells the parent why the program cannot start, writes the step's line on
// standard error (the terminal once the standard streams are connected) and
// ends the child.
[[noreturn]] void child_fail(const ChildPlan& plan, const char* line, int status, int error) {
  (void)!::write(plan.report, &error, sizeof error);
  (void)!::write(2, line, std::strlen(line));
  _exit(status);
}

// Closes every descriptor from 3 up but `keep`.
void close_from_3_but(int keep, int max_fd) {
  const auto first = static_cast<unsigned>(std::max(keep + 1, 3));
  const bool ranged = (keep <= 3 || ::close_range(3, static_cast<unsigned>(keep) - 1, 0) == 0) &&
                      ::close_range(first, ~0U, 0) == 0;
  if (ranged) return;
  for (int fd = 3; fd < max_fd; ++fd) {
    if (fd != keep) ::close(fd);
  }
}

[[noreturn]] void run_child(ChildPlan plan) {
  // Signals the daemon ignores, handles or blocks must not reach the program
  // that way. The fork left every signal blocked: a signal that reached the
  // daemon's own handler here (SIGTERM's) would stop the daemon, not the child.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_DFL) {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      ::sigaction(sig, &dfl, nullptr);
    }
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::close(plan.master);
  // The report pipe stays clear of the standard streams about to be replaced.
  if (plan.report <= 2) plan.report = ::fcntl(plan.report, F_DUPFD_CLOEXEC, 3);
  if (::setsid() < 0) child_fail(plan, "orvel-daemon: failed to create child session with setsid\n", 120, errno);
  if (::ioctl(plan.slave, TIOCSCTTY, 0) < 0) {
    child_fail(plan, "orvel-daemon: failed to set PTY controlling terminal\n", 121, errno);
  }
  for (int target = 0; target <= 2; ++target) {
    if (::dup2(plan.slave, target) < 0) {
      child_fail(plan, "orvel-daemon: failed to connect child stdio to PTY\n", 122, errno);
    }
  }
  // Nothing else of the daemon, nor of whoever started it, reaches the
  // program; the report pipe goes with the exec.
  close_from_3_but(plan.report, plan.max_fd);
  // The program gets the descriptor limit the daemon was started with.
  os::restore_fd_limit_for_exec();
  if (::chdir(plan.cwd) < 0) child_fail(plan, "orvel-daemon: failed to change child working directory\n", 123, errno);
  if (plan.program != nullptr) ::execve(plan.program, plan.argv, plan.envp);
  child_fail(plan, "orvel-daemon: failed to exec child command\n", 127, plan.program != nullptr ? errno : ENOENT);
}

// The child's report: nothing once its exec has closed the pipe (the program
// runs), else the system's error number of the step that failed.
std::optional<int> read_start_failure(int report) {
  int error = 0;
  auto* bytes = reinterpret_cast<char*>(&error);
  std::size_t got = 0;
  while (got < sizeof error) {
    const ssize_t n = ::read(report, bytes + got, sizeof error - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < sizeof error) return std::nullopt;
  return error;
}

std::optional<std::uint32_t> slave_device(int slave) {
  struct stat st {};
  if (::fstat(slave, &st) != 0) return std::nullopt;
  return static_cast<std::uint32_t>(st.st_rdev & 0xFFFFFFFFu);
}

std::mutex& pty_fork_mutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

std::string format_optional_identity(const std::optional<StartIdentity>& start) {
  if (!start) return "None";
  return fmt::format("Some({})", proc::format_identity(*start));
}

bool is_pty_exhaustion(const PtyError& error) { return error.kind == PtyError::Kind::Os && error.os_error == ENXIO; }

std::unique_lock<std::mutex> lock_pty_forks() { return std::unique_lock(pty_fork_mutex()); }

std::optional<TerminalAttemptBinding> attempt_binding_from_env(const std::map<std::string, std::string>& env) {
  const auto run = env.find("ORVEL_STAGE_RUN_ID");
  const auto task = env.find("ORVEL_TASK_ID");
  if (run == env.end() || task == env.end()) return std::nullopt;
  if (!os::is_safe_path_id(run->second) || !os::is_safe_path_id(task->second)) return std::nullopt;
  const std::string prefix = "run-" + task->second + "-";
  if (!run->second.starts_with(prefix)) return std::nullopt;
  return TerminalAttemptBinding{task->second, run->second};
}

std::expected<PtyChild, PtyError> spawn_pty(const std::string& executable, const std::vector<std::string>& args,
                                            const std::string& cwd, const std::map<std::string, std::string>& env,
                                            std::uint16_t cols, std::uint16_t rows) {
  // 1-2. The working directory: a directory that may be listed.
  if (has_nul(cwd)) return std::unexpected(invalid_input("cwd contains NUL byte"));
  {
    struct stat st {};
    if (::stat(cwd.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return std::unexpected(PtyError{PtyError::Kind::NotFound, 0, fmt::format("cwd is not a directory: {}", cwd)});
    }
    DIR* dir = ::opendir(cwd.c_str());
    if (dir == nullptr) return std::unexpected(os_failure(errno));
    ::closedir(dir);
  }
  // 3-7. Every text the child needs, checked and laid out before the fork.
  for (const auto& [key, value] : env) {
    if (has_nul(key)) return std::unexpected(invalid_input(fmt::format("environment key contains NUL byte: {}", key)));
    if (has_nul(value)) {
      return std::unexpected(invalid_input(fmt::format("environment value for {} contains NUL byte", key)));
    }
  }
  if (has_nul(executable)) return std::unexpected(invalid_input("executable contains NUL byte"));
  std::vector<std::string> argv_strings;
  argv_strings.reserve(args.size() + 1);
  argv_strings.push_back(executable);
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (has_nul(args[i])) return std::unexpected(invalid_input(fmt::format("argument {} contains NUL byte", i)));
    argv_strings.push_back(args[i]);
  }
  std::vector<char*> argv = c_pointers(argv_strings);
  std::vector<std::string> env_strings = proc::child_environment(env);
  std::vector<char*> envp = c_pointers(env_strings);
  // execvp's PATH search, against the PATH the child will have.
  const std::optional<std::string> program =
      executable.empty() ? std::nullopt : proc::find_program(executable, proc::path_variable(env_strings));

  // The child says through it why its program could not start; a successful
  // exec closes it.
  auto report = os::make_pipe();
  if (!report) return std::unexpected(os_failure(report.error().code));

  auto fork_lock = lock_pty_forks();
  // 9-10. Both ends close-on-exec from the start, so no child started by another
  // thread meanwhile inherits them.
  os::Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return std::unexpected(os_failure(errno));
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return std::unexpected(os_failure(errno));
  char slave_name[64];
  if (const int rc = ::ptsname_r(master.get(), slave_name, sizeof slave_name); rc != 0) {
    return std::unexpected(os_failure(rc));
  }
  auto slave = os::open(slave_name, O_RDWR | O_NOCTTY);
  if (!slave) return std::unexpected(os_failure(slave.error().code));
  // 11-12.
  const auto tty_device = slave_device(slave->get());
  struct winsize size {};
  size.ws_row = rows;
  size.ws_col = cols;
  if (::ioctl(master.get(), TIOCSWINSZ, &size) != 0) {
    log_warn(kPtyLogTarget, "failed to set initial PTY size to {}x{}: {}", cols, rows, os::Error::last().text());
  }
  // 13-14.
  const ChildPlan plan{master.get(), slave->get(), cwd.c_str(), program ? program->c_str() : nullptr, argv.data(),
                       envp.data(), static_cast<int>(::sysconf(_SC_OPEN_MAX)), report->write.get()};
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::fork();
  if (pid == 0) run_child(plan);
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return std::unexpected(os_failure(fork_error));
  // 15.
  slave->reset();
  report->write.reset();
  std::optional<StartIdentity> start;
  if (auto info = proc::read_process_info(pid)) start = info->start;
  fork_lock.unlock();
  // A program that cannot start is refused with the system's reason; its
  // child has ended and is reaped here.
  if (const auto failed = read_start_failure(report->read.get())) {
    master.reset();
    proc::kill_group_and_reap(pid);
    return std::unexpected(os_failure(*failed));
  }
  // 16. A master that cannot be made non-blocking ends the spawn; its child goes too.
  const int flags = ::fcntl(master.get(), F_GETFL);
  if (flags < 0 || ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    const int error = errno;
    master.reset();
    proc::kill_group_and_reap(pid);  // nothing of a failed spawn survives
    return std::unexpected(os_failure(error));
  }
  // 17-18.
  PtyChild child;
  child.identity = ChildIdentity{ChildIdentity::Kind::Spawned, start};
  child.cwd = cwd;
  child.attempt_binding = attempt_binding_from_env(env);
  child.tty_device = tty_device;
  child.started_at = std::chrono::steady_clock::now();
  child.master = std::move(master);
  child.pid = pid;
  child.rows = rows;
  child.cols = cols;
  return child;
}

PtyChild adopt_pty_master(os::Fd master, std::int32_t pid, std::optional<StartIdentity> transferred_start,
                          std::string cwd, std::uint16_t rows, std::uint16_t cols) {
  const int flags = ::fcntl(master.get(), F_GETFL);
  if (flags < 0 || ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    log_warn(kPtyLogTarget, "failed to set adopted PTY master non-blocking: {}", os::Error::last().text());
  }
  std::optional<std::uint32_t> tty_device;
  unsigned int number = 0;
  if (::ioctl(master.get(), TIOCGPTN, &number) == 0) {
    struct stat st {};
    const std::string path = fmt::format("/dev/pts/{}", number);
    if (::stat(path.c_str(), &st) == 0 && st.st_rdev <= 0xFFFFFFFFull && st.st_rdev != 0xFFFFFFFFull) {
      tty_device = static_cast<std::uint32_t>(st.st_rdev);
    }
  }
  PtyChild child;
  child.identity = ChildIdentity{ChildIdentity::Kind::Unprovable, std::nullopt};
  child.pid = pid;
  if (pid < 2) {
    log_warn(kPtyLogTarget, "[adopt] rejecting out-of-range handoff pid {}; session will not be signalable", pid);
    child.pid = 0;
  } else if (auto info = proc::read_process_info(pid); !info) {
    log_info(kPtyLogTarget, "[adopt] handoff pid {} is gone; refusing signal targeting (pid may be reused)", pid);
  } else if (tty_device && *tty_device == info->tdev) {
    child.identity = ChildIdentity{ChildIdentity::Kind::Verified, info->start};
    if (transferred_start && *transferred_start != info->start) {
      log_warn(kPtyLogTarget,
               "[adopt] handoff pid {}: transferred start {} disagrees with live on-terminal process {}; trusting "
               "the terminal",
               pid, format_optional_identity(transferred_start), proc::format_identity(info->start));
    }
  } else {
    log_warn(kPtyLogTarget,
             "[adopt] handoff pid {} is not on this session's terminal (metadata start {}); refusing signal targeting",
             pid, format_optional_identity(transferred_start));
  }
  child.cwd = std::move(cwd);
  child.tty_device = tty_device;
  child.started_at = std::chrono::steady_clock::now();
  child.master = std::move(master);
  child.rows = rows;
  child.cols = cols;
  return child;
}

std::expected<void, os::Error> resize_pty(PtyChild& child, std::uint16_t cols, std::uint16_t rows) {
  struct winsize size {};
  size.ws_row = rows;
  size.ws_col = cols;
  if (::ioctl(child.master.get(), TIOCSWINSZ, &size) != 0) return std::unexpected(os::Error::last());
  child.rows = rows;
  child.cols = cols;
  return {};
}

std::expected<os::Fd, os::Error> clone_master_fd(const PtyChild& child) {
  const int fd = ::fcntl(child.master.get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(os::Error::last());
  return os::Fd(fd);
}

}  // namespace orvel::daemon::session
