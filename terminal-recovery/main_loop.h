// The whole program: start-up, the command loop on standard input and
// the exit status.
#pragma once

namespace orvel::recovery {

// Runs the service on the process's standard streams; returns the exit status.
int recovery_service_main();

}  // namespace orvel::recovery
