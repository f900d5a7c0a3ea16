#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel-agent-protocol/adapter.h"
#include "orvel-agent-protocol/mcp_config.h"

namespace orvel::agent_protocol {

// The URL of the opencode configuration schema, written as "$schema".
inline constexpr std::string_view kOpencodeConfigSchema = "https://opencode.ai/config.json";

// The generated opencode configuration (OPENCODE_CONFIG_CONTENT), or
// nothing when it would be empty.
std::optional<std::string> build_opencode_config(const std::optional<OrvelMcpServer>& server,
                                                 const std::optional<std::string>& model,
                                                 const std::optional<std::string>& effort);

std::vector<std::pair<std::string, std::string>> opencode_config_env(
    const AgentSpawnSettings& settings);

// Arguments shared by both commands; `session_id` present adds "--session".
std::vector<std::string> opencode_args(const AgentSpawnSettings& settings,
                                       std::optional<std::string_view> session_id);

AgentChildCommand opencode_spawn_command(const AgentSpawnSettings& settings);
AgentChildCommand opencode_resume_command(const AgentSpawnSettings& settings,
                                          std::string_view session_id, std::string_view message);

// The adapter of the opencode tool: one process per turn, JSON events on
// stdout, configuration through the environment.
class OpencodeAdapter final : public ProviderAdapter {
 public:
  std::string_view provider_name() const override { return "opencode"; }
  std::pair<bool, bool> adapter_flags() const override { return {false, false}; }
  bool one_process_per_turn() const override { return true; }
  AgentChildCommand spawn_command(const AgentSpawnSettings& settings) const override {
    return opencode_spawn_command(settings);
  }
  AgentChildCommand resume_command(const AgentSpawnSettings& settings,
                                   std::string_view session_id,
                                   std::string_view text) const override {
    return opencode_resume_command(settings, session_id, text);
  }
  std::vector<AgentEvent> parse_output_line(std::string_view line) override;
  std::optional<std::string> observed_provider_session_id() const override {
    return observed_session_id_;
  }
  std::optional<std::string> user_input_line(std::string_view) const override {
    return std::nullopt;
  }
  std::optional<std::string> interrupt_line() override { return std::nullopt; }
  std::optional<std::string> set_model_line(std::string_view) override { return std::nullopt; }
  std::optional<std::string> permission_answer_line(std::string_view,
                                                    const PermissionDecision&) const override {
    return std::nullopt;
  }

 private:
  std::vector<AgentEvent> tool_use_events(const JsonValue& part, std::string_view trimmed_line);

  std::optional<std::uint64_t> turn_started_timestamp_;
  std::optional<std::string> observed_session_id_;
  std::set<std::string> open_call_ids_;
  std::uint32_t completed_items_ = 0;
};

std::unique_ptr<ProviderAdapter> new_opencode_adapter();

}  // namespace orvel::agent_protocol
