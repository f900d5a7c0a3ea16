#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel-agent-protocol/event.h"
#include "orvel-agent-protocol/provider.h"

namespace orvel::agent_protocol {

// The spawn settings handed to an adapter: the session's spawn parameters
// without "agent_provider", "env" and "executable".
struct AgentSpawnSettings {
  std::string prompt;
  std::string cwd;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::string> permission_mode;
  std::vector<std::string> allowed_tools;
  std::vector<std::string> disallowed_tools;
  std::optional<std::uint32_t> max_turns;
  std::optional<double> max_budget_usd;
  std::optional<std::string> system_prompt;
  std::optional<std::string> mcp_config_path;

  bool operator==(const AgentSpawnSettings&) const = default;
};

// What the runtime starts: program, arguments, environment pairs added to
// the child's environment, and an optional first stdin line (written with
// "\n" right after the start). The runtime picks the working directory.
struct AgentChildCommand {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::string> initial_input_line;

  bool operator==(const AgentChildCommand&) const = default;
};

// The per-session adapter of one agent tool. Calls on one instance never
// overlap (the runtime holds a mutex around each); no operation fails.
class ProviderAdapter {
 public:
  virtual ~ProviderAdapter() = default;

  // 1: "claude", "codex" or "opencode".
  virtual std::string_view provider_name() const = 0;
  // 2: two flags that nothing reads.
  virtual std::pair<bool, bool> adapter_flags() const = 0;
  // 3: true when every later user message starts the resume command.
  virtual bool one_process_per_turn() const = 0;
  // 4: the command of a new session.
  virtual AgentChildCommand spawn_command(const AgentSpawnSettings& settings) const = 0;
  // 5: the command that continues provider session `session_id` with `text`.
  virtual AgentChildCommand resume_command(const AgentSpawnSettings& settings,
                                           std::string_view session_id,
                                           std::string_view text) const = 0;
  // 6: the events of one output line (without its line end), in order.
  virtual std::vector<AgentEvent> parse_output_line(std::string_view line) = 0;
  // 7: the tool's own session id seen so far (the resume key).
  virtual std::optional<std::string> observed_provider_session_id() const = 0;
  // 8-11: a stdin line (without line end), or nothing when the tool takes no
  // such input.
  virtual std::optional<std::string> user_input_line(std::string_view text) const = 0;
  virtual std::optional<std::string> interrupt_line() = 0;
  virtual std::optional<std::string> set_model_line(std::string_view model) = 0;
  virtual std::optional<std::string> permission_answer_line(
      std::string_view request_id, const PermissionDecision& decision) const = 0;
};

// A new adapter for claude, codex and opencode; nothing for the others.
std::unique_ptr<ProviderAdapter> headless_adapter_for_provider(AgentProvider provider);

}  // namespace orvel::agent_protocol
