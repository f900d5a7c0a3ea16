#pragma once
// Runs the real orvel-cli binary for the process tests: arguments, a clean
// environment with only the given variables, a working directory; collects both
// output streams and the exit status.

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/files.h"

namespace orvel::cli::testing {

struct RunResult {
  int status = -1;
  int pid = 0;
  std::string out, err;
};

inline std::string cli_binary() {
  const char* dir = std::getenv("ORVEL_BINARY_DIR");
  return std::string(dir ? dir : ORVEL_BINARY_DIR) + "/orvel-cli/orvel-cli";
}

inline RunResult run_cli(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                         const std::string& cwd = "") {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
  std::vector<std::string> words = {cli_binary()};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copy = env;
  env_copy.push_back("PATH=/usr/bin:/bin");
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  RunResult r;
  r.pid = pid;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = 2;
  char buf[65536];
  while (open_fds > 0) {
    if (::poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? r.out : r.err).append(buf, size_t(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

using test_support::TempDir;

// Writes a file below the directory, creating its parent directories.
inline std::string put(const TempDir& dir, const std::string& rel, std::string_view text) {
  std::filesystem::path p = std::filesystem::path(dir.path()) / rel;
  std::filesystem::create_directories(p.parent_path());
  test_support::write_file(p.string(), text);
  return p.string();
}

}  // namespace orvel::cli::testing
