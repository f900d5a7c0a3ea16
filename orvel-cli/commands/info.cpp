#include "orvel-cli/commands/info.h"

#include "orvel-cli/commands/tool.h"
#include "orvel-cli/env.h"
#include "orvel-cli/output.h"

namespace orvel::cli {

namespace {

void call(std::string_view tool, json::Value arguments, const std::optional<std::string>& server_url) {
  tool_catalog::Catalog catalog = or_fail(load_catalog_for_current_dir());
  std::string base = server_base_url(server_url);
  ToolResult result = or_fail(call_catalog_tool(base, catalog, tool, std::move(arguments)));
  or_fail(print_json(result.value));
}

}  // namespace

void run_info(const Info& command) { call("orvel_info", json::Value::object(), command.server_url); }

void run_machine_command(const MachineCommand& command) {
  json::Value arguments = json::Value::object();
  if (const auto* list = std::get_if<machine::List>(&command)) {
    call("orvel_list_machines", std::move(arguments), list->server_url);
  } else if (const auto* stats = std::get_if<machine::Stats>(&command)) {
    if (stats->detailed) arguments.set("detailed", true);
    call("orvel_machine_stats", std::move(arguments), stats->server_url);
  } else {
    const auto& peers = std::get<machine::TransferPeers>(command);
    if (peers.machine_id) arguments.set("machine_id", *peers.machine_id);
    call("orvel_list_transfer_peers", std::move(arguments), peers.server_url);
  }
}

}  // namespace orvel::cli
