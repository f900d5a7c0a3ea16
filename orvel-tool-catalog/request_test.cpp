// Tool request building, argument checks, wait and completion rules, runtime info.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "orvel-tool-catalog/request.h"
#include "orvel-tool-catalog/rules.h"
#include "orvel-tool-catalog/runtime_info.h"
#include "testing/files.h"

namespace orvel::tool_catalog {
namespace {

json::Value J(std::string_view text) {
  auto v = json::Value::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

ToolRequest build(std::string_view tool, std::string_view args) {
  auto r = build_tool_request(bundled_catalog(), tool, J(args));
  EXPECT_TRUE(r) << tool << " " << args << ": " << (r ? "" : r.error());
  return r ? *r : ToolRequest{};
}

std::string build_error(std::string_view tool, std::string_view args) {
  auto r = build_tool_request(bundled_catalog(), tool, J(args));
  EXPECT_FALSE(r) << tool << " " << args;
  return r ? "" : r.error();
}

TEST(Build, PathsQueriesAndBodies) {
  struct Case {
    std::string_view tool, args, path, body;
  };
  const Case cases[] = {
      {"orvel_get_tasks", "{}", "/v1/tasks?sortBy=updatedAt&order=desc&limit=50", "{}"},
      {"orvel_get_tasks", R"({"limit":1000})", "/v1/tasks?sortBy=updatedAt&order=desc&limit=200", "{}"},
      {"orvel_get_tasks", R"({"limit":0,"all_repos":true})", "/v1/tasks?allRepos=true&sortBy=updatedAt&order=desc&limit=1", "{}"},
      {"orvel_wait_events", "{}", "/v1/task-events?includeCurrentActivity=true&shortCursor=true&timeoutSecs=240", "{}"},
      {"orvel_wait_events", R"({"task_ids":["a","b c"],"include_current_activity":false,"timeout_secs":9})",
       "/v1/task-events?taskIds=a%2Cb%20c&includeCurrentActivity=false&shortCursor=true&timeoutSecs=9", "{}"},
      {"orvel_get_task", R"({"task_id":"a/b c","brief":true})", "/v1/tasks/a%2Fb%20c?brief=true&agentView=true", "{}"},
      {"orvel_signal_agent", R"({"repo_id":"r/1","agent":"a/b","message":"m","harness":"codex"})",
       "/v1/repos/r%2F1/agents/a%2Fb/signal", R"({"agentProvider":"codex","message":"m"})"},
      {"orvel_machine_stats", R"({"detailed":true})", "/v1/machine-stats?detailed=true", "{}"},
      {"orvel_machine_stats", "{}", "/v1/machine-stats", "{}"},
      {"orvel_reconcile_repo_metadata", R"({"repo_id":"r"})", "/v1/repos/r/reconcile-metadata", R"({"apply":true})"},
      {"orvel_open_view", R"({"task_id":"T","view":"file","target":null})", "/v1/desktop/views/open",
       R"({"target":null,"taskId":"T","view":"file"})"},
      {"orvel_request_revision", R"({"task_id":"T","summary":"s","prompt":"p"})", "/v1/tasks/T/actions/request-revision",
       R"({"prompt":"p","summary":"s","targetStage":"in progress"})"},
      {"orvel_unsubscribe_events", R"({"subscription_id":"s"})", "/v1/event-subscriptions/s/unsubscribe?diagnostic=false", "{}"},
  };
  for (const Case& c : cases) {
    ToolRequest r = build(c.tool, c.args);
    EXPECT_EQ(r.path, c.path) << c.tool << " " << c.args;
    EXPECT_EQ(json::to_string(r.body), c.body) << c.tool << " " << c.args;
    EXPECT_FALSE(r.machine_id);
  }
  // JSON null arguments count as none.
  EXPECT_EQ(build_tool_request(bundled_catalog(), "orvel_get_tasks", json::Value())->path,
            "/v1/tasks?sortBy=updatedAt&order=desc&limit=50");
}

TEST(Build, WaitGuideAndRouting) {
  ToolRequest w = build("orvel_wait_task", R"({"task_id":"x/y","timeout_secs":999,"poll_secs":0})");
  EXPECT_EQ(w.path, "/v1/tasks/x%2Fy");
  EXPECT_EQ(json::to_string(w.body), "{}");
  ASSERT_TRUE(w.wait);
  EXPECT_EQ(w.wait->task_id, "x/y");
  EXPECT_EQ(w.wait->timeout_secs, 240u);
  EXPECT_EQ(w.wait->poll_secs, 1u);
  EXPECT_EQ(w.wait->until, WaitUntil::Reconcile);
  EXPECT_EQ(w.response, ResponseKind::Wait);

  ToolRequest g = build("orvel_guide", R"({"topic":"tasks"})");
  EXPECT_EQ(g.path, "");
  ASSERT_TRUE(g.local_answer);
  EXPECT_EQ(*g.local_answer->find("title"), json::Value("Orvel Task Operations"));
  EXPECT_EQ(*g.local_answer->find("content"), json::Value(*render_guide_markdown(bundled_catalog(), "tasks")));
  EXPECT_EQ(g.local_answer->as_object().size(), 3u);

  ToolRequest m = build("orvel_list_repos", R"({"machine_id":" M "})");
  EXPECT_EQ(m.machine_id, " M ");
  EXPECT_EQ(m.path, "/v1/repos");
}

TEST(Build, Refusals) {
  struct Case {
    std::string_view tool, args, error;
  };
  const Case cases[] = {
      {"orvel_nope", "{}", "unknown tool: orvel_nope (available tools: orvel_info, orvel_list_machines, orvel_guide, "
                           "orvel_subscribe_events"},
      {"orvel_list_machines", R"({"b":1,"a":2})", "unknown argument: a (orvel_list_machines accepts no arguments)"},
      {"orvel_info", R"({"x":1})", "unknown argument: x (orvel_info accepts: machine_id)"},
      {"orvel_get_tasks", R"({"limit":-1})", "limit must be an unsigned integer"},
      {"orvel_get_tasks", R"({"limit":1.5})", "limit must be an unsigned integer"},
      {"orvel_get_tasks", R"({"order":"up"})", "order must be one of asc, desc"},
      {"orvel_get_tasks", R"({"all_repos":"yes"})", "all_repos must be a boolean"},
      {"orvel_create_task", R"({"prompt":"p","harness":"a","agent_provider":"b"})",
       "conflicting arguments for agentProvider; specify only one spelling"},
      {"orvel_create_task", R"({"prompt":"p","allowed_tools":[1]})", "allowed_tools must be an array of strings"},
      {"orvel_close_task", "null", "missing required argument: task_id"},
      {"orvel_close_task", R"({"task_id":null})", "task_id must be a string"},
      {"orvel_close_task", R"({"task_id":"T","machine_id":"  "})", "machine_id must not be empty"},
      {"orvel_close_task", R"({"task_id":"T","machine_id":7})", "machine_id must be a string"},
      {"orvel_complete_stage", R"({"task_id":"T","status":"done","summary":"s"})", "status must be success or failure"},
      {"orvel_wait_task", R"({"task_id":"T","until":"later"})", "until must be reconcile, finished or closed, got later"},
      {"orvel_send_task_raw_input", R"({"task_id":"T","keys":["down","f1"]})",
       "keys entry f1 must be one of escape, enter, tab"},
      {"orvel_guide", R"({"topic":"Config"})", "topic must be one of config, workflows, agents, tasks, mobile"},
      {"orvel_wait_events", R"({"cursor":{}})", "cursor must be a string"},
  };
  for (const Case& c : cases) {
    std::string e = build_error(c.tool, c.args);
    EXPECT_TRUE(e.starts_with(c.error)) << c.tool << " " << c.args << "\n  " << e;
  }
  // A JSON null for an object parameter goes on into the body; a query location
  // refuses objects.
  Catalog odd;
  odd.tools.push_back({"q", "d", HttpMethod::Get, "/v1/q", ResponseKind::Json,
                       {{.name = "o", .type = ParamType::Object, .location = ParamLocation::Query},
                        {.name = "r", .type = ParamType::String, .location = ParamLocation::Routing}}});
  EXPECT_EQ(build_tool_request(odd, "q", J(R"({"o":{}})")).error(), "o must be a scalar or string array");
  EXPECT_EQ(build_tool_request(odd, "q", J(R"({"r":"x"})")).error(), "unsupported routing argument on q: r");
}

TEST(Scope, ResolveRepoScope) {
  const std::optional<std::string> none, task = "T", machine = "M";
  auto scope = [&](std::string_view tool, std::string_view args, const std::optional<std::string>& t,
                   const std::optional<std::string>& m) { return resolve_repo_scope(tool, J(args), t, m); };
  EXPECT_EQ(scope("orvel_create_task", "{}", none, none).error(), "repo_id is required when ORVEL_TASK_ID is not available");
  EXPECT_EQ(*scope("orvel_get_tasks", "{}", task, none), "T");
  EXPECT_EQ(*scope("orvel_get_tasks", "{}", none, none), std::nullopt);
  EXPECT_TRUE(scope("orvel_get_tasks", "{}", task, machine).error().starts_with(
      "repo_id is required when listing tasks on machine M from a task session;"));
  EXPECT_TRUE(scope("orvel_wait_events", "{}", task, machine).error().starts_with("repo_id is required when watching tasks"));
  EXPECT_TRUE(scope("orvel_create_task", "{}", task, machine).error().starts_with("repo_id is required when creating a task"));
  EXPECT_EQ(*scope("orvel_get_tasks", R"({"all_repos":true})", task, none), std::nullopt);
  EXPECT_EQ(*scope("orvel_get_tasks", R"({"all_repos":"true"})", task, none), "T");
  EXPECT_EQ(scope("orvel_get_tasks", R"({"repo_id":"R","all_repos":true})", task, none).error(),
            "repo_id and all_repos cannot be used together");
  EXPECT_TRUE(scope("orvel_search_tasks", R"({"repo_id":null,"all_machines":true})", task, none).error().starts_with(
      "repo_id and all_machines cannot be used together"));
  EXPECT_EQ(*scope("orvel_wait_events", R"({"parent_task_id":null})", task, none), std::nullopt);
  EXPECT_EQ(*scope("orvel_close_task", "{}", task, machine), std::nullopt);

  auto r = build_tool_request_with_task_repo(bundled_catalog(), "orvel_get_tasks", J("{}"), J(R"({"repoId":"R 1"})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->path, "/v1/tasks?repoId=R%201&sortBy=updatedAt&order=desc&limit=50");
  EXPECT_EQ(build_tool_request_with_task_repo(bundled_catalog(), "orvel_get_tasks", J("{}"), J(R"({"repoId":" "})")).error(),
            "current task detail does not contain repo_id");
  EXPECT_EQ(build_tool_request_with_task_repo(bundled_catalog(), "orvel_get_tasks", J("[]"), std::nullopt).error(),
            "tool arguments must be a JSON object");
}

TEST(Scope, ApplyIncludeSelf) {
  auto apply = [](std::string_view args, std::optional<std::string> task) {
    auto r = apply_include_self("orvel_wait_events", J(args), task);
    return r ? json::to_string(*r) : "error: " + r.error();
  };
  EXPECT_EQ(apply(R"({"repo_id":"R"})", " T "), R"({"exclude_own":true,"exclude_task_ids":["T"],"repo_id":"R"})");
  EXPECT_EQ(apply(R"({"task_ids":["U"]})", "T"), R"({"exclude_own":true,"task_ids":["U"]})");
  EXPECT_EQ(apply(R"({"include_self":true,"repo_id":"R"})", "T"), R"({"exclude_own":true,"repo_id":"R"})");
  EXPECT_EQ(apply(R"({"exclude_own":false,"exclude_task_ids":["T"]})", "T"), R"({"exclude_own":false,"exclude_task_ids":["T"]})");
  EXPECT_EQ(apply(R"({"include_self":"yes"})", "T"), "error: include_self must be a boolean");
  EXPECT_EQ(apply(R"({"include_self":true,"repo_id":"R"})", std::nullopt), R"({"repo_id":"R"})");
  EXPECT_EQ(apply(R"({"repo_id":"R"})", "  "), R"({"repo_id":"R"})");
  EXPECT_EQ(apply(R"({"exclude_task_ids":"T"})", "T"), "error: exclude_task_ids must be an array of strings");
  EXPECT_EQ(json::to_string(*apply_include_self("orvel_get_tasks", J(R"({"include_self":1})"), "T")), R"({"include_self":1})");
}

TEST(Checks, BriefDetail) {
  const json::Value bare = J(R"({"id":"abc"})"), brief = J(R"({"view":"brief","briefVersion":1})");
  EXPECT_FALSE(check_brief_task_detail("/v1/tasks/abc?brief=true", bare));
  EXPECT_FALSE(check_brief_task_detail("/v1/tasks/abc?agentView=true&brief=true", J(R"({"view":"brief","briefVersion":2})")));
  EXPECT_TRUE(check_brief_task_detail("/v1/tasks/abc?brief=true", brief));
  for (std::string_view path : {"/v1/tasks/abc?brief=false", "/v1/tasks/abc/logs?brief=true", "/v1/tasks?brief=true",
                                "/v1/tasks/abc"}) {
    EXPECT_TRUE(check_brief_task_detail(path, bare)) << path;
  }
}

TEST(Checks, ParseArgValue) {
  auto param = [](ParamType t) { return ParamDef{.name = "p", .type = t}; };
  auto ok = [&](ParamType t, std::string_view text) { return json::to_string(*parse_arg_value(param(t), text)); };
  auto err = [&](ParamType t, std::string_view text) { return parse_arg_value(param(t), text).error(); };
  EXPECT_EQ(ok(ParamType::String, " a,b "), R"(" a,b ")");
  EXPECT_EQ(ok(ParamType::Integer, " 7 "), "7");
  EXPECT_EQ(ok(ParamType::Integer, "+7"), "7");
  EXPECT_EQ(err(ParamType::Integer, "7x"), "p must be an unsigned integer, got 7x");
  for (std::string_view bad : {"", "+", "-1", "18446744073709551616"}) EXPECT_FALSE(parse_arg_value(param(ParamType::Integer), bad));
  EXPECT_EQ(ok(ParamType::Boolean, " true"), "true");
  EXPECT_EQ(err(ParamType::Boolean, "TRUE"), "p must be true or false, got TRUE");
  EXPECT_EQ(ok(ParamType::StringArray, "a, b,,c"), R"(["a","b","c"])");
  EXPECT_EQ(ok(ParamType::StringArray, "  "), "[]");
  EXPECT_EQ(ok(ParamType::StringArray, R"( ["x,y"])"), R"(["x,y"])");
  EXPECT_EQ(err(ParamType::StringArray, "[1]"), "p must be an array of strings");
  EXPECT_TRUE(err(ParamType::StringArray, "[").starts_with("p must be an array of strings: "));
  EXPECT_EQ(err(ParamType::Object, "[]"), "p must be a JSON object");
  EXPECT_TRUE(err(ParamType::Object, "{").starts_with("p must be a JSON object: "));
  EXPECT_EQ(ok(ParamType::Object, R"({"b":1,"a":2})"), R"({"a":2,"b":1})");
}

TEST(Checks, PercentEncodeAndIdentity) {
  EXPECT_EQ(percent_encode("aZ09-._~ /é?"), "aZ09-._~%20%2F%C3%A9%3F");
  EXPECT_EQ(client_identity("orvel_cli", "0.0.0", 4242, std::nullopt), "orvel_cli/0.0.0 pid=4242");
  EXPECT_EQ(client_identity("orvel_cli", "0.0.0", 4242, " 3f2a-77 "), "orvel_cli/0.0.0 pid=4242 task=3f2a-77");
  EXPECT_EQ(client_identity("orvel_cli", "0.0.0", 4242, "a_b"), "orvel_cli/0.0.0 pid=4242");
  EXPECT_EQ(client_identity("orvel_cli", "0.0.0", 4242, ""), "orvel_cli/0.0.0 pid=4242");
}

// ---------------------------------------------------------------- wait and completion rules

TEST(Rules, WaitConditions) {
  struct Case {
    std::string_view detail;
    WaitUntil until;
    bool met;
  };
  const Case cases[] = {
      {R"({"closedAt":null})", WaitUntil::Closed, false},
      {R"({"closedAt":"2024"})", WaitUntil::Closed, true},
      {R"({"latestRun":{"status":"cancelled"},"runtimeState":"idle"})", WaitUntil::Finished, false},
      {R"({"latestRun":{"status":"cancelled"},"runtimeState":"exited"})", WaitUntil::Finished, true},
      {R"({"latestRun":{"status":"succeeded"}})", WaitUntil::Finished, true},
      {R"({"runtimeState":"idle","runtimeSettled":false})", WaitUntil::Reconcile, false},
      {R"({"runtimeState":"idle","runtimeSettled":true})", WaitUntil::Reconcile, true},
      {R"({"runtimeState":"busy","runtimeSettled":true})", WaitUntil::Reconcile, false},
      {R"({"latestRun":{"status":"failed"}})", WaitUntil::Closed, false},
      {R"("text")", WaitUntil::Reconcile, false},
  };
  for (const Case& c : cases) EXPECT_EQ(wait_target_reached(J(c.detail), c.until), c.met) << c.detail;
  EXPECT_EQ(clamp_wait_seconds(239), 239u);
  EXPECT_EQ(clamp_wait_seconds(240), 240u);
  EXPECT_EQ(clamp_wait_seconds(100000), 240u);

  EXPECT_EQ(json::to_string(wait_resolved_result(J(R"({"id":"T","waitOutcome":"x"})"))), R"({"id":"T","waitOutcome":"resolved"})");
  json::Value t = wait_timeout_result(J("[1]"), "T", 5);
  EXPECT_EQ(json::to_string(*t.find("task")), "[1]");
  EXPECT_EQ(*t.find("waitOutcome"), json::Value("timeout"));
  EXPECT_EQ(*t.find("waitTimeoutSecs"), json::Value(5));
  EXPECT_EQ(*t.find("waitHint"), json::Value("task T has not reached the requested state within 5s. This is not an error "
                                             "and the task is untouched — call orvel_wait_task again with the same "
                                             "arguments to keep waiting."));
}

TEST(Rules, CompletionContextAndAttemptKey) {
  EXPECT_EQ(*completion_attempt_key(J(R"({"summary":"s\n\u0001","status":"success","runId":"R","completionAttemptKey":"k",
                                          "metadata":{"b":[1,2.5],"a":"é"}})")),
            R"({"metadata":{"a":"é","b":[1,2.5]},"status":"success","summary":"s\n\u0001"})");
  EXPECT_EQ(completion_attempt_key(J("[]")).error(), "complete-stage request body must be an object");

  CompletionContext c{.run_id = "base",
                      .completed_attempts = {{"r1", "k"}, {"r2", "other"}, {"r3", "k"}}};
  EXPECT_EQ(completion_run_for_attempt(c, "k"), "r3");
  EXPECT_EQ(completion_run_for_attempt(c, "none"), std::nullopt);
  c.completed_attempt_key = "legacy";
  EXPECT_EQ(completion_run_for_attempt(c, "legacy"), "base");
  c.completed_run_id = "done";
  EXPECT_EQ(completion_run_for_attempt(c, "legacy"), "done");

  test_support::TempDir dir;
  std::string good = dir.write("ctx.json", R"({"runId":"R","completedAttempts":[{"runId":"A","attemptKey":"k","x":1}],"other":true})");
  auto read = read_completion_context(good);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->run_id, "R");
  EXPECT_FALSE(read->legacy_writer);
  ASSERT_EQ(read->completed_attempts.size(), 1u);
  std::string no_run = dir.write("bad.json", R"({"completedRunId":"x"})");
  EXPECT_TRUE(read_completion_context(no_run).error().starts_with("invalid completion context " + no_run + ": missing field `runId`"));
  EXPECT_EQ(read_completion_context(dir / "missing.json").error(),
            "failed to read completion context " + dir / "missing.json" + ": No such file or directory (os error 2)");
}

TEST(Rules, ActionableEvents) {
  struct Case {
    std::string_view event;
    bool actionable;
  };
  const Case cases[] = {
      {R"({"type":"run.started"})", false},
      {R"({"type":"task.activity_changed"})", false},
      {R"({"type":"task.awaiting_input"})", true},
      {R"({"payload":{}})", true},
      {R"({"type":"task.runtime_changed"})", true},
      {R"({"type":"task.runtime_changed","payload":{"runtimeState":"busy"}})", false},
      {R"({"type":"task.runtime_changed","payload":{"runtimeState":"idle"}})", true},
      {R"({"type":"run.finished","payload":{"runId":"r","currentTask":{"latestRun":{"id":"r","status":"running"}}}})", true},
      {R"({"type":"run.finished","payload":{"runId":"r","currentTask":{"latestRun":{"id":"s","status":"running"}}}})", false},
      {R"({"type":"run.finished","payload":{"currentTask":{"latestRun":{"id":"s","status":"running"}}}})", false},
      {R"({"type":"run.finished","payload":{"runId":"r"}})", true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_actionable_event(J(c.event)), c.actionable) << c.event;
  EXPECT_EQ(self_exclusion_task_id(false, false, " T "), "T");
  EXPECT_EQ(self_exclusion_task_id(false, false, "  "), std::nullopt);
  EXPECT_EQ(self_exclusion_task_id(true, false, "T"), std::nullopt);
  EXPECT_EQ(self_exclusion_task_id(false, true, "T"), std::nullopt);
}

// ---------------------------------------------------------------- runtime info

TEST(RuntimeInfo, Report) {
  const ClientAdapterInfo client{"orvel-cli", "0.0.0", std::nullopt, "  "};
  std::vector<std::string> tools = tool_names(bundled_catalog());
  json::Value r = build_runtime_info("http://127.0.0.1:48120", client, std::unexpected("request failed: refused"), tools);
  EXPECT_EQ(json::to_string(*r.find("serverStatus")), R"({"available":false,"error":"request failed: refused"})");
  EXPECT_EQ(*r.find("agentApi")->find("status"), json::Value("unknown"));
  EXPECT_TRUE(r.find("agentApi")->find("note")->as_string().starts_with("The server's status could not be read"));
  EXPECT_TRUE(r.find("lanAdvertisedEndpoint")->is_null());
  EXPECT_TRUE(r.find("taskContext")->is_null());
  EXPECT_EQ(json::to_string(*r.find("connection")), R"({"effectiveBaseUrl":"http://127.0.0.1:48120","host":"127.0.0.1","port":48120})");
  EXPECT_EQ(json::to_string(*r.find("clientAdapter")), R"({"mcpProtocolVersion":null,"name":"orvel-cli","version":"0.0.0"})");

  const std::string base = R"("state":"ready","desktopId":"D","desktopName":"N","version":"1","environment":"prod","lanHost":"10.0.0.2")";
  for (std::string bad : {"{" + base + "}", "{" + base + R"(,"lanPort":70000})", "{" + base + R"(,"lanPort":1,"ospStreamVersion":300})"}) {
    r = build_runtime_info("http://x", client, J(bad), tools);
    EXPECT_TRUE(r.find("serverStatus")->find("error")->as_string().starts_with(
        "GET /v1/status returned an invalid identity payload: ")) << bad;
  }
  r = build_runtime_info("https://h.example", {"c", "1", "2024-11-05", "T"},
                         J("{" + base + R"(,"lanPort":4000,"agentApiTools":null,"token":"secret"})"), tools);
  EXPECT_EQ(json::to_string(*r.find("connection")), R"({"effectiveBaseUrl":"https://h.example","host":"h.example","port":443})");
  EXPECT_EQ(*r.find("agentApi")->find("status"), json::Value("unknown"));
  EXPECT_EQ(*r.find("agentApi")->find("serverAdvertisesCapabilities"), json::Value(false));
  EXPECT_TRUE(r.find("agentApi")->find("note")->as_string().starts_with("This server predates agent-API capability advertisement, so which of the 50 tools"));
  EXPECT_EQ(json::to_string(*r.find("taskContext")), R"({"taskId":"T"})");
  EXPECT_EQ(json::to_string(*r.find("serverStatus")),
            R"({"available":true,"capabilityVersions":{"ospStream":null},"desktop":{"id":"D","name":"N"},"environment":"prod","state":"ready","version":"1","writePathHealth":null})");
  EXPECT_EQ(json::to_string(r).find("secret"), std::string::npos);
  EXPECT_EQ(json::to_string(*r.find("lanAdvertisedEndpoint")), R"({"host":"10.0.0.2","port":4000})");

  r = build_runtime_info("x", client, J("{" + base + R"(,"lanPort":1,"agentApiTools":[]})"), tools);
  EXPECT_EQ(*r.find("agentApi")->find("status"), json::Value("server_behind"));
  EXPECT_EQ(r.find("agentApi")->find("unavailableTools")->as_array().size(), 50u);
  EXPECT_TRUE(r.find("agentApi")->find("note")->as_string().starts_with("The connected server does not serve 50 of the tools"));
  EXPECT_TRUE(r.find("connection")->find("host")->is_null());

  json::Value all = json::Value::array();
  for (const auto& t : tools) all.push_back(t);
  all.push_back("extra");
  json::Value status = J("{" + base + R"(,"lanPort":1,"writePathHealth":{"healthy":true,"status":"ok","activeWorkspaceCommands":0,"maxWorkspaceCommands":4,"longRunningWorkspaceCommands":0}})");
  status.set("agentApiTools", all);
  r = build_runtime_info("x", client, status, tools);
  EXPECT_EQ(json::to_string(*r.find("agentApi")), R"({"clientToolCount":50,"serverAdvertisesCapabilities":true,"status":"current","unavailableTools":[]})");
  EXPECT_TRUE(r.find("serverStatus")->find("writePathHealth")->find("oldestWorkspaceCommandSeconds")->is_null());
}

TEST(RuntimeInfo, UrlEndpoints) {
  EXPECT_EQ(url_endpoint("http://127.0.0.1:48120").port, 48120);
  EXPECT_EQ(url_endpoint("https://h").port, 443);
  EXPECT_EQ(url_endpoint("http://user@[::1]/x").host, "[::1]");
  EXPECT_EQ(url_endpoint("http://[::1]/x").port, 80);
  EXPECT_EQ(url_endpoint("orvel+relay://M").host, "M");
  EXPECT_EQ(url_endpoint("orvel+relay://M").port, std::nullopt);
  EXPECT_EQ(url_endpoint("not a url").host, std::nullopt);
  EXPECT_EQ(url_endpoint("http://h:99999").host, std::nullopt);
}

}  // namespace
}  // namespace orvel::tool_catalog
