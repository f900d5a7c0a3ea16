#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "orvel-agent-protocol/adapter.h"
#include "orvel-agent-protocol/mcp_config.h"

namespace orvel::agent_protocol {

// The "-c" override texts that hand the "orvel-mcp" server to codex.
std::vector<std::string> codex_mcp_overrides(const OrvelMcpServer& server);

AgentChildCommand codex_spawn_command(const AgentSpawnSettings& settings);
AgentChildCommand codex_resume_command(const AgentSpawnSettings& settings,
                                       std::string_view thread_id, std::string_view message);

// The adapter of the codex tool: one process per turn, JSON events on stdout.
class CodexAdapter final : public ProviderAdapter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit CodexAdapter(Clock clock = &std::chrono::steady_clock::now);

  std::string_view provider_name() const override { return "codex"; }
  std::pair<bool, bool> adapter_flags() const override { return {false, false}; }
  bool one_process_per_turn() const override { return true; }
  AgentChildCommand spawn_command(const AgentSpawnSettings& settings) const override {
    return codex_spawn_command(settings);
  }
  AgentChildCommand resume_command(const AgentSpawnSettings& settings,
                                   std::string_view session_id,
                                   std::string_view text) const override {
    return codex_resume_command(settings, session_id, text);
  }
  std::vector<AgentEvent> parse_output_line(std::string_view line) override;
  std::optional<std::string> observed_provider_session_id() const override { return thread_id_; }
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
  std::vector<AgentEvent> item_events(const JsonValue& item, bool completed,
                                      std::string_view trimmed_line);

  Clock clock_;
  std::optional<std::string> thread_id_;
  std::optional<std::chrono::steady_clock::time_point> turn_started_at_;
  std::set<std::string> open_call_ids_;
  std::uint32_t completed_items_ = 0;
};

std::unique_ptr<ProviderAdapter> new_codex_adapter();

}  // namespace orvel::agent_protocol
