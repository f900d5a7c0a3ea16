#pragma once

// Short-lived helper children with captured output (the `ps` identity read, the
// agent version probe) and the environment rule shared by every child the daemon
// starts outside the agent runtime.

#include <spawn.h>
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <mutex>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "os/fd.h"

namespace orvel::daemon::proc {

// Keys a child started by the daemon never inherits: every key beginning
// "ORVEL_" and the agent and tool variables of the daemon's own launcher.
bool is_stripped_env_key(std::string_view key);

// The daemon's environment without the stripped keys, then every entry of
// `overrides` set on top (not filtered). "NAME=value" entries.
std::vector<std::string> child_environment(const std::map<std::string, std::string>& overrides = {});

// The value of PATH in an environment of "NAME=value" entries.
std::optional<std::string_view> path_variable(const std::vector<std::string>& env);

// execvp's search: a name holding "/" is used as it is; otherwise the first
// executable regular file named `name` in the directories of `path` (unset: the
// system default "/bin:/usr/bin"; an empty entry is the current directory).
std::optional<std::string> find_program(std::string_view name, std::optional<std::string_view> path);

// Pointers to the strings for argv or envp, then a null.
std::vector<char*> c_strings(std::vector<std::string>& strings);

// posix_spawn's file actions and attributes, released on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  // The last file action: every descriptor above the standard three is closed
  // in the child, which gets nothing else of the daemon (nor of whoever
  // started the daemon).
  void close_other_descriptors() { ::posix_spawn_file_actions_addclosefrom_np(&actions, 3); }
};

struct ChildCommand {
  std::string program;             // a path, executed as it is (no PATH search)
  std::vector<std::string> args;   // after argv[0], which is `program`
  std::optional<std::vector<std::string>> env;  // absent: the daemon's own
  std::optional<std::string> cwd;  // absent: the daemon's own
  bool new_session = false;        // own session and process group (killable as a group)
  bool pipe_stdin = false;         // standard input from a pipe (CapturedChild::in), not /dev/null
};

// A started child: standard input reads /dev/null (or the pipe `in` writes to),
// standard output and error go to the two pipes. The pidfd waits for and reaps
// exactly this child.
struct CapturedChild {
  pid_t pid = -1;
  os::Fd pidfd;
  os::Fd in;  // pipe_stdin only
  os::Fd out;
  os::Fd err;
};

// Starts the child; the error is the operating system's text (exec failures too).
std::expected<CapturedChild, std::string> spawn_captured(const ChildCommand& command);

// Held across the start of every child on pipes (the agent tools and the
// terminal recovery service), so that no two such starts overlap. PTY forks
// have a lock of their own (session::lock_pty_forks). Taken on blocking workers
// only, never on a runtime thread: a wake-up that thread had just queued
// would wait as long as the lock does.
std::unique_lock<std::mutex> lock_piped_child_starts();

// Ends a child of this process that nobody else waits for: SIGKILL to its
// process group (when it leads one) and to itself, then the reap, waited for.
// Unreaped, its pid (and a group of that id) can only be the child's.
void kill_group_and_reap(pid_t pid);

struct CapturedOutput {
  std::string out;
  std::string err;
  int status = 0;  // as waitpid reports it
};

// Runs the child to its end, collecting at most `max_bytes` of each stream (the
// rest is read and dropped). Blocks.
std::expected<CapturedOutput, std::string> run_captured(const ChildCommand& command,
                                                        std::size_t max_bytes = 1 << 20);

}  // namespace orvel::daemon::proc
