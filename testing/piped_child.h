// Test support: another program started with pipes for its standard input and
// output (its standard error goes to /dev/null), for benchmarks that drive a
// tool such as tmux beside the daemon.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace orvel::test_support {

struct PipedChild {
  pid_t pid = -1;  // -1 when it could not be started
  int in = -1;     // its standard input
  int out = -1;    // its standard output
};

// Starts args[0] (looked up in PATH) with args.
PipedChild start_piped(const std::vector<std::string>& args);
// Starts args[0] (looked up in PATH) on a terminal of its own (a new session,
// `cols` x `rows`, TERM=xterm-256color): `in` and `out` are both the
// terminal's master, as a person's terminal holds it.
PipedChild start_on_terminal(const std::vector<std::string>& args, unsigned short cols, unsigned short rows);
// Closes both pipes (or the master) and reaps the child; its wait status.
int finish_piped(PipedChild& child);
// Runs args to their end with an empty input, the output dropped; the wait status.
int run_quietly(const std::vector<std::string>& args);

}  // namespace orvel::test_support
