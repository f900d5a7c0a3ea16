#pragma once
// Runs the real orvel-cli binary for the process tests: arguments, a clean
// environment with only the given variables, a working directory; collects both
// output streams and the exit status.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "os/fd.h"
#include "os/process.h"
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
  auto out = os::make_pipe();
  auto err = os::make_pipe();
  if (!out || !err) return {};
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
    ::dup2(out->write.get(), 1);
    ::dup2(err->write.get(), 2);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  out->write.reset();
  err->write.reset();
  RunResult r;
  r.pid = pid;
  const int fds[] = {out->read.get(), err->read.get()};
  std::string* const sinks[] = {&r.out, &r.err};
  (void)os::read_to_end(fds, sinks);
  const int status = os::wait_pid(pid).value_or(0);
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
