#pragma once
// info and the machine commands: fixed calls of catalog tools, printed as JSON.

#include "orvel-cli/command.h"

namespace orvel::cli {

void run_info(const Info& command);
void run_machine_command(const MachineCommand& command);

}  // namespace orvel::cli
