#pragma once

// The child process of a PTY session and its pseudo-terminal: starting a new
// child on a fresh PTY, taking over a master and pid handed over by a
// predecessor daemon, resizing, duplicating the master, and the attempt binding
// read from the child's environment.
//
// Spawning prepares everything (argument vector, environment, the program's
// path found along PATH like execvp) before it forks: the daemon is
// multi-threaded, so the child runs only async-signal-safe calls and execve.
// A child that cannot start tells the parent the system's error number through
// a close-on-exec pipe (an end of file there means the exec happened), writes
// one fixed line on its standard error ("orvel-daemon: failed to ...") and exits
// with 120 (setsid), 121 (controlling terminal), 122 (standard streams), 123
// (working directory) or 127 (exec); the spawn then fails with that error.
//
// Log target: orvel_daemon::pty.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon/proc/process_info.h"
#include "daemon/protocol/records.h"
#include "os/fd.h"

namespace orvel::daemon::session {

inline constexpr std::string_view kPtyLogTarget = "orvel_daemon::pty";

using proc::StartIdentity;

// What the daemon can prove about a child (only ever loses trust).
struct ChildIdentity {
  enum class Kind : std::uint8_t {
    Spawned,     // forked by this daemon; `start` read right after the fork (may be absent)
    Verified,    // adopted and proved to be the process on the session's terminal
    Unprovable,  // adopted without proof, or demoted
  };
  Kind kind = Kind::Unprovable;
  std::optional<StartIdentity> start;
};

// "None" or "Some((123, 0))".
std::string format_optional_identity(const std::optional<StartIdentity>& start);

struct PtyChild {
  ChildIdentity identity;
  // Spawned children: true once the daemon no longer owns the wait for this pid
  // (found reaped, or handed to the reaper).
  bool released = false;
  std::string cwd;
  std::optional<TerminalAttemptBinding> attempt_binding;
  std::optional<std::uint32_t> tty_device;  // low 32 bits of the slave's device number
  std::chrono::steady_clock::time_point started_at{};
  os::Fd master;  // non-blocking, close-on-exec
  std::int32_t pid = 0;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
};

// A failed spawn: its kind, the operating system's error number (0 for the
// fixed texts) and the text reported as "failed to spawn PTY: {}".
struct PtyError {
  enum class Kind : std::uint8_t { NotFound, InvalidInput, Os };
  Kind kind = Kind::Os;
  int os_error = 0;
  std::string text;
};

// True when the error is the operating system's ENXIO (no PTY left).
bool is_pty_exhaustion(const PtyError& error);

// Starts `executable` (looked up along the PATH the child will see, as execvp
// does) with `args` on a new PTY of cols x rows, as a session leader whose
// controlling terminal is the PTY, in `cwd`, with the daemon's environment minus
// the stripped keys and `env` set on top. A program that cannot be started
// (missing, not executable, a directory) fails the spawn with the system's
// reason, its child reaped: no session is made of it.
std::expected<PtyChild, PtyError> spawn_pty(const std::string& executable, const std::vector<std::string>& args,
                                            const std::string& cwd, const std::map<std::string, std::string>& env,
                                            std::uint16_t cols, std::uint16_t rows);

// Takes over a handed-over master and pid. Never fails: what cannot be proved
// lowers the identity to Unprovable (logged).
PtyChild adopt_pty_master(os::Fd master, std::int32_t pid, std::optional<StartIdentity> transferred_start,
                          std::string cwd, std::uint16_t rows, std::uint16_t cols);

// TIOCSWINSZ with zero pixel sizes; the record keeps its old size on failure.
std::expected<void, os::Error> resize_pty(PtyChild& child, std::uint16_t cols, std::uint16_t rows);

// A close-on-exec duplicate of the master at the lowest free number.
std::expected<os::Fd, os::Error> clone_master_fd(const PtyChild& child);

// The binding of a run's terminal to its task: both ids safe, and the run id
// starting with "run-<task>-".
std::optional<TerminalAttemptBinding> attempt_binding_from_env(const std::map<std::string, std::string>& env);

// Held by a PTY spawn from before the PTY is opened until the fork has
// happened, and by a takeover while descriptors arrive: no PTY child is forked
// while a descriptor that may not reach it is still open without close-on-exec.
std::unique_lock<std::mutex> lock_pty_forks();

}  // namespace orvel::daemon::session
