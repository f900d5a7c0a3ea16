#include "orvel-agent-protocol/mcp_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "json/json.h"
#include "orvel-agent-protocol/text.h"

namespace orvel::agent_protocol {

namespace {

// Reads a regular file of at most `cap` bytes. The open does not block (a
// FIFO named by the client would otherwise hang the caller), and anything
// that is not a regular file, or is larger than the cap, is refused.
std::optional<std::string> read_regular_file_capped(const std::string& path, std::size_t cap) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (st.st_size < 0 || static_cast<std::size_t>(st.st_size) > cap) return std::nullopt;
  std::string data;
  data.resize(cap + 1);
  std::size_t got = 0;
  // The file may grow after fstat: read at most one byte past the cap.
  while (got < data.size()) {
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > cap) return std::nullopt;
  data.resize(got);
  return data;
}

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
  if (!is_valid_utf8(text)) return std::nullopt;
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
  std::optional<std::string> text = read_regular_file_capped(path, kMcpConfigMaxBytes);
  if (!text) return std::nullopt;
  return parse_orvel_mcp_server(*text);
}

}  // namespace orvel::agent_protocol
