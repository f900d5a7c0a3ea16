#include "orvel-agent-protocol/mcp_config.h"

#include "json/json.h"
#include "os/files.h"
#include "os/utf8.h"

namespace orvel::agent_protocol {

namespace {

namespace json = orvel::json;

// Every member name is matched once per object: a repeat rejects the file.
std::optional<OrvelMcpServer> read_server(json::Content c) {
  if (!c.is_object()) return std::nullopt;
  OrvelMcpServer server;
  bool have_command = false, have_args = false, have_env = false;
  for (json::Entry entry : c.entries()) {
    json::Content v = entry.value();
    if (entry.key == "command") {
      if (have_command || !v.is_string()) return std::nullopt;
      have_command = true;
      server.command = std::string(v.as_string());
    } else if (entry.key == "args") {
      if (have_args || !v.is_array()) return std::nullopt;
      have_args = true;
      for (json::Content a : v.elements()) {
        if (!a.is_string()) return std::nullopt;
        server.args.emplace_back(a.as_string());
      }
    } else if (entry.key == "env") {
      if (have_env || !v.is_object()) return std::nullopt;
      have_env = true;
      for (json::Entry e : v.entries()) {
        json::Content ev = e.value();
        if (!ev.is_string()) return std::nullopt;
        server.env.insert_or_assign(std::string(e.key), std::string(ev.as_string()));
      }
    }
  }
  if (!have_command) return std::nullopt;
  return server;
}

}  // namespace

std::optional<OrvelMcpServer> parse_orvel_mcp_server(std::string_view text) {
  if (!os::is_valid_utf8(text)) return std::nullopt;
  json::Document doc;
  if (!doc.parse(text) || !doc.end()) return std::nullopt;
  json::Content root = doc.root();
  if (!root.is_object()) return std::nullopt;
  std::optional<json::Content> servers;
  for (json::Entry entry : root.entries()) {
    if (entry.key != "mcpServers") continue;
    if (servers) return std::nullopt;
    servers = entry.value();
  }
  if (!servers || !servers->is_object()) return std::nullopt;
  // Every entry must be valid; a repeated name keeps the later entry.
  std::optional<OrvelMcpServer> found;
  for (json::Entry entry : servers->entries()) {
    std::optional<OrvelMcpServer> server = read_server(entry.value());
    if (!server) return std::nullopt;
    if (entry.key == "orvel-mcp") found = std::move(server);
  }
  return found;
}

std::optional<OrvelMcpServer> load_orvel_mcp_server(const std::string& path) {
  // The client names the file: a link to one is fine, a FIFO must not hang us.
  auto text = os::read_regular_file(path, {.max_bytes = kMcpConfigMaxBytes, .follow_links = true});
  if (!text) return std::nullopt;
  return parse_orvel_mcp_server(*text);
}

}  // namespace orvel::agent_protocol
