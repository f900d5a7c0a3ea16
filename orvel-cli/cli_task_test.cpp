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

namespace orvel::cli {
namespace {

using testing::Api;
using testing::RunResult;

const char* kDetail = R"({"id":"T","repoId":"r","title":"Title","stage":"build","activity":"idle","dirty":false,"runtimeState":"busy","runtimeSettled":false,"workflowName":"w","stageTransition":"auto","branch":"task-T","extra":1})";

TEST_F(Api, TaskIdsArePercentEncodedInEveryPath) {
  server.on("GET", "/v1/tasks/a%2Fb%20c", {200, kDetail});
  RunResult r = run({"task", "get", "--task-id", "a/b c"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(server.lines().back(), "GET /v1/tasks/a%2Fb%20c?agentView=true");
  EXPECT_EQ(r.out.find("extra"), std::string::npos);
  EXPECT_TRUE(r.out.starts_with("{\n  \"attentionReason\": null,\n  \"id\": \"T\",\n")) << r.out;

  server.on("POST", "/v1/tasks/T%2Factions%2Fclose%3F/actions/resume", {200, R"({"taskId":"T"})"});
  r = run({"task", "resume", "--task-id", "T/actions/close?"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(server.lines().back(), "POST /v1/tasks/T%2Factions%2Fclose%3F/actions/resume");
  EXPECT_EQ(server.requests().back().body, "{}");

  for (auto args : std::vector<std::vector<std::string>>{
           {"task", "send-input", "--task-id", "feature/x", "--message", "m"},
           {"task", "send-raw-input", "--task-id", "feature/x", "--keys", "enter"},
           {"task", "close", "--task-id", "feature/x"},
           {"stage-complete", "--task-id", "feature/x", "--status", "success", "--summary", "s"}}) {
    run(args);
    EXPECT_TRUE(server.lines().back().starts_with("POST /v1/tasks/feature%2Fx/")) << server.lines().back();
  }
}

TEST_F(Api, ListStatusAndWait) {
  server.on("GET", "/v1/tasks/recent", {200, R"([{"id":"a","repoId":"r","title":"A","snippet":"s"}])"});
  RunResult r = run({"task", "list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[\n  {\n    \"id\": \"a\",\n    \"repoId\": \"r\",\n    \"stage\": \"\",\n    \"activity\": \"\",\n    \"title\": \"A\"\n  }\n]\n");
  r = run({"task", "list", "--limit", "5"});
  EXPECT_EQ(server.lines().back(), "GET /v1/tasks/recent?allRepos=false&allMachines=false&includeClosed=false&limit=5");

  size_t before = server.requests().size();
  r = run({"task", "list", "--repo-id", "R", "--all-repos"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: --repo-id and --all-repos cannot be used together\n");
  EXPECT_EQ(server.requests().size(), before);

  server.on("GET", "/v1/tasks/T", {200, kDetail});
  r = run({"task", "status", "--task-id", "T"});
  EXPECT_EQ(r.out, "{\n  \"id\": \"T\",\n  \"repoId\": \"r\",\n  \"stage\": \"build\",\n  \"activity\": \"idle\",\n  \"title\": \"Title\"\n}\n");

  before = server.requests().size();
  r = run({"task", "wait", "--task-id", "T", "--timeout-secs", "0"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(server.requests().size(), before + 1);
  auto v = json::Value::parse(r.out);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v->find("waitOutcome"), json::Value("timeout"));
  EXPECT_EQ(*v->find("waitTimeoutSecs"), json::Value(0));
  r = run({"task", "wait", "--task-id", "T", "--until", "Closed"});
  EXPECT_EQ(r.err, "Error: --until must be reconcile, finished or closed, got Closed\n");
}

TEST_F(Api, StageCompleteBodyAndAnswers) {
  server.on("POST", "/v1/tasks/T/actions/complete-stage", {200, R"({"taskId":"T"})"});
  RunResult r = run({"stage-complete", "--task-id", "T", "--status", "success", "--summary", "s"}, {"ORVEL_STAGE_RUN_ID=R"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(server.requests().back().body,
            R"({"runId":"R","completionAttemptKey":"{\"status\":\"success\",\"summary\":\"s\"}","status":"success","summary":"s"})");
  EXPECT_EQ(r.out, "Stage completion recorded for task T (status: success).\n");

  size_t before = server.requests().size();
  r = run({"stage-complete", "--task-id", "T", "--status", "Success", "--summary", "s"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: --status must be \"success\" or \"failure\", got \"Success\"\n");
  r = run({"stage-complete", "--task-id", "T", "--status", "success", "--summary", "s", "--workflow-definition", "{"});
  EXPECT_EQ(r.err, "Error: --workflow-definition and --expected-definition must be passed together\n");
  EXPECT_EQ(server.requests().size(), before);

  r = run({"stage-complete", "--task-id", "T", "--status", "success", "--summary", "s", "--workflow-definition", "{}",
           "--expected-definition", "{}"},
          {"ORVEL_STAGE_RUN_ID=  "});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Stage completion recorded for task T (status: success).\n");
  EXPECT_EQ(r.err, "Error: this server did not confirm the workflow extension (no workflowExtended in its response); the remaining stages were NOT published.\n");
  EXPECT_EQ(server.requests().back().body.find("runId"), std::string::npos);

  server.on("POST", "/v1/tasks/T/actions/complete-stage", {200, R"({"taskId":"U","workflowExtended":true})"});
  std::string context = testing::put(dir, "ctx.json", R"({"runId":"base","completedAttempts":[{"runId":"old","attemptKey":"{\"status\":\"failure\",\"summary\":\"x\"}"}]})");
  r = run({"stage-complete", "--task-id", "T", "--status", "failure", "--summary", "x"},
          {"ORVEL_COMPLETION_CONTEXT=" + context, "ORVEL_STAGE_RUN_ID=ignored"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(server.requests().back().body.starts_with(R"({"runId":"old",)"));
  EXPECT_EQ(r.out, "Stage completion recorded for task T (status: failure); advanced to task U.\n");
}

TEST_F(Api, CreateCloseAndInput) {
  server.on("POST", "/v1/tasks", {200, R"({"taskId":"n","repoId":"r1","title":"t","stage":"s","extra":1})"});
  RunResult r = run({"task", "create", "--repo-id", "r1", "--prompt", "p"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(server.requests().back().body, R"({"repoId":"r1","prompt":"p"})");
  EXPECT_EQ(r.out, "{\n  \"taskId\": \"n\",\n  \"repoId\": \"r1\",\n  \"title\": \"t\",\n  \"stage\": \"s\"\n}\n");
  r = run({"task", "create", "--repo-id", "r1", "--prompt", "p", "--review-context", "{"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Invalid --review-context JSON: ")) << r.err;

  server.on("POST", "/v1/tasks/T/actions/close", {200, R"({"whatever":1})"});
  r = run({"task", "close", "--task-id", "T"});
  EXPECT_EQ(r.out, "{\n  \"closed\": true,\n  \"taskId\": \"T\"\n}\n");

  server.on("POST", "/v1/tasks/T/input", {204, ""});
  r = run({"task", "send-input", "--task-id", "T", "--message", "hi", "--source", "manager"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(server.requests().back().body, R"({"input":"hi","source":"manager"})");
  EXPECT_EQ(r.out, "{\n  \"ok\": true\n}\n");

  size_t before = server.requests().size();
  r = run({"task", "send-raw-input", "--task-id", "T", "--keys", "enter", "--encoding", "hex"});
  EXPECT_EQ(r.err, "Error: --encoding applies to --bytes, not to --keys\n");
  r = run({"task", "send-raw-input", "--task-id", "T"});
  EXPECT_EQ(r.err, "Error: pass --keys (for example --keys down,enter) or --bytes (for example --bytes 1b5b42)\n");
  r = run({"task", "block", "--task-id", "T"});
  EXPECT_EQ(r.err, "Error: at least one --blocker-task-id is required\n");
  EXPECT_EQ(server.requests().size(), before);

  server.on("POST", "/v1/tasks/T/raw-input", {200, R"({"written":2})"});
  r = run({"task", "send-raw-input", "--task-id", "T", "--keys", "down,enter", "--source", "operator"});
  EXPECT_EQ(server.requests().back().body, R"({"keys":["down","enter"],"source":"operator"})");
  EXPECT_EQ(r.out, "{\n  \"written\": 2\n}\n");

  server.on("POST", "/v1/tasks/T/actions/advance-stage", {200, R"({"taskId":"T"})"});
  r = run({"task", "advance-stage", "--task-id", "T", "--source", "manager", "--next-stage-harness", "codex", "--next-stage-model", "m"});
  EXPECT_EQ(server.requests().back().body, R"({"nextStageAgentProvider":"codex","nextStageModel":"m","source":"manager"})");
}

TEST_F(Api, RepoCommands) {
  server.on("POST", "/v1/repos", {200, R"({"id":"i","path":"/p","name":"n"})"});
  RunResult r = run({"repo", "add", "--path", "sub/repo"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(server.requests().back().body, R"({"path":")" + dir.path() + R"(/sub/repo"})");
  EXPECT_TRUE(r.out.ends_with("  \"lastOpenedAt\": null\n}\n")) << r.out;

  server.on("POST", "/v1/repos/r%2F1/agents/a%20b/signal", {200, R"({"taskId":"t","created":true})"});
  r = run({"repo", "agent", "signal", "--repo-id", "r/1", "--agent", "a b", "--message", "m", "--harness", "codex"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(server.requests().back().body, R"({"message":"m","agentProvider":"codex"})");

  server.on("GET", "/v1/repos", {404, "no such thing", "text/plain"});
  r = run({"repo", "list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: request failed with status 404 Not Found: no such thing\n");
  server.on("GET", "/v1/repos", {200, ""});
  r = run({"repo", "list"});
  EXPECT_TRUE(r.err.starts_with("Error: failed to decode response: ")) << r.err;
}

TEST_F(Api, GeneratedGuide) {
  RunResult r = run({"guide"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("# Orvel Task Guide\n\nYou are task `unknown`, stage `unknown` of workflow `unknown` (`manual`). Branch: `unknown`.\n"));
  EXPECT_NE(r.out.find("\nLive task state was unavailable: ORVEL_TASK_ID is not set. The catalog"), std::string::npos);
  EXPECT_TRUE(server.requests().empty());

  server.on("GET", "/v1/tasks/T", {200, kDetail});
  r = run({"guide", "--json"}, {"ORVEL_TASK_ID=T"});
  EXPECT_EQ(r.status, 0) << r.err;
  auto v = json::Value::parse(r.out);
  ASSERT_TRUE(v) << r.out;
  EXPECT_EQ(v->find("workflow")->find("eventSupervision")->as_array().size(), 6u);
  EXPECT_EQ(*v->find("task")->find("branch"), json::Value("task-T"));
  EXPECT_TRUE(v->find("liveStateError")->is_null());
  EXPECT_EQ(server.lines().back(), "GET /v1/tasks/T?agentView=true");

  r = run({"guide"}, {"ORVEL_TASK_ID=T"});
  EXPECT_TRUE(r.out.starts_with("# Orvel Task Guide\n\nYou are task `T`, stage `build` of workflow `w` (`auto`). Branch: `task-T`.\n"
                                "Done here means this stage has achieved its goal. Prefer `orvel_complete_stage`"));
}

}  // namespace
}  // namespace orvel::cli
