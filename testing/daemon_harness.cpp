#include "testing/daemon_harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "daemon/paths.h"
#include "os/fd.h"
#include "os/files.h"
#include "os/process.h"

extern char** environ;

namespace orvel::test_support {
namespace {

using Clock = std::chrono::steady_clock;

os::Fd connect_unix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return {};
  std::memcpy(addr.sun_path, path.data(), path.size());
  os::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return {};
  return fd;
}

// The file's contents, empty when it is missing.
std::string read_all(const std::string& path) { return os::read_regular_file(path).value_or(std::string()); }

// Waits up to the deadline for something to read on `fd`.
bool wait_readable(int fd, Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd, POLLIN, 0};
  return os::poll(std::span(&p, 1), static_cast<int>(left.count())).value_or(0) > 0;
}

}  // namespace

std::string daemon_binary() {
  const char* dir = std::getenv("ORVEL_BINARY_DIR");
  return std::string(dir ? dir : ORVEL_BINARY_DIR) + "/daemon/orvel-daemon";
}

DaemonHarness::Options with_recovery_sidecar(DaemonHarness::Options options) {
  const char* dir = std::getenv("ORVEL_BINARY_DIR");
  options.env.emplace_back("ORVEL_TERMINAL_RECOVERY_BIN",
                           std::string(dir ? dir : ORVEL_BINARY_DIR) + "/terminal-recovery/orvel-terminal-recovery");
  return options;
}

pid_t child_running(pid_t parent, const std::string& exe) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // "pid (comm) state ppid ...": the name may hold blanks and parentheses.
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    pid_t ppid = 0;
    if (!(rest >> state >> ppid) || ppid != parent) continue;
    if (std::filesystem::read_symlink(entry.path() / "exe", ec) == std::filesystem::path(exe)) {
      return static_cast<pid_t>(std::stol(name));
    }
  }
  return 0;
}

bool accepts_connections(const std::string& socket_path) { return connect_unix(socket_path).valid(); }

int in_grandchild(const std::function<int()>& body) {
  const auto exit_code = [](std::expected<int, os::Error> status) {
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : 99;
  };
  const pid_t child = ::fork();
  if (child == 0) {
    const pid_t grandchild = ::fork();
    if (grandchild == 0) ::_exit(body());
    ::_exit(exit_code(os::wait_pid(grandchild)));
  }
  return exit_code(os::wait_pid(child));
}

DaemonClient::DaemonClient(const std::string& socket_path) : fd_(connect_unix(socket_path)) {
  EXPECT_TRUE(fd_.valid()) << "cannot connect to " << socket_path << ": " << std::strerror(errno);
}

bool DaemonClient::send(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  return send_raw(text);
}

bool DaemonClient::send_raw(std::string_view bytes) { return os::send_all(fd_.get(), bytes).has_value(); }

void DaemonClient::shutdown_write() { ::shutdown(fd_.get(), SHUT_WR); }

std::optional<std::string> DaemonClient::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    if (!fd_ || Clock::now() >= deadline) return std::nullopt;
    if (!wait_readable(fd_.get(), deadline)) continue;
    char buf[65536];
    const auto n = os::read_some(fd_.get(), buf);
    if (!n || *n == 0) return std::nullopt;
    buffer_.append(buf, *n);
  }
}

bool DaemonClient::wait_closed(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (Clock::now() >= deadline) return false;
    if (!wait_readable(fd_.get(), deadline)) continue;
    char buf[4096];
    const auto n = os::read_some(fd_.get(), buf);
    if (!n ? n.error().code != EAGAIN : *n == 0) return true;
  }
}

DaemonHarness::DaemonHarness(Options options) {
  daemon_dir_ = options.daemon_dir.value_or(temp_ / "daemon");
  runtime_dir_ = options.runtime_dir.value_or(temp_ / "run");
  ::mkdir(runtime_dir_.c_str(), 0700);
  socket_path_ = daemon::join_path(runtime_dir_, daemon::socket_file_name(daemon_dir_));
  stderr_path_ = temp_ / "stderr.log";

  // Everything the child needs is prepared before fork.
  std::vector<std::string> env_strings;
  const auto overridden = [&](std::string_view key) {
    if (key == "ORVEL_DAEMON_DIR" || key == "XDG_RUNTIME_DIR") return true;
    for (const auto& [k, v] : options.env) {
      if (k == key) return true;
    }
    for (const auto& k : options.unset) {
      if (k == key) return true;
    }
    return false;
  };
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry = *e;
    if (!overridden(entry.substr(0, entry.find('=')))) env_strings.emplace_back(entry);
  }
  env_strings.push_back("ORVEL_DAEMON_DIR=" + daemon_dir_);
  env_strings.push_back("XDG_RUNTIME_DIR=" + runtime_dir_);
  for (const auto& [k, v] : options.env) env_strings.push_back(k + "=" + v);
  for (const auto& k : options.unset) {
    std::erase_if(env_strings, [&](const std::string& s) { return s.starts_with(k + "="); });
  }
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  const std::string binary = options.program.value_or(daemon_binary());
  std::vector<std::string> arg_strings{binary};
  arg_strings.insert(arg_strings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& s : arg_strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  const os::Fd err = os::open(stderr_path_, O_WRONLY | O_CREAT | O_TRUNC, 0600).value_or(os::Fd());
  const int out = options.stderr_fd >= 0 ? options.stderr_fd : err.get();

  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out, 1);  // never the test's own stdout: a pipe reader would wait for the daemon
    ::dup2(out, 2);
    if (options.fd_limit) {
      const struct rlimit limit {options.fd_limit->soft, options.fd_limit->hard};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
    }
    ::execve(binary.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  EXPECT_GT(pid_, 0);
  if (options.wait_until_serving) {
    EXPECT_TRUE(wait_serving()) << stderr_text();
  }
}

DaemonHarness::~DaemonHarness() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    wait_exit(30s);
  }
  // The daemon's standard error goes with the temporary directory: a failing
  // test shows its end, and a sanitizer's report in it fails the test (with
  // halt_on_error the daemon died of it, which the test may only see as silence).
  const std::string text = stderr_text();
  const bool report = text.find("ThreadSanitizer:") != std::string::npos ||
                      text.find("AddressSanitizer:") != std::string::npos ||
                      text.find("LeakSanitizer:") != std::string::npos || text.find("runtime error:") != std::string::npos;
  if (report) ADD_FAILURE() << "the daemon reported a fault";
  if (report || ::testing::Test::HasFailure()) {
    constexpr std::size_t kShown = 64 * 1024;
    std::fprintf(stderr, "---- daemon %d standard error%s ----\n%s\n---- end ----\n", static_cast<int>(pid_),
                 text.size() > kShown ? " (its end)" : "",
                 text.substr(text.size() > kShown ? text.size() - kShown : 0).c_str());
  }
}

bool DaemonHarness::wait_serving(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  const std::string expected = std::to_string(pid_);
  while (Clock::now() < deadline) {
    if (!running()) return false;
    // Its own socket: until the old daemon of a handoff is gone, the path may
    // still reach that one's listener, although the pid file names this one.
    if (read_all(daemon::join_path(daemon_dir_, "daemon.pid")) == expected) {
      if (const os::Fd fd = connect_unix(socket_path_)) {
        ucred peer{};
        socklen_t size = sizeof peer;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.pid == pid_) return true;
      }
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

bool DaemonHarness::running() {
  if (status_) return false;
  const auto status = os::try_wait_pid(pid_);
  if (status && *status) {
    status_ = WIFEXITED(**status) ? WEXITSTATUS(**status) : 128 + WTERMSIG(**status);
    return false;
  }
  return true;
}

std::optional<int> DaemonHarness::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (running()) {
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
  return status_;
}

void DaemonHarness::signal(int signo) {
  if (!status_) ::kill(pid_, signo);
}

std::string DaemonHarness::stderr_text() const { return read_all(stderr_path_); }

std::string DaemonHarness::log_text() const {
  return read_all(daemon::join_path(daemon_dir_, "orvel-daemon_" + std::to_string(pid_) + "_rCURRENT.log"));
}

std::string DaemonHarness::audit_text() const {
  return read_all(daemon::join_path(daemon_dir_, "orvel-daemon-lifecycle.log"));
}

bool DaemonHarness::wait_audit(std::string_view needle, std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (audit_text().find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

}  // namespace orvel::test_support
