// The local API records: readers (object, positional and untyped forms, exact texts)
// and writers (key order, null or left out).
#include <gtest/gtest.h>

#include "orvel-cli/records.h"

namespace orvel::cli {
namespace {

template <class T>
std::string reads(std::string_view text) {
  auto r = read_record<T>(text);
  return r ? record_text(*r) : "error: " + r.error();
}

template <class T>
std::string compact(const T& record) {
  return json::to_string(record);
}

std::string detail(std::string_view text) {
  auto r = read_task_detail(text);
  return r ? compact(*r) : "error: " + r.error();
}

const std::string kMinimalDetail = R"("id":"t","repoId":"r","title":"T","dirty":false)";

TEST(Records, ReaderTexts) {
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {reads<RepoSummary>(R"({"id":"a","id":"b","name":"n"})"), "error: duplicate field `id` at line 1 column 14"},
      {reads<RepoSummary>(R"(["a"])"), "error: invalid length 1, expected struct RepoSummary with 2 elements at line 1 column 5"},
      {reads<RepoSummary>(R"(["a","b"])"), "{\n  \"id\": \"a\",\n  \"name\": \"b\"\n}"},
      {reads<RepoSummary>(R"({"id":"a","name":"n","path":"/x","hidden":1})"), "{\n  \"id\": \"a\",\n  \"name\": \"n\"\n}"},
      {reads<TaskActionResponse>(R"({"taskId":"t1","taskId":"t2"})"), "error: duplicate field `taskId` at line 1 column 23"},
      {reads<TaskActionResponse>(R"({"TaskId":"t1"})"), "error: missing field `taskId` at line 1 column 15"},
      {compact(*read_record<TaskActionResponse>(R"({"taskId":"t1","revisionBudget":null,"queued":true})")), R"({"taskId":"t1"})"},
      {reads<TaskActionResponse>(R"({"taskId":"t","revisionBudget":{"rounds":1,"limit":2}})"), "error: missing field `exhausted` at line 1 column 53"},
      {reads<TaskInputs>(R"({"taskId":"t","total":2.0,"inputs":[]})"), "error: invalid type: floating point `2.0`, expected i64 at line 1 column 25"},
      {compact(*read_record<TaskInputs>(R"({"taskId":"t","total":-1,"inputs":[{"id":1,"taskId":"t","source":"s","message":"m","deliveredAt":"d"}]})")),
       R"({"taskId":"t","total":-1,"inputs":[{"id":1,"taskId":"t","runId":null,"stage":null,"source":"s","message":"m","deliveredAt":"d"}]})"},
      {compact(*read_record<CreateTaskResponse>(R"({"taskId":"t","repoId":"r","title":"T","stage":"s"})")),
       R"({"taskId":"t","repoId":"r","title":"T","stage":"s"})"},
      {compact(*read_record<CreateTaskResponse>(R"(["t","r","T","s"])")), R"({"taskId":"t","repoId":"r","title":"T","stage":"s"})"},
      {compact(*read_record<RepoDetail>(R"({"id":"i","path":"p","name":"n","sortOrder":-3})")),
       R"({"id":"i","path":"p","name":"n","defaultBranch":null,"hidden":null,"sortOrder":-3,"createdAt":null,"lastOpenedAt":null})"},
      {reads<RepoDetail>(R"({"id":"i","path":"p","name":"n","hidden":true})"), "error: invalid type: boolean `true`, expected i64 at line 1 column 45"},
      {reads<RepoDetail>(R"({"id":"i"})"), "error: missing field `path` at line 1 column 10"},
      {reads<MobileNotificationResponse>(R"({"status":"s","acceptedCount":-1,"failedCount":0})"),
       "error: invalid value: integer `-1`, expected u64 at line 1 column 32"},
      {compact(*read_record<MobileNotificationResponse>(R"({"status":"s","acceptedCount":18446744073709551615,"failedCount":0,"noDevicesReason":null})")),
       R"({"status":"s","acceptedCount":18446744073709551615,"failedCount":0,"failureReasons":[]})"},
      {reads<MobileNotificationResponse>(R"({"status":"s","acceptedCount":1,"failedCount":0,"failureReasons":null})"),
       "error: invalid type: null, expected a sequence at line 1 column 69"},
      {compact(*read_record<MobileNotificationResponse>(R"(["s",1,2])")), R"({"status":"s","acceptedCount":1,"failedCount":2,"failureReasons":[]})"},
      {compact(*read_record<MobileNotificationNoDevicesReason>(R"(["c","m"])")), R"({"code":"c","message":"m"})"},
      {reads<SignalAgentResponse>(R"({"taskId":"t","created":"yes"})"), "error: invalid type: string \"yes\", expected a boolean at line 1 column 29"},
      {reads<std::vector<ResolvedAgentDefinition>>(R"([{"name":"a","description":"d","source":"s"},{"name":"b","description":"d"}])"),
       "error: missing field `source` at line 1 column 75"},
      {reads<std::vector<RepoSummary>>(R"({"repos":[]})"), "error: invalid type: map, expected a sequence at line 1 column 0"},
      {reads<std::vector<RepoSummary>>("[]"), "[]"},
      {compact(*read_record<TaskChild>(R"({"id":"c"})")), R"({"id":"c","agent":null,"createdAt":null,"closedAt":null,"latestRun":null})"},
      {reads<TaskChild>(R"({"id":"c","agent":"a","agent":"b"})"), "error: duplicate field `agent` at line 1 column 29"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Records, TaskDetailUntypedPath) {
  // Repeated keys keep their last value; unknown keys are dropped.
  EXPECT_EQ(detail("{" + kMinimalDetail + R"(,"title":"second","view":"brief"})"),
            R"({"attentionReason":null,"id":"t","repoId":"r","title":"second","stage":null,"workflowName":null,)"
            R"("stageTransition":null,"activity":null,"runtimeSettled":false,"waitingPromptSnippet":null,"agentType":null,)"
            R"("agentProvider":null,"branch":null,"prUrl":null,"closedAt":null,"worktreePath":null,"dirty":false})");
  // The legacy snippet.
  auto snippet = [&](std::string extra) -> std::optional<std::string> {
    auto r = read_task_detail("{" + kMinimalDetail + extra + "}");
    EXPECT_TRUE(r) << extra;
    return r ? r->waiting_prompt_snippet : std::nullopt;
  };
  EXPECT_EQ(snippet(R"(,"snippet":"old")"), "old");
  EXPECT_EQ(snippet(R"(,"snippet":"old","waitingPromptSnippet":"new")"), "new");
  EXPECT_EQ(detail("{" + kMinimalDetail + R"(,"snippet":5})"), "error: invalid type: integer `5`, expected a string");

  EXPECT_EQ(detail(R"({"title":"T","dirty":false})"), "error: missing field `id`");
  EXPECT_EQ(detail(R"({"id":"t","repoId":"r","title":"T"})"), "error: missing field `dirty`");
  EXPECT_EQ(detail("{" + kMinimalDetail + R"(,"runtimeSettled":null})"), "error: invalid type: null, expected a boolean");
  EXPECT_EQ(detail("{" + kMinimalDetail + R"(,"commitsAhead":3.0})"), "error: invalid type: floating point `3.0`, expected i64");
  EXPECT_EQ(detail("{" + kMinimalDetail + R"(,"commitsAhead":9223372036854775808})"),
            "error: invalid value: integer `9223372036854775808`, expected i64");
  // Of several bad values, the key that sorts first is reported.
  EXPECT_EQ(detail(R"({"id":"t","repoId":"r","title":5,"dirty":null})"), "error: invalid type: null, expected a boolean");

  auto full = read_task_detail("{" + kMinimalDetail +
                               R"(,"commitsAhead":-2,"latestRun":{},"childTaskIds":[],"workflowDefinition":{"b":1,"a":2},"runtimeState":"idle"})");
  ASSERT_TRUE(full);
  std::string written = compact(*full);
  EXPECT_NE(written.find(R"("workflowDefinition":{"a":2,"b":1},"stageTransition":null,"activity":null,"runtimeState":"idle","runtimeSettled":false)"), std::string::npos) << written;
  EXPECT_NE(written.find(R"("commitsAhead":-2,"dirty":false,"childTaskIds":[],"latestRun":{}})"), std::string::npos) << written;
  EXPECT_EQ(json::to_string(task_detail_to_value(*full)).substr(0, 40), R"({"activity":null,"agentProvider":null,"a)");
}

TEST(Records, TaskDetailPositionalForm) {
  std::string values = R"(null,"t","r","T",null,null,null,null,null,null,false,null,null,null,null,null,null,null,null,null,null,null,false)";
  auto r = read_task_detail("[" + values + "]");
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->revision_rounds);
  EXPECT_FALSE(r->latest_run);
  std::string short22 = values.substr(0, values.rfind(','));
  EXPECT_EQ(detail("[" + short22 + "]"), "error: invalid length 22, expected struct TaskDetail with 27 elements");
  EXPECT_EQ(detail("[" + values + ",null,null,null,null,5]"), "error: invalid length 28, expected fewer elements in array");
  EXPECT_EQ(detail("[]"), "error: invalid length 1, expected struct TaskDetail with 27 elements");
  EXPECT_EQ(detail("7"), "error: invalid type: integer `7`, expected struct TaskDetail");
}

TEST(Records, TaskSummariesAndRows) {
  auto rows = read_task_summaries(R"([{"id":"a","repoId":"r","title":"A","title":"B","snippet":"s"},["b","r","B",null,"busy"]])");
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].title, "B");
  EXPECT_EQ((*rows)[0].waiting_prompt_snippet, "s");
  EXPECT_EQ(compact(task_row((*rows)[0])), R"({"id":"a","repoId":"r","stage":"","activity":"","title":"B"})");
  EXPECT_EQ(compact(task_row((*rows)[1])), R"({"id":"b","repoId":"r","stage":"","activity":"busy","title":"B"})");
  auto bad = read_task_summaries(R"([{"id":"a","repoId":"r","title":"A"},{"id":"b"}])");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "missing field `repoId`");
  EXPECT_FALSE(read_task_summaries(R"({"a":1})"));
}

TEST(Records, RequestBodies) {
  CreateTaskRequest c;
  c.repo_id = "r1";
  c.prompt = "p";
  EXPECT_EQ(compact(c), R"({"repoId":"r1","prompt":"p"})");
  c.repo_id = "r";
  c.review_context = json::Value::array();
  c.agent = "a";
  c.parent_task_id = "x";
  c.allowed_tools = {"t"};
  EXPECT_EQ(compact(c), R"({"repoId":"r","prompt":"p","reviewContext":[],"agent":"a","allowedTools":["t"],"parentTaskId":"x"})");
  EXPECT_EQ(compact(SetTaskParentRequest{}), "{}");
  EXPECT_EQ(compact(SendRawInputRequest{}), "{}");
  EXPECT_EQ(compact(SignalMergeHandoffRequest{"b", "t", std::nullopt, "s"}), R"({"branch":"b","target":"t","summary":"s"})");
  CompleteStageRequest stage;
  stage.status = "success";
  stage.summary = "s";
  stage.metadata = *json::Value::parse(R"({"b":1,"a":2})");
  EXPECT_EQ(compact(stage), R"({"status":"success","summary":"s","metadata":{"a":2,"b":1}})");
  EXPECT_EQ(json::to_string(complete_stage_request_to_value(stage)), R"({"metadata":{"a":2,"b":1},"status":"success","summary":"s"})");
  EXPECT_EQ(record_text(SendInputResult{}), "{\n  \"ok\": true\n}");
}

}  // namespace
}  // namespace orvel::cli
