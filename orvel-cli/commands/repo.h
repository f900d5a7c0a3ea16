#pragma once
// The repo command: list, add and reconcile repositories, list and signal their
// singleton agents. Each subcommand is one request of its own to this machine.

#include "orvel-cli/command.h"

namespace orvel::cli {

void run_repo_command(const RepoCommand& command);

}  // namespace orvel::cli
