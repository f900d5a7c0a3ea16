// Waiting for child processes.
#pragma once

#include <sys/types.h>

#include <expected>

#include "os/error.h"

namespace orvel::os {

// waitpid(2) retried when a signal interrupts it: the wait status (0 with
// WNOHANG and no change), or the error.
std::expected<int, Error> wait_pid(pid_t pid, int options = 0);

}  // namespace orvel::os
