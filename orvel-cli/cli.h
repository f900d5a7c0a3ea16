#pragma once
// The spine of orvel-cli: parse the command line once, run exactly one command, end
// the process with the status of its outcome.

namespace orvel::cli {

// Returns the exit status of a command that finished (0); failures end the process
// themselves (status 1, or 2 for the command line).
int cli_main(int argc, char** argv);

}  // namespace orvel::cli
