// The task command against the stand-in server: paths, bodies, output.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "json/json.h"
#include "orvel-cli/commands/task.h"
#include "orvel-cli/test_api.h"
#include "orvel-tool-catalog/catalog.h"

namespace orvel::cli {
namespace {

using testing::Api;
using testing::RunResult;

TEST_F(Api, WaitEventsQueryAndBearerToken) {
  server.on("GET", "/v1/task-events", {200, R"({"cursor":"c","events":[]})"});
  RunResult r = run({"task", "wait-events"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(server.lines().back(), "GET /v1/task-events?timeoutSecs=240&includeCurrentActivity=true&shortCursor=true");
  EXPECT_FALSE(server.requests().back().has("authorization"));
  EXPECT_EQ(r.out, "{\n  \"cursor\": \"c\",\n  \"events\": []\n}\n");

  std::string token = testing::put(dir, "token", "  tok\n");
  r = run({"task", "wait-events", "--timeout-secs", "600", "--task-id", "a,b c", "--exclude-own=false"},
          {"ORVEL_TASK_EVENTS_TOKEN_PATH=" + token, "ORVEL_TASK_ID=T"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(server.lines().back(), "GET /v1/task-events?timeoutSecs=240&taskIds=a%2Cb%20c&includeCurrentActivity=true&shortCursor=true");
  EXPECT_EQ(server.requests().back().header("authorization"), "Bearer tok");

  // The token goes to the feed only.
  server.on("GET", "/v1/machine-stats", {200, "{}"});
  r = run({"machine", "stats"}, {"ORVEL_TASK_EVENTS_TOKEN_PATH=" + token});
  EXPECT_FALSE(server.requests().back().has("authorization"));

  // Inside a task session a repository scope excludes the calling task.
  r = run({"task", "wait-events", "--repo-id", "R", "--exclude-task-id", " x ,,x"}, {"ORVEL_TASK_ID= T "});
  EXPECT_EQ(server.lines().back(),
            "GET /v1/task-events?timeoutSecs=240&repoId=R&excludeTaskIds=x%2CT&excludeOwn=true&includeCurrentActivity=true&shortCursor=true");

  size_t before = server.requests().size();
  r = run({"task", "wait-events"}, {"ORVEL_TASK_EVENTS_TOKEN_PATH=" + dir / "missing"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: failed to read ORVEL_TASK_EVENTS_TOKEN_PATH " + dir / "missing" +
                       ": No such file or directory (os error 2)\n");
  std::string empty = testing::put(dir, "empty", " \n");
  r = run({"task", "wait-events"}, {"ORVEL_TASK_EVENTS_TOKEN_PATH=" + empty});
  EXPECT_EQ(r.err, "Error: ORVEL_TASK_EVENTS_TOKEN_PATH " + empty + " is empty\n");
  EXPECT_EQ(server.requests().size(), before);
}

TEST_F(Api, WatchPrintsActionableEventsAndTheCursor) {
  server.on("GET", "/v1/task-events",
            std::vector<testing::Reply>{{200, R"({"cursor":"c1","events":[{"type":"run.started","taskId":"a"}]})"},
                                        {200, R"({"events":[{"type":"task.awaiting_input","taskId":"b","z":1,"a":2}],"cursor":"c2"})"}});
  RunResult r = run({"task", "watch", "--repo-id", "R"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\"a\":2,\"taskId\":\"b\",\"type\":\"task.awaiting_input\",\"z\":1}\n"
            "{\"cursor\":\"c2\",\"type\":\"watch.cursor\",\"watchOutcome\":\"actionable\"}\n");
  EXPECT_EQ(server.lines(),
            (std::vector<std::string>{
                "GET /v1/task-events?timeoutSecs=240&repoId=R&includeCurrentActivity=true&shortCursor=true&from=now",
                "GET /v1/task-events?timeoutSecs=240&repoId=R&includeCurrentActivity=true&shortCursor=true&cursor=c1"}));
}

TEST_F(Api, WatchWithAnExhaustedBudget) {
  server.on("GET", "/v1/task-events", {200, R"({"cursor":"c1","events":[{"type":"run.started"}]})"});
  RunResult r = run({"task", "watch", "--task-id", "T", "--budget-secs", "0", "--cursor", "c0"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"cursor\":\"c1\",\"type\":\"watch.cursor\",\"watchOutcome\":\"budget_expired\"}\n");
  EXPECT_EQ(server.lines(), (std::vector<std::string>{"GET /v1/task-events?timeoutSecs=0&taskIds=T&includeCurrentActivity=true&shortCursor=true&cursor=c0"}));

  server.on("GET", "/v1/task-events", {200, R"({"events":[]})"});
  r = run({"task", "watch", "--task-id", "T"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: task event response did not include a cursor\n");
  server.on("GET", "/v1/task-events", {200, R"({"cursor":"c"})"});
  r = run({"task", "watch", "--task-id", "T", "--all"});
  EXPECT_EQ(r.err, "Error: task event response did not include an events array\n");
}

TEST(Task, NamedKeys) {
  auto names = named_key_names();
  ASSERT_EQ(names.size(), 44u);
  const auto* keys = tool_catalog::lookup_tool_param(tool_catalog::bundled_catalog(), "orvel_send_task_raw_input", "keys");
  ASSERT_TRUE(keys && keys->enum_values);
  EXPECT_EQ(names, *keys->enum_values);
  std::string listing = named_keys_listing();
  EXPECT_TRUE(listing.starts_with("Named keys accepted by `orvel-cli task send-raw-input --keys` (comma-separated, in order):\n\n  escape\n  enter\n"));
  EXPECT_TRUE(listing.ends_with("for the application-cursor form of Down.\n"));
}

TEST_F(Api, ToolBackedTaskArms) {
  server.on("GET", "/v1/tasks", {200, "[]"});
  RunResult r = run({"task", "get-tasks", "--limit", "7", "--all-repos"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(server.lines().back(), "GET /v1/tasks?allRepos=true&sortBy=updatedAt&order=desc&limit=7&allMachines=false&includeClosed=false");

  r = run({"task", "open-view", "--task-id", "T", "--view", "file", "--target", "[1]"});
  EXPECT_EQ(r.err, "Error: --target must be a JSON object\n");
  r = run({"task", "open-view", "--task-id", "T", "--view", "file", "--target", "{"});
  EXPECT_TRUE(r.err.starts_with("Error: --target must be a JSON object: ")) << r.err;

  r = run({"task", "replace-workflow", "--task-id", "T", "--workflow-definition", "[1]", "--expected-definition", "{}"});
  EXPECT_EQ(r.err, "Error: workflow_definition must be a JSON object\n");

  server.on("POST", "/v1/tasks/T/actions/set-attention", {200, R"({"ok":true})"});
  testing::put(dir, ".orvel/mcp-tools.json", R"({"tools": []})");
  r = run({"task", "set-attention", "--task-id", "T", "--reason", "look"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(server.requests().back().body, R"({"reason":"look"})");
  // push goes through the override, which lacks it.
  r = run({"task", "push", "--task-id", "T", "--to-machine", "M"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: unknown tool: orvel_push_task")) << r.err;


  server.on("GET", "/v1/tasks/a%2Fb/logs", {200, "log\n", "text/plain"});
  r = run({"task", "logs", "--task-id", "a/b", "--tail", "3"});
  EXPECT_EQ(r.out, "log\n\n");
  EXPECT_EQ(server.lines().back(), "GET /v1/tasks/a%2Fb/logs?tail=3&agentView=true");
  EXPECT_FALSE(server.requests().back().has("authorization"));
}

TEST_F(Api, SendRawInputListKeysSendsNothing) {
  RunResult r = run({"task", "send-raw-input", "--task-id", "T", "--list-keys", "--keys", "enter", "--bytes", "0d"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, named_keys_listing());
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace orvel::cli
