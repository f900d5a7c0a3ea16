// Start-up and request cost of orvel-cli: the real process (wall time, spawn to exit)
// beside the in-process pieces it is made of.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "orvel-cli/api.h"
#include "orvel-cli/grammar.h"
#include "orvel-cli/test_server.h"
#include "orvel-tool-catalog/catalog.h"
#include "testing/files.h"

extern char** environ;

namespace {

namespace cli = orvel::cli;
namespace tc = orvel::tool_catalog;

std::string binary() {
  const char* dir = std::getenv("ORVEL_BINARY_DIR");
  return std::string(dir ? dir : ORVEL_BINARY_DIR) + "/orvel-cli/orvel-cli";
}

// Runs a program to its end with its output thrown away.
void run(const std::vector<std::string>& words, const std::vector<std::string>& env) {
  std::vector<char*> argv, envp;
  std::vector<std::string> w = words, e = env;
  for (auto& s : w) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : e) envp.push_back(s.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(pid, &status, 0);
}

void Process(benchmark::State& state, std::vector<std::string> args) {
  args.insert(args.begin(), binary());
  for (auto _ : state) run(args, {"PATH=/usr/bin:/bin"});
}
BENCHMARK_CAPTURE(Process, tool_list, {"tool", "list"})->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Process, task_get_tasks_help, {"task", "get-tasks", "--help"})->UseRealTime()->Unit(benchmark::kMillisecond);

// The floor of any process on this machine: spawn and exit of a program doing nothing.
void ProcessTrue(benchmark::State& state) {
  for (auto _ : state) run({"/bin/true"}, {});
}
BENCHMARK(ProcessTrue)->UseRealTime()->Unit(benchmark::kMillisecond);

// task get against the stand-in server: the whole process, start to printed detail.
void ProcessTaskGet(benchmark::State& state) {
  cli::testing::FakeServer server;
  server.on("GET", "/v1/tasks/T", {200, R"({"id":"T","repoId":"r","title":"t","dirty":false})"});
  for (auto _ : state)
    run({binary(), "task", "get", "--task-id", "T"}, {"PATH=/usr/bin:/bin", "ORVEL_SERVER_BASE_URL=" + server.base_url()});
}
BENCHMARK(ProcessTaskGet)->UseRealTime()->Unit(benchmark::kMillisecond);

// The request alone: one GET and the decoded detail, on a warm client.
void RequestTaskDetail(benchmark::State& state) {
  cli::testing::FakeServer server;
  server.on("GET", "/v1/tasks/T", {200, R"({"id":"T","repoId":"r","title":"t","dirty":false})"});
  std::string base = server.base_url();
  for (auto _ : state) benchmark::DoNotOptimize(cli::get_task_detail(base, "T"));
}
BENCHMARK(RequestTaskDetail)->UseRealTime()->Unit(benchmark::kMicrosecond);

// What reading the built-in catalog's JSON at every run would cost, against
// building it from the tables the build wrote.
void ParseCatalog(benchmark::State& state) {
  const std::string text = orvel::test_support::read_file(std::string(ORVEL_SOURCE_DIR) + "/../orvel-tool-catalog/catalog.json");
  for (auto _ : state) benchmark::DoNotOptimize(tc::parse_catalog(text));
  state.SetBytesProcessed(int64_t(state.iterations() * text.size()));
}
BENCHMARK(ParseCatalog)->Unit(benchmark::kMicrosecond);

void CatalogFromTables(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tc::compiled_catalog());
}
BENCHMARK(CatalogFromTables)->Unit(benchmark::kMicrosecond);

void ToolListOutput(benchmark::State& state) {
  const tc::Catalog& catalog = tc::bundled_catalog();
  for (auto _ : state) benchmark::DoNotOptimize(orvel::json::to_string(tc::list_tool_descriptors(catalog), orvel::json::Layout::Indented));
}
BENCHMARK(ToolListOutput)->Unit(benchmark::kMicrosecond);

// Two whole processes timed alternately, round after round, so that both meet the
// same machine; reported as the medians of each and their ratio (a / b).
void Alternating(benchmark::State& state, const std::vector<std::string>& a, const std::vector<std::string>& b,
                 const std::vector<std::string>& env) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> ta, tb;
  for (auto _ : state) {
    auto t0 = Clock::now();
    run(a, env);
    auto t1 = Clock::now();
    run(b, env);
    auto t2 = Clock::now();
    ta.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    tb.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  const auto median = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  state.counters["a_median_ms"] = median(ta);
  state.counters["b_median_ms"] = median(tb);
  state.counters["a_over_b"] = median(ta) / median(tb);
}

// orvel-cli --help against /bin/true (goal: at most 2x).
void HelpAgainstTrue(benchmark::State& state) {
  Alternating(state, {binary(), "--help"}, {"/bin/true"}, {"PATH=/usr/bin:/bin"});
}
BENCHMARK(HelpAgainstTrue)->Iterations(400)->UseRealTime()->Unit(benchmark::kMillisecond);

// task get against curl -s of the same URL on the same server (goal: at most 0.5x).
void TaskGetAgainstCurl(benchmark::State& state) {
  if (::access("/usr/bin/curl", X_OK) != 0) {
    state.SkipWithError("no /usr/bin/curl");
    return;
  }
  cli::testing::FakeServer server;
  server.on("GET", "/v1/tasks/T", {200, R"({"id":"T","repoId":"r","title":"t","dirty":false})"});
  Alternating(state, {binary(), "task", "get", "--task-id", "T"},
              {"/usr/bin/curl", "-s", server.base_url() + "/v1/tasks/T?agentView=true"},
              {"PATH=/usr/bin:/bin", "ORVEL_SERVER_BASE_URL=" + server.base_url()});
}
BENCHMARK(TaskGetAgainstCurl)->Iterations(400)->UseRealTime()->Unit(benchmark::kMillisecond);

void ParseCommandLine(benchmark::State& state) {
  std::vector<std::string> words = {"orvel-cli", "task", "wait-events", "--task-id", "a,b", "--repo-id", "R", "--timeout-secs", "30"};
  for (auto _ : state) benchmark::DoNotOptimize(cli::parse_cli(words));
}
BENCHMARK(ParseCommandLine)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
