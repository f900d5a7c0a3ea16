#include "orvel-cli/cli.h"

#include <type_traits>
#include <variant>

#include "orvel-cli/commands/guide.h"
#include "orvel-cli/commands/info.h"
#include "orvel-cli/commands/repo.h"
#include "orvel-cli/commands/stage_complete.h"
#include "orvel-cli/commands/task.h"
#include "orvel-cli/commands/tool.h"
#include "orvel-cli/grammar.h"

namespace orvel::cli {

int cli_main(int argc, char** argv) {
  Cli cli = parse_cli_or_exit(argc, argv);
  std::visit(
      [](auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, Guide>) run_guide(c);
        else if constexpr (std::is_same_v<C, Tool>) run_tool_command(c.command);
        else if constexpr (std::is_same_v<C, Info>) run_info(c);
        else if constexpr (std::is_same_v<C, StageComplete>) run_stage_complete(c);
        else if constexpr (std::is_same_v<C, Repo>) run_repo_command(c.command);
        else if constexpr (std::is_same_v<C, Task>) run_task_command(c.command);
        else run_machine_command(c.command);
      },
      cli.command);
  return 0;
}

}  // namespace orvel::cli
