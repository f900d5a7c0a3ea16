// orvel-cli against the local fixture server: requests on the wire, relays, output.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "json/json.h"
#include "orvel-cli/test_api.h"

namespace orvel::cli {
namespace {

using testing::Api;
using testing::FakeServer;
using testing::Reply;
using testing::run_cli;
using testing::RunResult;
using testing::TempDir;

TEST_F(Api, MachineStatsSendsTheClientHeaderAndReprintsSorted) {
  server.on("GET", "/v1/machine-stats", {200, R"({"z":1,"a":{"y":true,"b":null}})"});
  RunResult r = run({"machine", "stats"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"a\": {\n    \"b\": null,\n    \"y\": true\n  },\n  \"z\": 1\n}\n");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/v1/machine-stats");
  EXPECT_EQ(reqs[0].header("x-orvel-client"), fmt::format("orvel_cli/0.0.0 pid={}", r.pid));
  EXPECT_EQ(reqs[0].header("accept"), "*/*");
  EXPECT_FALSE(reqs[0].has("user-agent"));
  EXPECT_FALSE(reqs[0].has("authorization"));

  r = run({"machine", "stats", "--detailed"}, {"ORVEL_TASK_ID= 3f2a-77 "});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(server.lines().back(), "GET /v1/machine-stats?detailed=true");
  EXPECT_EQ(server.requests().back().header("x-orvel-client"), fmt::format("orvel_cli/0.0.0 pid={} task=3f2a-77", r.pid));
}

TEST_F(Api, APlainHttpRequestLoadsNoHttpLibrary) {
  server.on("GET", "/v1/tasks/T", {200, R"({"id":"T","repoId":"r","title":"t","dirty":false})"});
  RunResult r = run({"task", "get", "--task-id", "T"}, {"LD_DEBUG=files"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(server.lines(), (std::vector<std::string>{"GET /v1/tasks/T?agentView=true"}));
  // The loader names every object it loads ("file=libc.so.6 [0];  needed by ...").
  EXPECT_NE(r.err.find("file=libc.so.6"), std::string::npos) << r.err;
  for (const char* library : {"libcurl", "libssl", "libcrypto", "libgnutls", "libfmt"}) {
    EXPECT_EQ(r.err.find(std::string("file=") + library), std::string::npos) << library << " loaded:\n" << r.err;
  }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_EQ(r.err.find("file=libstdc++"), std::string::npos) << r.err;
#endif
}

TEST_F(Api, InfoWithNothingListeningReportsTheFailureInside) {
  RunResult r = run_cli({"info"}, {"ORVEL_SERVER_BASE_URL=http://127.0.0.1:1/"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  auto v = json::Value::parse(r.out);
  ASSERT_TRUE(v) << r.out;
  const json::Value* status = v->find("serverStatus");
  EXPECT_EQ(*status->find("available"), json::Value(false));
  EXPECT_TRUE(status->find("error")->as_string().starts_with("GET /v1/status failed to reach the configured server: "))
      << status->find("error")->as_string();
  EXPECT_EQ(*v->find("agentApi")->find("status"), json::Value("unknown"));
}

TEST_F(Api, ToolCallsBuildTheirRequestFromTheCatalog) {
  server.on("GET", "/v1/tasks", {200, R"([{"id":"t"}])"});
  RunResult r = run({"tool", "call", "orvel_get_tasks"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(server.lines().back(), "GET /v1/tasks?sortBy=updatedAt&order=desc&limit=50");
  EXPECT_EQ(r.out, "[\n  {\n    \"id\": \"t\"\n  }\n]\n");
  r = run({"tool", "call", "orvel_get_tasks", "--arg", "limit=1000"});
  EXPECT_EQ(server.lines().back(), "GET /v1/tasks?sortBy=updatedAt&order=desc&limit=200");

  // A text tool prints its answer as it is.
  server.on("GET", "/v1/tasks/T/logs", {200, "line one\nline two", "text/plain; charset=utf-8"});
  r = run({"tool", "call", "orvel_task_logs", "--json", R"({"task_id":"T"})"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "line one\nline two\n");
  EXPECT_EQ(server.lines().back(), "GET /v1/tasks/T/logs?agentView=true");

  // A POST tool sends its body compact with its content type.
  server.on("POST", "/v1/tasks/T/actions/close", {204, ""});
  r = run({"tool", "call", "orvel_close_task", "--arg", "task_id=T"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"ok\": true\n}\n");
  EXPECT_EQ(server.requests().back().body, "{}");
  EXPECT_EQ(server.requests().back().header("content-type"), "application/json");
}

TEST_F(Api, RelayedCallsGoThroughTheInvokeEndpoint) {
  server.on("GET", "/v1/status", {200, R"({"desktopId":"HERE","other":1})"});
  server.on("POST", "/v1/cloud/desktops/M/invoke", {200, R"({"status":200,"body":[{"id":"r"}],"route":"lan"})"});
  RunResult r = run({"tool", "call", "orvel_list_repos", "--machine-id", "M"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(server.lines(), (std::vector<std::string>{"GET /v1/status", "POST /v1/cloud/desktops/M/invoke"}));
  EXPECT_EQ(server.requests()[1].body, R"({"body":null,"method":"GET","path":"/v1/repos"})");
  EXPECT_EQ(r.out, "[\n  {\n    \"id\": \"r\"\n  }\n]\n");

  // This machine's own id runs locally.
  server.on("GET", "/v1/repos", {200, "[]"});
  r = run({"tool", "call", "orvel_list_repos", "--machine-id", "HERE"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(server.lines().back(), "GET /v1/repos");

  server.on("POST", "/v1/cloud/desktops/M/invoke", {200, R"({"status":404,"body":{"b":2,"a":1}})"});
  r = run({"tool", "call", "orvel_list_repos", "--arg", "machine_id=M"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: GET /v1/repos on machine M failed with status 404: {\"a\":1,\"b\":2}\n");

  server.on("POST", "/v1/cloud/desktops/M%2Fx/invoke", {204, ""});
  r = run({"tool", "call", "orvel_close_task", "--arg", "task_id=T", "--machine-id", "M/x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: invalid machine invoke response: missing field `status`")) << r.err;
}

TEST_F(Api, CompleteStageNeverTargetsAnotherMachine) {
  for (auto args : {std::vector<std::string>{"tool", "call", "orvel_complete_stage", "--machine-id", "M"},
                    std::vector<std::string>{"tool", "call", "orvel_complete_stage", "--json", R"({"machine_id":null})"}}) {
    RunResult r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: orvel_complete_stage cannot target another machine; an agent can only complete its own local stage\n");
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Api, ToolCallArgumentErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"tool", "call", "orvel_nope"}, "Error: unknown tool: orvel_nope (available tools: orvel_info, "},
      {{"tool", "call", "orvel_get_task", "--json", "[1]"}, "Error: --json must be a JSON object\n"},
      {{"tool", "call", "orvel_get_task", "--json", "{"}, "Error: --json is not valid JSON: "},
      {{"tool", "call", "orvel_get_task", "--arg", "task_id"}, "Error: --arg must be key=value, got task_id\n"},
      {{"tool", "call", "orvel_get_task", "--arg", "task_id=T", "--arg", "odd=1"}, "Error: unknown argument: odd (orvel_get_task accepts: brief, machine_id, task_id, agent_view)\n"},
      {{"tool", "call", "orvel_get_tasks", "--arg", "limit=-1"}, "Error: limit must be an unsigned integer, got -1\n"},
  };
  for (const Case& c : cases) {
    RunResult r = run(c.args);
    EXPECT_EQ(r.status, 1) << c.args[2];
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
  }
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace orvel::cli

namespace orvel::cli {
namespace {

// A self-signed certificate for 127.0.0.1, made by openssl for this run.
struct Certificate {
  TempDir dir;
  std::string cert = dir / "cert.pem", key = dir / "key.pem";
  bool made = false;
  Certificate() {
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext "
                      "subjectAltName=IP:127.0.0.1 -keyout " + key + " -out " + cert + " >/dev/null 2>&1";
    made = std::system(cmd.c_str()) == 0;
  }
};

TEST(Https, SelfSignedCertificateGivenBySslCertFile) {
  Certificate c;
  ASSERT_TRUE(c.made);
  FakeServer server(c.cert, c.key);
  server.on("GET", "/v1/machine-stats", {200, R"({"ok":1})"});
  TempDir dir;
  const std::string base = "ORVEL_SERVER_BASE_URL=" + server.base_url("https");
  RunResult r = run_cli({"machine", "stats"}, {base, "SSL_CERT_FILE=" + c.cert}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"ok\": 1\n}\n");
  EXPECT_EQ(server.lines(), (std::vector<std::string>{"GET /v1/machine-stats"}));

  r = run_cli({"machine", "stats"}, {base}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: request failed: error sending request for url (" + server.base_url("https") +
                                "/v1/machine-stats): "))
      << r.err;
  EXPECT_EQ(server.lines().size(), 1u);
}

}  // namespace
}  // namespace orvel::cli

namespace orvel::cli {
namespace {

using testing::Api;
using testing::RunResult;

TEST_F(Api, RepositoryScopeAndRelayedInfo) {
  // Inside a task session the listing tools take the calling task's repository.
  server.on("GET", "/v1/tasks/T%20", {200, R"({"id":"T","repoId":"repo 1"})"});
  server.on("GET", "/v1/tasks", {200, "[]"});
  RunResult r = run({"tool", "call", "orvel_get_tasks"}, {"ORVEL_TASK_ID=T "});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(server.lines(), (std::vector<std::string>{"GET /v1/tasks/T%20",
                                                      "GET /v1/tasks?repoId=repo%201&sortBy=updatedAt&order=desc&limit=50"}));

  server.on("GET", "/v1/status", {200, R"({"desktopId":"HERE"})"});
  server.on("POST", "/v1/cloud/desktops/M/invoke", {200, R"({"status":503,"error":"asleep","route":"cloud"})"});
  r = run({"info", "--server-url", server.base_url() + "/"}, {});
  EXPECT_EQ(r.status, 0) << r.err;
  r = run({"tool", "call", "orvel_info", "--machine-id", "M"});
  EXPECT_EQ(r.status, 0) << r.err;
  auto v = json::Value::parse(r.out);
  ASSERT_TRUE(v) << r.out;
  EXPECT_EQ(json::to_string(*v->find("connection")),
            R"({"effectiveBaseUrl":"orvel+relay://M","host":"M","port":null,"routing":{"kind":"cloud","machineId":"M","viaBaseUrl":")" +
                server.base_url() + R"("}})");
  EXPECT_EQ(*v->find("serverStatus")->find("error"), json::Value("GET /v1/status on machine M failed with status 503: asleep"));
}

}  // namespace
}  // namespace orvel::cli
