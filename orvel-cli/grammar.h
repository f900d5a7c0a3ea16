#pragma once
// The grammar of orvel-cli (a static table) and the parse of the process arguments
// into one Cli record.

#include <expected>
#include <span>
#include <string>

#include "orvel-cli/command.h"
#include "orvel-cli/parser.h"

namespace orvel::cli {

// The root of the grammar: orvel-cli with info, guide, stage-complete, repo, task,
// tool and machine below it.
const args::Command& cli_grammar();

// Matches args (args[0] is the program path) and extracts the record, or says how
// the run ends (help or a usage error) without printing anything.
std::expected<Cli, args::Stop> parse_cli(std::span<const std::string> args);

// The same for the process: a help page or a usage error is printed on its stream
// and ends the process with its status.
Cli parse_cli_or_exit(int argc, char** argv);

// The argument ids of a record in the order its cli_args() lists them (grammar checks).
template <class R>
std::vector<std::string> record_arg_ids() {
  std::vector<std::string> ids;
  R r{};
  auto v = [&](std::string_view id, auto&) { ids.emplace_back(id); };
  cli_args(r, v);
  return ids;
}

}  // namespace orvel::cli
