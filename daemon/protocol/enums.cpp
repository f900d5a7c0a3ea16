#include "daemon/protocol/enums.h"

#include <fmt/format.h>

namespace orvel::daemon {

json::Status decode_text_enum(json::Content c, std::span<const std::string_view> names,
                              std::size_t& index) {
  const json::Document& doc = c.document();
  auto match = [&](std::string_view name, std::size_t end) -> json::Status {
    auto idx = json::match_name(name, names);
    if (!idx) {
      return json::fail(doc.error_at(end, json::unknown_variant(name, names).message));
    }
    index = *idx;
    return {};
  };
  if (c.is_string()) return match(c.as_string(), c.n().end);
  if (!c.is_object()) return json::fail(doc.syntax_error_at(c.n().start + 1, json::text::kExpectedValue));
  auto entries = c.entries();
  auto it = entries.begin();
  if (it == entries.end()) {
    return json::fail(doc.syntax_error_at(c.n().end, json::text::kExpectedValue));
  }
  const json::Entry first = *it;
  if (auto s = match(first.key, doc.node(first.key_node).end); !s) return s;
  const json::Content value = first.value();
  if (!value.is_null()) return json::fail(value.invalid_type("unit"));
  if (++it != entries.end()) {
    return json::fail(doc.syntax_error_at(value.n().end, json::text::kExpectedValue));
  }
  return {};
}

namespace {
template <typename E>
std::expected<E, json::Error> read_text_enum(std::string_view text) {
  json::Document doc(json::ReadOptions{.positions = true});
  if (auto s = doc.parse(text); !s) return std::unexpected(std::move(s.error()));
  std::size_t idx = 0;
  if (auto s = decode_text_enum(doc.root(), json::enum_names<E>(), idx); !s) {
    return std::unexpected(std::move(s.error()));
  }
  if (auto s = doc.end(); !s) return std::unexpected(std::move(s.error()));
  return static_cast<E>(idx);
}
}  // namespace

std::expected<AgentProvider, json::Error> json_read_agent_provider(std::string_view text) {
  return read_text_enum<AgentProvider>(text);
}
std::expected<AgentStatus, json::Error> json_read_agent_status(std::string_view text) {
  return read_text_enum<AgentStatus>(text);
}
std::expected<NoticeKind, json::Error> json_read_notice_kind(std::string_view text) {
  return read_text_enum<NoticeKind>(text);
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
    if (!entry->value) return json::fail(json::invalid_type("unit variant", "newtype variant"));
    std::int32_t code = 0;
    if (auto s = json::decode(*entry->value, code); !s) return s;
    out = SessionState::exited(code);
    return {};
  }
  if (entry->value) {
    if (auto s = json::expect_unit(*entry->value); !s) return s;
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
