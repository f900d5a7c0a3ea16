#include "daemon/proc/subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include "daemon/proc/pidfd.h"
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "os/process.h"

extern char** environ;

namespace orvel::daemon::proc {

bool is_stripped_env_key(std::string_view key) {
  static constexpr std::string_view kNamed[] = {
      "NO_COLOR",          "CLAUDECODE",           "CLAUDE_PID",
      "TAURI_WEBDRIVER_PORT", "CLAUDE_CODE_EXECPATH", "CLAUDE_CODE_SESSION_ID",
      "CLAUDE_CODE_ENTRYPOINT", "CLAUDE_CODE_CHILD_SESSION"};
  if (key.starts_with("ORVEL_")) return true;
  for (std::string_view k : kNamed) {
    if (key == k) return true;
  }
  return false;
}

std::vector<std::string> child_environment(const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry = *e;
    const std::string_view key = entry.substr(0, entry.find('='));
    if (is_stripped_env_key(key) || overrides.contains(std::string(key))) continue;
    env.emplace_back(entry);
  }
  for (const auto& [key, value] : overrides) env.push_back(key + "=" + value);
  return env;
}

std::optional<std::string_view> path_variable(const std::vector<std::string>& env) {
  for (const std::string& entry : env) {
    if (entry.starts_with("PATH=")) return std::string_view(entry).substr(5);
  }
  return std::nullopt;
}

std::optional<std::string> find_program(std::string_view name, std::optional<std::string_view> path) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) return std::string(name);
  const std::string_view dirs = path.value_or("/bin:/usr/bin");
  std::size_t from = 0;
  for (;;) {
    const std::size_t colon = dirs.find(':', from);
    const std::string_view dir = dirs.substr(from, colon == std::string_view::npos ? colon : colon - from);
    std::string candidate = dir.empty() ? std::string(name) : fmt::format("{}/{}", dir, name);
    struct stat st{};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return dir.empty() ? std::filesystem::absolute(candidate).string() : candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    from = colon + 1;
  }
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

std::unique_lock<std::mutex> lock_piped_child_starts() {
  static std::mutex* mu = new std::mutex;  // lives for the process
  return std::unique_lock(*mu);
}

void kill_group_and_reap(pid_t pid) {
  if (pid < 2) return;
  (void)::kill(-pid, SIGKILL);
  (void)::kill(pid, SIGKILL);
  (void)os::wait_pid(pid);
}

std::expected<CapturedChild, std::string> spawn_captured(const ChildCommand& command) {
  auto out_pipe = os::make_pipe();
  if (!out_pipe) return std::unexpected(out_pipe.error().text());
  auto err_pipe = os::make_pipe();
  if (!err_pipe) return std::unexpected(err_pipe.error().text());
  std::optional<os::Pipe> in_pipe;
  if (command.pipe_stdin) {
    auto made = os::make_pipe();
    if (!made) return std::unexpected(made.error().text());
    in_pipe = std::move(*made);
  }

  SpawnSetup setup;
  if (in_pipe) {
    ::posix_spawn_file_actions_adddup2(&setup.actions, in_pipe->read.get(), 0);
  } else {
    ::posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  }
  ::posix_spawn_file_actions_adddup2(&setup.actions, out_pipe->write.get(), 1);
  ::posix_spawn_file_actions_adddup2(&setup.actions, err_pipe->write.get(), 2);
  if (command.cwd) ::posix_spawn_file_actions_addchdir_np(&setup.actions, command.cwd->c_str());
  setup.close_other_descriptors();
  // The child starts with no blocked signals and default dispositions, whatever
  // the daemon's threads block or ignore (SIGPIPE).
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(&setup.attr, &none);
  ::posix_spawnattr_setsigdefault(&setup.attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (command.new_session) flags |= POSIX_SPAWN_SETSID;
  ::posix_spawnattr_setflags(&setup.attr, flags);

  std::vector<std::string> argv_strings;
  argv_strings.reserve(command.args.size() + 1);
  argv_strings.push_back(command.program);
  argv_strings.insert(argv_strings.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv = c_strings(argv_strings);
  std::vector<std::string> env_strings;
  char** envp = environ;
  std::vector<char*> env_ptrs;
  if (command.env) {
    env_strings = *command.env;
    env_ptrs = c_strings(env_strings);
    envp = env_ptrs.data();
  }

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, command.program.c_str(), &setup.actions, &setup.attr, argv.data(), envp);
  if (rc != 0) return std::unexpected(os::error_text(rc));
  CapturedChild child;
  child.pid = pid;
  child.pidfd = os::Fd(proc::pidfd_open(pid));
  if (in_pipe) child.in = std::move(in_pipe->write);
  child.out = std::move(out_pipe->read);
  child.err = std::move(err_pipe->read);
  return child;
}

std::expected<CapturedOutput, std::string> run_captured(const ChildCommand& command, std::size_t max_bytes) {
  auto child = spawn_captured(command);
  if (!child) return std::unexpected(child.error());
  CapturedOutput result;
  const int fds[] = {child->out.get(), child->err.get()};
  std::string* const sinks[] = {&result.out, &result.err};
  auto read = os::read_to_end(fds, sinks, max_bytes);
  child->out.reset();
  child->err.reset();
  // Reap exactly this child; a failed read still waits so that no zombie stays.
  result.status = os::wait_pid(child->pid).value_or(0);
  if (!read) return std::unexpected(read.error().text());
  return result;
}

}  // namespace orvel::daemon::proc
