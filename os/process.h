// Waiting for child processes.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <expected>
#include <optional>

#include "os/error.h"

namespace orvel::os {

// Waits for the child to end (waitpid(2), retried when a signal interrupts
// it): the wait status, or the error.
std::expected<int, Error> wait_pid(pid_t pid);

// The same without waiting (WNOHANG): the wait status once the child has
// ended, nothing while it runs (a status of 0 is an exit with code 0).
std::expected<std::optional<int>, Error> try_wait_pid(pid_t pid);

// waitid(2) on a process descriptor (pidfd_open), retried when a signal
// interrupts it. `options` as waitid takes them (WEXITED, WNOHANG, WNOWAIT):
// what it reports (si_pid 0 with WNOHANG and no change), or the error.
std::expected<siginfo_t, Error> wait_pidfd(int pidfd, int options = WEXITED);

}  // namespace orvel::os
