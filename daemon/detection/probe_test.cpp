#include "daemon/detection/probe.h"

#include <signal.h>
#include <sys/stat.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "daemon/proc/test_support.h"

namespace orvel::daemon::detection {
namespace {

namespace fs = std::filesystem;
using proc::testing::LogCapture;
using TempDir = test_support::TempDir;

fs::path write_tool(const fs::path& dir, std::string_view name, std::string_view body) {
  const fs::path path = dir / name;
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::optional<CliVersion> run_probe(const std::string& program, std::map<std::string, std::string> env = {},
                                    AgentProvider provider = AgentProvider::Claude) {
  asio::io_context io;
  std::optional<CliVersion> result;
  asio::co_spawn(io, probe_agent_version(program, "/", std::move(env), provider),
                 [&](std::exception_ptr e, std::optional<CliVersion> v) {
                   if (e) std::rethrow_exception(e);
                   result = std::move(v);
                 });
  io.run();
  return result;
}

TEST(VersionProbe, ReadsTheVersionOnceForAnExecutable) {
  TempDir dir;
  const fs::path runs = fs::path(dir.path()) / "runs";
  const fs::path tool = write_tool(fs::path(dir.path()), "tool",
                                   fmt::format("echo run >> {}\necho \"args=$*\" >&2\necho 'tool 2.1.263 (stable)' >&2",
                                               runs.string()));
  LogCapture log;
  const auto version = run_probe(tool.string());
  ASSERT_TRUE(version.has_value());
  EXPECT_EQ(version->text, "2.1.263");
  EXPECT_EQ(version->components, (std::vector<std::uint64_t>{2, 1, 263}));
  // What the session does with it: the rules of that version, and one line.
  SessionDetector detector(AgentProvider::Claude);
  ASSERT_TRUE(set_cli_version(detector, version));
  log_cli_version_change(detector.provider, detector.cli_version);
  EXPECT_TRUE(log.contains("[detection] session provider=Some(Claude) is running CLI version 2.1.263"));
  EXPECT_EQ(detector.active_rules->cli_version, version);
  // Cached: a second session of the same executable does not run it.
  EXPECT_EQ(run_probe(tool.string()), version);
  EXPECT_EQ(read_text(runs), "run\n");
  // A new build of the tool (another size) is probed again.
  std::ofstream(tool, std::ios::app) << "# rebuilt\n";
  EXPECT_EQ(run_probe(tool.string()), version);
  EXPECT_EQ(read_text(runs), "run\nrun\n");
}

TEST(VersionProbe, FindsABareNameThroughTheRequestsPath) {
  TempDir dir;
  write_tool(fs::path(dir.path()), "agent-tool", "echo 'agent-tool v0.160.1'");
  const auto version = run_probe("agent-tool", {{"PATH", dir.path()}}, AgentProvider::Codex);
  ASSERT_TRUE(version.has_value());
  EXPECT_EQ(version->text, "0.160.1");
  EXPECT_FALSE(run_probe("no-such-agent-tool", {{"PATH", dir.path()}}).has_value());
  EXPECT_FALSE(run_probe("").has_value());
}

TEST(VersionProbe, AToolThatPrintsNoVersion) {
  TempDir dir;
  const fs::path tool = write_tool(fs::path(dir.path()), "quiet", "exit 0");
  LogCapture log;
  EXPECT_FALSE(run_probe(tool.string()).has_value());
  EXPECT_TRUE(log.contains(fmt::format(
      "[detection] {} --version printed no recognisable version; this session will use every rule measured for its "
      "provider",
      tool.string())));
  // The missing version is cached too.
  const auto cached = cached_cli_version(*cli_identity_key(tool.string(), {"--version"}));
  ASSERT_TRUE(cached.has_value());
  EXPECT_FALSE(cached->has_value());
}

TEST(VersionProbe, AToolThatHangsIsKilledAfterTheLimit) {
  TempDir dir;
  const fs::path pids = fs::path(dir.path()) / "pids";
  // The tool and a child of its own both hang; both must be gone afterwards.
  const fs::path tool = write_tool(fs::path(dir.path()), "hang",
                                   fmt::format("sleep 60 &\necho \"$$ $!\" > {}\nsleep 60", pids.string()));
  LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(run_probe(tool.string()).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(log.contains(fmt::format("[detection] {} did not print a version within 10s", tool.string())));
  std::istringstream in(read_text(pids));
  pid_t shell = 0, child = 0;
  in >> shell >> child;
  ASSERT_GT(shell, 0);
  ASSERT_GT(child, 0);
  // The tool was reaped (no zombie left) and its group killed.
  EXPECT_EQ(::kill(shell, 0), -1);
  EXPECT_TRUE(proc::testing::wait_until([&] {
    const auto info = proc::read_process_info(child);
    return !info || info->is_zombie;
  }));
}

TEST(VersionProbe, AProbeWhoseTaskEndsLeavesNoChild) {
  TempDir dir;
  const fs::path pids = fs::path(dir.path()) / "pids";
  const fs::path tool = write_tool(fs::path(dir.path()), "hang", fmt::format("echo $$ > {}\nsleep 60", pids.string()));
  {
    asio::io_context io;
    asio::co_spawn(io, probe_agent_version(tool.string(), "/", {}, AgentProvider::Claude),
                   [](std::exception_ptr, std::optional<CliVersion>) {});
    ASSERT_TRUE(proc::testing::wait_until([&] {
      io.run_for(std::chrono::milliseconds(10));
      return !read_text(pids).empty();
    }));
  }  // the runtime goes away with the probe still waiting
  const pid_t shell = std::stoi(read_text(pids));
  EXPECT_EQ(::kill(shell, 0), -1);  // killed and reaped
}

TEST(VersionProbe, CacheHoldsAtMost65Entries) {
  int next = 0;
  auto key = [](int i) { return CliIdentityKey{"p", {std::to_string(i)}, 1, 1}; };
  // Insert until a marker vanishes: the cache was just emptied and holds one entry.
  store_cli_version(key(next++), std::nullopt);
  while (cached_cli_version(key(0))) store_cli_version(key(next++), std::nullopt);
  const int first = next - 1;
  for (int i = 0; i < 64; ++i) store_cli_version(key(next++), std::nullopt);
  EXPECT_TRUE(cached_cli_version(key(first)).has_value());  // 65 entries
  store_cli_version(key(next), parse_cli_version("1.0"));    // the 66th empties it first
  EXPECT_FALSE(cached_cli_version(key(first)).has_value());
  EXPECT_EQ(cached_cli_version(key(next)), std::optional{parse_cli_version("1.0")});
  EXPECT_FALSE(cli_identity_key("/no/such/file", {"--version"}).has_value());
}

TEST(VersionProbe, ChildEnvironmentStripsTheDaemonsOwnKeys) {
  ::setenv("ORVEL_SECRET", "1", 1);
  ::setenv("NO_COLOR", "1", 1);
  ::setenv("CLAUDECODE", "1", 1);
  ::setenv("KEEP_ME", "yes", 1);
  const auto env = probe_child_env({{"ORVEL_TASK_ID", "t1"}, {"KEEP_ME", "override"}});
  auto has = [&](std::string_view entry) { return std::find(env.begin(), env.end(), entry) != env.end(); };
  EXPECT_TRUE(has("ORVEL_TASK_ID=t1"));
  EXPECT_TRUE(has("KEEP_ME=override"));
  EXPECT_FALSE(has("KEEP_ME=yes"));
  for (const std::string& e : env) {
    EXPECT_FALSE(e.starts_with("ORVEL_SECRET=") || e.starts_with("NO_COLOR=") || e.starts_with("CLAUDECODE=")) << e;
  }
  ::unsetenv("ORVEL_SECRET");
  ::unsetenv("NO_COLOR");
  ::unsetenv("CLAUDECODE");
  ::unsetenv("KEEP_ME");
}

TEST(SetCliVersion, ComparesNumbersOnly) {
  SessionDetector d(AgentProvider::Claude);
  EXPECT_FALSE(set_cli_version(d, std::nullopt));
  EXPECT_TRUE(set_cli_version(d, parse_cli_version("1.2")));
  const auto selected = d.active_rules;
  ASSERT_TRUE(selected);
  EXPECT_FALSE(set_cli_version(d, parse_cli_version("1.2.0")));
  EXPECT_EQ(d.cli_version->text, "1.2");
  EXPECT_EQ(d.active_rules, selected);  // not selected again
  EXPECT_TRUE(set_cli_version(d, std::nullopt));
  EXPECT_FALSE(d.cli_version.has_value());

  LogCapture log;
  log_cli_version_change(AgentProvider::Claude, parse_cli_version("2.1.263"));
  log_cli_version_change(std::nullopt, std::nullopt);
  EXPECT_TRUE(log.contains("[detection] session provider=Some(Claude) is running CLI version 2.1.263"));
  EXPECT_TRUE(log.contains("[detection] session provider=None is running CLI version unknown"));
}

}  // namespace
}  // namespace orvel::daemon::detection
