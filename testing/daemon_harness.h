// Test support for black-box tests of orvel-daemon: the real binary started as
// the test's own child (so the test process is its launcher, the pinned
// operator), with a private daemon directory and runtime directory, and clients
// that speak its JSON lines over the real Unix socket.
//
//   DaemonHarness daemon;                         // started and serving
//   auto client = daemon.connect();
//   client.send(R"({"type":"List"})");
//   EXPECT_EQ(client.read_line(), R"({"type":"SessionList","sessions":[]})");
//   daemon.signal(SIGTERM);
//   EXPECT_EQ(daemon.wait_exit(), 0);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "os/fd.h"
#include "os/fd_limit.h"
#include "testing/files.h"

namespace orvel::test_support {

using namespace std::chrono_literals;

// build/<config>/daemon/orvel-daemon (from ORVEL_BINARY_DIR).
std::string daemon_binary();

// Runs `body` in a grandchild of the test (a process that is not the daemon's
// launcher: its parent is a child of the test) and returns its exit status
// (99 when it did not exit normally).
int in_grandchild(const std::function<int()>& body);

// The child of `parent` that runs the executable `exe` (such as a daemon's
// recovery service); 0 when there is none.
pid_t child_running(pid_t parent, const std::string& exe);

// Whether a connection to the socket is accepted now (quietly; the connection
// is closed again).
bool accepts_connections(const std::string& socket_path);

// One client connection to the daemon socket.
class DaemonClient {
 public:
  // Connects; a failure fails the current test and leaves the client closed.
  explicit DaemonClient(const std::string& socket_path);
  DaemonClient(DaemonClient&& other) noexcept = default;
  DaemonClient& operator=(DaemonClient&&) = delete;

  bool connected() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  // Sends the line and "\n".
  bool send(std::string_view line);
  // Sends bytes as they are.
  bool send_raw(std::string_view bytes);
  void shutdown_write();
  // The next line without its "\n"; nothing at end of stream or after the time-out.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = 30s);
  // True when the daemon closed the connection (end of stream) within the time-out;
  // lines that arrive meanwhile are dropped.
  bool wait_closed(std::chrono::milliseconds timeout = 30s);

 private:
  os::Fd fd_;
  std::string buffer_;
};

class DaemonHarness {
 public:
  struct Options {
    // Arguments after the program name.
    std::vector<std::string> args = {};
    // Added to (or replacing in) the test's environment.
    std::vector<std::pair<std::string, std::string>> env = {};
    // Variables removed from the daemon's environment.
    std::vector<std::string> unset = {};
    // Shared directories (two daemons of one directory); private ones otherwise.
    std::optional<std::string> daemon_dir = std::nullopt;
    std::optional<std::string> runtime_dir = std::nullopt;
    // Wait until the daemon serves (pid file and socket) before returning.
    bool wait_until_serving = true;
    // The program started in place of orvel-daemon: a launcher that execs it.
    std::optional<std::string> program = std::nullopt;
    // Where the daemon's standard output and error go (a pipe the test holds);
    // by default a file that stderr_text() reads.
    int stderr_fd = -1;
    // The daemon's limit of open descriptors (the test's own by default).
    std::optional<os::FdLimit> fd_limit = std::nullopt;
  };

  DaemonHarness() : DaemonHarness(Options{}) {}
  explicit DaemonHarness(Options options);
  ~DaemonHarness();  // SIGKILL when still running, then reaped
  DaemonHarness(const DaemonHarness&) = delete;
  DaemonHarness& operator=(const DaemonHarness&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& daemon_dir() const { return daemon_dir_; }
  const std::string& runtime_dir() const { return runtime_dir_; }
  // <runtime dir>/orvel-<hex>.sock, the same rule as the daemon's.
  const std::string& socket_path() const { return socket_path_; }

  // Until "daemon.pid" holds this daemon's pid and its socket accepts.
  bool wait_serving(std::chrono::milliseconds timeout = 30s);
  // The exit status (or 128 + signal); nothing when still running after the time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 30s);
  bool running();
  void signal(int signo);

  DaemonClient connect() const { return DaemonClient(socket_path_); }

  std::string stderr_text() const;
  // This daemon's current log file.
  std::string log_text() const;
  std::string audit_text() const;
  // Waits until the audit log holds `needle` (it is appended asynchronously).
  bool wait_audit(std::string_view needle, std::chrono::milliseconds timeout = 30s) const;

 private:
  TempDir temp_{"orvel-daemon-test"};
  std::string daemon_dir_;
  std::string runtime_dir_;
  std::string socket_path_;
  std::string stderr_path_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The options with the build's recovery sidecar, which the daemon otherwise
// finds only beside an installed binary: benchmarks run the daemon as users do.
DaemonHarness::Options with_recovery_sidecar(DaemonHarness::Options options = {});

}  // namespace orvel::test_support
