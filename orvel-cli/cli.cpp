#include "orvel-cli/cli.h"

#include <type_traits>
#include <variant>

#include "orvel-cli/commands/guide.h"
#include "orvel-cli/commands/info.h"
#include "orvel-cli/commands/task.h"
#include "orvel-cli/commands/tool.h"
#include "orvel-cli/grammar.h"
#include "orvel-cli/output.h"

namespace orvel::cli {

namespace {

[[noreturn]] void not_available(std::string_view command) {
  fail(std::string(command) + " is not available yet: this build of orvel-cli cannot reach the local API");
}

}  // namespace

int cli_main(int argc, char** argv) {
  Cli cli = parse_cli_or_exit(argc, argv);
  std::visit(
      [](auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, Guide>) run_guide(c);
        else if constexpr (std::is_same_v<C, Tool>) run_tool_command(c.command);
        else if constexpr (std::is_same_v<C, Info>) run_info(c);
        else if constexpr (std::is_same_v<C, StageComplete>) not_available("stage-complete");
        else if constexpr (std::is_same_v<C, Repo>) not_available("repo");
        else if constexpr (std::is_same_v<C, Task>) run_task_command(c.command);
        else run_machine_command(c.command);
      },
      cli.command);
  return 0;
}

}  // namespace orvel::cli
