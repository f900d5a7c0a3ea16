#include "daemon/protocol/enums.h"

#include <fmt/format.h>

namespace orvel::daemon {

std::expected<AgentProvider, json::Error> json_read_agent_provider(std::string_view text) {
  return json::from_text<AgentProvider>(text);
}
std::expected<AgentStatus, json::Error> json_read_agent_status(std::string_view text) {
  return json::from_text<AgentStatus>(text);
}
std::expected<NoticeKind, json::Error> json_read_notice_kind(std::string_view text) {
  return json::from_text<NoticeKind>(text);
}

void encode(json::Writer& w, const SessionState& state) {
  switch (state.kind) {
    case SessionState::Kind::Active: w.string("Active"); return;
    case SessionState::Kind::Suspended: w.string("Suspended"); return;
    case SessionState::Kind::Exited:
      w.begin_object();
      w.field("Exited", state.exit_code);
      w.end_object();
      return;
  }
}

json::Status decode(json::Content c, SessionState& out) {
  static constexpr std::string_view names[] = {"Active", "Suspended", "Exited"};
  auto entry = json::read_enum_entry(c, names);
  if (!entry) return json::fail(std::move(entry.error()));
  if (entry->index == 2) {
    if (!entry->value) return json::fail(c.error(json::invalid_type("unit variant", "newtype variant").message));
    std::int32_t code = 0;
    if (auto s = json::decode(*entry->value, code); !s) return s;
    if (auto s = json::end_enum_entry(c, *entry); !s) return s;
    out = SessionState::exited(code);
    return {};
  }
  if (entry->value) {
    if (auto s = json::expect_unit(*entry->value); !s) return s;
    if (auto s = json::end_enum_entry(c, *entry); !s) return s;
  }
  out = entry->index == 0 ? SessionState::active() : SessionState::suspended();
  return {};
}

std::string debug_text(const SessionState& state) {
  switch (state.kind) {
    case SessionState::Kind::Active: return "Active";
    case SessionState::Kind::Suspended: return "Suspended";
    case SessionState::Kind::Exited: return fmt::format("Exited({})", state.exit_code);
  }
  return {};
}

}  // namespace orvel::daemon
