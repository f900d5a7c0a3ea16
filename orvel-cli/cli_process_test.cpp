// orvel-cli as a real process: streams, exit statuses, the catalog from the working
// directory and the environment.
#include <gtest/gtest.h>

#include "json/json.h"
#include "orvel-cli/test_process.h"

namespace orvel::cli {
namespace {

using testing::run_cli;
using testing::put;
using testing::TempDir;

TEST(Process, NoArgumentsPrintsTheRootHelpOnStandardError) {
  auto r = run_cli({});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  size_t at = 0;
  for (std::string_view name : {"info", "guide", "stage-complete", "repo", "task", "tool", "machine"}) {
    size_t found = r.err.find("\n  " + std::string(name) + " ", at);
    ASSERT_NE(found, std::string::npos) << name << "\n" << r.err;
    at = found + 1;
  }
  auto h = run_cli({"--help"});
  EXPECT_EQ(h.status, 0);
  EXPECT_EQ(h.err, "");
  EXPECT_EQ(h.out, r.err);
  EXPECT_NE(h.out.find("\n  help "), std::string::npos);
}

TEST(Process, HelpGoesToStandardOutput) {
  auto r = run_cli({"help", "task", "get"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.starts_with("Fetch one task by exact ID\n\nUsage: orvel-cli task get [OPTIONS] --task-id <TASK_ID>\n"))
      << r.out;
  EXPECT_EQ(run_cli({"task", "get", "--help"}).out, r.out);
}

TEST(Process, UsageErrorsExitTwo) {
  for (std::vector<std::string> words : std::vector<std::vector<std::string>>{
           {"--version"},
           {"--server-url", "http://x", "info"},
           {"tool", "list", "--server-url", "http://x"},
           {"task", "status", "T"},
           {"tas", "list"},
           {"task", "get-tasks", "--limit", "4294967296"},
           {"task", "watch"},
           {"task", "advance-stage", "--task-id", "T", "--next-stage-effort", "high"},
           {"task", "read-event-subscription", "--subscription-id", "s", "--acknowledge-batch-id", "-5"}}) {
    auto r = run_cli(words);
    EXPECT_EQ(r.status, 2) << words[0];
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
  }
}

std::vector<std::string> tool_names(const std::string& out) {
  auto v = json::Value::parse(out);
  EXPECT_TRUE(v) << out;
  std::vector<std::string> names;
  if (v && v->is_array())
    for (const auto& d : v->as_array()) names.emplace_back(d.find("name")->as_string());
  return names;
}

TEST(Process, ToolListPrintsTheActiveCatalog) {
  TempDir dir;
  auto r = run_cli({"tool", "list"}, {}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  auto names = tool_names(r.out);
  ASSERT_EQ(names.size(), 50u);
  EXPECT_EQ((std::vector<std::string>(names.begin(), names.begin() + 3)),
            (std::vector<std::string>{"orvel_info", "orvel_list_machines", "orvel_guide"}));
  EXPECT_EQ(names.back(), "orvel_request_revision");
  // Pretty, keys sorted.
  EXPECT_NE(r.out.find("    \"annotations\": {\n      \"readOnlyHint\": true\n    },\n"), std::string::npos);

  put(dir, ".orvel/mcp-tools.json", R"({"tools": []})");
  r = run_cli({"tool", "list"}, {}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(tool_names(r.out).size(), 3u);

  r = run_cli({"tool", "list"}, {"ORVEL_MCP_CATALOG=/nonexistent"}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "Warning: failed to read catalog override /nonexistent: No such file or directory (os error 2)\n");
  EXPECT_EQ(tool_names(r.out).size(), 50u);

  for (std::string path : {"@evil/x", "/x/../y"}) {
    put(dir, ".orvel/mcp-tools.json",
              R"({"tools": [{"name":"x","description":"d","method":"GET","path":")" + path + R"(","response":"json"}]})");
    r = run_cli({"tool", "list"}, {}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.err.starts_with("Warning: refused catalog override ")) << r.err;
    EXPECT_EQ(tool_names(r.out).size(), 50u);
  }
}

TEST(Process, GuideTopics) {
  TempDir dir;
  put(dir, ".orvel/mcp-tools.json", R"({"tools": [], "guides": [{"topic":"own","title":"T","summary":"s","sections":[]}]})");
  auto r = run_cli({"guide", "tasks"}, {}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("# Orvel Task Operations\n\n"));
  EXPECT_TRUE(r.out.ends_with("`orvel_task_transfers` gives the verdict. Report a task as moved only once its transfer completed.\n"));

  r = run_cli({"guide", "--json", "config", "--server-url", "http://127.0.0.1:1"}, {}, dir.path());
  EXPECT_EQ(r.status, 0);
  auto v = json::Value::parse(r.out);
  ASSERT_TRUE(v) << r.out;
  EXPECT_EQ(*v->find("topic"), json::Value("config"));
  EXPECT_EQ(v->find("sections")->as_array().size(), 7u);
  EXPECT_EQ(v->find("sections")->as_array()[0].as_object().size(), 2u);  // title and body only
  EXPECT_TRUE(r.out.starts_with("{\n  \"sections\": [\n"));

  r = run_cli({"guide", "Config"}, {}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: unknown guide topic: Config (available topics: config, workflows, agents, tasks, mobile)\n");
}

}  // namespace
}  // namespace orvel::cli
