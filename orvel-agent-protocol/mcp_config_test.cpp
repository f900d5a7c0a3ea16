// The MCP configuration file: its format, and the files that are not read.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "orvel-agent-protocol/mcp_config.h"
#include "testing/files.h"

namespace orvel::agent_protocol {
namespace {

class McpConfigFile : public ::testing::Test {
 protected:
  std::string write(const std::string& text) { return tmp_.write("mcp-" + std::to_string(count_++) + ".json", text); }
  test_support::TempDir tmp_{"orvel-mcp"};
  const std::string& dir_ = tmp_.path();
  int count_ = 0;
};

TEST_F(McpConfigFile, ReadsTheOrvelMcpEntry) {
  auto server = load_orvel_mcp_server(write(
      R"({"other":1,"mcpServers":{"orvel-mcp":{"command":"node","args":["a","b"],"env":{"Z":"1","A":"2"},"x":true}}})"));
  ASSERT_TRUE(server);
  EXPECT_EQ(server->command, "node");
  EXPECT_EQ(server->args, (std::vector<std::string>{"a", "b"}));
  // Ascending name order, whatever the file's order.
  EXPECT_EQ(server->env, (std::map<std::string, std::string>{{"A", "2"}, {"Z", "1"}}));

  server = load_orvel_mcp_server(write(R"({"mcpServers":{"orvel-mcp":{"command":"c"}}})"));
  ASSERT_TRUE(server);
  EXPECT_EQ(*server, (OrvelMcpServer{"c", {}, {}}));

  // A repeated server name or variable name: the later one wins.
  server = load_orvel_mcp_server(write(
      R"({"mcpServers":{"orvel-mcp":{"command":"old"},"orvel-mcp":{"command":"new","env":{"A":"1","A":"2"}}}})"));
  ASSERT_TRUE(server);
  EXPECT_EQ(*server, (OrvelMcpServer{"new", {}, {{"A", "2"}}}));
}

TEST_F(McpConfigFile, InvalidConfigurationsGiveNoServer) {
  const char* texts[] = {
      R"({"mcpServers":{"orvel-mcp":{"command":"c"},"other":{"args":[]}}})",
      R"({"mcpServers":{}})",
      R"({"mcpServers":{"Orvel-mcp":{"command":"c"}}})",
      R"({"mcpServers":{"orvel-mcp":{"command":"c"}})",
      R"({})",
      R"({"mcpServers":[]})",
      R"({"mcpServers":null})",
      R"({"mcpServers":{"orvel-mcp":{"command":"c"}},"mcpServers":{"orvel-mcp":{"command":"c"}}})",
      R"({"mcpServers":{"orvel-mcp":{"command":"c","command":"d"}}})",
      R"({"mcpServers":{"orvel-mcp":{"command":"c","args":[],"args":[]}}})",
      R"({"mcpServers":{"orvel-mcp":{"command":"c","env":{},"env":{}}}})",
      R"({"mcpServers":{"orvel-mcp":{"command":7}}})",
      R"({"mcpServers":{"orvel-mcp":{"command":"c","args":["a",1]}}})",
      R"({"mcpServers":{"orvel-mcp":{"command":"c","env":{"A":1}}}})",
      R"({"mcpServers":{"orvel-mcp":"c"}})",
      R"({"mcpServers":{"orvel-mcp":{"command":"c","args":null}}})",
      R"({"mcpServers":{"orvel-mcp":{"command":"c","env":null}}})",
      "[]",
      "",
      "{\"mcpServers\":{\"orvel-mcp\":{\"command\":\"\xFF\"}}}",
  };
  for (const char* text : texts) EXPECT_EQ(load_orvel_mcp_server(write(text)), std::nullopt) << text;
}

TEST_F(McpConfigFile, OnlyRegularFilesWithinTheCapAreRead) {
  EXPECT_EQ(load_orvel_mcp_server(""), std::nullopt);
  EXPECT_EQ(load_orvel_mcp_server(dir_), std::nullopt);
  EXPECT_EQ(load_orvel_mcp_server(dir_ + "/missing.json"), std::nullopt);
  // A FIFO with no writer and an endless device must not hang.
  std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(load_orvel_mcp_server(fifo), std::nullopt);
  EXPECT_EQ(load_orvel_mcp_server("/dev/zero"), std::nullopt);
  {
    // A FIFO already holding a whole valid configuration, its writer gone: its
    // size (0) passes the cap, and only the file type refuses it.
    const int keep = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(keep, 0);
    const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(w, 0);
    const std::string config = R"({"mcpServers":{"orvel-mcp":{"command":"c"}}})";
    ASSERT_EQ(::write(w, config.data(), config.size()), ssize_t(config.size()));
    ::close(w);
    EXPECT_EQ(load_orvel_mcp_server(fifo), std::nullopt);
    ::close(keep);
  }

  // Padding with blanks up to the cap is still read; one byte more is not.
  const std::string body = R"({"mcpServers":{"orvel-mcp":{"command":"c"}}})";
  std::string at_cap = body + std::string(kMcpConfigMaxBytes - body.size(), ' ');
  EXPECT_TRUE(load_orvel_mcp_server(write(at_cap)));
  EXPECT_EQ(load_orvel_mcp_server(write(at_cap + " ")), std::nullopt);

  // A symbolic link to a regular file is followed.
  std::string link = dir_ + "/link.json";
  ASSERT_EQ(symlink(write(body).c_str(), link.c_str()), 0);
  EXPECT_TRUE(load_orvel_mcp_server(link));
}

}  // namespace
}  // namespace orvel::agent_protocol
