#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel-agent-protocol/adapter.h"

namespace orvel::agent_protocol {

// The arguments of the stream-json tool; `resume_session_id` present gives
// the resume command's list.
std::vector<std::string> build_claude_args(const AgentSpawnSettings& settings,
                                           std::optional<std::string_view> resume_session_id);

// The commands: program "claude", no environment, the first user input line.
AgentChildCommand build_claude_command(const AgentSpawnSettings& settings,
                                       std::optional<std::string_view> resume_session_id,
                                       std::string_view input_text);
AgentChildCommand claude_spawn_command(const AgentSpawnSettings& settings);
AgentChildCommand claude_resume_command(const AgentSpawnSettings& settings,
                                        std::string_view session_id, std::string_view text);

// The adapter of the stream-json tool "claude": one long-lived process,
// user messages, interrupts, model changes and permission answers on stdin.
class ClaudeAdapter final : public ProviderAdapter {
 public:
  std::string_view provider_name() const override { return "claude"; }
  std::pair<bool, bool> adapter_flags() const override { return {true, true}; }
  bool one_process_per_turn() const override { return false; }
  AgentChildCommand spawn_command(const AgentSpawnSettings& settings) const override;
  AgentChildCommand resume_command(const AgentSpawnSettings& settings,
                                   std::string_view session_id,
                                   std::string_view text) const override;
  std::vector<AgentEvent> parse_output_line(std::string_view line) override;
  std::optional<std::string> observed_provider_session_id() const override {
    return provider_session_id_;
  }
  std::optional<std::string> user_input_line(std::string_view text) const override;
  std::optional<std::string> interrupt_line() override;
  std::optional<std::string> set_model_line(std::string_view model) override;
  std::optional<std::string> permission_answer_line(
      std::string_view request_id, const PermissionDecision& decision) const override;

 private:
  std::optional<std::string> provider_session_id_;
  std::uint64_t next_request_id_ = 0;
};

std::unique_ptr<ProviderAdapter> new_claude_adapter();

}  // namespace orvel::agent_protocol
