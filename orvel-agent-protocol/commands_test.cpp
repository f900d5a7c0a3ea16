// Command lines of every adapter, byte for byte.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "orvel-agent-protocol/adapter.h"
#include "orvel-agent-protocol/claude_adapter.h"
#include "orvel-agent-protocol/codex_adapter.h"
#include "orvel-agent-protocol/opencode_adapter.h"
#include "testing/files.h"

namespace orvel::agent_protocol {
namespace {

using Args = std::vector<std::string>;
using Env = std::vector<std::pair<std::string, std::string>>;
using test_support::TempDir;

const char* kMcpConfig =
    R"({"mcpServers":{"other":{"command":"x"},"orvel-mcp":{"command":"orvel-mcp","args":["--stdio","x y"],"env":{"B":"2","A":"1 \"q\""}}}})";

AgentSpawnSettings prompt_only(std::string prompt, std::string cwd = "/repo") {
  AgentSpawnSettings s;
  s.prompt = std::move(prompt);
  s.cwd = std::move(cwd);
  return s;
}

std::string user_line(const std::string& escaped_content) {
  return R"({"type":"user","message":{"role":"user","content":")" + escaped_content + R"("}})";
}

struct Case {
  std::string name;
  AgentSpawnSettings settings;
  AgentChildCommand expected_new;
  AgentChildCommand expected_resume;  // resumed with id "S-1" and text "next"
};

void check(ProviderAdapter& adapter, const Case& c) {
  SCOPED_TRACE(c.name);
  EXPECT_EQ(adapter.spawn_command(c.settings), c.expected_new);
  EXPECT_EQ(adapter.resume_command(c.settings, "S-1", "next"), c.expected_resume);
}

TEST(ClaudeCommand, Table) {
  AgentSpawnSettings full = prompt_only("do \"it\"\nnow");
  full.model = "sonnet";
  full.effort = "high";
  full.permission_mode = "default";
  full.allowed_tools = {"Bash", "Read"};
  full.disallowed_tools = {"Write"};
  full.max_turns = 0;
  full.max_budget_usd = 2.5;
  full.system_prompt = "Be brief";
  full.mcp_config_path = " /tmp/mcp.json";

  AgentSpawnSettings accept = prompt_only("hello");
  accept.model = "opus";
  accept.permission_mode = "acceptEdits";

  // Client values that read like our own flag must not suppress it.
  AgentSpawnSettings flag_values = prompt_only("hello");
  flag_values.model = "--input-format";
  flag_values.system_prompt = "--input-format";

  AgentSpawnSettings empties = prompt_only("");
  empties.model = "";
  empties.max_budget_usd = 10;
  empties.mcp_config_path = " \t ";
  empties.permission_mode = "dontAsk";

  std::vector<Case> cases = {
      {"prompt only", prompt_only("hello"),
       {"claude",
        {"-p", "--output-format", "stream-json", "--verbose", "--dangerously-skip-permissions",
         "--input-format", "stream-json"},
        {},
        user_line("hello")},
       {"claude",
        {"-p", "--output-format", "stream-json", "--verbose", "--input-format", "stream-json",
         "--dangerously-skip-permissions", "--resume", "S-1"},
        {},
        user_line("next")}},
      {"acceptEdits with a model", accept,
       {"claude",
        {"-p", "--output-format", "stream-json", "--verbose", "--model", "opus",
         "--permission-mode", "acceptEdits", "--permission-prompt-tool", "stdio",
         "--input-format", "stream-json"},
        {},
        user_line("hello")},
       {"claude",
        {"-p", "--output-format", "stream-json", "--verbose", "--input-format", "stream-json",
         "--model", "opus", "--permission-mode", "acceptEdits", "--resume", "S-1",
         "--permission-prompt-tool", "stdio"},
        {},
        user_line("next")}},
      {"every setting", full,
       {"claude",
        {"-p", "--output-format", "stream-json", "--verbose", "--model", "sonnet",
         "--dangerously-skip-permissions", "--allowedTools", "Bash,Read", "--disallowedTools",
         "Write", "--max-turns", "0", "--max-budget-usd", "2.5", "--system-prompt", "Be brief",
         "--effort", "high", "--input-format", "stream-json", "--mcp-config", " /tmp/mcp.json"},
        {},
        user_line(R"(do \"it\"\nnow)")},
       {"claude",
        {"-p", "--output-format", "stream-json", "--verbose", "--input-format", "stream-json",
         "--model", "sonnet", "--dangerously-skip-permissions", "--allowedTools", "Bash,Read",
         "--disallowedTools", "Write", "--max-turns", "0", "--max-budget-usd", "2.5", "--resume",
         "S-1", "--system-prompt", "Be brief", "--effort", "high", "--mcp-config",
         " /tmp/mcp.json"},
        {},
        user_line("next")}},
      {"client values equal to --input-format", flag_values,
       {"claude",
        {"-p", "--output-format", "stream-json", "--verbose", "--model", "--input-format",
         "--dangerously-skip-permissions", "--system-prompt", "--input-format", "--input-format",
         "stream-json"},
        {},
        user_line("hello")},
       {"claude",
        {"-p", "--output-format", "stream-json", "--verbose", "--input-format", "stream-json",
         "--model", "--input-format", "--dangerously-skip-permissions", "--resume", "S-1",
         "--system-prompt", "--input-format"},
        {},
        user_line("next")}},
      {"empty model, whole budget, blank mcp path", empties,
       {"claude",
        {"-p", "--output-format", "stream-json", "--verbose", "--model", "",
         "--dangerously-skip-permissions", "--max-budget-usd", "10", "--input-format",
         "stream-json"},
        {},
        user_line("")},
       {"claude",
        {"-p", "--output-format", "stream-json", "--verbose", "--input-format", "stream-json",
         "--model", "", "--dangerously-skip-permissions", "--max-budget-usd", "10", "--resume",
         "S-1"},
        {},
        user_line("next")}},
  };
  ClaudeAdapter adapter;
  for (const Case& c : cases) check(adapter, c);
}

TEST(CodexCommand, Table) {
  TempDir dir;
  std::string mcp_path = dir.write("mcp.json", kMcpConfig);

  AgentSpawnSettings tuned = prompt_only("Do it");
  tuned.permission_mode = "acceptEdits";
  tuned.model = "gpt-5";
  tuned.effort = "high";
  tuned.system_prompt = "Be brief";

  AgentSpawnSettings with_mcp = prompt_only("go");
  with_mcp.mcp_config_path = mcp_path;
  with_mcp.permission_mode = "dontAsk";
  with_mcp.model = "";

  AgentSpawnSettings other_case = prompt_only("go");
  other_case.permission_mode = "Default";
  other_case.mcp_config_path = dir.path() + "/missing.json";

  AgentSpawnSettings dash = prompt_only("-v please");
  AgentSpawnSettings dash_system = prompt_only("p");
  dash_system.system_prompt = "-x rules";

  const std::vector<std::string> overrides = {
      "-c", R"(mcp_servers.orvel-mcp.command="orvel-mcp")",
      "-c", R"(mcp_servers.orvel-mcp.args=["--stdio","x y"])",
      "-c", R"(mcp_servers.orvel-mcp.env.A="1 \"q\"")",
      "-c", R"(mcp_servers.orvel-mcp.env.B="2")"};
  auto with = [](Args a, const Args& insert, std::size_t at) {
    a.insert(a.begin() + static_cast<std::ptrdiff_t>(at), insert.begin(), insert.end());
    return a;
  };

  std::vector<Case> cases = {
      {"prompt only", prompt_only("fix the bug"),
       {"codex", {"exec", "--dangerously-bypass-approvals-and-sandbox", "--json", "fix the bug"},
        {}, std::nullopt},
       {"codex",
        {"exec", "resume", "S-1", "--dangerously-bypass-approvals-and-sandbox", "--json", "next"},
        {}, std::nullopt}},
      {"model, effort, system prompt", tuned,
       {"codex",
        {"exec", "-m", "gpt-5", "-c", R"(model_reasoning_effort="high")", "--json",
         "Be brief\n\n## Your Task\n\nDo it"},
        {}, std::nullopt},
       {"codex",
        {"exec", "resume", "S-1", "-m", "gpt-5", "-c", R"(model_reasoning_effort="high")",
         "--json", "next"},
        {}, std::nullopt}},
      {"mcp overrides", with_mcp,
       {"codex",
        with({"exec", "--dangerously-bypass-approvals-and-sandbox", "-m", "", "--json", "go"},
             overrides, 1),
        {}, std::nullopt},
       {"codex",
        with({"exec", "resume", "S-1", "--dangerously-bypass-approvals-and-sandbox", "-m", "",
              "--json", "next"},
             overrides, 1),
        {}, std::nullopt}},
      {"mode in other case, missing mcp file", other_case,
       {"codex", {"exec", "--json", "go"}, {}, std::nullopt},
       {"codex", {"exec", "resume", "S-1", "--json", "next"}, {}, std::nullopt}},
      {"prompt starting with a dash", dash,
       {"codex",
        {"exec", "--dangerously-bypass-approvals-and-sandbox", "--json", "--", "-v please"},
        {}, std::nullopt},
       {"codex",
        {"exec", "resume", "S-1", "--dangerously-bypass-approvals-and-sandbox", "--json", "next"},
        {}, std::nullopt}},
      {"system prompt starting with a dash", dash_system,
       {"codex",
        {"exec", "--dangerously-bypass-approvals-and-sandbox", "--json", "--",
         "-x rules\n\n## Your Task\n\np"},
        {}, std::nullopt},
       {"codex",
        {"exec", "resume", "S-1", "--dangerously-bypass-approvals-and-sandbox", "--json", "next"},
        {}, std::nullopt}},
  };
  CodexAdapter adapter;
  for (const Case& c : cases) check(adapter, c);

  // Thread ids and messages that start with a dash are never read as options.
  struct Resume {
    std::string thread_id, message;
    Args args;
  } resumes[] = {
      {"T", "--help",
       {"exec", "resume", "T", "--dangerously-bypass-approvals-and-sandbox", "--json", "--", "--help"}},
      {"-T", "next",
       {"exec", "resume", "--dangerously-bypass-approvals-and-sandbox", "--json", "--", "-T", "next"}},
      {"--last", "-v",
       {"exec", "resume", "--dangerously-bypass-approvals-and-sandbox", "--json", "--", "--last", "-v"}},
  };
  for (const Resume& r : resumes)
    EXPECT_EQ(adapter.resume_command(prompt_only("p"), r.thread_id, r.message).args, r.args) << r.thread_id;
}

TEST(OpencodeCommand, Table) {
  TempDir dir;
  std::string mcp_path = dir.write("mcp.json", kMcpConfig);
  const std::string schema = R"("$schema":"https://opencode.ai/config.json")";

  AgentSpawnSettings model_effort = prompt_only("go", "   ");
  model_effort.model = "anthropic/claude-sonnet-4/x";
  model_effort.effort = "high";

  AgentSpawnSettings model_only = prompt_only("go");
  model_only.model = "gpt-5";

  AgentSpawnSettings effort_only = prompt_only("go");
  effort_only.effort = "low";

  AgentSpawnSettings empties = prompt_only("go");
  empties.model = "";
  empties.effort = "";

  AgentSpawnSettings mcp = prompt_only("go");
  mcp.mcp_config_path = mcp_path;
  mcp.model = "/x";
  mcp.system_prompt = "Rules";

  AgentSpawnSettings dash = prompt_only("-h");

  const Env model_effort_env = {
      {"OPENCODE_CONFIG_CONTENT",
       "{" + schema +
           R"(,"agent":{"build":{"model":"anthropic/claude-sonnet-4/x","variant":"high"}},"enabled_providers":["anthropic"],"model":"anthropic/claude-sonnet-4/x","small_model":"anthropic/claude-sonnet-4/x"})"}};
  const Env model_env = {{"OPENCODE_CONFIG_CONTENT", R"({"model":"gpt-5","small_model":"gpt-5"})"}};
  const Env effort_env = {
      {"OPENCODE_CONFIG_CONTENT", "{" + schema + R"(,"agent":{"build":{"variant":"low"}}})"}};
  const Env mcp_env = {
      {"OPENCODE_CONFIG_CONTENT",
       "{" + schema +
           R"(,"enabled_providers":[""],"mcp":{"orvel-mcp":{"command":["orvel-mcp","--stdio","x y"],"enabled":true,"environment":{"A":"1 \"q\"","B":"2"},"type":"local"}},"model":"/x","small_model":"/x"})"}};

  std::vector<Case> cases = {
      {"prompt only", prompt_only("hi"),
       {"opencode", {"run", "--format", "json", "--dir", "/repo", "hi"}, {}, std::nullopt},
       {"opencode", {"run", "--format", "json", "--session", "S-1", "--dir", "/repo", "next"}, {},
        std::nullopt}},
      {"model and effort, blank cwd", model_effort,
       {"opencode",
        {"run", "--format", "json", "-m", "anthropic/claude-sonnet-4/x", "--variant", "high",
         "go"},
        model_effort_env, std::nullopt},
       {"opencode",
        {"run", "--format", "json", "--session", "S-1", "-m", "anthropic/claude-sonnet-4/x",
         "--variant", "high", "next"},
        model_effort_env, std::nullopt}},
      {"model only", model_only,
       {"opencode", {"run", "--format", "json", "--dir", "/repo", "-m", "gpt-5", "go"}, model_env,
        std::nullopt},
       {"opencode",
        {"run", "--format", "json", "--session", "S-1", "--dir", "/repo", "-m", "gpt-5", "next"},
        model_env, std::nullopt}},
      {"effort only", effort_only,
       {"opencode", {"run", "--format", "json", "--dir", "/repo", "--variant", "low", "go"},
        effort_env, std::nullopt},
       {"opencode",
        {"run", "--format", "json", "--session", "S-1", "--dir", "/repo", "--variant", "low",
         "next"},
        effort_env, std::nullopt}},
      {"empty model and effort", empties,
       {"opencode", {"run", "--format", "json", "--dir", "/repo", "-m", "", "--variant", "", "go"},
        {}, std::nullopt},
       {"opencode",
        {"run", "--format", "json", "--session", "S-1", "--dir", "/repo", "-m", "", "--variant",
         "", "next"},
        {}, std::nullopt}},
      {"mcp server, model with leading slash", mcp,
       {"opencode",
        {"run", "--format", "json", "--dir", "/repo", "-m", "/x", "Rules\n\n## Your Task\n\ngo"},
        mcp_env, std::nullopt},
       {"opencode",
        {"run", "--format", "json", "--session", "S-1", "--dir", "/repo", "-m", "/x", "next"},
        mcp_env, std::nullopt}},
      {"prompt starting with a dash", dash,
       {"opencode", {"run", "--format", "json", "--dir", "/repo", "--", "-h"}, {}, std::nullopt},
       {"opencode", {"run", "--format", "json", "--session", "S-1", "--dir", "/repo", "next"}, {},
        std::nullopt}},
  };
  OpencodeAdapter adapter;
  for (const Case& c : cases) check(adapter, c);

  EXPECT_EQ(adapter.resume_command(prompt_only("p"), "T", "-m x").args,
            (Args{"run", "--format", "json", "--session", "T", "--dir", "/repo", "--", "-m x"}));
}

TEST(AdapterLookup, OnlyHeadlessToolsHaveAdapters) {
  struct Row {
    AgentProvider provider;
    const char* name;  // nullptr: no adapter
    bool one_process_per_turn;
    std::pair<bool, bool> flags;
  };
  const Row rows[] = {
      {AgentProvider::Claude, "claude", false, {true, true}},
      {AgentProvider::Copilot, nullptr, false, {}},
      {AgentProvider::Codex, "codex", true, {false, false}},
      {AgentProvider::Opencode, "opencode", true, {false, false}},
      {AgentProvider::Antigravity, nullptr, false, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(agent_provider_name(row.provider));
    auto adapter = headless_adapter_for_provider(row.provider);
    if (!row.name) {
      EXPECT_EQ(adapter, nullptr);
      continue;
    }
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(adapter->provider_name(), row.name);
    EXPECT_EQ(adapter->one_process_per_turn(), row.one_process_per_turn);
    EXPECT_EQ(adapter->adapter_flags(), row.flags);
    EXPECT_EQ(adapter->observed_provider_session_id(), std::nullopt);
  }
  for (AgentProvider p : kAllAgentProviders)
    EXPECT_EQ(agent_provider_from_name(agent_provider_name(p)), p);
  EXPECT_EQ(agent_provider_from_name("Claude"), std::nullopt);
  EXPECT_EQ(agent_provider_log_name(AgentProvider::Opencode), "Opencode");
}

TEST(StdinLines, OnlyTheStreamJsonToolTakesThem) {
  for (AgentProvider p : {AgentProvider::Codex, AgentProvider::Opencode}) {
    auto adapter = headless_adapter_for_provider(p);
    EXPECT_EQ(adapter->user_input_line("x"), std::nullopt);
    EXPECT_EQ(adapter->interrupt_line(), std::nullopt);
    EXPECT_EQ(adapter->set_model_line("m"), std::nullopt);
    EXPECT_EQ(adapter->permission_answer_line("r", PermissionDecision::allow()), std::nullopt);
  }

  auto claude = headless_adapter_for_provider(AgentProvider::Claude);
  EXPECT_EQ(claude->user_input_line("say \"hi\"\n"),
            R"({"type":"user","message":{"role":"user","content":"say \"hi\"\n"}})");
  EXPECT_EQ(claude->interrupt_line(),
            R"({"type":"control_request","request_id":"orvel-req-1","request":{"subtype":"interrupt"}})");
  // A permission answer does not take a request id from the counter.
  EXPECT_EQ(claude->permission_answer_line("tool\"req\n", PermissionDecision::deny()),
            R"({"type":"control_response","response":{"subtype":"success","request_id":"tool\"req\n","response":{"allowed":false,"reason":"denied by user"}}})");
  EXPECT_EQ(claude->set_model_line("opus \"4\""),
            R"({"type":"control_request","request_id":"orvel-req-2","request":{"subtype":"set_model","model":"opus \"4\""}})");
  EXPECT_EQ(claude->interrupt_line(),
            R"({"type":"control_request","request_id":"orvel-req-3","request":{"subtype":"interrupt"}})");
  EXPECT_EQ(claude->permission_answer_line("r1", PermissionDecision::allow()),
            R"({"type":"control_response","response":{"subtype":"success","request_id":"r1","response":{"allowed":true}}})");
  EXPECT_EQ(claude->permission_answer_line("r1", PermissionDecision::allow_session()),
            R"({"type":"control_response","response":{"subtype":"success","request_id":"r1","response":{"allowed":true}}})");
  EXPECT_EQ(claude->permission_answer_line("r1", PermissionDecision::deny("")),
            R"({"type":"control_response","response":{"subtype":"success","request_id":"r1","response":{"allowed":false,"reason":""}}})");
  EXPECT_EQ(claude->permission_answer_line("r1", PermissionDecision::deny("not now")),
            R"({"type":"control_response","response":{"subtype":"success","request_id":"r1","response":{"allowed":false,"reason":"not now"}}})");
}

}  // namespace
}  // namespace orvel::agent_protocol
