#include "testing/piped_child.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

extern char** environ;

namespace orvel::test_support {

PipedChild start_piped(const std::vector<std::string>& args) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return {};
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  PipedChild child;
  if (::posix_spawnp(&child.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) child.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  child.in = in[1];
  child.out = out[0];
  return child;
}

PipedChild start_on_terminal(const std::vector<std::string>& args, unsigned short cols, unsigned short rows) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return {};
  const char* name = ::ptsname(master);
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || name == nullptr) {
    ::close(master);
    return {};
  }
  const std::string slave_name = name;
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(master);
    return {};
  }
  if (pid == 0) {
    ::setsid();
    const int slave = ::open(slave_name.c_str(), O_RDWR);
    if (slave < 0) ::_exit(127);
    (void)::ioctl(slave, TIOCSCTTY, 0);
    const winsize size{rows, cols, 0, 0};
    (void)::ioctl(slave, TIOCSWINSZ, &size);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    if (slave > 2) ::close(slave);
    ::setenv("TERM", "xterm-256color", 1);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  PipedChild child;
  child.pid = pid;
  child.in = master;
  child.out = ::dup(master);
  return child;
}

int finish_piped(PipedChild& child) {
  if (child.in >= 0) ::close(child.in);
  if (child.out >= 0) ::close(child.out);
  child.in = child.out = -1;
  int status = 0;
  if (child.pid > 0) ::waitpid(child.pid, &status, 0);
  child.pid = -1;
  return status;
}

int run_quietly(const std::vector<std::string>& args) {
  PipedChild child = start_piped(args);
  ::close(child.in);
  child.in = -1;
  char buffer[256];
  while (::read(child.out, buffer, sizeof buffer) > 0) {
  }
  return finish_piped(child);
}

}  // namespace orvel::test_support
