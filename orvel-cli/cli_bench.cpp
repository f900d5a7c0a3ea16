// Start-up and request cost of orvel-cli: the real process (wall time, spawn to exit)
// beside the in-process pieces it is made of.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "orvel-cli/api.h"
#include "orvel-cli/grammar.h"
#include "orvel-cli/test_server.h"
#include "orvel-tool-catalog/catalog.h"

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

void ParseCatalog(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tc::parse_catalog(tc::bundled_catalog_text()));
  state.SetBytesProcessed(int64_t(state.iterations() * tc::bundled_catalog_text().size()));
}
BENCHMARK(ParseCatalog)->Unit(benchmark::kMicrosecond);

void ToolListOutput(benchmark::State& state) {
  const tc::Catalog& catalog = tc::bundled_catalog();
  for (auto _ : state) benchmark::DoNotOptimize(orvel::json::to_string(tc::list_tool_descriptors(catalog), orvel::json::Layout::Indented));
}
BENCHMARK(ToolListOutput)->Unit(benchmark::kMicrosecond);

void ParseCommandLine(benchmark::State& state) {
  std::vector<std::string> words = {"orvel-cli", "task", "wait-events", "--task-id", "a,b", "--repo-id", "R", "--timeout-secs", "30"};
  for (auto _ : state) benchmark::DoNotOptimize(cli::parse_cli(words));
}
BENCHMARK(ParseCommandLine)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
