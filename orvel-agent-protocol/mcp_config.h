#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::agent_protocol {

// One MCP server entry of the client's MCP configuration file.
struct OrvelMcpServer {
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // ordered by name (byte order)

  bool operator==(const OrvelMcpServer&) const = default;
};

// The configuration file is named by the client: larger files are not read.
inline constexpr std::size_t kMcpConfigMaxBytes = 1024 * 1024;

// Parses the text of an MCP configuration and returns its "orvel-mcp"
// entry; nothing when the text is not a valid configuration or has none.
std::optional<OrvelMcpServer> parse_orvel_mcp_server(std::string_view text);

// Reads the file at `path` (a regular file of at most kMcpConfigMaxBytes,
// opened without blocking) and returns its "orvel-mcp" entry; nothing when
// the file can't be read or holds no valid entry. Never fails, never logs.
std::optional<OrvelMcpServer> load_orvel_mcp_server(const std::string& path);

}  // namespace orvel::agent_protocol
