#pragma once
// stage-complete: records the result of the task's current workflow stage, under the
// stage run named by the completion context, with an attempt key that is the same for
// identical completions.

#include "orvel-cli/command.h"

namespace orvel::cli {

void run_stage_complete(const StageComplete& command);

}  // namespace orvel::cli
